#!/bin/sh
# Checks that qbupdate's manual page describes every settings value the
# engine reads: each name its headers define (k...Value = "Name") heads an
# entry (*Name* at the start of a line) in the page's SETTINGS section.
# Usage: verify-settings.sh PAGE ENGINE_DIR
set -eu
page=$1
names=$(find "$2" -name '*.h' -exec sed -n \
    's/.*constexpr const char\* k[A-Za-z]*Value = "\([^"]*\)".*/\1/p' {} +)
[ -n "$names" ] || { echo "no settings values in the headers below $2"; exit 1; }
entries=$(sed -n '/^# SETTINGS$/,/^# [A-Z]/p' "$page" | grep '^\*' || true)
missing=""
for name in $names; do
    echo "$entries" | grep -qF "*$name*" || missing="$missing $name"
done
[ -z "$missing" ] || { echo "the manual page's SETTINGS do not describe:$missing"; exit 1; }
echo "the manual page describes $(echo "$names" | wc -w) settings values"

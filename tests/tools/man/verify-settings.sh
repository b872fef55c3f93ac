#!/bin/sh
# Checks that qbupdate's manual page describes every settings value the
# engine reads, as its one table of names declares it: each value
# (TSettingValue k...Value{"Name", TValueScope::Scope}) heads an entry
# (*Name* at the start of a line) in the page's SETTINGS section, marked
# "(machine)" exactly when it is read from the machine's settings alone.
# Usage: verify-settings.sh PAGE SETTINGS_NAMES_HEADER
set -eu
page=$1
# One declaration a line, whatever clang-format wrapped.
values=$(tr -s ' \n' '  ' <"$2" | grep -o 'TSettingValue k[A-Za-z]*Value{"[^"]*", *TValueScope::[A-Za-z]*}' |
    sed 's/.*{"\([^"]*\)", *TValueScope::\([A-Za-z]*\)}/\1=\2/' || true)
[ -n "$values" ] || { echo "no settings values in $2"; exit 1; }
entries=$(sed -n '/^# SETTINGS$/,/^# [A-Z]/p' "$page" | grep '^\*' || true)
missing=""
misplaced=""
for value in $values; do
    name=${value%%=*}
    scope=${value#*=}
    if ! echo "$entries" | grep -qF "*$name*"; then
        missing="$missing $name"
    elif [ "$scope" = Machine ]; then
        echo "$entries" | grep -qF "*$name* (machine)" || misplaced="$misplaced $name"
    elif echo "$entries" | grep -qF "*$name* (machine)"; then
        misplaced="$misplaced $name"
    fi
done
[ -z "$missing" ] || { echo "the manual page's SETTINGS do not describe:$missing"; exit 1; }
[ -z "$misplaced" ] || {
    echo "the manual page's SETTINGS mark (machine) otherwise than the code reads:$misplaced"
    exit 1
}
echo "the manual page describes $(echo "$values" | wc -w) settings values and where each is read"

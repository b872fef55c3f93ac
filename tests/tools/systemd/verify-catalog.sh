#!/bin/sh
# Checks the journal catalogue as journalctl reads it: it parses, and it
# explains every message id qbupdate sends (the ids in Journal.h and
# Journal.cpp: the run's own lines and one per outcome).
# Usage: verify-catalog.sh CATALOG SOURCE...
set -eu
if ! command -v journalctl >/dev/null 2>&1; then
    echo "journalctl is not installed: nothing to check"
    exit 0
fi
catalog=$1
shift
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/lib/systemd/catalog"
cp "$catalog" "$root/usr/lib/systemd/catalog/qbupdate.catalog"
journalctl --root "$root" --update-catalog
listed=$(journalctl --root "$root" --list-catalog)
ids=$(grep -ho '"[0-9a-f]\{32\}"' "$@" | tr -d '"' | sort -u)
[ -n "$ids" ] || { echo "no message ids in $*"; exit 1; }
for id in $ids; do
    echo "$listed" | grep -q "^$id qbupdate: " || { echo "the catalogue does not explain $id"; exit 1; }
done
echo "catalogue explains $(echo "$ids" | wc -w) message ids"

#!/bin/sh
# Checks the installed systemd units with systemd-analyze verify, where the
# machine has it. The service's program path is the installed one; here it
# points at the built program, which must exist for the check.
# Usage: verify-units.sh SERVICE TIMER QBUPDATE
set -eu
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze is not installed: nothing to check"
    exit 0
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=[^ ]*qbupdate|ExecStart=$3|" "$1" > "$dir/qbupdate.service"
cp "$2" "$dir/qbupdate.timer"
grep -q '^ExecStart=.* --no-follow-up \$QBUPDATE_OPTIONS$' "$dir/qbupdate.service"
grep -q '^Persistent=true$' "$dir/qbupdate.timer"
grep -q '^RandomizedDelaySec=' "$dir/qbupdate.timer"
cd "$dir"
out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no ./qbupdate.service ./qbupdate.timer 2>&1) || {
    echo "$out"
    exit 1
}
# verify also reports problems without failing: any line is one.
if [ -n "$out" ]; then
    echo "$out"
    exit 1
fi
# The sandbox, as systemd rates it: below 5 ("OK") is what docs/security.md
# promises.
exposure=$(systemd-analyze security --offline=true ./qbupdate.service 2>/dev/null |
    sed -n 's/^→ Overall exposure level for qbupdate.service: \([0-9.]*\).*/\1/p')
if [ -z "$exposure" ]; then
    echo "systemd-analyze security gave no figure"
    exit 1
fi
if ! awk "BEGIN { exit !($exposure < 5) }"; then
    echo "exposure $exposure is not below 5"
    exit 1
fi
echo "units verified; exposure $exposure"

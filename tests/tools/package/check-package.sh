#!/bin/sh
# Builds the Debian packages from the build in BUILD_DIR and checks what an
# administrator's package manager sees: the files of each package, the
# dependencies computed from the binaries, the maintainer scripts (they
# reload systemd and disable the timer on removal, never enable anything) and
# lintian's verdict (no error, no warning) where lintian is installed.
# Usage: check-package.sh BUILD_DIR
set -eu
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 || {
    cat "$out/cpack.log"
    exit 1
}
version=$(sed -n 's/^qbonlineupdater (\([^)]*\)).*/\1/p' "$(dirname "$0")/../../../data/changelog" | head -n 1)
practice="$out/qbonlineupdater_${version}_amd64.deb"
vendor="$out/qbpublish_${version}_amd64.deb"
for deb in "$practice" "$vendor"; do
    [ -f "$deb" ] || { echo "missing package $(basename "$deb"): $(ls "$out")"; exit 1; }
done

has_files() {
    files=$(dpkg-deb -c "$1" | awk '{print $6}')
    shift
    for f in "$@"; do
        echo "$files" | grep -qx "$f" || { echo "missing: $f"; exit 1; }
    done
}
has_files "$practice" ./usr/bin/QbOnlineUpdater ./usr/bin/qbupdate ./usr/bin/qbreg \
    ./usr/share/locale/en/LC_MESSAGES/qbonlineupdater.mo \
    ./usr/share/applications/QbOnlineUpdater.desktop \
    ./usr/lib/systemd/system/qbupdate.service ./usr/lib/systemd/system/qbupdate.timer \
    ./usr/lib/systemd/catalog/qbupdate.catalog \
    ./usr/share/man/man1/qbupdate.1.gz ./usr/share/man/man1/qbreg.1.gz \
    ./usr/share/man/man1/QbOnlineUpdater.1.gz \
    ./usr/share/doc/qbonlineupdater/copyright ./usr/share/doc/qbonlineupdater/changelog.gz \
    ./etc/default/qbupdate
has_files "$vendor" ./usr/bin/qbpublish ./usr/share/man/man1/qbpublish.1.gz \
    ./usr/share/doc/qbpublish/copyright ./usr/share/doc/qbpublish/changelog.gz
# The practices' package holds no publisher.
if dpkg-deb -c "$practice" | grep -q qbpublish; then
    echo "the practice package holds qbpublish"
    exit 1
fi

# The folder for the metrics, root's alone, and the service's settings
# suggest a file in it.
dpkg-deb -c "$practice" | grep -q '^drwxr-xr-x root/root .* \./var/lib/qbupdate/metrics/$' || {
    echo "no folder root's alone for the metrics: $(dpkg-deb -c "$practice" | grep var/lib)"
    exit 1
}
dpkg-deb --fsys-tarfile "$practice" | tar -xO ./etc/default/qbupdate |
    grep -qx '#QBUPDATE_OPTIONS=--metrics /var/lib/qbupdate/metrics/qbupdate.prom' || {
    echo "/etc/default/qbupdate suggests no metrics file in the package's folder"
    exit 1
}

depends=$(dpkg-deb -f "$practice" Depends)
for d in libc6 libcurl4 libqt6widgets6 libzip4 libssl3 libsqlite3-0 libxml2; do
    echo "$depends" | grep -q "$d" || { echo "Depends lacks $d: $depends"; exit 1; }
done
service=$(dpkg-deb --fsys-tarfile "$practice" | tar -xO ./usr/lib/systemd/system/qbupdate.service)
echo "$service" | grep -qx 'ExecStart=/usr/bin/qbupdate --no-follow-up $QBUPDATE_OPTIONS' || {
    echo "the service does not start the packaged program: $service"
    exit 1
}

# The maintainer scripts: systemd reloaded, the timer disabled on removal,
# nothing ever enabled.
dpkg-deb -e "$practice" "$out/control"
grep -q 'daemon-reload' "$out/control/postinst" || { echo "postinst reloads nothing"; exit 1; }
grep -q 'disable qbupdate.timer' "$out/control/prerm" || { echo "prerm disables nothing"; exit 1; }
grep -q 'wants/qbupdate.timer' "$out/control/postrm" || { echo "postrm leaves the timer link"; exit 1; }
if grep -v '^#' "$out/control/postinst" | grep -q 'enable'; then
    echo "postinst enables something"
    exit 1
fi
grep -qx '/etc/default/qbupdate' "$out/control/conffiles" || {
    echo "/etc/default/qbupdate is not a configuration file"
    exit 1
}

# Removing and purging on a machine where an administrator enabled the timer
# as docs/administrator.md says (systemctl enable makes the link), systemd not
# running: no link of ours stays, another unit's does.
fake="$out/root"
mkdir -p "$fake/etc/systemd/system/timers.target.wants" "$fake/var/lib/systemd/timers"
ln -s /usr/lib/systemd/system/qbupdate.timer "$fake/etc/systemd/system/timers.target.wants/qbupdate.timer"
ln -s /usr/lib/systemd/system/other.timer "$fake/etc/systemd/system/timers.target.wants/other.timer"
touch "$fake/var/lib/systemd/timers/stamp-qbupdate.timer"
mkdir -p "$fake/var/lib/qbupdate/metrics"
touch "$fake/var/lib/qbupdate/metrics/qbupdate.prom"
# Only rm and rmdir on the path: nothing of this machine's systemd is
# reached.
mkdir "$out/bin"
ln -s "$(command -v rm)" "$out/bin/rm"
ln -s "$(command -v rmdir)" "$out/bin/rmdir"
for step in "prerm remove" "postrm remove" "postrm purge"; do
    set -- $step
    DPKG_ROOT="$fake" PATH="$out/bin" /bin/sh "$out/control/$1" "$2" || {
        echo "$step failed"
        exit 1
    }
done
left=$(find "$fake" -name 'qbupdate*' | sed "s|^$fake||")
[ -z "$left" ] || { echo "purging left: $left"; exit 1; }
[ -L "$fake/etc/systemd/system/timers.target.wants/other.timer" ] || {
    echo "purging removed another unit's link"
    exit 1
}

dpkg-deb -e "$vendor" "$out/vendor-control"
if ls "$out/vendor-control" | grep -q 'inst\|rm'; then
    echo "the vendor package has maintainer scripts: $(ls "$out/vendor-control")"
    exit 1
fi

if command -v lintian >/dev/null 2>&1; then
    lintian "$practice" "$vendor" > "$out/lintian.log" 2>&1 || true
    if grep -q '^[EW]: ' "$out/lintian.log"; then
        cat "$out/lintian.log"
        exit 1
    fi
fi
echo "packages checked: $(basename "$practice") $(basename "$vendor")"

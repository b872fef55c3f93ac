#!/usr/bin/env bash
# Deltas for rebuilt programs on this project's own: builds the programs of
# two commits a small source change apart (by default the commit that added
# the second delta method to the engine, and the one before it), each from
# a copy of its tree (git archive) below $TMPDIR, and runs
# program_delta_bench once on the two builds, stripped and with debug
# information side by side. Build the benchmark first
# (cmake --build --preset default --target program_delta_bench).
#
# Usage: bench/program_delta_builds.sh [OLD_COMMIT NEW_COMMIT]
set -euo pipefail

repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
old=${1:-ab7a7d3}
new=${2:-024868f}
work=${TMPDIR:-/tmp}/qb-program-builds
bench=$repo/build/default/bench/program_delta_bench
targets=(qbupdate qbpublish qbreg QbOnlineUpdater)

for commit in "$old" "$new"; do
  tree=$work/$commit
  if [ ! -f "$tree/CMakeLists.txt" ]; then
    mkdir -p "$tree"
    git -C "$repo" archive "$commit" | tar -x -C "$tree"
  fi
  cmake --preset default -S "$tree" -DKM_BUILD_TESTS=OFF -DKM_BUILD_BENCH=OFF >/dev/null
  cmake --build "$tree/build/default" -j2 --target "${targets[@]}" >/dev/null
  rm -rf "$work/programs/$commit" "$work/programs/$commit-stripped"
  mkdir -p "$work/programs/$commit" "$work/programs/$commit-stripped"
  for target in "${targets[@]}"; do
    program=$(find "$tree/build/default" -name "$target" -type f -perm -u+x | head -1)
    cp "$program" "$work/programs/$commit/"
    strip -o "$work/programs/$commit-stripped/$target" "$program"
  done
done

echo "== $old -> $new"
"$bench" stripped "$work/programs/$old-stripped" "$work/programs/$new-stripped" \
  "debug information" "$work/programs/$old" "$work/programs/$new"

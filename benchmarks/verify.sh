#!/usr/bin/env bash
# The check of an installed release against its signed record, as the repair
# makes it before the update check (repair_installed_release, which finds
# nothing to restore), against sha256sum over the same files; both read
# from the page cache, in turn, five runs each; medians; ratio = ours /
# sha256sum (goal at most 1.2):
#   1. a release with one 1 GiB file
#   2. a release of 20,000 small files
# Usage: benchmarks/verify.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/linux}")
tool="$build/benchmarks/verify_installed"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=timing.sh
source benchmarks/timing.sh

compare() {  # NAME BIG_OBJECT SMALL_FILES
  local root="$work/$1/root" ours=() theirs=()
  "$tool" prepare "$root" "$2" "$3"
  local hash_all="find '$root/versions/r1' -type f -print0 | xargs -0 sha256sum"
  "$tool" run "$root"; sh -c "$hash_all" >/dev/null  # into the page cache
  for _ in 1 2 3 4 5; do
    ours+=("$(seconds "$tool" run "$root")")
    theirs+=("$(seconds sh -c "$hash_all")")
  done
  local a b
  a=$(median "${ours[@]}"); b=$(median "${theirs[@]}")
  printf '%-22s ours %6.2f s   sha256sum %6.2f s   ratio %s\n' "$1" "$a" "$b" "$(ratio "$a" "$b")"
  rm -rf "$work/$1"
}

head -c $((1 << 30)) /dev/urandom >"$work/object"
compare "1 GiB file" "$work/object" 0
rm -f "$work/object"
compare "20,000 files" - 20000

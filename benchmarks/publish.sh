#!/usr/bin/env bash
# Publishes a 1 GiB one-file release and a 20,000-file release with
# corvellium-publish and compares each with `sha256sum` + `cp -r` of the same
# tree, in one run; prints the times and the ratio (publish / reference;
# 1.0 = as fast). The release directories and the repository share a file
# system, so neither side gains from a cold cache the other warmed.
# Usage: benchmarks/publish.sh [build-dir]   (default build/linux)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
publish="$build/corvellium-publish"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds() {  # wall time of one run of the command, in seconds
  local start end
  start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# An application release: the entry points, the launchers and $1.
make_release() {
  local dir=$1
  mkdir -p "$dir/native-update"
  for name in gui.exe CorvelliumCli.exe native-update/Corvellium.exe native-update/CorvelliumCli.exe \
              native-update/CorvelliumUpdater.exe native-update/NativeUpdateCenter.exe; do
    echo "$name" >"$dir/$name"
  done
}

run_case() {
  local name=$1 from=$2 sequence=$3
  local repo="$work/repo-$name" keys="$work/keys-$name"
  "$publish" init "$repo" --keys "$keys" --channels stable >/dev/null
  sync
  local ours theirs
  ours=$(seconds "$publish" release "$repo" --keys "$keys" --channel stable --from "$from" \
    --release-id "$name" --version 1.0.$sequence --sequence "$sequence" --data-epoch e1)
  sync
  theirs=$(seconds bash -c "find '$from' -type f -print0 | xargs -0 sha256sum >/dev/null && cp -r '$from' '$work/copy-$name'")
  printf '%-18s publish %7.3f s, sha256sum + cp %7.3f s, ratio %.2f\n' "$name" "$ours" "$theirs" \
    "$(echo "$ours / $theirs" | bc -l)"
}

one="$work/one-file"
make_release "$one"
head -c $((1 << 30)) /dev/urandom >"$one/data.bin"

many="$work/many-files"
make_release "$many"
mkdir -p "$many/data"
head -c $((19994 * 4096)) /dev/urandom >"$work/blob"  # 19,994 files of 4 KiB beside the 6 above
split -b 4096 -a 5 -d "$work/blob" "$many/data/f"
rm "$work/blob"

run_case one-gib-file "$one" 1
run_case 20000-files "$many" 1

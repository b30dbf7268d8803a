#!/usr/bin/env bash
# Install benchmarks: install_release of a downloaded release (staging copy,
# hash, publication, records, health check of the fake application), median
# of three runs, each after rolling the last one back:
#   1. a release with one 1 GiB file vs cp + sync + sha256sum of that file
#   2. releases of 2,000 and 20,000 small files (linear in files)
# Usage: benchmarks/install.sh [build-dir]   (needs nginx: scripts/bootstrap)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/linux}")
tool="$build/benchmarks/install_release"
# shellcheck source=loopback_nginx.sh
source benchmarks/loopback_nginx.sh

# shellcheck source=timing.sh
source benchmarks/timing.sh
median_run() {  # median of three runs of "$@", each after `reset`
  local times=()
  for _ in 1 2 3; do
    reset; sync; times+=("$(seconds "$@")")
  done
  median "${times[@]}"
}

# A release served below $url/NAME/ and downloaded into $work/NAME/root.
release() {  # NAME BIG_OBJECT SMALL_FILES
  "$tool" prepare "$work/$1" "$url/$1/" "$2" "$3"
  mkdir -p "$work/www/$1"
  mv "$work/$1/www/"* "$work/www/$1/"
  "$tool" download "$work/$1/root"
}

echo "== install_release, one 1 GiB file"
object="$work/object"
head -c $((1 << 30)) /dev/urandom >"$object"
release big "$object" 0
out="$work/out"
reset() { rm -f "$out"; }
reference=$(median_run sh -c "cp '$object' '$out' && sync '$out' && sha256sum '$out'")
reset() { "$tool" reset "$work/big/root"; }
ours=$(median_run "$tool" run "$work/big/root")
echo "cp + sync + sha256sum $reference s, install_release $ours s: ratio $(ratio "$reference" "$ours") (cp + sync + sha256sum / ours; 1.0 = as fast)"
rm -rf "$work/big" "$work/www/big" "$object"

echo "== install_release, small files"
for count in 2000 20000; do
  release "small$count" - "$count"
  reset() { "$tool" reset "$work/small$count/root"; }
  echo "$count files: $(median_run "$tool" run "$work/small$count/root") s"
done

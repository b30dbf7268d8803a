#!/usr/bin/env bash
# Download benchmarks against nginx on loopback, each side by side with the
# tools doing the same work, best of three runs:
#   1. download_object_to_file of a 1 GiB object vs cp + sync and curl -o + sync
#   2. download_release of a one-object 1 GiB release vs cp + sync + sha256sum,
#      and its peak resident memory
#   3. download_release of releases of 2,000 and 20,000 small files, and the
#      file-system calls per object of one run of each (strace -f -c)
# Usage: benchmarks/download.sh [build-dir]   (needs nginx: scripts/bootstrap)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/linux}")
tool="$build/benchmarks/download_object"
# shellcheck source=loopback_nginx.sh
source benchmarks/loopback_nginx.sh
url="$url/"
mkdir -p "$work/www/objects"

head -c $((1 << 30)) /dev/urandom >"$work/www/objects/object"
object="$work/www/objects/object"
length=$(stat -c %s "$object")
for _ in $(seq 50); do curl -s -o /dev/null "$url" && break; sleep 0.1; done

# shellcheck source=timing.sh
source benchmarks/timing.sh
# shellcheck source=file_system_calls.sh
source benchmarks/file_system_calls.sh
best() {  # best of three, each after `reset`
  local best=999999 t
  for _ in 1 2 3; do
    reset; sync; t=$(seconds "$@")
    best=$(echo "if ($t < $best) $t else $best" | bc -l)
  done
  printf '%.3f' "$best"
}

out="$work/out"
reset() { rm -f "$out"; }
copy_sync() { cp "$object" "$out" && sync "$out"; }
curl_sync() { curl -sf -o "$out" "${url}objects/object" && sync "$out"; }
copy_sync_hash() { cp "$object" "$out" && sync "$out" && sha256sum "$out"; }

echo "== object transfer, 1 GiB"
network=$(best curl -sf -o /dev/null "${url}objects/object")
disk=$(best copy_sync)
curl_disk=$(best curl_sync)
ours=$(best "$tool" fetch "$url" "$length" "$out")
cmp -s "$out" "$object"
echo "curl to /dev/null $network s, cp + sync $disk s, curl -o + sync $curl_disk s"
echo "download_object_to_file $ours s: $(ratio "$ours" "$disk") x cp + sync, $(ratio "$curl_disk" "$ours") x faster than curl -o + sync"

echo "== download_release, one 1 GiB object"
"$tool" release-prepare "$work/big" "$url" "$object" 0
cp -r "$work/big/www/." "$work/www/"
reset() { rm -rf "$work/big/root/cache" "$work/big/root/state/ready.json" "$out"; }
reference=$(best copy_sync_hash)
release=$(best "$tool" release-run "$work/big/root")
echo "cp + sync + sha256sum $reference s, download_release $release s: $(ratio "$release" "$reference") x"
reset
/usr/bin/time -v "$tool" release-run "$work/big/root" 2>"$work/time.txt" >/dev/null
echo "peak RSS of download_release: $(awk -F': ' '/Maximum resident/ {print $2}' "$work/time.txt") KiB"

echo "== download_release, small files"
rm -f "$object"
for count in 2000 20000; do
  rm -rf "$work/www" && mkdir -p "$work/www"
  "$tool" release-prepare "$work/small$count" "$url" - "$count"
  cp -r "$work/small$count/www/." "$work/www/"
  reset() { rm -rf "$work/small$count/root/cache" "$work/small$count/root/state/ready.json"; }
  echo "$count files: $(best "$tool" release-run "$work/small$count/root") s"
  reset
  calls_per_object "$count files" "$count" "$tool" release-run "$work/small$count/root"
done

#!/usr/bin/env bash
# Downloads one 1 GiB object from a loopback server with curl -o and with
# download_object_to_file in the same run, and prints the throughput ratio
# (ours / curl; above 1.0 is faster). Usage: benchmarks/download.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
work=$(mktemp -d)
coproc SERVER { "$build/benchmarks/download_object" serve "$work/object.bin"; }
trap 'exec {SERVER[1]}>&-; wait; rm -rf "$work"' EXIT
head -c $((1 << 30)) /dev/urandom >"$work/object.bin"
read -r url <&"${SERVER[0]}"
length=$(stat -c %s "$work/object.bin")

best() {  # best wall time of three runs, in seconds
  local best=999999
  for _ in 1 2 3; do
    rm -f "$work/out"
    local start end
    start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N)
    best=$(echo "if ($end - $start < $best) $end - $start else $best" | bc -l)
  done
  echo "$best"
}

theirs=$(best curl -s -o "$work/out" "${url}objects/object")
ours=$(best "$build/benchmarks/download_object" fetch "$url" "$length" "$work/out")
cmp -s "$work/out" "$work/object.bin"
printf 'download_object_to_file %.3f s, curl -o %.3f s, throughput ratio %.2f\n' "$ours" "$theirs" \
  "$(echo "$theirs / $ours" | bc -l)"

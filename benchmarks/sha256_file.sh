#!/usr/bin/env bash
# Compares sha256_file_hex with `openssl dgst -sha256` on one 1 GiB file in one
# run and prints the throughput ratio (ours / openssl; 1.0 = as fast).
# Usage: benchmarks/sha256_file.sh [build-dir]   (default build/linux)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((1 << 30)) /dev/urandom >"$work/object.bin"

best() {  # best wall time of three runs, in seconds
  local best=999999
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N)
    best=$(echo "if ($end - $start < $best) $end - $start else $best" | bc -l)
  done
  echo "$best"
}

ours=$(best "$build/benchmarks/sha256_file_hex" "$work/object.bin")
theirs=$(best openssl dgst -sha256 "$work/object.bin")
"$build/benchmarks/sha256_file_hex" "$work/object.bin" | grep -q "$(openssl dgst -sha256 -r "$work/object.bin" | cut -c1-64)"
printf 'sha256_file_hex %.3f s, openssl dgst %.3f s, throughput ratio %.2f\n' "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)"

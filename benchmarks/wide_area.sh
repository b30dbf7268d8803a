#!/usr/bin/env bash
# Downloads over a link with latency. nginx serves two releases over HTTPS on
# loopback (published with corvellium-publish, a certificate from a CA made
# here) behind benchmarks/delay_relay.py, which holds every byte back for a
# set time in each direction without limiting the rate. For each delay, ours
# (trusted refresh + download into the object cache) and curl -Z
# --parallel-max 8 (fetching the very objects ours fetched, through the same
# relay) run in turn, five times each, each from nothing cached; the figures
# are the medians, the ratio ours / theirs (below 1.0 we are faster). The
# check alone (one trusted refresh, which the download makes once more) is
# the part of ours that curl has no counterpart for.
#   - a release of 2,000 small files (4 KiB each)
#   - a release with one 256 MiB file
# Usage: benchmarks/wide_area.sh [build-dir]   (needs scripts/bootstrap)
# WIDE_AREA_DELAYS (milliseconds each way, default "5 25 50": round trips of
# 10, 50 and 100 ms), WIDE_AREA_FILES and WIDE_AREA_MIB change the cases;
# WIDE_AREA_RATE (Mbit/s each way) limits the link's rate as an access link
# would.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/linux}")
driver="$build/benchmarks/end_to_end"
publish="$build/corvellium-publish"
delays=${WIDE_AREA_DELAYS:-5 25 50}
small_files=${WIDE_AREA_FILES:-2000}
big_mib=${WIDE_AREA_MIB:-256}
rate=${WIDE_AREA_RATE:-}
[[ -x $driver && -x $publish ]] || {
  echo "wide_area: build the targets end_to_end and corvellium_publish in $build first" >&2
  exit 2
}

# shellcheck source=https_nginx.sh
source benchmarks/https_nginx.sh
# shellcheck source=timing.sh
source benchmarks/timing.sh

# Publishes release r2 of the fake application plus what `add_files` puts
# into $from under $url/NAME/.
publish_case() {
  local name=$1
  from="$work/from-$name" repository="$work/www/$name"
  "$driver" release-files "$from" r2
  add_files "$from"
  "$publish" init "$repository" --keys "$work/keys-$name" --channels stable >/dev/null
  "$publish" release "$repository" --keys "$work/keys-$name" --channel stable --from "$from" \
    --release-id r2 --version 2.5.2 --sequence 2 --data-epoch e1 >/dev/null
  chmod -R a+rX "$repository"
}

reset_ours() { "$driver" reset "$root"; }
reset_curl() { rm -rf "$work/curl"; mkdir -p "$work/curl"; }
fetch_curl() { (cd "$work/curl" && curl -sSf --no-progress-meter --cacert "$SSL_CERT_FILE" -Z --parallel-max 8 -K "$work/$name.curl"); }

run_case() {
  local name=$1 delay ours theirs check our_times their_times check_times t
  publish_case "$name"
  for delay in $delays; do
    start_relay "$delay" ${rate:+"$rate"}
    root="$work/root-$name-$delay"
    "$driver" prepare "$root" "$relay_url/$name/" "$repository/publisher/roots/1.root.json"
    # The objects ours fetches (those r1 does not already hold), for curl.
    reset_ours
    "$driver" fetch "$root"
    for object in "$root"/cache/objects/*; do
      printf 'url = "%s/%s/objects/%s"\noutput = "%s"\n' "$relay_url" "$name" "${object##*/}" "${object##*/}"
    done >"$work/$name.curl"
    our_times=() their_times=() check_times=()
    for _ in 1 2 3 4 5; do
      t=$(seconds "$driver" check "$root") || exit 1
      check_times+=("$t")
      reset_ours; sync
      t=$(seconds "$driver" fetch "$root") || exit 1
      our_times+=("$t")
      reset_curl; sync
      t=$(seconds fetch_curl) || exit 1
      their_times+=("$t")
    done
    ours=$(median "${our_times[@]}") theirs=$(median "${their_times[@]}") check=$(median "${check_times[@]}")
    printf '%-12s %3d ms round trip%s: trusted refresh + download %7.2f s, curl -Z --parallel-max 8 %7.2f s: ratio %s (the check alone: %.2f s)\n' \
      "$name" $((2 * delay)) "${rate:+, $rate Mbit/s}" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" "$check"
    stop_relay
    rm -rf "$root"
  done
  rm -rf "$from" "$repository" "$work/curl"
}

add_files() {
  mkdir -p "$1/data/small"
  head -c $((small_files * 4096)) /dev/urandom >"$work/blob"
  split -b 4096 -a 5 -d "$work/blob" "$1/data/small/f"
  rm "$work/blob"
}
run_case "$small_files-files"

add_files() { mkdir -p "$1/data" && head -c $((big_mib << 20)) /dev/urandom >"$1/data/big.bin"; }
run_case "$big_mib-mib"

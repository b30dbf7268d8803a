#!/usr/bin/env bash
# Downloads over a link with latency. nginx serves two releases over HTTPS on
# loopback, HTTP/2 offered on its listener (published with corvellium-publish,
# a certificate from a CA made here) behind benchmarks/delay_relay.py, which
# holds every byte back for a set time in each direction without limiting the
# rate. For each delay, ours (trusted refresh + download into the object
# cache), curl -Z --parallel-max 8 over HTTP/1.1 and curl over HTTP/2 with up
# to 100 streams (both fetching the very objects ours fetched, through the
# same relay; the HTTP/2 one is checked to have used one connection), and on
# loopback curl -Z8 followed by a flush of each file it wrote (the durability
# ours gives every object), run in turn, five times each, each from nothing
# cached; the figures are the medians, the ratios ours / theirs (below 1.0 we
# are faster). nginx's log gives the connections ours opened in its last run,
# how many of them resumed a TLS session, and the protocol. The check alone
# (one trusted refresh, run after the reset; the download's own refresh then
# fetches only the root probe and the timestamp) is the part of ours that curl
# has no counterpart for.
#   - a release of 2,000 small files (4 KiB each)
#   - a release with one 256 MiB file
# Usage: benchmarks/wide_area.sh [build-dir]   (needs scripts/bootstrap)
# WIDE_AREA_DELAYS (milliseconds each way, default "0 5 25 50": round trips
# of 0, 10, 50 and 100 ms), WIDE_AREA_FILES and WIDE_AREA_MIB change the cases;
# WIDE_AREA_RATE (Mbit/s each way) limits the link's rate as an access link
# would.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/linux}")
driver="$build/benchmarks/end_to_end"
publish="$build/corvellium-publish"
delays=${WIDE_AREA_DELAYS:-0 5 25 50}
small_files=${WIDE_AREA_FILES:-2000}
big_mib=${WIDE_AREA_MIB:-256}
rate=${WIDE_AREA_RATE:-}
[[ -x $driver && -x $publish ]] || {
  echo "wide_area: build the targets end_to_end and corvellium_publish in $build first" >&2
  exit 2
}

nginx_http2=1 nginx_log=1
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
curl_in() { (cd "$work/curl" && curl -sSf --no-progress-meter --cacert "$SSL_CERT_FILE" -Z "$@" -K "$work/$name.curl"); }
fetch_curl8() { curl_in --http1.1 --parallel-max 8; }
# What ours guarantees and curl does not: each file on disk before it counts.
fetch_curl8_flushed() { fetch_curl8 && (cd "$work/curl" && sync -- *); }
fetch_curl_h2() { curl_in --http2 --parallel-max 100 -w '%{http_version} %{num_connects}\n' >"$work/h2.out"; }
# "HTTP/2 on N connection(s)" from the last fetch_curl_h2.
curl_h2_connections() {
  awk '$1 != "2" { other = 1 } { n += $2 } END { printf "%s on %d connection(s)", other ? "not all HTTP/2" : "HTTP/2", n }' "$work/h2.out"
}
log="$work/nginx/access.log"
# Connections in the log since it was emptied, those that resumed a TLS
# session, and the protocols.
our_connections() {
  awk '{ c[$1] = 1; if ($3 == "r") r[$1] = 1; p[$2] = 1 }
       END { n = 0; for (k in c) n++; m = 0; for (k in r) m++; s = ""; for (k in p) s = s k " ";
             printf "%d connection(s), %d resumed, %s", n, m, s }' "$log"
}

run_case() {
  local name=$1 delay ours eight streams check our_times eight_times stream_times check_times t connections
  local flushed flushed_times flushed_row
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
    our_times=() eight_times=() stream_times=() check_times=() flushed_times=()
    for _ in 1 2 3 4 5; do
      reset_ours; sync
      t=$(seconds "$driver" check "$root") || exit 1
      check_times+=("$t")
      reset_ours; sync
      : >"$log"
      t=$(seconds "$driver" fetch "$root") || exit 1
      our_times+=("$t")
      connections=$(our_connections)
      reset_curl; sync
      t=$(seconds fetch_curl8) || exit 1
      eight_times+=("$t")
      reset_curl; sync
      t=$(seconds fetch_curl_h2) || exit 1
      stream_times+=("$t")
      if ((delay == 0)); then
        reset_curl; sync
        t=$(seconds fetch_curl8_flushed) || exit 1
        flushed_times+=("$t")
      fi
    done
    ours=$(median "${our_times[@]}") eight=$(median "${eight_times[@]}") streams=$(median "${stream_times[@]}")
    check=$(median "${check_times[@]}")
    flushed_row=
    if ((delay == 0)); then
      flushed=$(median "${flushed_times[@]}")
      flushed_row=$(printf '; curl -Z8 and a flush per file %.2f s: ratio %s' "$flushed" "$(ratio "$ours" "$flushed")")
    fi
    printf '%-12s %3d ms round trip%s: trusted refresh + download %7.2f s; curl -Z8 HTTP/1.1 %7.2f s: ratio %s; curl HTTP/2 multiplexed %7.2f s: ratio %s%s (the check alone: %.2f s; ours: %s; curl: %s)\n' \
      "$name" $((2 * delay)) "${rate:+, $rate Mbit/s}" "$ours" "$eight" "$(ratio "$ours" "$eight")" \
      "$streams" "$(ratio "$ours" "$streams")" "$flushed_row" "$check" "$connections" "$(curl_h2_connections)"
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

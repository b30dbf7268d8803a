#!/usr/bin/env bash
# The whole update against the best alternatives, in one run. Two releases,
# each published with corvellium-publish and served by nginx over HTTPS on
# loopback (a certificate from a CA made here): one with a 1 GiB file, one
# with 20,000 files. Ours and theirs run in turn, five times each, each run
# from nothing cached; the figures are the medians:
#   a. our check + download + install (signatures, journal, staging, health
#      probes of the fake application) against the shell pipeline that does
#      the same I/O: curl, openssl dgst -sha256, cp, sync, openssl dgst, mv
#   b. our trusted refresh + download against a tuf-js client refreshing the
#      same repository and fetching the same files (1 GiB release)
#   c. the peak resident memory of each
#   d. our file-system calls per file of one check + download + install
#      (strace -f -c: stat-like calls, statfs and opens)
# Ratios are ours / theirs: below 1.0 we are faster.
# Usage: benchmarks/end_to_end.sh [build-dir]   (needs scripts/bootstrap)
# END_TO_END_MIB and END_TO_END_FILES shrink the two releases for a quick try.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/linux}")
driver="$build/benchmarks/end_to_end"
publish="$build/corvellium-publish"
big_mib=${END_TO_END_MIB:-1024}
small_files=${END_TO_END_FILES:-20000}
tuf_js="${CORVELLIUM_TUF_JS:-${XDG_CACHE_HOME:-$HOME/.cache}/corvellium-tuf-js}"
[[ -x $driver && -x $publish ]] || {
  echo "end_to_end: build the targets end_to_end and corvellium_publish in $build first" >&2
  exit 2
}

# shellcheck source=https_nginx.sh
source benchmarks/https_nginx.sh
# shellcheck source=timing.sh
source benchmarks/timing.sh
# shellcheck source=file_system_calls.sh
source benchmarks/file_system_calls.sh
export NODE_EXTRA_CA_CERTS=$SSL_CERT_FILE

# Runs ours and theirs in turn, five times each, each run after its own reset,
# so that a drift of the machine (the page cache, another tenant) weighs on
# both alike. Sets ours and theirs to the medians.
# Usage: compare OUR_RESET THEIR_RESET -- OUR COMMAND... -- THEIR COMMAND...
compare() {
  local our_reset=$1 their_reset=$2 our_times=() their_times=() t
  shift 3
  local our_command=() their_command=()
  while [[ $1 != -- ]]; do our_command+=("$1"); shift; done
  shift
  their_command=("$@")
  for _ in 1 2 3 4 5; do
    $our_reset; sync
    t=$(seconds "${our_command[@]}") || exit 1
    our_times+=("$t")
    $their_reset; sync
    t=$(seconds "${their_command[@]}") || exit 1
    their_times+=("$t")
  done
  ours=$(median "${our_times[@]}")
  theirs=$(median "${their_times[@]}")
}
peak_kib() {  # peak resident memory of one run of "$@", after RESET
  local reset=$1
  shift
  $reset; sync
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null || exit 1
  cat "$work/rss"
}
mib() { printf '%.1f MiB' "$(echo "$1 / 1024" | bc -l)"; }

# Publishes release r2 of the fake application plus what `add_files` puts
# into $from, under $url/NAME/, and makes an installation on r1 for it.
prepare_case() {
  local name=$1
  from="$work/from-$name" repository="$work/www/$name" root="$work/root-$name"
  "$driver" release-files "$from" r2
  add_files "$from"
  "$publish" init "$repository" --keys "$work/keys-$name" --channels stable >/dev/null
  "$publish" release "$repository" --keys "$work/keys-$name" --channel stable --from "$from" \
    --release-id r2 --version 2.5.2 --sequence 2 --data-epoch e1 >/dev/null
  chmod -R a+rX "$repository"
  "$driver" prepare "$root" "$url/$name/" "$repository/publisher/roots/1.root.json"
  # The pipeline's instructions: each file's object URL and place, and the
  # digests `openssl dgst -r` must print.
  (cd "$from" && find . -type f -printf '%P\n' | sort) >"$work/$name.paths"
  (cd "$from" && openssl dgst -sha256 -r $(cat "$work/$name.paths") | sort -k2) >"$work/$name.digests"
  while read -r digest file; do
    printf 'url = "%s/%s/objects/%s"\noutput = "%s"\n' "$url" "$name" "$digest" "${file#\*}"
  done <"$work/$name.digests" >"$work/$name.curl"
}

# What a shell script would do with the same bytes: download each object to
# its place (one connection), check the digests, copy into a staging
# directory, flush each copied file, check the copy, move it into place.
pipeline() (
  set -e
  name=$1 out="$work/pipeline-$name"
  mkdir -p "$out/cache"
  cd "$out/cache"
  curl -sSf --cacert "$SSL_CERT_FILE" --create-dirs -K "$work/$name.curl"
  openssl dgst -sha256 -r $(cat "$work/$name.paths") | sort -k2 | cmp -s - "$work/$name.digests"
  cp -r "$out/cache" "$out/staging"
  cd "$out/staging"
  sync $(cat "$work/$name.paths") .
  openssl dgst -sha256 -r $(cat "$work/$name.paths") | sort -k2 | cmp -s - "$work/$name.digests"
  mv "$out/staging" "$out/r2"
)

reset_ours() { "$driver" reset "$root"; }
reset_pipeline() { rm -rf "$work/pipeline-$name"; }
reset_tuf_js() { rm -rf "$work/tuf-js"; }

run_case() {
  name=$1
  local rss
  prepare_case "$name"
  compare reset_ours reset_pipeline -- "$driver" run "$root" -- pipeline "$name"
  rss=$(peak_kib reset_ours "$driver" run "$root")
  printf '%-14s check + download + install %7.2f s, shell pipeline %7.2f s: ratio %s; peak RSS %s\n' \
    "$name" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" "$(mib "$rss")"
  reset_ours; sync
  calls_per_object "$name check + download + install" "$(wc -l <"$work/$name.paths")" "$driver" run "$root"
}

add_files() { mkdir -p "$1/data" && head -c $((big_mib << 20)) /dev/urandom >"$1/data/big.bin"; }
run_case one-gib
one_gib_root=$root one_gib_repository=$repository
if [[ -f $tuf_js/node_modules/tuf-js/package.json ]]; then
  root=$one_gib_root
  tuf_js_run=(node benchmarks/tuf_js_fetch.js "$tuf_js" "$url/one-gib/" stable
    "$one_gib_repository/publisher/roots/1.root.json" "$work/tuf-js")
  compare reset_ours reset_tuf_js -- "$driver" fetch "$root" -- "${tuf_js_run[@]}"
  ours_rss=$(peak_kib reset_ours "$driver" fetch "$root")
  theirs_rss=$(peak_kib reset_tuf_js "${tuf_js_run[@]}")
  printf '%-14s trusted refresh + download %7.2f s, tuf-js %7.2f s: ratio %s; peak RSS %s vs %s\n' \
    one-gib "$ours" "$theirs" "$(ratio "$ours" "$theirs")" "$(mib "$ours_rss")" "$(mib "$theirs_rss")"
else
  echo "tuf-js is not installed (scripts/bootstrap installs it): its comparison is left out"
fi
rm -rf "$work/from-one-gib" "$work/www/one-gib" "$work/root-one-gib" "$work/pipeline-one-gib" "$work/tuf-js"

add_files() {
  mkdir -p "$1/data/small"
  local own
  own=$(find "$1" -type f | wc -l)  # the fake application's
  head -c $(((small_files - own) * 4096)) /dev/urandom >"$work/blob"
  split -b 4096 -a 5 -d "$work/blob" "$1/data/small/f"
  rm "$work/blob"
}
run_case "$small_files-files"

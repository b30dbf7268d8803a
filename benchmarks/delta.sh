#!/usr/bin/env bash
# Delta updates against whole downloads. Two releases of real programs: the
# repair tool's Linux and Windows builds from a commit some way back
# (DELTA_OLD_COMMIT, default HEAD~25: built here once, stripped, cached in
# build/bench-delta/) and from this build (stripped copies), the fake
# application's files, and a data file of DELTA_MIB MiB (default 256) of
# random bytes, of which r2 replaces a tenth in 64 places. r2 is published
# twice with corvellium-publish, once with --delta-from r1 and once without,
# and served by nginx over HTTPS. It reports:
#   - each patch's size against `zstd --patch-from` at the same level (19),
#     and whether that command decodes ours;
#   - the bytes an installation on r1 downloads, with and without deltas;
#   - the trusted refresh + download of r2, with and without deltas, on
#     loopback and through benchmarks/delay_relay.py (DELTA_DELAY ms each way,
#     default 25; DELTA_RATE Mbit/s each way, default 100), against curl -Z
#     --parallel-max 8 fetching the same objects and patches, then
#     `zstd -d --patch-from` and sha256sum; medians of DELTA_RUNS runs
#     (default 3), ours and theirs in turn, each from nothing cached;
#   - the peak anonymous and file-backed resident memory (RssAnon, RssFile of
#     /proc/PID/status, sampled) of our refresh + download with deltas, which
#     makes the data file from its patch, beside `zstd -d --patch-from`
#     making the same file.
# Usage: benchmarks/delta.sh [build-dir]   (needs scripts/bootstrap; the
# Windows programs only when CORVELLIUM_WINDOWS_DEPS names the dependencies
# and build/windows holds this build's)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/linux}")
driver="$build/benchmarks/end_to_end"
publish="$build/corvellium-publish"
old_commit=$(git rev-parse --short "${DELTA_OLD_COMMIT:-HEAD~25}")
mib=${DELTA_MIB:-256}
delay=${DELTA_DELAY:-25}
rate=${DELTA_RATE:-100}
runs=${DELTA_RUNS:-3}
[[ -x $driver && -x $publish ]] || {
  echo "delta: build the targets end_to_end and corvellium_publish in $build first" >&2
  exit 2
}

# The stripped repair tool of $1 (a commit, or "build" for this build's) in
# the directory $2, for Linux and, when it can be built, Windows.
programs() {
  local commit=$1 into=$2 cache
  mkdir -p "$into"
  if [[ $commit == build ]]; then
    strip -o "$into/corvellium-repair" "$build/corvellium-repair"
    if [[ -f build/windows/CorvelliumRepair.exe ]]; then
      x86_64-w64-mingw32-strip -o "$into/CorvelliumRepair.exe" build/windows/CorvelliumRepair.exe
    fi
    return
  fi
  cache=$PWD/build/bench-delta/$commit
  if [[ ! -f $cache/.complete ]]; then
    echo "delta: building the repair tool of $commit (once)" >&2
    rm -rf "$cache" && mkdir -p "$cache/src" "$cache/programs"
    git archive "$commit" | tar -x -C "$cache/src"
    cmake -S "$cache/src" -B "$cache/linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELLIUM_BUILD_TESTS=OFF >/dev/null
    cmake --build "$cache/linux" --target corvellium_repair -j2 >/dev/null
    strip -o "$cache/programs/corvellium-repair" "$cache/linux/corvellium-repair"
    if [[ -n ${CORVELLIUM_WINDOWS_DEPS:-} ]]; then
      cmake -S "$cache/src" -B "$cache/windows" -DCMAKE_TOOLCHAIN_FILE="$cache/src/cmake/mingw-w64-x86_64.cmake" \
        -DCORVELLIUM_WINDOWS_DEPS="$CORVELLIUM_WINDOWS_DEPS" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCORVELLIUM_BUILD_TESTS=OFF >/dev/null
      cmake --build "$cache/windows" --target corvellium_repair -j2 >/dev/null
      x86_64-w64-mingw32-strip -o "$cache/programs/CorvelliumRepair.exe" "$cache/windows/CorvelliumRepair.exe"
    fi
    rm -rf "$cache/src" "$cache/linux" "$cache/windows"
    touch "$cache/.complete"
  fi
  cp "$cache/programs/"* "$into/"
}

# nginx logs each request: what a run fetched is read there, as the patches
# it used are gone from the cache once their files are made.
nginx_log=1
# shellcheck source=https_nginx.sh
source benchmarks/https_nginx.sh
# shellcheck source=timing.sh
source benchmarks/timing.sh
log="$work/nginx/access.log"

# The two releases.
for release in r1 r2; do
  "$driver" release-files "$work/$release" "$release"
  mkdir -p "$work/$release/programs" "$work/$release/data"
done
programs "$old_commit" "$work/r1/programs"
programs build "$work/r2/programs"
head -c $((mib << 20)) /dev/urandom >"$work/r1/data/big.bin"
python3 - "$work/r1/data/big.bin" "$work/r2/data/big.bin" <<'PY'
import os, random, sys
data = bytearray(open(sys.argv[1], "rb").read())
random.seed(32)
piece = len(data) // 640
for start in sorted(random.sample(range(0, len(data) - piece, piece), 64)):
    data[start:start + piece] = os.urandom(piece)
open(sys.argv[2], "wb").write(data)
PY

for name in with without; do
  repository=$work/www/$name
  "$publish" init "$repository" --keys "$work/keys-$name" --channels stable >/dev/null
  options=()
  [[ $name == with ]] && options=(--delta-from "$work/r1")
  start=$(date +%s.%N)
  "$publish" release "$repository" --keys "$work/keys-$name" --channel stable --from "$work/r2" \
    --release-id r2 --version 2.5.2 --sequence 2 --data-epoch e1 "${options[@]}" >"$work/publish-$name.out"
  printf 'publish r2 %-7s deltas: %6.1f s\n' "$name" "$(echo "$(date +%s.%N) - $start" | bc -l)"
  chmod -R a+rX "$repository"
done
cat "$work/publish-with.out"

# The delta document as served, and each patch against the zstd command's.
delta=$(python3 - "$work/www/with" <<'PY'
import json, sys
base = sys.argv[1] + "/"
def read(path): return json.load(open(base + path))
snapshot = read("metadata/stable/timestamp.json")["signed"]["meta"]["snapshot.json"]["version"]
targets = read("metadata/stable/%d.snapshot.json" % snapshot)["signed"]["meta"]["targets.json"]["version"]
entry = read("metadata/stable/%d.targets.json" % targets)["signed"]["targets"]["stable/delta.json"]
print(base + "targets/stable/" + entry["hashes"]["sha256"] + ".delta.json")
PY
)
printf '%-32s %12s %12s %12s %6s %s\n' file size ours "zstd -19" ratio "zstd decodes ours"
while IFS=$'\t' read -r path size patch; do
  zstd -q -f -19 --patch-from="$work/r1/$path" "$work/r2/$path" -o "$work/cli.zst" 2>/dev/null
  theirs=$(stat -c %s "$work/cli.zst")
  decodes=no
  if zstd -q -d -f --long=31 --patch-from="$work/r1/$path" "$work/www/with/objects/$patch" -o "$work/out" 2>/dev/null &&
    cmp -s "$work/out" "$work/r2/$path"; then
    decodes=yes
  fi
  printf '%-32s %12d %12d %12d %6s %s\n' "$path" "$size" "$(stat -c %s "$work/www/with/objects/$patch")" "$theirs" \
    "$(ratio "$(stat -c %s "$work/www/with/objects/$patch")" "$theirs")" "$decodes"
done < <(jq -r '.patches[] | [.path, .target.size, .patch.sha256] | @tsv' "$delta")
rm -f "$work/cli.zst" "$work/out"

# An installation on r1 holding r1's files.
root=$work/root
prepare() {  # url repository-name
  rm -rf "$root"
  "$driver" prepare "$root" "$1" "$work/www/$2/publisher/roots/1.root.json"
  cp -r "$work/r1/." "$root/versions/r1/"
}
# The objects and patches the last run fetched, from nginx's log: their
# digests, one a line.
fetched_objects() {  # repository-name
  sed -n "s|.* /$1/objects/\([0-9a-f]\{64\}\)\$|\1|p" "$log" | sort -u
}
# Their bytes.
fetched_bytes() {  # repository-name
  local object total=0
  for object in $(fetched_objects "$1"); do total=$((total + $(stat -c %s "$work/www/$1/objects/$object"))); done
  echo "$total"
}

# curl's work for the same update: the objects and patches ours fetched,
# then each patch applied by the zstd command, then every file hashed.
curl_lists() {
  local name=$1 base=$2 object
  : >"$work/$name.curl"
  : >"$work/$name.apply"
  for object in $(fetched_objects "$name"); do
    printf 'url = "%s/objects/%s"\noutput = "%s"\n' "$base" "$object" "$object" >>"$work/$name.curl"
    jq -r --arg p "$object" '.patches[] | select(.patch.sha256 == $p) | [.path, .target.sha256] | @tsv' \
      "$delta" >>"$work/$name.apply"
  done
}
theirs() {
  local name=$1 path target
  rm -rf "$work/curl" && mkdir -p "$work/curl" && cd "$work/curl"
  curl -sSf --no-progress-meter --cacert "$SSL_CERT_FILE" -Z --parallel-max 8 -K "$work/$name.curl"
  while IFS=$'\t' read -r path target; do
    zstd -q -d --long=31 --patch-from="$work/r1/$path" "$(jq -r --arg t "$target" \
      '.patches[] | select(.target.sha256 == $t) | .patch.sha256' "$delta")" -o "$target"
  done <"$work/$name.apply"
  sha256sum -- * >/dev/null
  cd - >/dev/null
}

run_link() {
  local link=$1 base=$2 name ours their our_times their_times t bytes
  for name in with without; do
    prepare "$base/$name/" "$name"
    : >"$log"
    "$driver" fetch "$root"
    bytes=$(fetched_bytes "$name")
    curl_lists "$name" "$base/$name"
    our_times=() their_times=()
    for _ in $(seq "$runs"); do
      "$driver" reset "$root"; sync
      t=$(seconds "$driver" fetch "$root") || exit 1
      our_times+=("$t")
      sync
      t=$(seconds theirs "$name") || exit 1
      their_times+=("$t")
    done
    ours=$(median "${our_times[@]}") their=$(median "${their_times[@]}")
    printf '%-9s %-7s deltas: %11d bytes, refresh + download %7.2f s, curl + zstd %7.2f s: ratio %s\n' \
      "$link" "$name" "$bytes" "$ours" "$their" "$(ratio "$ours" "$their")"
  done
}

run_link loopback "$url"
start_relay "$delay" "$rate"
run_link "$((2 * delay))ms/${rate}Mbit" "$relay_url"
stop_relay

# Memory: the data file made from its patch, on loopback, beside the zstd
# command making it from the same patch.
peaks() {  # COMMAND...: "anonymous A MiB, file-backed F MiB, resident R MiB", the peaks of its run
  python3 - "$@" <<'PY'
import subprocess, sys, time
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
peak = {"RssAnon": 0, "RssFile": 0, "VmHWM": 0}
while child.poll() is None:
    try:
        for line in open("/proc/%d/status" % child.pid):
            name, _, value = line.partition(":")
            if name in peak:
                peak[name] = max(peak[name], int(value.split()[0]))
    except (FileNotFoundError, ProcessLookupError, ValueError):
        pass
    time.sleep(0.01)
if child.returncode != 0:
    sys.exit("delta: failed: " + " ".join(sys.argv[1:]))
print("anonymous %.1f MiB, file-backed %.1f MiB, resident %.1f MiB" %
      (peak["RssAnon"] / 1024, peak["RssFile"] / 1024, peak["VmHWM"] / 1024))
PY
}
prepare "$url/with/" with
printf 'peak memory, refresh + download with deltas (%d MiB data file made from its patch): %s\n' "$mib" \
  "$(peaks "$driver" fetch "$root")"
big_patch=$(jq -r '.patches[] | select(.path == "data/big.bin") | .patch.sha256' "$delta")
printf 'peak memory, zstd -d --patch-from making the same file: %s\n' \
  "$(peaks zstd -q -d -f --long=31 --patch-from="$work/r1/data/big.bin" "$work/www/with/objects/$big_patch" \
    -o "$work/out")"
rm -f "$work/out"

#!/usr/bin/env bash
# Compares the database snapshot and restore with the sqlite3 shell's online
# backup (".backup" and ".restore") on one 1 GiB write-ahead-log database in
# one run, and prints the ratios (theirs / ours; 1.0 = as fast). Ours includes
# what the install needs beyond the copy: quick_check of both databases and
# the snapshot's SHA-256 (twice for the restore: verified, then copied).
# Medians of three runs, each after sync, into a destination made anew.
# Usage: benchmarks/database_snapshot.sh [build-dir]   (default build/linux)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
tool="$build/benchmarks/database_snapshot"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

live="$work/workspace/cv.db"
mkdir -p "$work/root/state" "$work/workspace"
printf '{"platform": "windows-x64", "protocol": 1, "legacy_workspace": "%s"}' "$work/workspace" \
  >"$work/root/state/install.json"
sqlite3 "$live" <<'SQL' >/dev/null
PRAGMA page_size = 4096;
PRAGMA journal_mode = WAL;
CREATE TABLE observations(id INTEGER PRIMARY KEY, target TEXT, frame BLOB);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 258000)
INSERT INTO observations SELECT i, 'M' || (i % 110), randomblob(3900) FROM n;
CREATE INDEX observations_target ON observations(target);
PRAGMA user_version = 16;
SQL
sync

seconds() {  # wall time of one run, after the page cache's dirty data is on disk
  local start end
  sync
  start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
ratio() { echo "$1 / $2" | bc -l; }

size=$(stat -c %s "$live")
snapshot="$work/root/state/database-backups/bench/before.db"
migrate() {  # what the candidate would do to the live database
  sqlite3 "$live" "PRAGMA user_version = 17; DELETE FROM observations WHERE id % 7 = 0;" >/dev/null
}
declare -a theirs_backup ours_copy ours_snapshot theirs_restore ours_restore
for _ in 1 2 3; do
  rm -f "$work/theirs.db" "$work/copy.db"
  rm -rf "$work/root/state/database-backups"
  theirs_backup+=("$(seconds sqlite3 "$live" ".backup '$work/theirs.db'")")
  ours_copy+=("$(seconds "$tool" copy "$live" "$work/copy.db")")
  ours_snapshot+=("$(seconds "$tool" snapshot "$work/root")")
  cmp "$snapshot" "$work/theirs.db" >/dev/null || echo "note: snapshot and .backup differ byte for byte"

  migrate
  theirs_restore+=("$(seconds sqlite3 "$live" ".restore '$work/theirs.db'")")
  migrate
  ours_restore+=("$(seconds "$tool" restore "$work/root")")
  [ "$(sqlite3 "$live" 'PRAGMA user_version')" = 16 ]
done

backup=$(median "${theirs_backup[@]}") copy=$(median "${ours_copy[@]}") snap=$(median "${ours_snapshot[@]}")
restore=$(median "${theirs_restore[@]}") ours=$(median "${ours_restore[@]}")
printf 'database %.0f MiB, medians of three\n' "$(echo "$size / 1048576" | bc -l)"
printf 'snapshot: sqlite3 .backup %.2f s, copy_database_consistently %.2f s (ratio %.2f), snapshot_database_for_install %.2f s (ratio %.2f)\n' \
  "$backup" "$copy" "$(ratio "$backup" "$copy")" "$snap" "$(ratio "$backup" "$snap")"
printf 'restore: sqlite3 .restore %.2f s, restore_database_from_journal %.2f s (ratio %.2f)\n' \
  "$restore" "$ours" "$(ratio "$restore" "$ours")"

# Sourced by the benchmarks: the file-system calls of one run, per object.

# One run of "$@" under `strace -f -c`, its output dropped, then one line: the
# stat-like calls, the statfs calls and the opens of all its threads, each
# and together, divided by $1 (the objects or files the run handles), with
# the fsync calls beside them. Prints nothing but a note without strace.
# Usage: calls_per_object LABEL COUNT COMMAND...
calls_per_object() {
  local label=$1 count=$2 summary
  shift 2
  command -v strace >/dev/null || { echo "$label: strace is not installed, calls per object not counted"; return 0; }
  summary=$(mktemp)
  strace -f -c -o "$summary" "$@" >/dev/null || { rm -f "$summary"; echo "${0##*/}: failed: $*" >&2; return 1; }
  awk -v label="$label" -v count="$count" '
    $NF ~ /^(newfstatat|fstatat64|fstat|lstat|stat|statx)$/ { stat += $4 }
    $NF ~ /^(statfs|fstatfs|statvfs)$/ { statfs += $4 }
    $NF ~ /^(open|openat|openat2)$/ { opens += $4 }
    $NF == "fsync" || $NF == "fdatasync" { fsyncs += $4 }
    END {
      printf "%s: per object %.1f stat-like, %.1f statfs, %.1f opens, %.1f together (%.1f fsync)\n",
        label, stat / count, statfs / count, opens / count, (stat + statfs + opens) / count, fsyncs / count
    }' "$summary"
  rm -f "$summary"
}

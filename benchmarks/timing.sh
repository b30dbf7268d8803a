# Sourced by the benchmarks: wall times, medians and ratios.

# Wall time in seconds of one run of "$@", whose output is dropped; the
# benchmark fails with the command.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null || { echo "${0##*/}: failed: $*" >&2; return 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# The median of the numbers given (the upper one of an even count).
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }

# $1 / $2, two decimals.
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }

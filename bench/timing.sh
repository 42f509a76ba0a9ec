# Shared by the benchmark scripts: source it after setting WORK (a scratch
# folder) and, if wanted, TIMED_WIDTH (the width of the name column).
#
# timed NAME COMMAND...: runs COMMAND under /usr/bin/time -v, prints its wall
# time, peak RSS and CPU time (user + system) and records them in SECS, MEM
# and CPU under NAME; a failed command stops the script with its output.
declare -A SECS MEM CPU
timed() {
  local name="$1"
  shift
  if ! /usr/bin/time -v -o "$WORK/time" "$@" >"$WORK/out" 2>"$WORK/err"; then
    echo "$name failed:" >&2
    cat "$WORK/err" "$WORK/time" >&2
    exit 1
  fi
  local s m c
  s=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); t = 0; for (i = 1; i <= n; i++) t = t * 60 + p[i]; print t}' "$WORK/time")
  m=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' "$WORK/time")
  c=$(awk -F': ' '/User time|System time/ {t += $2} END {printf "%.2f", t}' "$WORK/time")
  SECS[$name]+="$s "
  MEM[$name]+="$m "
  CPU[$name]+="$c "
  printf '  %-*s %7.2f s %8.1f MiB  cpu %6.2f s\n' "${TIMED_WIDTH:-34}" "$name" "$s" "$m" "$c"
}
# median "A B C": the median of a space-separated list; maxof: its largest.
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
maxof() { tr ' ' '\n' <<<"$1" | grep . | sort -g | tail -1; }
# rotated R NAME...: the names turned left by R - 1 places, one a line: round
# R's order, so that no tool always runs first (or right after the same one).
rotated() {
  local r=$(( ($1 - 1) % ($# - 1) ))
  shift
  printf '%s\n' "${@:r+1}" "${@:1:r}"
}
# ORVANE_TEST_* of the test services in ORVANE_SERVICES_DIR (default
# /tmp/orvane-test-services), as the tests take them; none left over from
# another set of services.
load_services() {
  export ORVANE_SERVICES_DIR="${ORVANE_SERVICES_DIR:-/tmp/orvane-test-services}"
  if [ ! -f "$ORVANE_SERVICES_DIR/env" ]; then
    echo "no test services in $ORVANE_SERVICES_DIR: start them with testing/services/up" >&2
    exit 2
  fi
  local v
  for v in $(compgen -v ORVANE_TEST_); do unset "$v"; done
  # shellcheck disable=SC1091
  source "$ORVANE_SERVICES_DIR/env"
}

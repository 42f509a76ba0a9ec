#!/usr/bin/env bash
# The local Parquet export of an SQLite table against the minimal appender
# program (sqlite3 -> the engine's appender -> COPY), on the same file, the
# tools' order turned by one each round; each run is a whole process timed by
# /usr/bin/time -v, and each file written is read back and must hold every row.
# "ours" is the real source as a user without the engine's SQLite reader runs
# it: the engine first tries to fetch the reader from its extension
# repository (here a refusing loopback port) and its download retries cost
# about 1 s once per source; "ours, no fetch" turns the engine's autoinstall
# off so that the attach fails at once and only our own path is timed.
#
#   bench/parquet/run.sh [runs]     (after: scripts/build release parquet_bench parquet_minimal)
#
# Environment: PARQUET_ROWS (1000000), BUILD (build/release).
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS="${1:-3}"
ROWS="${PARQUET_ROWS:-1000000}"
BUILD="${BUILD:-build/release}"
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time): apt-get install time" >&2; exit 2; }
for t in parquet_bench parquet_minimal; do
  [ -x "$BUILD/bench/parquet/$t" ] || { echo "build it first: scripts/build release $t" >&2; exit 2; }
done
WORK="$(mktemp -d /tmp/orvane-parquet-run-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
MINIMAL="$BUILD/bench/parquet/parquet_minimal"
echo "$("$MINIMAL" --version) (ours and the minimal program load the same engine library)"
"$MINIMAL" --make "$WORK/rows.db" "$ROWS"

TIMED_WIDTH=22
source bench/timing.sh

# Each file must hold every row: ours counts its own with read_parquet and
# prints found=N; the minimal program's is counted afterwards.
found() {
  grep -q "found=$ROWS " "$WORK/out" || { echo "$1 wrote the wrong number of rows: $(cat "$WORK/out")" >&2; exit 1; }
}
job_ours() { timed "ours" "$BUILD/bench/parquet/parquet_bench" --file "$WORK/rows.db"; found ours; }
job_nofetch() {
  timed "ours, no fetch" "$BUILD/bench/parquet/parquet_bench" --file "$WORK/rows.db" --no-autoinstall
  found "ours, no fetch"
}
job_minimal() {
  rm -f "$WORK/minimal.parquet"
  timed "minimal" "$MINIMAL" "$WORK/rows.db" "$WORK/minimal.parquet"
  local n
  n=$("$MINIMAL" --count "$WORK/minimal.parquet")
  [ "$n" = "$ROWS" ] || { echo "the minimal program wrote $n rows, not $ROWS" >&2; exit 1; }
}

for r in $(seq 1 "$RUNS"); do
  echo "run $r (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
  for job in $(rotated "$r" job_ours job_nofetch job_minimal); do "$job"; done
done
echo "every file read back with all $ROWS rows"
echo "medians of $RUNS runs (cpu: user + system); load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
ms=$(median "${SECS[minimal]}")
mc=$(median "${CPU[minimal]}")
for n in "ours" "ours, no fetch" "minimal"; do
  s=$(median "${SECS[$n]}")
  c=$(median "${CPU[$n]}")
  printf '  %-22s %6.2f s cpu %5.2f s | over minimal: wall %.2f, cpu %.2f (goal at most 1.3)\n' "$n" "$s" "$c" \
    "$(awk -v a="$s" -v b="$ms" 'BEGIN {print a / b}')" "$(awk -v a="$c" -v b="$mc" 'BEGIN {print a / b}')"
done

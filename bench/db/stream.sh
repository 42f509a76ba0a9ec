#!/usr/bin/env bash
# Large and wide PostgreSQL tables into the loopback sink (bench/sink), side
# by side in one run: our export (the real engine and database source) as a
# whole process, the same export of another build (BEFORE), and the piped
# peer `psql \copy | aws s3 cp -`, each timed by /usr/bin/time -v (wall, CPU,
# peak RSS), the order turned by one each round, medians printed with the
# load average. The sets of tables:
#
#   big    one table of 200 rows of 10 MiB text (2 GiB of CSV)
#   many   16 tables of 16 rows of 8 MiB text, in one job (16 at once)
#   wide   200 integer columns, 500,000 rows
#   rows   pgbench_accounts at scale 20 (2,000,000 rows)
#
# After each run every object is asked for by name: it must have the size
# of a reference made beforehand (our export into a local file, psql's
# \copy) and the ETag that the reference's bytes give with the part sizes
# the sink reports, so every byte is checked. A failed check stops the
# script.
#
#   bench/db/stream.sh [runs] [big|many|wide|rows ...]
#     (after: scripts/build release db_export_bench s3_sink)
#
# Environment: BEFORE (another build's folder, e.g. ../p41-before/build/release,
# whose bench/db/db_export_bench takes the same arguments), CORES and
# SINK_CORES (taskset lists for the tools and the sink), BUILD
# (build/release), DB_EXPORT_FORMAT (csv or json, ours only). The database
# server is the PostgreSQL test service in ORVANE_SERVICES_DIR (default
# /tmp/orvane-test-services). The peers are Debian's, by path, and aws is
# given the endpoint on every call.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=3
SETS=()
for a in "$@"; do
  case "$a" in
    [0-9]*) RUNS="$a" ;;
    *) SETS+=("$a") ;;
  esac
done
[ ${#SETS[@]} -gt 0 ] || SETS=(big many wide rows)
BUILD="${BUILD:-build/release}"
BEFORE="${BEFORE:-}"
CORES="${CORES:-}"
SINK_CORES="${SINK_CORES:-}"
source bench/timing.sh
load_services
PSQL=/usr/bin/psql PGBENCH=/usr/bin/pgbench AWS=/usr/bin/aws CURL=/usr/bin/curl
for t in "$PSQL" "$PGBENCH" "$AWS" "$CURL" /usr/bin/time /usr/bin/taskset; do
  [ -x "$t" ] || { echo "missing $t: bench/db/run.sh installs the peers" >&2; exit 2; }
done
BENCH="$BUILD/bench/db/db_export_bench"
SINK="$BUILD/bench/sink/s3_sink"
for b in "$BENCH" "$SINK"; do [ -x "$b" ] || { echo "build it first: scripts/build release db_export_bench s3_sink" >&2; exit 2; }; done
[ -z "$BEFORE" ] || [ -x "$BEFORE/bench/db/db_export_bench" ] || { echo "no $BEFORE/bench/db/db_export_bench" >&2; exit 2; }

WORK="$(mktemp -d /tmp/orvane-db-stream-XXXXXX)"
DB="orvane_stream_$$"
DB_MANY="orvane_stream_many_$$"
SINK_PID=""
cleanup() {
  [ -z "$SINK_PID" ] || kill "$SINK_PID" 2>/dev/null || true
  for d in "$DB" "$DB_MANY"; do
    "$PSQL" -X -q -d "$ORVANE_TEST_POSTGRES_DATABASE" -c "DROP DATABASE IF EXISTS $d WITH (FORCE)" >/dev/null 2>&1 || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

on_cores() { if [ -n "$1" ]; then echo /usr/bin/taskset -c "$1"; fi; }
# The sink, on its own cores; any keys do.
$(on_cores "$SINK_CORES") "$SINK" --port-file "$WORK/sink.port" >/dev/null 2>"$WORK/sink.log" &
SINK_PID=$!
for _ in $(seq 200); do [ -s "$WORK/sink.port" ] && break; sleep 0.05; done
[ -s "$WORK/sink.port" ] || { echo "the sink did not start: $(cat "$WORK/sink.log")" >&2; exit 2; }
ENDPOINT="http://127.0.0.1:$(cat "$WORK/sink.port")"
BUCKET=bench
export PGHOST="$ORVANE_TEST_POSTGRES_HOST" PGPORT="$ORVANE_TEST_POSTGRES_PORT" PGUSER="$ORVANE_TEST_POSTGRES_USER"
export PGPASSWORD="$ORVANE_TEST_POSTGRES_PASSWORD"
export AWS_ACCESS_KEY_ID=AKIDSINK AWS_SECRET_ACCESS_KEY=SECRETSINK ORVANE_TEST_S3_BUCKET="$BUCKET"
export AWS_DEFAULT_REGION=us-east-1 AWS_ENDPOINT_URL_S3="$ENDPOINT"
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
unset AWS_PROFILE AWS_CA_BUNDLE AWS_ENDPOINT_URL
CURLCFG="$WORK/curl.cfg"
printf 'user = "%s:%s"\naws-sigv4 = "aws:amz:us-east-1:s3"\nheader = "x-amz-content-sha256: UNSIGNED-PAYLOAD"\nsilent\nshow-error\n' \
  "$AWS_ACCESS_KEY_ID" "$AWS_SECRET_ACCESS_KEY" >"$CURLCFG"

echo "peers: $("$PSQL" --version); $("$AWS" --version 2>&1)"
echo "PostgreSQL $PGHOST:$PGPORT; the sink at $ENDPOINT (MD5 on) on cores ${SINK_CORES:-(any)}; tools on cores ${CORES:-(any)}"
echo "ours: $BENCH${BEFORE:+; before: $BEFORE/bench/db/db_export_bench}; format ${DB_EXPORT_FORMAT:-csv}"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

q() { "$PSQL" -X -q -v ON_ERROR_STOP=1 "$@"; }
q -d "$ORVANE_TEST_POSTGRES_DATABASE" -c "CREATE DATABASE $DB" -c "CREATE DATABASE $DB_MANY"
for set in "${SETS[@]}"; do
  case "$set" in
    big)
      echo "making big: 200 rows of 10 MiB..."
      q -d "$DB" -c "CREATE TABLE big (id int, body text)" \
        -c "INSERT INTO big SELECT g, repeat(md5(g::text), 327680) FROM generate_series(1, 200) g"
      ;;
    many)
      echo "making many: 16 tables of 16 rows of 8 MiB..."
      for i in $(seq -w 1 16); do
        q -d "$DB_MANY" -c "CREATE TABLE m$i (id int, body text)" \
          -c "INSERT INTO m$i SELECT g, repeat(md5(g::text || '$i'), 262144) FROM generate_series(1, 16) g"
      done
      ;;
    wide)
      echo "making wide: 200 integer columns, 500,000 rows..."
      cols=$(seq -s, 1 200 | sed 's/\([0-9]*\)/c\1 int/g')
      vals=$(seq -s, 1 200 | sed 's/\([0-9]*\)/g * \1/g')
      q -d "$DB" -c "CREATE TABLE wide ($cols)" -c "INSERT INTO wide SELECT $vals FROM generate_series(1, 500000) g"
      ;;
    rows)
      echo "making rows: pgbench_accounts, scale 20..."
      "$PGBENCH" -i -s 20 -q "$DB" >/dev/null 2>&1
      ;;
    *) echo "unknown set $set (big, many, wide, rows)" >&2; exit 2 ;;
  esac
done
q -d "$DB" -c "VACUUM ANALYZE"
q -d "$DB_MANY" -c "VACUUM ANALYZE"

# What each set exports: the database, the tables (ours), and the objects.
tables_of() {
  case "$1" in
    big) echo big ;; wide) echo wide ;; rows) echo pgbench_accounts ;;
    many) echo 'm01 m02 m03 m04 m05 m06 m07 m08 m09 m10 m11 m12 m13 m14 m15 m16' ;;
  esac
}
db_of() { if [ "$1" = many ]; then echo "$DB_MANY"; else echo "$DB"; fi; }
EXT="${DB_EXPORT_FORMAT:-csv}"

# The references, made once, untimed: ours into local files, psql's \copy.
REF="$WORK/ref"
mkdir -p "$REF"
for set in "${SETS[@]}"; do
  for t in $(tables_of "$set"); do
    "$BENCH" postgres "$(db_of "$set")" "$t" file "$REF/ours-$t.$EXT" >/dev/null
  done
  [ "$set" = many ] || q -d "$DB" -c "\\copy $(tables_of "$set") to '$REF/psql-$set.csv' csv header"
done
echo "references: $(du -sh "$REF" | cut -f1) in $(ls "$REF" | wc -l) files"

bad() { echo "check failed: $*" >&2; exit 1; }
# in_sink NAME KEY REF: the object has the reference's size and the ETag its bytes give.
in_sink() {
  local name="$1" key="$2" ref="$3" head code len etag sizes want
  head=$("$CURL" --config "$CURLCFG" --head -o /dev/null \
    -w '%{http_code} %header{content-length} %header{etag} %header{x-sink-part-sizes}' "$ENDPOINT/$BUCKET/$key") ||
    bad "$name: HEAD $key failed"
  read -r code len etag sizes <<<"$head"
  [ "$code $len" = "200 $(stat -c %s "$ref")" ] || bad "$name: $key answered '$code $len', want '200 $(stat -c %s "$ref")'"
  want=$("$SINK" --etag "$ref" "$sizes")
  [ "$etag" = "$want" ] || bad "$name: $key has ETag $etag; the reference's bytes give $want"
}

PREFIX="stream-$$"
ours_job() {  # ours_job NAME BENCH SET ROUND
  local name="$1" bench="$2" set="$3" r="$4" p="$PREFIX/$1-$3-$4" list
  list=$(tables_of "$set" | tr ' ' ',')
  if [ "$set" = many ]; then list='*'; fi
  timed "$name $set" $(on_cores "$CORES") "$bench" postgres "$(db_of "$set")" "$list" s3 "$p"
  for t in $(tables_of "$set"); do in_sink "$name" "$p/$t.$EXT" "$REF/ours-$t.$EXT"; done
}
psql_job() {  # psql_job SET ROUND
  local key="$PREFIX/psql-$1-$2.csv"
  timed "psql|aws $1" $(on_cores "$CORES") bash -c "'$PSQL' -X -q -d '$DB' -c '\\copy $(tables_of "$1") to stdout csv header' | '$AWS' --endpoint-url '$ENDPOINT' s3 cp --quiet - 's3://$BUCKET/$key'"
  in_sink "psql | aws" "$key" "$REF/psql-$1.csv"
}

TIMED_WIDTH=22
for set in "${SETS[@]}"; do
  echo
  echo "$set (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  jobs=("ours_job ours $BENCH $set")
  [ -z "$BEFORE" ] || jobs+=("ours_job before $BEFORE/bench/db/db_export_bench $set")
  # 16 pipelines at once would not be one process to measure: the peer runs on single tables.
  [ "$set" = many ] || jobs+=("psql_job $set")
  for r in $(seq 1 "$RUNS"); do
    n=${#jobs[@]}
    for k in $(seq 0 $((n - 1))); do
      job="${jobs[$(( (k + r - 1) % n ))]}"
      $job "$r"
    done
  done
done

echo
echo "medians of $RUNS runs (peak RSS: the largest run; CPU: user + system); load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-18s %9s %9s %12s %10s %10s\n' "run" "wall s" "CPU s" "peak MiB" "wall/peer" "CPU/peer"
for set in "${SETS[@]}"; do
  peer="psql|aws $set"
  for name in "ours $set" "before $set" "$peer"; do
    [ -n "${SECS[$name]:-}" ] || continue
    s=$(median "${SECS[$name]}") c=$(median "${CPU[$name]}")
    if [ -n "${SECS[$peer]:-}" ]; then
      ps=$(median "${SECS[$peer]}") pc=$(median "${CPU[$peer]}")
      printf '  %-18s %9.2f %9.2f %12.1f %10.2f %10.2f\n' "$name" "$s" "$c" "$(maxof "${MEM[$name]}")" \
        "$(awk -v a="$s" -v b="$ps" 'BEGIN {print a / b}')" "$(awk -v a="$c" -v b="$pc" 'BEGIN {print a / b}')"
    else
      printf '  %-18s %9.2f %9.2f %12.1f\n' "$name" "$s" "$c" "$(maxof "${MEM[$name]}")"
    fi
  done
done
echo "every object checked: the reference's size and the ETag of its bytes"

#!/usr/bin/env bash
# Table exports side by side, in one run: our export (the real engine and
# database source) against psql's \copy and mariadb -e, to a discarding
# destination or a file, and into the S3 test server (the peers piped into
# `aws s3 cp -`); then the local Parquet export against a minimal program.
# Each run of each tool is a whole process timed by /usr/bin/time -v; the
# tools' order turns by one each round, every run's own time is printed, then
# medians, ratios and peak memory. After each run its output is checked: every
# file and object has the size of a reference made beforehand (our export to a
# local file, psql's \copy and mariadb's text), and a 64 KiB piece of each
# object, somewhere else each round, is fetched and compared byte for byte.
#
#   bench/db/run.sh [runs]      (after: scripts/build release db_export_bench parquet_bench parquet_minimal)
#
# Environment: SCALE (pgbench scale, 20), PARQUET_ROWS (1000000), BUILD
# (build/release). The servers are the test services in ORVANE_SERVICES_DIR
# (default /tmp/orvane-test-services), as the tests find them. The peers are
# Debian's, by path, and aws is given the endpoint on every call.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS="${1:-3}"
SCALE="${SCALE:-20}"
PARQUET_ROWS="${PARQUET_ROWS:-1000000}"
BUILD="${BUILD:-build/release}"
source bench/timing.sh
load_services
PSQL=/usr/bin/psql PGBENCH=/usr/bin/pgbench MARIADB=/usr/bin/mariadb AWS=/usr/bin/aws CURL=/usr/bin/curl

# The tools the comparison needs, from Debian's archive when missing.
need=()
[ -x "$PGBENCH" ] || need+=(postgresql-client)
[ -x "$PSQL" ] || need+=(postgresql-client)
[ -x "$MARIADB" ] || need+=(mariadb-client)
[ -x /usr/bin/time ] || need+=(time)
[ -x "$AWS" ] || need+=(awscli)
[ -x "$CURL" ] || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends "${need[@]}"
fi
for t in db_export_bench:bench/db parquet_bench:bench/parquet parquet_minimal:bench/parquet; do
  [ -x "$BUILD/${t#*:}/${t%%:*}" ] || { echo "build it first: scripts/build release ${t%%:*}" >&2; exit 2; }
done

export PGHOST="$ORVANE_TEST_POSTGRES_HOST" PGPORT="$ORVANE_TEST_POSTGRES_PORT" PGUSER="$ORVANE_TEST_POSTGRES_USER"
export PGPASSWORD="$ORVANE_TEST_POSTGRES_PASSWORD"
export AWS_ACCESS_KEY_ID="$ORVANE_TEST_S3_ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$ORVANE_TEST_S3_SECRET_KEY"
# Ours takes the endpoint from AWS_ENDPOINT_URL_S3; Debian's aws 2.9 ignores
# that variable (and would go to its public default), so aws gets
# --endpoint-url on every call.
export AWS_DEFAULT_REGION=us-east-1 AWS_ENDPOINT_URL_S3="$ORVANE_TEST_S3_ENDPOINT"
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
unset AWS_PROFILE AWS_CA_BUNDLE AWS_ENDPOINT_URL
ENDPOINT="$ORVANE_TEST_S3_ENDPOINT"
BUCKET="$ORVANE_TEST_S3_BUCKET"
aws() { "$AWS" --endpoint-url "$ENDPOINT" "$@"; }
# mariadb reads its password from a file of its own, never the command line;
# so does curl (the checks) its keys.
WORK="$(mktemp -d /tmp/orvane-db-bench-XXXXXX)"
MYCNF="$WORK/my.cnf"
printf '[client]\nhost=%s\nport=%s\nuser=%s\npassword="%s"\n' "$ORVANE_TEST_MYSQL_HOST" "$ORVANE_TEST_MYSQL_PORT" \
  "$ORVANE_TEST_MYSQL_USER" "$ORVANE_TEST_MYSQL_PASSWORD" >"$MYCNF"
chmod 600 "$MYCNF"
my() { "$MARIADB" --defaults-extra-file="$MYCNF" "$@"; }
CURLCFG="$WORK/curl.cfg"
printf 'user = "%s:%s"\naws-sigv4 = "aws:amz:us-east-1:s3"\nheader = "x-amz-content-sha256: UNSIGNED-PAYLOAD"\nsilent\nshow-error\n' \
  "$AWS_ACCESS_KEY_ID" "$AWS_SECRET_ACCESS_KEY" >"$CURLCFG"
chmod 600 "$CURLCFG"

echo "peers: $("$PSQL" --version); $("$PGBENCH" --version); $("$MARIADB" --version); $("$AWS" --version 2>&1)"
echo "servers: PostgreSQL $ORVANE_TEST_POSTGRES_HOST:$ORVANE_TEST_POSTGRES_PORT, MariaDB $ORVANE_TEST_MYSQL_HOST:$ORVANE_TEST_MYSQL_PORT, S3 $ENDPOINT (bucket $BUCKET)"

DB="orvane_bench_db_$$"
PREFIX="bench-db-$$"
KEYS=()
cleanup() {
  for k in "${KEYS[@]}"; do aws s3api delete-object --bucket "$BUCKET" --key "$k" >/dev/null 2>&1 || true; done
  "$PSQL" -X -q -d "$ORVANE_TEST_POSTGRES_DATABASE" -c "DROP DATABASE IF EXISTS $DB WITH (FORCE)" >/dev/null 2>&1 || true
  my -e "DROP DATABASE IF EXISTS $DB" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "making pgbench_accounts (scale $SCALE) in PostgreSQL and the same rows in MariaDB..."
"$PSQL" -X -q -d "$ORVANE_TEST_POSTGRES_DATABASE" -c "CREATE DATABASE $DB"
"$PGBENCH" -i -s "$SCALE" -q "$DB" >/dev/null 2>&1
my -e "CREATE DATABASE $DB"
# pgbench's rows: aid, bid = (aid - 1) / 100000 + 1, abalance 0, an empty filler.
my "$DB" -e "CREATE TABLE pgbench_accounts (aid INT NOT NULL PRIMARY KEY, bid INT, abalance INT, filler CHAR(84));
  INSERT INTO pgbench_accounts SELECT seq, (seq - 1) DIV 100000 + 1, 0, '' FROM seq_1_to_$((SCALE * 100000))"

BENCH="$BUILD/bench/db/db_export_bench"

# The references every output is checked against, made once, untimed.
REF="$WORK/ref"
mkdir -p "$REF"
"$BENCH" postgres "$DB" pgbench_accounts file "$REF/ours-pg.csv" >/dev/null
"$BENCH" mysql "$DB" pgbench_accounts file "$REF/ours-my.csv" >/dev/null
"$PSQL" -X -q -d "$DB" -c "\\copy pgbench_accounts to '$REF/psql.csv' csv header"
my "$DB" -e 'SELECT * FROM pgbench_accounts' >"$REF/mariadb.tsv"

bad() { echo "check failed: $*" >&2; exit 1; }
# exported NAME REF: ours reported the reference's size ("N bytes in S s").
exported() {
  local got want
  got=$(awk '/ bytes in / {print $1}' "$WORK/out")
  want=$(stat -c %s "$2")
  [ "$got" = "$want" ] || bad "$1 exported ${got:-nothing}, not $want bytes"
}
# same_file NAME FILE REF: byte for byte.
same_file() { cmp -s "$2" "$3" || bad "$1: $2 differs from the reference ($(cmp "$2" "$3" 2>&1 | head -1))"; }
# in_bucket NAME KEY REF ROUND: the object is there, of the reference's size,
# and a 64 KiB piece of it (placed by the round) equals the reference's.
in_bucket() {
  local name="$1" key="$2" ref="$3" round="$4" want got len=65536 off
  local url="$ENDPOINT/$BUCKET/$key"
  want=$(stat -c %s "$ref")
  got=$("$CURL" --config "$CURLCFG" --head -o /dev/null -w '%{http_code} %header{content-length}' "$url") || bad "$name: HEAD $key failed"
  [ "$got" = "200 $want" ] || bad "$name: $key answered '$got', want '200 $want'"
  [ "$want" -gt "$len" ] || len="$want"
  off=$(( (round * 7919 * 4099) % (want - len + 1) ))
  "$CURL" --config "$CURLCFG" --fail -r "$off-$((off + len - 1))" -o "$WORK/piece" "$url" || bad "$name: GET $key failed"
  cmp -s "$WORK/piece" <(tail -c +$((off + 1)) "$ref" | head -c "$len") || bad "$name: bytes $off to $((off + len - 1)) of $key differ"
}

job_ours_pg_discard() { timed "ours pg discard" "$BENCH" postgres "$DB" pgbench_accounts discard; exported "ours pg" "$REF/ours-pg.csv"; }
job_psql_file() {
  rm -f "$WORK/pg.csv"
  timed "psql \\copy to a file" "$PSQL" -X -q -d "$DB" -c "\\copy pgbench_accounts to '$WORK/pg.csv' csv header"
  same_file psql "$WORK/pg.csv" "$REF/psql.csv"
}
job_ours_my_discard() { timed "ours mariadb discard" "$BENCH" mysql "$DB" pgbench_accounts discard; exported "ours mariadb" "$REF/ours-my.csv"; }
job_mariadb_file() {
  rm -f "$WORK/my.tsv"
  timed "mariadb -e to a file" bash -c "'$MARIADB' --defaults-extra-file='$MYCNF' '$DB' -e 'SELECT * FROM pgbench_accounts' >'$WORK/my.tsv'"
  same_file mariadb "$WORK/my.tsv" "$REF/mariadb.tsv"
}
job_ours_pg_s3() {
  KEYS+=("$PREFIX/ours-pg-$r/pgbench_accounts.csv")
  timed "ours pg into S3" "$BENCH" postgres "$DB" pgbench_accounts s3 "$PREFIX/ours-pg-$r"
  in_bucket "ours pg into S3" "$PREFIX/ours-pg-$r/pgbench_accounts.csv" "$REF/ours-pg.csv" "$r"
}
job_psql_s3() {
  KEYS+=("$PREFIX/psql-$r.csv")
  timed "psql \\copy | aws s3 cp -" bash -c "'$PSQL' -X -q -d '$DB' -c '\\copy pgbench_accounts to stdout csv header' | '$AWS' --endpoint-url '$ENDPOINT' s3 cp --quiet - 's3://$BUCKET/$PREFIX/psql-$r.csv'"
  in_bucket "psql | aws" "$PREFIX/psql-$r.csv" "$REF/psql.csv" "$r"
}
job_ours_my_s3() {
  KEYS+=("$PREFIX/ours-my-$r/pgbench_accounts.csv")
  timed "ours mariadb into S3" "$BENCH" mysql "$DB" pgbench_accounts s3 "$PREFIX/ours-my-$r"
  in_bucket "ours mariadb into S3" "$PREFIX/ours-my-$r/pgbench_accounts.csv" "$REF/ours-my.csv" "$r"
}
job_mariadb_s3() {
  KEYS+=("$PREFIX/mariadb-$r.tsv")
  timed "mariadb -e | aws s3 cp -" bash -c "'$MARIADB' --defaults-extra-file='$MYCNF' '$DB' -e 'SELECT * FROM pgbench_accounts' | '$AWS' --endpoint-url '$ENDPOINT' s3 cp --quiet - 's3://$BUCKET/$PREFIX/mariadb-$r.tsv'"
  in_bucket "mariadb | aws" "$PREFIX/mariadb-$r.tsv" "$REF/mariadb.tsv" "$r"
}

for r in $(seq 1 "$RUNS"); do
  echo "run $r (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
  for job in $(rotated "$r" job_ours_pg_discard job_psql_file job_ours_my_discard job_mariadb_file \
                 job_ours_pg_s3 job_psql_s3 job_ours_my_s3 job_mariadb_s3); do
    "$job"
  done
done
echo "every output checked: sizes as the references, and a 64 KiB piece of each object byte for byte"
PG_BYTES=$(stat -c %s "$REF/psql.csv")
echo "CSV of PostgreSQL: $PG_BYTES bytes; MariaDB's text: $(stat -c %s "$REF/mariadb.tsv") bytes"
echo "memory goal for ours on PostgreSQL: at most $(awk -v b="$PG_BYTES" 'BEGIN {printf "%.1f", b / 1048576 + 40}') MiB (the CSV plus 40 MiB)"

PQ_DIR="$WORK/parquet"
mkdir -p "$PQ_DIR"
"$BUILD/bench/parquet/parquet_minimal" --make "$PQ_DIR/rows.db" "$PARQUET_ROWS"
rows_found() {
  grep -q "found=$PARQUET_ROWS " "$WORK/out" || bad "$1 wrote the wrong number of rows: $(cat "$WORK/out")"
}
job_pq_ours() { timed "ours SQLite to local Parquet" "$BUILD/bench/parquet/parquet_bench" --file "$PQ_DIR/rows.db"; rows_found ours; }
# Without the engine's failed fetch of its SQLite reader (bench/parquet/run.sh says why).
job_pq_nofetch() {
  timed "ours, no fetch" "$BUILD/bench/parquet/parquet_bench" --file "$PQ_DIR/rows.db" --no-autoinstall
  rows_found "ours, no fetch"
}
job_pq_minimal() {
  rm -f "$PQ_DIR/minimal.parquet"
  timed "minimal appender program" "$BUILD/bench/parquet/parquet_minimal" "$PQ_DIR/rows.db" "$PQ_DIR/minimal.parquet"
  local n
  n=$("$BUILD/bench/parquet/parquet_minimal" --count "$PQ_DIR/minimal.parquet")
  [ "$n" = "$PARQUET_ROWS" ] || bad "the minimal program wrote $n rows, not $PARQUET_ROWS"
}
echo "$("$BUILD/bench/parquet/parquet_minimal" --version)"
for r in $(seq 1 "$RUNS"); do
  echo "parquet run $r (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
  for job in $(rotated "$r" job_pq_ours job_pq_nofetch job_pq_minimal); do "$job"; done
done
echo "every Parquet file read back with all $PARQUET_ROWS rows"

echo
echo "medians of $RUNS runs (peak RSS: the largest of the runs; cpu: user + system); load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
row() {
  local ours="$1" peer="$2" goal="$3"
  local so sp
  so=$(median "${SECS[$ours]}")
  sp=$(median "${SECS[$peer]}")
  printf '  %-24s %6.2f s %6.1f MiB cpu %5.2f s | %-26s %6.2f s %6.1f MiB cpu %5.2f s | speed ratio %.2f (%s)\n' \
    "$ours" "$so" "$(maxof "${MEM[$ours]}")" "$(median "${CPU[$ours]}")" "$peer" "$sp" "$(maxof "${MEM[$peer]}")" \
    "$(median "${CPU[$peer]}")" "$(awk -v a="$so" -v b="$sp" 'BEGIN {print b / a}')" "$goal"
}
row "ours pg discard" "psql \\copy to a file" "goal at least 0.8"
row "ours mariadb discard" "mariadb -e to a file" "goal at least 0.8"
row "ours pg into S3" "psql \\copy | aws s3 cp -" "goal at least 1.0"
row "ours mariadb into S3" "mariadb -e | aws s3 cp -" "goal at least 1.0"
so=$(median "${SECS[ours SQLite to local Parquet]}")
sp=$(median "${SECS[minimal appender program]}")
co=$(median "${CPU[ours SQLite to local Parquet]}")
cp=$(median "${CPU[minimal appender program]}")
printf '  %-24s %6.2f s %6.1f MiB cpu %5.2f s | %-26s %6.2f s %6.1f MiB cpu %5.2f s | ours / minimal %.2f, in cpu %.2f (goal at most 1.3)\n' \
  "ours SQLite to Parquet" "$so" "$(maxof "${MEM[ours SQLite to local Parquet]}")" "$co" "minimal appender program" \
  "$sp" "$(maxof "${MEM[minimal appender program]}")" "$cp" "$(awk -v a="$so" -v b="$sp" 'BEGIN {print a / b}')" \
  "$(awk -v a="$co" -v b="$cp" 'BEGIN {print a / b}')"
printf '  %-24s %6.2f s cpu %5.2f s | ours / minimal %.2f, in cpu %.2f\n' "ours, no fetch" \
  "$(median "${SECS[ours, no fetch]}")" "$(median "${CPU[ours, no fetch]}")" \
  "$(awk -v a="$(median "${SECS[ours, no fetch]}")" -v b="$sp" 'BEGIN {print a / b}')" \
  "$(awk -v a="$(median "${CPU[ours, no fetch]}")" -v b="$cp" 'BEGIN {print a / b}')"

#!/usr/bin/env bash
# Table exports side by side, in one run: our export (the real engine and
# database source) against psql's \copy and mariadb -e, to a discarding
# destination or a file, and into the S3 test server (the peers piped into
# `aws s3 cp -`); then the local Parquet export against a minimal program.
# Each run of each tool is a whole process timed by /usr/bin/time -v; the
# tools alternate and every run's own time is printed, then medians, ratios
# and peak memory.
#
#   bench/db/run.sh [runs]      (after: scripts/build release db_export_bench parquet_bench parquet_minimal)
#
# Environment: SCALE (pgbench scale, 20), PARQUET_ROWS (1000000), BUILD
# (build/release). The server addresses come from the test services' env file.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS="${1:-3}"
SCALE="${SCALE:-20}"
PARQUET_ROWS="${PARQUET_ROWS:-1000000}"
BUILD="${BUILD:-build/release}"
[ -n "${ORVANE_TEST_POSTGRES_HOST:-}" ] || source /tmp/orvane-test-services/env

# The tools the comparison needs, from Debian's archive when missing.
need=()
command -v pgbench >/dev/null || need+=(postgresql-client)
command -v psql >/dev/null || need+=(postgresql-client)
command -v mariadb >/dev/null || need+=(mariadb-client)
[ -x /usr/bin/time ] || need+=(time)
command -v aws >/dev/null || need+=(awscli)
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
export AWS_DEFAULT_REGION=us-east-1 AWS_ENDPOINT_URL_S3="$ORVANE_TEST_S3_ENDPOINT"
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
unset AWS_PROFILE AWS_CA_BUNDLE AWS_ENDPOINT_URL
BUCKET="$ORVANE_TEST_S3_BUCKET"
# mariadb reads its password from a file of its own, never the command line.
WORK="$(mktemp -d /tmp/orvane-db-bench-XXXXXX)"
MYCNF="$WORK/my.cnf"
printf '[client]\nhost=%s\nport=%s\nuser=%s\npassword="%s"\n' "$ORVANE_TEST_MYSQL_HOST" "$ORVANE_TEST_MYSQL_PORT" \
  "$ORVANE_TEST_MYSQL_USER" "$ORVANE_TEST_MYSQL_PASSWORD" >"$MYCNF"
chmod 600 "$MYCNF"
my() { mariadb --defaults-extra-file="$MYCNF" "$@"; }

DB="orvane_bench_db_$$"
PREFIX="bench-db-$$"
KEYS=()
cleanup() {
  for k in "${KEYS[@]}"; do aws s3api delete-object --bucket "$BUCKET" --key "$k" >/dev/null 2>&1 || true; done
  psql -X -q -d "$ORVANE_TEST_POSTGRES_DATABASE" -c "DROP DATABASE IF EXISTS $DB WITH (FORCE)" >/dev/null 2>&1 || true
  my -e "DROP DATABASE IF EXISTS $DB" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "making pgbench_accounts (scale $SCALE) in PostgreSQL and the same rows in MariaDB..."
psql -X -q -d "$ORVANE_TEST_POSTGRES_DATABASE" -c "CREATE DATABASE $DB"
pgbench -i -s "$SCALE" -q "$DB" >/dev/null 2>&1
my -e "CREATE DATABASE $DB"
# pgbench's rows: aid, bid = (aid - 1) / 100000 + 1, abalance 0, an empty filler.
my "$DB" -e "CREATE TABLE pgbench_accounts (aid INT NOT NULL PRIMARY KEY, bid INT, abalance INT, filler CHAR(84));
  INSERT INTO pgbench_accounts SELECT seq, (seq - 1) DIV 100000 + 1, 0, '' FROM seq_1_to_$((SCALE * 100000))"

source bench/timing.sh

BENCH="$BUILD/bench/db/db_export_bench"
for r in $(seq 1 "$RUNS"); do
  echo "run $r (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
  timed "ours pg discard" "$BENCH" postgres "$DB" pgbench_accounts discard
  timed "psql \\copy to a file" psql -X -q -d "$DB" -c "\\copy pgbench_accounts to '$WORK/pg.csv' csv header"
  timed "ours mariadb discard" "$BENCH" mysql "$DB" pgbench_accounts discard
  timed "mariadb -e to a file" bash -c "mariadb --defaults-extra-file='$MYCNF' '$DB' -e 'SELECT * FROM pgbench_accounts' >'$WORK/my.tsv'"
  KEYS+=("$PREFIX/ours-pg-$r/pgbench_accounts.csv" "$PREFIX/psql-$r.csv" "$PREFIX/ours-my-$r/pgbench_accounts.csv" "$PREFIX/mariadb-$r.tsv")
  timed "ours pg into S3" "$BENCH" postgres "$DB" pgbench_accounts s3 "$PREFIX/ours-pg-$r"
  timed "psql \\copy | aws s3 cp -" bash -c "psql -X -q -d '$DB' -c '\\copy pgbench_accounts to stdout csv header' | aws s3 cp --quiet - 's3://$BUCKET/$PREFIX/psql-$r.csv'"
  timed "ours mariadb into S3" "$BENCH" mysql "$DB" pgbench_accounts s3 "$PREFIX/ours-my-$r"
  timed "mariadb -e | aws s3 cp -" bash -c "mariadb --defaults-extra-file='$MYCNF' '$DB' -e 'SELECT * FROM pgbench_accounts' | aws s3 cp --quiet - 's3://$BUCKET/$PREFIX/mariadb-$r.tsv'"
done
PG_BYTES=$(stat -c %s "$WORK/pg.csv")
echo "CSV of PostgreSQL: $PG_BYTES bytes; MariaDB's text: $(stat -c %s "$WORK/my.tsv") bytes"
echo "memory goal for ours on PostgreSQL: at most $(awk -v b="$PG_BYTES" 'BEGIN {printf "%.1f", b / 1048576 + 40}') MiB (the CSV plus 40 MiB)"

PQ_DIR="$WORK/parquet"
mkdir -p "$PQ_DIR"
"$BUILD/bench/parquet/parquet_minimal" --make "$PQ_DIR/rows.db" "$PARQUET_ROWS"
for r in $(seq 1 "$RUNS"); do
  echo "parquet run $r (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
  timed "ours SQLite to local Parquet" "$BUILD/bench/parquet/parquet_bench" --file "$PQ_DIR/rows.db"
  # Without the engine's failed fetch of its SQLite reader (bench/parquet/run.sh says why).
  timed "ours, no fetch" "$BUILD/bench/parquet/parquet_bench" --file "$PQ_DIR/rows.db" --no-autoinstall
  timed "minimal appender program" "$BUILD/bench/parquet/parquet_minimal" "$PQ_DIR/rows.db" "$PQ_DIR/minimal.parquet"
done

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

#!/usr/bin/env bash
# PostgreSQL 15 with a password user; initdb and postgres refuse root, so as
# root they run as the postgres user on a folder it owns.
SERVICE=postgres
source "$(dirname "$0")/common.sh"
PORT=${ORVANE_TEST_POSTGRES_PORT:-15432}
DIR="$SERVICES_DIR/postgres"
BIN=/usr/lib/postgresql/15/bin
USER_NAME=orvane
PASSWORD='orvane-test-pw'
DB=orvane_test

as_pg() { if is_root; then runuser -u postgres -- "$@"; else "$@"; fi; }

if ! as_pg "$BIN/pg_ctl" -D "$DIR/data" status >/dev/null 2>&1; then
  mkdir -p "$DIR"
  is_root && chown postgres: "$DIR"
  if [ ! -f "$DIR/data/PG_VERSION" ]; then
    as_pg "$BIN/initdb" -D "$DIR/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
      --encoding=UTF8 --locale=C.UTF-8 >"$DIR/initdb.log" 2>&1
  fi
  as_pg "$BIN/pg_ctl" -D "$DIR/data" -l "$DIR/server.log" -w -t 60 \
    -o "-p $PORT -c listen_addresses=127.0.0.1 -k $DIR -c fsync=off -c max_connections=200" start >/dev/null
  as_pg "$BIN/psql" -h "$DIR" -p "$PORT" -U postgres -v ON_ERROR_STOP=1 -q <<SQL
DO \$\$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$USER_NAME') THEN
    CREATE ROLE $USER_NAME LOGIN SUPERUSER PASSWORD '$PASSWORD';
  END IF;
END \$\$;
SQL
  as_pg "$BIN/psql" -h "$DIR" -p "$PORT" -U postgres -tAc "SELECT 1 FROM pg_database WHERE datname='$DB'" | grep -q 1 ||
    as_pg "$BIN/createdb" -h "$DIR" -p "$PORT" -U postgres -O "$USER_NAME" "$DB"
  svc_log "listening on 127.0.0.1:$PORT"
fi
export_env ORVANE_TEST_POSTGRES_HOST 127.0.0.1
export_env ORVANE_TEST_POSTGRES_PORT "$PORT"
export_env ORVANE_TEST_POSTGRES_USER "$USER_NAME"
export_env ORVANE_TEST_POSTGRES_PASSWORD "$PASSWORD"
export_env ORVANE_TEST_POSTGRES_DATABASE "$DB"

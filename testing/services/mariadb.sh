#!/usr/bin/env bash
# MariaDB server with a user that signs in with a password over TCP.
SERVICE=mariadb
source "$(dirname "$0")/common.sh"
PORT=${ORVANE_TEST_MYSQL_PORT:-13306}
DIR="$SERVICES_DIR/mariadb"
USER_NAME=orvane
PASSWORD='orvane-test-pw'
DB=orvane_test

if ! alive "$DIR/pid"; then
  mkdir -p "$DIR"
  run_as=()
  is_root && run_as=(--user=root)
  if [ ! -d "$DIR/data/mysql" ]; then
    mkdir -p "$DIR/data"
    mariadb-install-db "${run_as[@]}" --datadir="$DIR/data" --auth-root-authentication-method=socket >"$DIR/install.log" 2>&1
  fi
  mariadbd "${run_as[@]}" --datadir="$DIR/data" --port="$PORT" --bind-address=127.0.0.1 \
    --socket="$DIR/sock" --pid-file="$DIR/pid" --skip-name-resolve --log-error="$DIR/error.log" \
    --innodb-buffer-pool-size=64M --skip-log-bin >/dev/null 2>&1 &
  wait_port "$PORT" 60 || { svc_log "did not start"; tail -20 "$DIR/error.log" >&2; exit 1; }
  for _ in $(seq 50); do [ -S "$DIR/sock" ] && break; sleep 0.1; done
  mariadb --socket="$DIR/sock" -u root <<SQL
CREATE DATABASE IF NOT EXISTS $DB;
CREATE USER IF NOT EXISTS '$USER_NAME'@'127.0.0.1' IDENTIFIED BY '$PASSWORD';
CREATE USER IF NOT EXISTS '$USER_NAME'@'localhost' IDENTIFIED BY '$PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$USER_NAME'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$USER_NAME'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
  svc_log "listening on 127.0.0.1:$PORT"
fi
export_env ORVANE_TEST_MYSQL_HOST 127.0.0.1
export_env ORVANE_TEST_MYSQL_PORT "$PORT"
export_env ORVANE_TEST_MYSQL_USER "$USER_NAME"
export_env ORVANE_TEST_MYSQL_PASSWORD "$PASSWORD"
export_env ORVANE_TEST_MYSQL_DATABASE "$DB"

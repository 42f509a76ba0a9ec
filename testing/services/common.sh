# Helpers for the service scripts. Every service runs on 127.0.0.1 with its
# own data folder under $SERVICES_DIR and a fixed, non-default port, and adds
# its address to $SERVICES_DIR/env as shell assignments.
set -euo pipefail
SERVICES_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SERVICES_DIR="${ORVANE_SERVICES_DIR:-/tmp/orvane-test-services}"
ENV_FILE="$SERVICES_DIR/env"
NODE_DIR="$SERVICES_ROOT/.deps/node"
mkdir -p "$SERVICES_DIR"
chmod 755 "$SERVICES_DIR"

svc_log() { printf '  [%s] %s\n' "$SERVICE" "$*" >&2; }
is_root() { [ "$(id -u)" = 0 ]; }

# alive <pidfile>: the process named in it still runs.
# A zombie (killed, not yet reaped by an init that never reaps) is not alive.
alive() {
  [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null || return 1
  ! grep -q '^[0-9]* (.*) Z' "/proc/$(cat "$1")/stat" 2>/dev/null
}

# wait_port <port> <seconds>
wait_port() {
  local port=$1 limit=${2:-30} i
  for ((i = 0; i < limit * 10; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# export_env NAME value: records one variable for the test run.
export_env() {
  touch "$ENV_FILE"
  grep -v "^export $1=" "$ENV_FILE" > "$ENV_FILE.tmp" || true
  printf 'export %s=%q\n' "$1" "$2" >> "$ENV_FILE.tmp"
  mv "$ENV_FILE.tmp" "$ENV_FILE"
}

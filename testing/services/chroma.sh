#!/usr/bin/env bash
# A real Chroma server from the npm package.
SERVICE=chroma
source "$(dirname "$0")/common.sh"
PORT=${ORVANE_TEST_CHROMA_PORT:-18000}
DIR="$SERVICES_DIR/chroma"
if ! alive "$DIR/pid"; then
  mkdir -p "$DIR/data"
  nohup "$NODE_DIR/node_modules/.bin/chroma" run --path "$DIR/data" --host 127.0.0.1 --port "$PORT" \
    >"$DIR/server.log" 2>&1 &
  echo $! > "$DIR/pid"
  wait_port "$PORT" 60 || { svc_log "did not start"; tail -20 "$DIR/server.log" >&2; exit 1; }
  svc_log "listening on 127.0.0.1:$PORT"
fi
export_env ORVANE_TEST_CHROMA_URL "http://127.0.0.1:$PORT"

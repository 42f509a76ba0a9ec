#!/usr/bin/env bash
# The local S3 server; its fixed credentials are S3RVER / S3RVER.
SERVICE=s3rver
source "$(dirname "$0")/common.sh"
PORT=${ORVANE_TEST_S3_PORT:-14569}
DIR="$SERVICES_DIR/s3rver"
if ! alive "$DIR/pid"; then
  mkdir -p "$DIR/data"
  ORVANE_NODE_MODULES="$NODE_DIR/node_modules" nohup node "$SERVICES_ROOT/testing/services/s3rver.js" "$PORT" "$DIR/data" \
    orvane-test >"$DIR/server.log" 2>&1 &
  echo $! > "$DIR/pid"
  wait_port "$PORT" 30 || { svc_log "did not start"; cat "$DIR/server.log" >&2; exit 1; }
  svc_log "listening on 127.0.0.1:$PORT"
fi
export_env ORVANE_TEST_S3_ENDPOINT "http://127.0.0.1:$PORT"
export_env ORVANE_TEST_S3_ACCESS_KEY S3RVER
export_env ORVANE_TEST_S3_SECRET_KEY S3RVER
export_env ORVANE_TEST_S3_BUCKET orvane-test

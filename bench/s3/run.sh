#!/usr/bin/env bash
# Installs what the S3 benchmark runs beside ours (from Debian, when missing),
# builds it in the release preset and runs it against the S3 test server.
#   bench/s3/run.sh [runs] [small|tiny|large|many-large ...] [--no-strace]
set -euo pipefail
cd "$(dirname "$0")/../.."
need=()
for pair in time:/usr/bin/time curl:curl rclone:rclone strace:strace awscli:aws; do
  pkg="${pair%%:*}" cmd="${pair#*:}"
  command -v "$cmd" >/dev/null 2>&1 || need+=("$pkg")
done
if [ "${#need[@]}" -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi
scripts/build release s3_copy_bench
# shellcheck disable=SC1091
source /tmp/orvane-test-services/env
exec build/release/bench/s3/s3_copy_bench "$@"

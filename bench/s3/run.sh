#!/usr/bin/env bash
# Installs what the S3 benchmark runs beside ours (from Debian, when missing),
# builds it in the release preset and runs it against the S3 test server of
# the services in ORVANE_SERVICES_DIR (default /tmp/orvane-test-services), as
# the tests find them, or with --sink against the loopback sink, which needs
# no services. The options are s3_copy_bench's (see its first lines):
#   bench/s3/run.sh [runs] [small|tiny|large|many-large|10k|4g ...] [--no-strace]
#                   [--sink | --sink-no-md5] [--before PATH] [--cores LIST] [--sink-cores LIST] [--tools IDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
need=()
# The peers are Debian's own, by path: another aws or rclone earlier on PATH
# would be a different program with different defaults.
for pair in time:/usr/bin/time curl:/usr/bin/curl rclone:/usr/bin/rclone strace:/usr/bin/strace awscli:/usr/bin/aws; do
  pkg="${pair%%:*}" cmd="${pair#*:}"
  [ -x "$cmd" ] || need+=("$pkg")
done
if [ "${#need[@]}" -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi
source bench/timing.sh
case " $* " in
  *" --sink "* | *" --sink-no-md5 "*) ;;
  *)
    load_services
    [ -n "${ORVANE_TEST_S3_ENDPOINT:-}" ] || { echo "no S3 server in $ORVANE_SERVICES_DIR/env: testing/services/up s3rver" >&2; exit 2; }
    ;;
esac
scripts/build release s3_copy_bench >&2
exec build/release/bench/s3/s3_copy_bench "$@"

#!/usr/bin/env bash
# Four callback peers that never answer, 10,000 /connect each, beside a fifth that answers
# at once and gets 20 commands a second. See bench/delivery_bench.py for what is reported.
set -euo pipefail
source "$(dirname "$0")/common.sh"
here=$(cd "$(dirname "$0")" && pwd)
start_ndfs
/usr/bin/python3 "$here/delivery_bench.py" fair-share "$NDFS_PORT" "$BENCH_DIR/log/ndfs.log"

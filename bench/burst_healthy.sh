#!/usr/bin/env bash
# 10,000 concurrent /connect against a callback peer that answers at once: lost and
# duplicated callbacks, peak threads and memory, and memory 60 s later and under light
# steady traffic. See bench/burst.py. COUNT (default 10000) sets the size of the burst.
set -euo pipefail
source "$(dirname "$0")/common.sh"
here=$(cd "$(dirname "$0")" && pwd)
start_ndfs
/usr/bin/python3 "$here/burst.py" healthy "$NDFS_PORT" "$NDFS_PID" "$BENCH_DIR/log/ndfs.log"

#!/usr/bin/env bash
# 10,000 concurrent /connect while the callback peer accepts and never answers, the agent
# started with systemd's default soft descriptor limit of 1,024; then the peer restarts
# and answers. See bench/burst.py for what is reported. HANG_SECONDS (default 65) sets
# how long the peer hangs; COUNT (default 10000) the size of the burst.
set -euo pipefail
source "$(dirname "$0")/common.sh"
here=$(cd "$(dirname "$0")" && pwd)
NDFS_SOFT_NOFILE=1024 start_ndfs
echo "agent soft descriptor limit at start: 1024 (hard $(ulimit -Hn))"
/usr/bin/python3 "$here/burst.py" hung "$NDFS_PORT" "$NDFS_PID" "$BENCH_DIR/log/ndfs.log"

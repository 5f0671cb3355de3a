#!/usr/bin/env bash
# A canary /ping while 1,000 /connect go to a spool whose every sync takes 0.2 s: the
# spool lies on slow_fs.py (python3-fusepy), mounted in the agent's own mount namespace.
# See bench/delivery_bench.py for what is reported.
set -euo pipefail
source "$(dirname "$0")/common.sh"
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$BENCH_DIR/backing" "$BENCH_DIR/slow"
NDFS_EXTRA_CONF="delivery:
  spoolDir: $BENCH_DIR/slow/spool"
NDFS_PRELUDE="/usr/bin/python3 $here/../tests/e2e/slow_fs.py $BENCH_DIR/backing $BENCH_DIR/slow \
--delay 0.2 --log $BENCH_DIR/syncs.log & echo \$! >$BENCH_DIR/fuse.pid
i=0; while ! grep -q ' $BENCH_DIR/slow fuse' /proc/self/mounts && [ \$i -lt 100 ]; do
  sleep 0.1; i=\$((i + 1)); done"
start_ndfs
PIDS+=("$(cat "$BENCH_DIR/fuse.pid")")
/usr/bin/python3 "$here/delivery_bench.py" slow-spool "$NDFS_PORT" "$BENCH_DIR/log/ndfs.log" \
  "$BENCH_DIR/backing/spool" "$BENCH_DIR/syncs.log"

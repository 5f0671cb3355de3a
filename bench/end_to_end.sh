#!/usr/bin/env bash
# End to end: commands per second with every callback delivered, the p50 and p99 time
# from request to callback for /ping on a healthy tmpfs, and the agent's resident
# memory idle and after a burst of 1,000 concurrent commands.
set -euo pipefail
source "$(dirname "$0")/common.sh"
here=$(cd "$(dirname "$0")" && pwd)
start_ndfs
sleep 1
echo "idle resident memory: $(rss_kib "$NDFS_PID") KiB"
/usr/bin/python3 "$here/callback_load.py" "$NDFS_PORT" throughput 4000 16
/usr/bin/python3 "$here/callback_load.py" "$NDFS_PORT" latency 500
sleep 35
echo "resident memory before the burst: $(rss_kib "$NDFS_PID") KiB"
ulimit -n "$(ulimit -Hn)"
/usr/bin/python3 "$here/callback_load.py" "$NDFS_PORT" burst 1000
echo "resident memory right after the burst: $(rss_kib "$NDFS_PID") KiB"
sleep 5
echo "resident memory 5 s after the burst: $(rss_kib "$NDFS_PID") KiB"
# Finished command threads wait 30 s for more work before they exit.
sleep 35
echo "resident memory 40 s after the burst: $(rss_kib "$NDFS_PID") KiB, threads: $(awk '/^Threads:/ {print $2}' "/proc/$NDFS_PID/status")"

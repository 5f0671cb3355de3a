#!/usr/bin/env bash
# Dispatch throughput under 64 keep-alive connections, as ratios measured in the same run:
#   - replies per second for an unregistered path (404 null), against nginx serving a
#     fixed 6-byte body;
#   - immediate replies per second for POST /api/v1/connect with both headers, against
#     nginx and against the Go net/http peer of bench/gopeer answering the same command
#     (both send their callbacks to nginx);
#   - resident memory of the idle agent (NFS back end) against the idle Go peer.
set -euo pipefail
source "$(dirname "$0")/common.sh"
DURATION=${DURATION:-10s}
start_nginx
start_ndfs
start_gopeer
sleep 3
ndfs_idle=$(rss_kib "$NDFS_PID")
go_idle=$(rss_kib "$GOPEER_PID")

connect_script() {
  cat >"$BENCH_DIR/connect.lua" <<LUA
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["callbackurl"] = "http://127.0.0.1:$NGINX_PORT/cb"
wrk.headers["taskuuid"] = "bench"
LUA
}
connect_script

rps() { wrk -t2 -c64 -d"$DURATION" "$@" | awk '/Requests\/sec/ {print $2}'; }
ratio() { echo "$1 / $2" | bc -l; }
ref=$(rps "http://127.0.0.1:$NGINX_PORT/")
unreg=$(rps "http://127.0.0.1:$NDFS_PORT/api/v1/no-such-command")
conn=$(rps -s "$BENCH_DIR/connect.lua" "http://127.0.0.1:$NDFS_PORT/api/v1/connect")
# Let the agent's callbacks drain before the Go peer runs.
sleep 5
goconn=$(rps -s "$BENCH_DIR/connect.lua" "http://127.0.0.1:$GOPEER_PORT/api/v1/connect")
sleep 2
printf 'nginx 6-byte body:          %10.0f req/s\n' "$ref"
printf 'Go peer /connect immediate: %10.0f req/s\n' "$goconn"
printf 'ndfs unregistered path:     %10.0f req/s  %.2f x nginx (goal >= 0.8)\n' \
  "$unreg" "$(ratio "$unreg" "$ref")"
printf 'ndfs /connect immediate:    %10.0f req/s  %.2f x nginx (goal >= 0.3), %.2f x Go peer (goal >= 3)\n' \
  "$conn" "$(ratio "$conn" "$ref")" "$(ratio "$conn" "$goconn")"
printf 'idle RSS: ndfs %.1f MiB, Go peer %.1f MiB, ratio %.2f (goal <= 1)\n' \
  "$(ratio "$ndfs_idle" 1024)" "$(ratio "$go_idle" 1024)" "$(ratio "$ndfs_idle" "$go_idle")"

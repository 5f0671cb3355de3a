#!/usr/bin/env bash
# Dispatch throughput under 64 keep-alive connections, as a ratio to nginx serving a
# fixed 6-byte body on this machine in the same run:
#   - replies per second for an unregistered path (404 null),
#   - immediate replies per second for POST /api/v1/connect with both headers, whose
#     callbacks go to a local nginx.
set -euo pipefail
source "$(dirname "$0")/common.sh"
DURATION=${DURATION:-10s}
start_nginx
start_ndfs

cat >"$BENCH_DIR/connect.lua" <<LUA
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["callbackurl"] = "http://127.0.0.1:$NGINX_PORT/cb"
wrk.headers["taskuuid"] = "bench"
LUA

rps() { wrk -t2 -c64 -d"$DURATION" "$@" | awk '/Requests\/sec/ {print $2}'; }
ref=$(rps "http://127.0.0.1:$NGINX_PORT/")
unreg=$(rps "http://127.0.0.1:$NDFS_PORT/api/v1/no-such-command")
conn=$(rps -s "$BENCH_DIR/connect.lua" "http://127.0.0.1:$NDFS_PORT/api/v1/connect")
sleep 2
printf 'nginx 6-byte body:        %10.0f req/s\n' "$ref"
printf 'ndfs unregistered path:   %10.0f req/s  ratio %.2f\n' "$unreg" "$(echo "$unreg / $ref" | bc -l)"
printf 'ndfs /connect immediate:  %10.0f req/s  ratio %.2f\n' "$conn" "$(echo "$conn / $ref" | bc -l)"

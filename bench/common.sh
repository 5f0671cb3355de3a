# Shared set-up for the benchmarks: a scratch directory, an nginx reference server that
# also serves as the callback peer, and an ndfs agent on the NFS back end whose mount
# program is a stand-in (this machine has no kernel NFS client) that mounts a tmpfs.
# Everything listens on 127.0.0.1 only.

BENCH_DIR=$(mktemp -d /tmp/ndfs-bench.XXXXXX)
NDFS_BINARY=${NDFS_BINARY:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/ndfs}
NGINX_PORT=${NGINX_PORT:-18080}
NDFS_PORT=${NDFS_PORT:-18866}
PIDS=()

cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -f $BENCH_DIR/nginx.pid ]] && kill "$(cat "$BENCH_DIR/nginx.pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$BENCH_DIR" 2>/dev/null || true
}
trap cleanup EXIT

# nginx: "/" answers a fixed 6-byte body (the size of the agent's immediate reply),
# "/cb" answers callbacks with an empty 200.
start_nginx() {
  mkdir -p "$BENCH_DIR/nginx"
  cat >"$BENCH_DIR/nginx.conf" <<CONF
worker_processes 1;
pid $BENCH_DIR/nginx.pid;
error_log $BENCH_DIR/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $BENCH_DIR/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location /cb { return 200; }
    location / { default_type application/json; return 200 '"\\\\""'; }
  }
}
CONF
  nginx -c "$BENCH_DIR/nginx.conf" -p "$BENCH_DIR/nginx"
  for _ in $(seq 50); do curl -s "http://127.0.0.1:$NGINX_PORT/" >/dev/null && return; sleep 0.1; done
  echo "nginx did not start" >&2; exit 1
}

# The agent, in a private mount namespace so its tmpfs "NFS" mount stays private.
# NDFS_SOFT_NOFILE, when set, is the soft descriptor limit the agent starts with;
# NDFS_EXTRA_CONF is appended to its configuration file; NDFS_PRELUDE is run by a shell
# inside its mount namespace just before it starts (to mount something only it sees).
start_ndfs() {
  mkdir -p "$BENCH_DIR/bin" "$BENCH_DIR/data"
  cat >"$BENCH_DIR/bin/mount" <<'FAKE'
#!/bin/sh
# Stands in for the kernel NFS client: mounts a tmpfs at the target instead.
for last; do :; done
exec /bin/mount -t tmpfs tmpfs "$last"
FAKE
  chmod +x "$BENCH_DIR/bin/mount"
  cat >"$BENCH_DIR/ndfs.yaml" <<CONF
storage:
  directory: $BENCH_DIR/data
  driver:
    mountPoint: bentoml
    type: nfs
  backend:
    endpoint: 127.0.0.1:/export
http:
  addr: 127.0.0.1:$NDFS_PORT
${NDFS_EXTRA_CONF:-}
CONF
  (cd "$BENCH_DIR" && ulimit -Sn "${NDFS_SOFT_NOFILE:-$(ulimit -Sn)}" &&
     PATH="$BENCH_DIR/bin:$PATH" exec unshare -m --propagation private \
     /bin/sh -c "${NDFS_PRELUDE:-}"'
exec "$@"' prelude \
     "$NDFS_BINARY" -conf "$BENCH_DIR/ndfs.yaml" -logfile "$BENCH_DIR/log/ndfs.log" \
     >"$BENCH_DIR/ndfs.out" 2>"$BENCH_DIR/ndfs.err") &
  PIDS+=($!)
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$NDFS_PORT/" && break; sleep 0.1
  done
  NDFS_PID=$(pgrep -f "$NDFS_BINARY -conf $BENCH_DIR/ndfs.yaml" | head -1) || true
  if [[ -z $NDFS_PID ]]; then
    echo "the agent did not start:" >&2
    cat "$BENCH_DIR/ndfs.err" >&2
    exit 1
  fi
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The Go net/http stand-in of bench/gopeer, built into the scratch directory (standard
# library only: nothing is downloaded).
GOPEER_PORT=${GOPEER_PORT:-18867}
start_gopeer() {
  local go
  go=$(command -v go || echo /usr/local/go/bin/go)
  (cd "$(dirname "${BASH_SOURCE[0]}")/gopeer" && GOTOOLCHAIN=local GOFLAGS= "$go" build \
     -o "$BENCH_DIR/gopeer" .)
  "$BENCH_DIR/gopeer" -addr "127.0.0.1:$GOPEER_PORT" 2>"$BENCH_DIR/gopeer.err" &
  GOPEER_PID=$!
  PIDS+=("$GOPEER_PID")
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$GOPEER_PORT/" && return; sleep 0.1
  done
  echo "the Go peer did not start" >&2; exit 1
}

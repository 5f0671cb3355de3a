#!/usr/bin/env bash
# The agent's main job on one machine: installs what is needed (scripts/setup-base.sh,
# not the tests' packages), builds the agent only (not the tests), starts a local
# redis-server and a callback receiver that prints each result as it arrives, and runs
# ndfs as a JuiceFS node on a local bucket directory, serving the command API on :8866
# until Ctrl-C.
#
# The agent runs in a private mount namespace: /etc is an overlay there (the Redis
# exporter units and their password file land in it, never in the real /etc), and
# /usr/local/bin holds the juicefs program. systemd is not PID 1 on such a machine and
# Debian has no yum, so recording stand-ins for systemctl and yum (and sysctl, whose
# setting would be machine-wide) come first on the agent's PATH.
#
# Ctrl-C (or SIGTERM to this script) stops the agent as systemd does, with SIGTERM: it
# finishes the commands in flight and delivers their results. The juicefs mount daemons
# are then stopped with SIGTERM too, so that they unmount and remove their
# /tmp/fuse_fd_comm.<pid> sockets.
#
#   scripts/demo.sh                              # install, build and run
#   NDFS_DEMO_SKIP_SETUP=1 scripts/demo.sh       # skip the package installation
#   NDFS_BINARY=/path/to/ndfs scripts/demo.sh    # run that binary; build nothing
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

if [[ $(id -u) -ne 0 ]]; then
  echo "demo: run as root (it mounts file systems and makes namespaces)" >&2
  exit 1
fi
if [[ -z ${NDFS_DEMO_SKIP_SETUP:-} ]]; then
  scripts/setup-base.sh
fi

if [[ -z ${NDFS_BINARY:-} ]]; then
  # Only what the demo runs: the agent, and its command-line client when the tree has one.
  targets=(ndfs)
  [[ -f src/ndfsctl/CMakeLists.txt ]] && targets+=(ndfsctl)
  echo "demo: building ${targets[*]} (the first build takes a few minutes)"
  cmake -S . -B build -G Ninja -DNDFS_BUILD_TESTS=OFF >/dev/null
  cmake --build build --target "${targets[@]}"
fi

binary=${NDFS_BINARY:-$repo/build/ndfs}
ndfsctl=$(dirname "$binary")/ndfsctl
juicefs=""
for candidate in /opt/ndfs-deps/juicefs/bin/juicefs /opt/ndfs-deps/juicefs/local/bin/juicefs; do
  [[ -x $candidate ]] && juicefs=$candidate && break
done
[[ -n $juicefs ]] || { echo "demo: juicefs not installed; run scripts/setup-base.sh" >&2; exit 1; }
[[ -x $binary ]] || { echo "demo: $binary missing" >&2; exit 1; }

for port in 8866 9102; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "demo: port $port is taken; stop what listens there first" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/ndfs-demo.XXXXXX)
password="demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
redis_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
agent_pid=""
redis_pid=""
receiver_pid=""

# The processes of this run's juicefs mounts: they leave the agent's session, so they are
# found by this run's own directory on their command lines.
juicefs_pids() {
  for proc in /proc/[0-9]*; do
    if tr '\0' ' ' 2>/dev/null <"$proc/cmdline" | grep -q "^[^ ]*juicefs .*$work"; then
      echo "${proc#/proc/}"
    fi
  done
}

# Waits up to $2 seconds until none of the processes $1 (not children of this shell) runs.
wait_gone() {
  for _ in $(seq $(($2 * 10))); do
    local alive=""
    for pid in $1; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [[ -z $alive ]] && return 0
    sleep 0.1
  done
  return 1
}

stop_agent() {
  kill -TERM "$agent_pid" 2>/dev/null || return 0
  # It stops taking commands and delivers the results in flight, for up to 30 s.
  (sleep 60 && kill -KILL "$agent_pid" 2>/dev/null) &
  local watchdog=$!
  wait "$agent_pid" 2>/dev/null || true
  kill "$watchdog" 2>/dev/null || true
}

# Stopped with SIGTERM, a mount daemon unmounts and removes its /tmp/fuse_fd_comm.<pid>
# socket; one killed instead leaves that socket, removed here. The mounts themselves
# vanish with the agent's mount namespace.
stop_mounts() {
  local pids
  pids=$(juicefs_pids)
  [[ -n $pids ]] || return 0
  kill -TERM $pids 2>/dev/null || true
  wait_gone "$pids" 30 && return 0
  kill -KILL $pids 2>/dev/null || true
  wait_gone "$pids" 10 || true
  for pid in $pids; do rm -f "/tmp/fuse_fd_comm.$pid"; done
}

cleanup() {
  trap - INT TERM EXIT
  echo
  echo "demo: stopping"
  [[ -n $agent_pid ]] && stop_agent
  stop_mounts
  [[ -n $redis_pid ]] && kill "$redis_pid" 2>/dev/null || true
  [[ -n $receiver_pid ]] && kill "$receiver_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  echo "demo: files kept in $work"
}
trap cleanup INT TERM EXIT

mkdir -p "$work/bin" "$work/bucket" "$work/storage" "$work/rw"
for name in systemctl yum sysctl; do
  cat >"$work/bin/$name" <<EOF
#!/bin/sh
# Demo stand-in for $name: records what the agent asked for.
echo "$name \$*" >> "$work/standins.log"
exit 0
EOF
  chmod 755 "$work/bin/$name"
done

cat >"$work/redis.conf" <<EOF
bind 127.0.0.1
port $redis_port
dir $work
save ""
appendonly no
daemonize no
requirepass "$password"
logfile $work/redis.log
EOF
chmod 600 "$work/redis.conf"
redis-server "$work/redis.conf" &
redis_pid=$!
for _ in $(seq 100); do
  redis-cli -p "$redis_port" --no-auth-warning -a "$password" PING 2>/dev/null | grep -q PONG && break
  sleep 0.1
done

# The callback receiver prints every result the agent sends, in this terminal.
callback_port=9999
if (exec 3<>"/dev/tcp/127.0.0.1/$callback_port") 2>/dev/null; then
  callback_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
fi
callback_url=http://127.0.0.1:$callback_port/callback
/usr/bin/python3 "$repo/scripts/callback_receiver.py" --port "$callback_port" \
  --log "$work/callbacks.log" &
receiver_pid=$!

cat >"$work/ndfs.yaml" <<EOF
version: v1
storage:
  directory: "$work/storage"
  driver:
    type: juicefs
    mountPoint: jfs
    backupMeta: "0"
    metadata:
      driver: redis
      storageIp: "127.0.0.1:$redis_port/1"
      masterName: demo
      password: "$password"
      port: "$redis_port"
  backend:
    type: file
    endpoint: "$work/bucket/"
http:
  addr: ":8866"
EOF
chmod 600 "$work/ndfs.yaml"

# The agent's own mount namespace: /etc as an overlay on a tmpfs, /usr/local/bin with juicefs.
setup='set -e
rw=$1; juicefs=$2; shift 2
mount -t tmpfs demo-rw "$rw"
mkdir "$rw/upper" "$rw/work"
mount -t overlay demo-etc -o "lowerdir=/etc,upperdir=$rw/upper,workdir=$rw/work" /etc
mount -t tmpfs demo-bin /usr/local/bin
ln -s "$juicefs" /usr/local/bin/juicefs
exec "$@"'
PATH="$work/bin:$PATH" unshare -m --propagation private /bin/sh -c "$setup" demo \
  "$work/rw" "$juicefs" "$binary" -conf "$work/ndfs.yaml" -logfile "$work/ndfs.log" \
  >"$work/access.log" 2>"$work/stderr.log" &
agent_pid=$!

echo "demo: starting the agent (pid $agent_pid) in $work"
for _ in $(seq 600); do
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "demo: the agent ended; its log:" >&2
    cat "$work/stderr.log" "$work/ndfs.log" >&2 || true
    exit 1
  fi
  (exec 3<>/dev/tcp/127.0.0.1/8866) 2>/dev/null && break
  sleep 0.1
done

for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$callback_port") 2>/dev/null && break
  sleep 0.1
done

mount_point=$work/storage/jfs
in_agent="nsenter -t $agent_pid -m"
echo
echo "demo: ready. The agent serves the command API on :8866; Ctrl-C stops it."
cat <<EOF

Send a command; the agent answers at once and POSTs the result to the "callbackurl"
header's URL, where the receiver started above prints it here:
  curl -s -X POST http://127.0.0.1:8866/api/v1/ping \\
       -H 'Content-Type: application/json' -H 'callbackurl: $callback_url' \\
       -H "taskuuid: \$(cat /proc/sys/kernel/random/uuid)" -d '{}'
  curl -s -X POST http://127.0.0.1:8866/api/v1/mount \\
       -H 'Content-Type: application/json' -H 'callbackurl: $callback_url' \\
       -H 'taskuuid: demo-mount' -d '{"mount_path": "$work/second"}'
  curl -s -X POST http://127.0.0.1:8866/api/v1/setQuota \\
       -H 'Content-Type: application/json' -H 'callbackurl: $callback_url' \\
       -H 'taskuuid: demo-quota' -d '{"mount_path": "/", "capacity": "10"}'
EOF
if [[ -x $ndfsctl ]]; then
  cat <<EOF
Or with the command-line client, which waits for the result and prints it:
  $ndfsctl -agent 127.0.0.1:8866 ping
  $ndfsctl -agent 127.0.0.1:8866 mount mount_path=$work/second
EOF
fi
cat <<EOF

Look at what the agent did (its mounts live in its own mount namespace):
  $in_agent findmnt -t fuse.juicefs
  $in_agent ls -la $mount_point
  $in_agent sh -c 'cat $mount_point/heartbeat || echo "first heartbeat 30 s after start"'
  curl -s http://127.0.0.1:9102/metrics | grep -v '^#'
  tail -f $work/ndfs.log
  The API document: http://127.0.0.1:8866/swagger/index.html
  Callbacks received so far: $work/callbacks.log

EOF
wait "$agent_pid" || true

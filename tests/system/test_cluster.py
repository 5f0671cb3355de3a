"""Three Debian 12 nodes on one JuiceFS volume. Each node runs a Redis server and a
Sentinel from Debian (node 1 the master, nodes 2 and 3 its replicas, set up by the test
as an operator would) and the agent's package; the volume's data lives on an S3 gateway
in a fourth network namespace. storageIp lists the three Sentinels, so every agent uses
the Sentinel form of the metadata URL and configures its own node's Redis server. The
tests run in order: shared files and quotas, then the master's node stopped (failover),
then a node cut from the network."""

import time

import pytest

from conftest import SUBNET, TIMINGS, agent_config, nodes, to_yaml, wait_until

PASSWORD = "cluster-pass-51b"
MOUNT = "/data/ndfs/jfs"
SENTINELS = ",".join(f"{SUBNET}.{n}:26379" for n in (1, 2, 3))
META_URL = f"redis://mymaster,{SENTINELS}/0"


def configure_redis(node, master):
    """The node's Redis server as master (node 1) or replica, and its Sentinel watching
    the master; the password on both sides."""
    conf = f'\nbind 0.0.0.0\nrequirepass "{PASSWORD}"\nmasterauth "{PASSWORD}"\n'
    if node.address != master:
        conf += f"replicaof {master} 6379\n"
    node.write("/etc/redis/redis.conf", conf, append=True)
    node.sh("sed -i '/^sentinel monitor /d' /etc/redis/sentinel.conf")
    node.write("/etc/redis/sentinel.conf",
               f"\nsentinel monitor mymaster {master} 6379 2\n"
               f'sentinel auth-pass mymaster "{PASSWORD}"\n'
               "sentinel down-after-milliseconds mymaster 5000\n"
               "sentinel failover-timeout mymaster 20000\n", append=True)
    node.sh("systemctl restart redis-server redis-sentinel")


def redis_cli(node, port, *args, password=None):
    """redis-cli on the node itself."""
    auth = f"REDISCLI_AUTH='{password}' " if password else ""
    return node.sh(f"{auth}redis-cli --no-auth-warning -p {port} " + " ".join(args),
                   check=False).stdout.strip()


def current_master(node):
    reply = redis_cli(node, 26379, "SENTINEL", "get-master-addr-by-name", "mymaster").split()
    return reply[0] if reply else None


def heartbeat_mtime(node):
    return node.sh(f"stat -c %Y {MOUNT}/heartbeat", check=False).stdout.strip()


def ping(node):
    parsed, _ = node.ndfsctl("ping", timeout=60)
    return parsed is not None and parsed.get("success") is True


def gauge(lab, node):
    page = lab.curl(f"http://{node.address}:9102/metrics").stdout
    return {line.split('"')[1]: float(line.rsplit(" ", 1)[1]) for line in page.splitlines()
            if line.startswith("redis_system_memory_size{")}


@pytest.fixture(scope="module")
def cluster(debian_root, workdir, lab, gateway, package):
    with nodes(debian_root, workdir, lab, [1, 2, 3], "cluster") as made:
        master = made[0].address
        for node in made:
            node.boot()
            configure_redis(node, master)
        assert wait_until(lambda: "connected_slaves:2" in redis_cli(
            made[0], 6379, "INFO", "replication", password=PASSWORD), 60), redis_cli(
                made[0], 6379, "INFO", "replication", password=PASSWORD)
        config = to_yaml(agent_config(SENTINELS, gateway, PASSWORD))
        # One after the other: the first start formats the volume.
        for node in made:
            node.install(package)
            node.write("/etc/ndfs/ndfs.yaml", config, mode=0o600)
            start = time.monotonic()
            node.sh("systemctl start ndfs", check=False, timeout=400)
            TIMINGS[f"cluster: {node.name} start to READY"] = (
                node.wait_agent_ready() + time.monotonic() - start)
        yield made


def test_every_node_mounts_the_volume_and_shares_files_and_the_heartbeat(cluster):
    for node in cluster:
        assert node.sh(f"findmnt -n -o FSTYPE {MOUNT}").stdout.strip() == "fuse.juicefs"
        assert f"get metadata url: {META_URL}" in node.read("/var/log/ndfs/ndfs.log")
    cluster[0].sh(f"echo 'written on node1' > {MOUNT}/from-node1.txt")
    for node in cluster[1:]:
        assert wait_until(lambda: node.sh(f"cat {MOUNT}/from-node1.txt", check=False)
                          .stdout == "written on node1\n", 30)
    # The heartbeat file is one file of the volume: every node sees it, and every agent
    # writes it (the last write wins, so it tells that some agent is alive).
    for node in cluster:
        assert wait_until(lambda: heartbeat_mtime(node), 90)
        assert wait_until(lambda: "Successfully wrote heartbeat" in node.read(
            "/var/log/ndfs/ndfs.log"), 90)


def test_quota_set_through_one_node_is_seen_by_every_node(cluster):
    cluster[0].sh(f"mkdir -p {MOUNT}/shared")
    parsed, result = cluster[1].ndfsctl("setQuota", "mount_path=/shared", "capacity=2")
    assert result.returncode == 0 and parsed["success"] is True, result.stdout + result.stderr
    for node in cluster:
        shown = node.sh(f"META_PASSWORD='{PASSWORD}' juicefs quota get {META_URL} "
                        "--path /shared 2>&1", check=False).stdout
        assert "/shared" in shown and "2.0 GiB" in shown, shown


def test_master_node_stopped_sentinel_promotes_and_every_agent_recovers(cluster, lab):
    first, survivors = cluster[0], cluster[1:]
    assert all(current_master(n) == first.address for n in survivors)
    pids = {n.name: n.unit("ndfs.service", "MainPID") for n in survivors}
    beats = {n.name: heartbeat_mtime(n) for n in survivors}
    start = time.monotonic()
    first.stop()
    promoted = wait_until(lambda: current_master(survivors[0]) not in (None, first.address),
                          120)
    assert promoted, redis_cli(survivors[0], 26379, "SENTINEL", "master", "mymaster")
    TIMINGS["cluster: master node stopped to replica promoted"] = time.monotonic() - start
    # The bounds only limit a hang; the times are reported (the target is 60 s).
    for node in survivors:
        assert wait_until(lambda: ping(node), 300), node.ndfsctl("ping")
        TIMINGS[f"cluster: master node stopped to {node.name}'s ping healthy"] = (
            time.monotonic() - start)
    for node in survivors:
        assert wait_until(lambda: heartbeat_mtime(node) != beats[node.name], 90)
        assert node.unit("ndfs.service", "MainPID") == pids[node.name]  # no restart
        # The gauge goes on for the Redis hosts that still answer.
        live = wait_until(lambda: {k: v for k, v in gauge(lab, node).items()
                                   if v > 0 and not k.startswith(first.address)}, 60)
        assert {k.split(":")[0] for k in live} == {n.address for n in survivors}, live
    survivors[0].sh(f"echo after > {MOUNT}/after-failover.txt")
    assert wait_until(lambda: survivors[1].sh(f"cat {MOUNT}/after-failover.txt",
                                              check=False).stdout == "after\n", 30)


def test_old_master_node_comes_back_as_a_replica(cluster):
    first = cluster[0]
    start = time.monotonic()
    first.boot()
    first.wait_agent_ready()
    TIMINGS["cluster: stopped node booted to ready"] = time.monotonic() - start
    assert wait_until(lambda: "role:slave" in redis_cli(first, 6379, "INFO", "replication",
                                                        password=PASSWORD), 60)
    assert wait_until(lambda: ping(first), 60)
    assert first.sh(f"cat {MOUNT}/after-failover.txt").stdout == "after\n"


def test_node_cut_from_the_network_reports_the_failure_and_recovers(cluster, lab):
    master = current_master(cluster[1])
    cut = next(n for n in cluster if n.address != master)
    start = time.monotonic()
    lab.cut(cut.number)
    try:
        def failed_ping():
            parsed, _ = cut.ndfsctl_from_inside("ping", timeout=90)
            return parsed if parsed is not None and parsed.get("success") is False else None
        reply = wait_until(failed_ping, 120, 2)
        assert reply and reply["error"], reply
        TIMINGS["cluster: node cut to its ping reporting the failure"] = time.monotonic() - start
        print(f"ping of the cut node: {reply}")
    finally:
        lab.rejoin(cut.number)
    start = time.monotonic()
    assert wait_until(lambda: ping(cut), 120)
    TIMINGS["cluster: cut node rejoined to ping healthy"] = time.monotonic() - start

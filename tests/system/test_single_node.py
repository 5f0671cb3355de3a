"""One Debian 12 node, everything real: the package installed with dpkg, ndfs.service
started by systemd (Type=notify), the node its own Redis host, so the agent's Redis
set-up edits Debian's real configuration and restarts its real redis-server unit, the
exporter units run Debian's exporter program, and the volume lives on an S3 gateway.
Then the node's life: a restart with results pending in the spool, a reload, a reboot,
an upgrade in place and a purge. The tests run in order on one node."""

import time
import uuid

import pytest

from conftest import (TIMINGS, CallbackReceiver, agent_config, nodes, run, send_command,
                      to_yaml, wait_until)

PASSWORD = "node-pass-9Qw2"
MOUNT = "/data/ndfs/jfs"


@pytest.fixture(scope="module")
def node(debian_root, workdir, lab, gateway, package):
    with nodes(debian_root, workdir, lab, [1], "single") as made:
        n = made[0]
        TIMINGS["single node: boot"] = n.boot()
        n.install(package)
        n.write("/etc/ndfs/ndfs.yaml", to_yaml(agent_config(
            n.address, gateway, PASSWORD,
            delivery={"spoolDir": "/var/spool/ndfs", "retryFor": "1h"})), mode=0o600)
        start = time.monotonic()
        n.sh("systemctl start ndfs", check=False, timeout=400)
        TIMINGS["single node: start to READY (format, mount)"] = (
            n.wait_agent_ready() + time.monotonic() - start)
        yield n


@pytest.fixture(scope="module")
def receiver(lab, workdir):
    r = CallbackReceiver(lab, workdir)
    yield r
    r.stop()


def redis_cli(lab, host, *args, password=None):
    env = ["env", f"REDISCLI_AUTH={password}"] if password else []
    return run(lab.ns.cmd([*env, "redis-cli", "--no-auth-warning", "-h", host, *args]),
               check=False).stdout.strip()


def metric_values(text, name):
    return [float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
            if line.startswith(name)]


def test_agent_is_ready_under_systemd_with_the_volume_mounted(node):
    assert node.unit("ndfs.service", "Type") == "notify"
    assert node.sh(f"findmnt -n -o FSTYPE {MOUNT}").stdout.strip() == "fuse.juicefs"
    # The mount daemon lives in a scope of its own; the agent's unit holds the agent only.
    scope = "ndfs-mount-data-ndfs-jfs.scope"
    assert node.unit(scope, "ActiveState") == "active"
    # Shutdown unmounts the volume before it stops the daemon and the Redis server.
    assert "data-ndfs-jfs.mount" in node.unit(scope, "Before").split()
    assert "redis-server.service" in node.unit(scope, "After").split()
    group = node.unit("ndfs.service", "ControlGroup")
    procs = node.sh(f"cat /sys/fs/cgroup/systemd{group}/cgroup.procs").stdout.split()
    assert procs == [node.unit("ndfs.service", "MainPID")]


def test_debian_redis_is_configured_where_its_server_reads_and_requires_the_password(node, lab):
    conf = node.read("/etc/redis/redis.conf")
    assert f'\nrequirepass "{PASSWORD}"\n' in conf
    assert "\nbind 0.0.0.0 -::1\n" in conf
    assert not node.sh("test -e /etc/redis.conf", check=False).returncode == 0
    # Reached at the address storageIp names, and closed without the password.
    assert redis_cli(lab, node.address, "ping").startswith("NOAUTH")
    assert redis_cli(lab, node.address, "ping", password=PASSWORD) == "PONG"
    assert "configuring the local Redis server in /etc/redis/redis.conf" in node.read(
        "/var/log/ndfs/ndfs.log")


def test_exporter_units_serve_with_debians_program_and_debians_own_unit_steps_aside(node, lab):
    for unit, port in [("ndfs_redis_exporter.service", 9121),
                       ("ndfs_redis_sentinel_exporter.service", 9122)]:
        assert node.unit(unit, "ActiveState") == "active", node.journal(unit)
        assert "/usr/bin/prometheus-redis-exporter" in node.unit(unit, "ExecStart")
        page = lab.curl(f"http://{node.address}:{port}/metrics")
        assert page.returncode == 0 and "redis_exporter_build_info" in page.stdout, page.stderr
    # The Redis exporter has the password: it reports the server up.
    assert wait_until(lambda: metric_values(lab.curl(
        f"http://{node.address}:9121/metrics").stdout, "redis_up ") == [1.0], 60)
    assert node.unit("prometheus-redis-exporter.service", "ActiveState") == "inactive"
    assert node.unit("prometheus-redis-exporter.service", "UnitFileState") == "disabled"
    time.sleep(2)
    for unit in ("ndfs_redis_exporter.service", "ndfs_redis_sentinel_exporter.service"):
        assert node.unit(unit, "NRestarts") == "0", node.journal(unit)


def test_redis_memory_gauge_is_not_zero(node, lab):
    def gauge():
        page = lab.curl(f"http://{node.address}:9102/metrics").stdout
        return [line for line in page.splitlines()
                if line.startswith(f'redis_system_memory_size{{node="{node.address}:6379"}}')]
    lines = wait_until(gauge, 60)
    assert lines and float(lines[0].rsplit(" ", 1)[1]) > 0, lines


def test_all_nine_commands_through_ndfsctl(node):
    node.sh(f"mkdir -p {MOUNT}/projects /data/backup && echo hello > {MOUNT}/a.txt")
    results = {}
    for command, body in [
            ("ping", []),
            ("connect", []),
            ("storage/connect", []),
            ("mount", ["mount_path=/mnt/projects", "sub_dir=projects"]),
            ("setQuota", ["mount_path=/projects", "capacity=1"]),
            ("clone", [f"src_path={MOUNT}/a.txt", f"dst_path={MOUNT}/b.txt"]),
            ("storage/metadata/backup", ["path=/data/backup/meta.json"]),
            ("storage/metadata/restore", []),
            ("umount", [])]:
        parsed, result = node.ndfsctl(command, *body)
        results[command] = (result.returncode, parsed, result.stderr)
    failed = {c: r for c, r in results.items() if r[0] != 0}
    assert not failed, failed
    ping = results["ping"][1]
    assert ping["success"] is True and isinstance(ping["usedCapacity"], int)
    assert node.sh("findmnt -n -o FSTYPE /mnt/projects").stdout.strip() == "fuse.juicefs"
    assert node.unit("ndfs-mount-mnt-projects.scope", "ActiveState") == "active"
    assert node.read(f"{MOUNT}/b.txt") == "hello\n"
    assert '"Setting"' in node.read("/data/backup/meta.json")


def test_restart_delivers_spooled_results_once_and_leaves_no_process_behind(node, lab,
                                                                            receiver):
    tasks = [str(uuid.uuid4()) for _ in range(3)]
    # The receiver is down: each result goes to the spool.
    for task in tasks:
        assert send_command(lab, f"{node.address}:8866", "ping", task, receiver.url) == "200"
    assert wait_until(lambda: len(node.sh("ls /var/spool/ndfs").stdout.split()) == 3, 60)
    mounts_before = node.sh("pgrep -x juicefs").stdout.split()
    pid_before = node.unit("ndfs.service", "MainPID")
    node.sh("systemctl restart ndfs", timeout=300)
    node.wait_agent_ready()
    assert node.unit("ndfs.service", "MainPID") != pid_before
    receiver.start()
    assert wait_until(lambda: not node.sh("ls /var/spool/ndfs").stdout.split(), 120)
    time.sleep(3)
    received = [c["task"] for c in receiver.received()]
    assert sorted(received) == sorted(tasks)
    # The mounts stayed up through the restart, their daemons untouched.
    assert node.sh("pgrep -x juicefs").stdout.split() == mounts_before
    assert "left-over process" not in node.journal("ndfs")


@pytest.mark.xfail(strict=True, reason="the agent has no reload yet: the unit has no "
                   "ExecReload and SIGHUP would end the agent")
def test_reload_keeps_the_agent_running(node):
    pid = node.unit("ndfs.service", "MainPID")
    result = node.sh("systemctl reload ndfs", check=False)
    assert result.returncode == 0, result.stderr
    time.sleep(2)
    assert node.unit("ndfs.service", "MainPID") == pid
    assert node.unit("ndfs.service", "ActiveState") == "active"


def test_reboot_mounts_again_resumes_the_heartbeat_and_delivers_spooled_results(
        node, lab, receiver):
    receiver.stop()
    task = str(uuid.uuid4())
    assert send_command(lab, f"{node.address}:8866", "ping", task, receiver.url) == "200"
    assert wait_until(lambda: node.sh("ls /var/spool/ndfs").stdout.split(), 60)
    # The first heartbeat comes one period (30 s) after the start.
    heartbeat_before = wait_until(lambda: node.sh(f"stat -c %Y {MOUNT}/heartbeat",
                                                  check=False).stdout.strip(), 90)
    assert heartbeat_before
    start = time.monotonic()
    node.reboot()
    node.wait_agent_ready()
    TIMINGS["single node: reboot to ready"] = time.monotonic() - start
    assert node.sh(f"findmnt -n -o FSTYPE {MOUNT}").stdout.strip() == "fuse.juicefs"
    assert wait_until(lambda: node.sh(f"stat -c %Y {MOUNT}/heartbeat").stdout.strip()
                      != heartbeat_before, 90)
    receiver.start()
    assert wait_until(lambda: task in [c["task"] for c in receiver.received()], 120)
    assert wait_until(lambda: not node.sh("ls /var/spool/ndfs").stdout.split(), 60)


def test_failed_start_exits_three_says_why_and_ends_failed(node, gateway):
    """A start that cannot connect the storage (here: the access key differs from the
    volume's) fails with status 3 and its reason in the journal, and systemd stops trying
    once the start limit is reached. The limit and delay are shortened by a drop-in."""
    good = node.read("/etc/ndfs/ndfs.yaml")
    config = agent_config(node.address, gateway, PASSWORD,
                          delivery={"spoolDir": "/var/spool/ndfs", "retryFor": "1h"})
    config["storage"]["backend"]["accessKey"] = "someone-else"
    node.write("/etc/ndfs/ndfs.yaml", to_yaml(config), mode=0o600)
    node.write("/etc/systemd/system/ndfs.service.d/test.conf",
               "[Unit]\nStartLimitBurst=3\n[Service]\nRestartSec=1s\n")
    node.sh("systemctl daemon-reload")
    try:
        node.sh("systemctl restart ndfs", check=False, timeout=300)
        assert wait_until(lambda: node.unit("ndfs.service", "ActiveState") == "failed", 120), \
            node.unit("ndfs.service", "NRestarts") + " restarts\n" + node.journal("ndfs")
        journal = node.journal("ndfs")
        assert "status=3/" in journal, journal
        assert "nimbra-dfs aborted: the volume's stored access key" in journal, journal
        assert "start-limit-hit" in node.unit("ndfs.service", "Result") or \
            "Start request repeated too quickly" in journal, journal
        # The mounts of the last good start are still there.
        assert node.sh(f"findmnt -n -o FSTYPE {MOUNT}").stdout.strip() == "fuse.juicefs"
    finally:
        node.write("/etc/ndfs/ndfs.yaml", good, mode=0o600)
        node.sh("rm -r /etc/systemd/system/ndfs.service.d && systemctl daemon-reload && "
                "systemctl reset-failed ndfs && systemctl start ndfs", check=False, timeout=300)
    node.wait_agent_ready()


def test_upgrade_in_place_restarts_the_agent_and_keeps_the_mounts(node, upgrade_package):
    deb, version = upgrade_package
    mounts_before = node.sh("pgrep -x juicefs").stdout.split()
    pid_before = node.unit("ndfs.service", "MainPID")
    node.install(deb)
    node.wait_agent_ready()
    assert node.sh("dpkg-query -W -f '${Version}' ndfs").stdout == version
    assert node.unit("ndfs.service", "MainPID") != pid_before
    assert node.sh("pgrep -x juicefs").stdout.split() == mounts_before
    parsed, result = node.ndfsctl("ping")
    assert result.returncode == 0 and parsed["success"] is True, result.stderr
    assert "left-over process" not in node.journal("ndfs")


def test_purge_leaves_no_file_of_the_package_or_the_agent(node):
    node.sh("dpkg --purge ndfs", timeout=300)
    # The operator's own configuration file stays, as Debian keeps files it did not ship.
    assert node.sh("ls -A /etc/ndfs").stdout.split() == ["ndfs.yaml"]
    node.sh("rm /etc/ndfs/ndfs.yaml && rmdir /etc/ndfs")
    left = node.sh("ls -d /usr/bin/ndfs /usr/bin/ndfsctl /usr/lib/ndfs /etc/ndfs "
                   "/etc/default/ndfs /lib/systemd/system/ndfs.service /var/log/ndfs "
                   "/etc/systemd/system/ndfs_redis_exporter.service "
                   "/etc/systemd/system/ndfs_redis_sentinel_exporter.service "
                   "/etc/systemd/system/multi-user.target.wants/ndfs* 2>/dev/null",
                   check=False).stdout.split()
    assert left == []
    found = node.sh("find /etc /usr /var/lib/systemd /lib/systemd -xdev \\( -name ndfs -o "
                    "-name 'ndfs[._-]*' \\) 2>/dev/null", check=False).stdout.split()
    assert found == []
    for unit in ("ndfs_redis_exporter.service", "ndfs_redis_sentinel_exporter.service"):
        assert node.unit(unit, "LoadState") == "not-found"

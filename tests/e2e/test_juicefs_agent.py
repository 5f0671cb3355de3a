"""A JuiceFS node end to end: the real agent, the real juicefs program mounting through
FUSE, a real redis-server with a password, the metrics gauge and the commands that reach
the JuiceFS driver. The node lives in namespaces of its own (see juicefs_support.py);
systemctl, yum and sysctl are recording stand-ins there."""

import gzip
import os
import shutil
import signal
import stat
import subprocess
import time
import urllib.request

import pytest

from conftest import CallbackReceiver, run_command, send_command, wait_until
from juicefs_support import (PASSWORD, REDIS_ADDRESS, REDIS_PORT, JuiceFsNode, NetNs,
                             real_juicefs, redis_conf_quote)
from juicefs_support import host_untouched  # noqa: F401 (a fixture)

pytestmark = pytest.mark.skipif(real_juicefs() is None or not os.path.exists("/dev/fuse"),
                                reason="needs the juicefs program of scripts/setup.sh and FUSE")

# The systemctl stand-in answers is-enabled with "yes", so nothing is enabled again.
EXPORTER_CALLS = [
    "systemctl daemon-reload",
    "systemctl is-enabled --quiet ndfs_redis_exporter.service",
    "systemctl is-enabled --quiet ndfs_redis_sentinel_exporter.service",
    "systemctl restart ndfs_redis_exporter.service",
    "systemctl restart ndfs_redis_sentinel_exporter.service",
]


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    ns = NetNs()
    n = JuiceFsNode(tmp_path_factory.mktemp("jfs"), ns)
    try:
        assert n.wait_ready(), f"agent did not start:\n{n.stderr()}\n{n.log()}"
        with ns.entered():
            n.callback = CallbackReceiver()
        yield n
    finally:
        if hasattr(n, "callback"):
            n.callback.close()
        n.close()
        ns.close()


def used_bytes(path):
    st = os.statvfs(path)
    return st.f_bsize * (st.f_blocks - st.f_bfree)


def test_start_up_formats_and_mounts_the_volume_through_fuse(node):
    calls = node.juicefs_calls()
    assert calls[:2] == [
        [["format", "--storage", "file", "--bucket", node.bucket, node.meta_url, "nbjuicefs",
          "--trash-days=0"], PASSWORD],
        [["mount", node.meta_url, node.mount_point, "-d", "--metrics", "0.0.0.0:9567",
          "--cache-dir=" + os.path.join(node.storage, "ndfs-cache"), "--backup-meta", "0"],
         PASSWORD],
    ]
    assert (node.mount_point, "fuse.juicefs") in node.mounts()
    assert "redis setup success" in node.log()
    assert "metric collector started on 9102" in node.log()
    assert f"get metadata url: {node.meta_url}" in node.log()


def test_redis_host_is_configured_and_exporter_units_are_written(node, tmp_path):
    # This machine is Debian: its Redis unit is redis-server (redis only an alias).
    assert node.standin_calls()[:3] == ["sysctl -p", "systemctl is-enabled --quiet redis-server",
                                        "systemctl restart redis-server"]
    assert node.standin_calls()[3:8] == EXPORTER_CALLS
    with open(node.ns_path("/etc/redis.conf")) as f:
        conf = f.read().splitlines()
    assert conf[-1] == f"requirepass {redis_conf_quote(PASSWORD)}"
    assert "bind 0.0.0.0 -::1" in conf
    assert "stop-writes-on-bgsave-error no" in conf
    with open(node.ns_path("/etc/sysctl.conf")) as f:
        assert f.read().splitlines()[-1] == "vm.overcommit_memory = 1"

    env_file = node.ns_path("/etc/ndfs/redis_exporter.env")
    assert os.stat(env_file).st_mode & 0o777 == 0o600
    units = {}
    for name in ("ndfs_redis_exporter.service", "ndfs_redis_sentinel_exporter.service"):
        shutil.copy(node.ns_path("/etc/systemd/system/" + name), tmp_path / name)
        units[name] = (tmp_path / name).read_text()
        assert PASSWORD not in units[name]
    assert "EnvironmentFile=/etc/ndfs/redis_exporter.env\n" in units["ndfs_redis_exporter.service"]
    verify = subprocess.run(["systemd-analyze", "verify", "--man=no"] +
                            [str(tmp_path / n) for n in units], capture_output=True, text=True)
    # The exporter program and the redis user belong to a real Redis host, not this one.
    unexpected = [line for line in verify.stderr.splitlines()
                  if line and "redis_exporter" not in line and "User=redis" not in line]
    assert unexpected == [], verify.stderr


def test_no_password_in_log_or_any_argument_list(node):
    assert PASSWORD not in node.log()
    assert all(PASSWORD not in " ".join(args) for args, _ in node.juicefs_calls())
    for pid in node.our_juicefs_pids():
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            assert PASSWORD.encode() not in f.read()


def scrape(node, headers=None):
    with node.ns.entered():
        req = urllib.request.Request("http://127.0.0.1:9102/metrics", headers=headers or {})
        with urllib.request.urlopen(req, timeout=30) as resp:
            return resp.status, dict(resp.headers), resp.read()


def test_metrics_gauge_equals_the_redis_hosts_total_system_memory(node, tmp_path):
    info = subprocess.run(node.ns.cmd(["redis-cli", "-h", REDIS_ADDRESS, "--no-auth-warning",
                                       "-a", PASSWORD, "INFO", "memory"]),
                          capture_output=True, text=True, check=True).stdout
    total = next(line.split(":")[1].strip() for line in info.splitlines()
                 if line.startswith("total_system_memory:"))
    label = f'redis_system_memory_size{{node="{REDIS_ADDRESS}:{REDIS_PORT}"}} '
    # The first refresh pass comes one period (15 s) after start.
    body = wait_until(lambda: (lambda b: b if label.encode() in b else None)(scrape(node)[2]), 60, 1)
    assert body, "no sample after the first refresh pass"
    value = next(line for line in body.decode().splitlines() if line.startswith(label))
    assert float(value[len(label):]) == float(total)
    (tmp_path / "metrics.txt").write_bytes(body)
    check = subprocess.run(["promtool", "check", "metrics"], stdin=open(tmp_path / "metrics.txt"),
                           capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    status, headers, packed = scrape(node, {"Accept-Encoding": "gzip"})
    assert headers.get("Content-Encoding") == "gzip"
    assert "\n# HELP redis_system_memory_size " in gzip.decompress(packed).decode()


def test_ping_is_healthy_with_the_used_bytes_of_the_volume(node):
    mount = node.ns_path(node.mount_point)
    with open(os.path.join(mount, "ping.bin"), "wb") as f:
        f.write(os.urandom(1 << 20))
        f.flush()
        os.fsync(f.fileno())
    before = used_bytes(mount)
    reply = run_command(node, node.callback, "/ping").json()
    after = used_bytes(mount)
    assert (reply["success"], reply["error"]) == (True, ""), reply
    assert reply["usedCapacity"] > 0
    assert reply["usedCapacity"] in {before, after}


def test_set_quota_is_visible_to_juicefs_quota_get(node):
    os.makedirs(os.path.join(node.ns_path(node.mount_point), "quota-dir"), exist_ok=True)
    reply = run_command(node, node.callback, "/setQuota",
                        {"mount_path": "/quota-dir", "capacity": "2"}).json()
    assert (reply["success"], reply["error"]) == (True, ""), reply
    assert node.juicefs_calls()[-1] == [
        ["quota", "set", node.meta_url, "--path", "/quota-dir", "--capacity", "2"], PASSWORD]
    out = node.juicefs("quota", "get", node.meta_url, "--path", "/quota-dir")
    row = next(line for line in (out.stdout + out.stderr).splitlines() if "/quota-dir" in line)
    assert "2.0 GiB" in row, out.stdout + out.stderr


def test_clone_makes_a_readable_copy(node):
    mount = node.ns_path(node.mount_point)
    with open(os.path.join(mount, "original.txt"), "w") as f:
        f.write("cloned through juicefs\n")
    src = os.path.join(node.mount_point, "original.txt")
    dst = os.path.join(node.mount_point, "copy.txt")
    reply = run_command(node, node.callback, "/clone", {"src_path": src, "dst_path": dst}).json()
    assert (reply["success"], reply["error"]) == (True, ""), reply
    assert node.juicefs_calls()[-1] == [["clone", src, dst], PASSWORD]
    with open(node.ns_path(dst)) as f:
        assert f.read() == "cloned through juicefs\n"


def test_mount_of_a_second_path_with_a_sub_directory(node):
    os.makedirs(os.path.join(node.ns_path(node.mount_point), "shared"), exist_ok=True)
    with open(os.path.join(node.ns_path(node.mount_point), "shared", "hello.txt"), "w") as f:
        f.write("hello\n")
    second = os.path.join(node.root, "second")
    reply = run_command(node, node.callback, "/mount",
                        {"mount_path": second, "sub_dir": "shared"}).json()
    assert (reply["success"], reply["error"]) == (True, ""), reply
    assert node.juicefs_calls()[-1] == [
        ["mount", node.meta_url, second, "-d", "--subdir", "shared", "--metrics", "0.0.0.0:9567"],
        PASSWORD]
    assert (second, "fuse.juicefs") in node.mounts()
    with open(node.ns_path(os.path.join(second, "hello.txt"))) as f:
        assert f.read() == "hello\n"
    # Mounted already: the second request runs nothing.
    count = len(node.juicefs_calls())
    reply = run_command(node, node.callback, "/mount", {"mount_path": second}).json()
    assert reply["success"], reply
    assert len(node.juicefs_calls()) == count


def test_metadata_backup_writes_a_dump_that_loads(node):
    dump = os.path.join(node.root, "meta-dump.json")
    reply = run_command(node, node.callback, "/storage/metadata/backup", {"path": dump}).json()
    assert (reply["success"], reply["error"]) == (True, ""), reply
    # juicefs writes to its standard output only; the agent makes the file, for root only.
    assert node.juicefs_calls()[-1] == [["dump", node.meta_url], PASSWORD]
    assert stat.S_IMODE(os.stat(node.ns_path(dump)).st_mode) == 0o600
    loaded = node.juicefs("load", f"redis://{REDIS_ADDRESS}:{REDIS_PORT}/3", dump, check=False)
    assert loaded.returncode == 0, loaded.stderr


def test_failed_command_reports_the_programs_exit(node):
    reply = run_command(node, node.callback, "/clone",
                        {"src_path": "/nowhere/a", "dst_path": "/nowhere/b"}).json()
    assert reply["success"] is False
    assert reply["error"].startswith("exit status "), reply
    assert "run juicefs cmd failed, error: " in node.log()


def start_mount_daemons(node):
    return [pid for pid, argv in node.juicefs_processes().items()
            if argv[1:2] == ["mount"] and node.mount_point in argv]


# Runs last: it stops the volume's FUSE server for a while.
def test_hung_mount_times_out_the_ping_and_leaves_no_probe_file(node):
    pids = start_mount_daemons(node)
    assert pids, f"no juicefs mount process for the start-up mount point: {node.our_juicefs_pids()}"
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        status, reply, taskuuid = send_command(node, "/ping", b"{}", node.callback.url)
        assert status == 200
        # The agent answers other requests while the probe hangs.
        status, _, _ = node.request("GET", "/swagger/index.html", timeout=30)
        assert status == 200
        posts = node.callback.wait_for(1, timeout=60, taskuuid=taskuuid)
        assert posts, "no ping callback"
        reply = posts[0].json()
        assert reply["success"] is False
        assert "timed out" in reply["error"], reply
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)
    mount = node.ns_path(node.mount_point)
    left = wait_until(lambda: not [n for n in os.listdir(mount) if n.startswith("health-check-")], 60)
    assert left, os.listdir(mount)

"""scripts/demo.sh, run as a user runs it (without its package set-up, on the binary under
test) in a network namespace of its own so that its fixed ports are free: it comes up
with a JuiceFS mount, and stopping it stops the agent with SIGTERM and the mount daemons
so that they leave no /tmp/fuse_fd_comm.<pid> socket behind."""

import os
import re
import shutil
import signal
import subprocess

import pytest

from conftest import NDFS_BINARY, REPO, read_text, wait_until

JUICEFS = "/opt/ndfs-deps/juicefs/bin/juicefs"


def juicefs_pids(work):
    """The processes whose command line runs juicefs on this demo's directory."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                # A mount daemon rewrites its arguments into one text.
                command = f.read().replace(b"\0", b" ").split(b" ")
        except OSError:
            continue
        if command[0].endswith(b"juicefs") and any(work.encode() in a for a in command):
            pids.append(int(entry))
    return pids


def test_demo_stops_the_agent_and_its_mounts_cleanly(tmp_path):
    if not os.path.exists(JUICEFS) or not shutil.which("redis-server") or \
            not os.path.exists("/dev/fuse"):
        pytest.skip("needs scripts/setup-base.sh: juicefs, redis-server and FUSE")
    out = tmp_path / "demo.out"
    env = dict(os.environ, NDFS_DEMO_SKIP_SETUP="1", NDFS_BINARY=NDFS_BINARY)
    with open(out, "wb") as sink:
        demo = subprocess.Popen(
            ["unshare", "-n", "/bin/sh", "-c",
             'ip link set lo up && exec "$0"', os.path.join(REPO, "scripts", "demo.sh")],
            cwd=REPO, env=env, stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT,
            start_new_session=True)
    work = None
    try:
        assert wait_until(lambda: "demo: ready" in read_text(out) or demo.poll() is not None,
                          240), read_text(out)
        assert demo.poll() is None, read_text(out)
        work = re.search(r"demo: starting the agent \(pid \d+\) in (\S+)", read_text(out))[1]
        mounts = juicefs_pids(work)
        assert mounts, "no juicefs mount daemon"
        sockets = [f"/tmp/fuse_fd_comm.{pid}" for pid in mounts]
        assert any(os.path.exists(s) for s in sockets), sockets

        demo.send_signal(signal.SIGTERM)  # as Ctrl-C's trap does
        assert demo.wait(timeout=180) is not None
    finally:
        if demo.poll() is None:  # its own clean-up first, which stops the mount daemons
            demo.send_signal(signal.SIGTERM)
            try:
                demo.wait(timeout=180)
            except subprocess.TimeoutExpired:
                os.killpg(demo.pid, signal.SIGKILL)
                demo.wait(timeout=60)
    text = read_text(out)
    assert "demo: stopping" in text and f"demo: files kept in {work}" in text, text
    log = read_text(os.path.join(work, "ndfs.log"))
    assert "received terminated, stopping" in log, log
    assert juicefs_pids(work) == []
    assert [s for s in sockets if os.path.exists(s)] == []
    shutil.rmtree(work, ignore_errors=True)

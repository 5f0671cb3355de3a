"""The heartbeat file of a running NFS agent (fake mount program, as in test_nfs_agent:
this machine has no kernel NFS client). The writer's period is a fixed 30 seconds, so
these tests wait for the first write with a generous bound."""

import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile

from conftest import nfs_config, wait_until

LINE = re.compile(r"heartbeat: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n")
FIRST_WRITE_BOUND = 90  # the first write is due 30 s after start


def test_heartbeat_replaces_the_file_after_the_first_period(agent, fake_mount, tmp_path):
    directory = tmp_path / "storage"
    directory.mkdir()
    # With an empty mount point the file lies in the storage directory itself, so a file
    # left by an earlier run can be put there before the agent starts.
    heartbeat = directory / "heartbeat"
    old = "heartbeat: 2000-01-01T00:00:00Z\nheartbeat: a second, longer line from long ago\n"
    heartbeat.write_text(old)
    a = agent(nfs_config(str(directory), mount_point=""), path_prefix=fake_mount.bin_dir)
    assert a.wait_ready(), a.stderr()
    assert heartbeat.read_text() == old  # not written during the first period

    written = a.wait_log(f"Successfully wrote heartbeat to {heartbeat}", FIRST_WRITE_BOUND)
    assert written and " DEBUG " in written
    assert LINE.fullmatch(heartbeat.read_text()), heartbeat.read_text()
    # Written through a temporary beside it, which the rename consumed.
    assert [n for n in os.listdir(directory) if n.endswith(".tmp")] == []


def test_heartbeat_reports_a_missing_directory_and_creates_nothing(agent, fake_mount, tmp_path):
    directory = tmp_path / "storage"
    a = agent(nfs_config(str(directory), mount_point="/missing"), path_prefix=fake_mount.bin_dir)
    assert a.wait_ready(), a.stderr()
    target = directory / "missing" / "heartbeat"
    failed = a.wait_log(f"Failed to write heartbeat to {target}: ", FIRST_WRITE_BOUND)
    assert failed and " ERROR " in failed
    assert failed.endswith("No such file or directory")
    assert not (directory / "missing").exists()
    assert a.proc.poll() is None  # the agent keeps running


# The attacker, an unprivileged user who may write the directory: links to a root-only
# file at the temporary name earlier versions used and at the heartbeat's own name, then,
# for as long as it runs, each temporary of the agent it sees swapped for such a link
# (rename over it) and the heartbeat's name made a link again whenever it is not one.
ATTACKER = r"""
import os, re, socket, sys
directory, victim = sys.argv[1], sys.argv[2]
own = re.compile(re.escape(".heartbeat." + socket.gethostname() + ".") + r"[0-9]+\.tmp")
os.symlink(victim, os.path.join(directory, ".heartbeat." + socket.gethostname() + ".tmp"))
os.symlink(victim, os.path.join(directory, "heartbeat"))
print("planted", flush=True)
n = 0
while True:
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        if own.fullmatch(name) or (name == "heartbeat" and not os.path.islink(path)):
            n += 1
            link = os.path.join(directory, f".plant{n}")
            try:
                os.symlink(victim, link)
                os.rename(link, path)
            except OSError:
                pass
"""


def test_heartbeat_never_writes_through_links_planted_by_another_user(agent, fake_mount,
                                                                       tmp_path):
    shared = tempfile.mkdtemp(prefix="ndfs-heartbeat-shared-")  # under /tmp, reachable
    os.chmod(shared, 0o777)  # writable by anyone, not sticky: as the volume's root
    victim = tmp_path / "root-only"
    victim.write_text("precious\n")
    victim.chmod(0o600)
    attacker = subprocess.Popen(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c",
         ATTACKER, shared, str(victim)], stdout=subprocess.PIPE, text=True)
    # The shared directory stands in for the volume: bound on the heartbeat's directory
    # inside the agent's namespace, it is a mounted file system's root below a storage
    # directory of root's, as on a real node, while the attacker writes it from outside.
    storage = tmp_path / "storage"
    mount_point = storage / "volume"
    mount_point.mkdir(parents=True)
    try:
        assert attacker.stdout.readline() == "planted\n"
        a = agent(nfs_config(str(storage), mount_point="volume"), path_prefix=fake_mount.bin_dir,
                  prelude=f"/bin/mount --bind {shared} {mount_point}")
        assert a.wait_ready(), a.stderr()
        heartbeat = os.path.join(mount_point, "heartbeat")
        # Two writes, racing the attacker's swaps.
        written = f"Successfully wrote heartbeat to {heartbeat}"
        assert wait_until(lambda: a.log().count(written) >= 2, FIRST_WRITE_BOUND + 60), a.log()
        assert attacker.poll() is None  # it raced the whole time
    finally:
        attacker.kill()
        attacker.wait()
    assert victim.read_text() == "precious\n"
    assert stat.S_IMODE(victim.stat().st_mode) == 0o600
    # The link at the old temporary name went with the first write; the link was removed,
    # not what it leads to.
    old = f".heartbeat.{socket.gethostname()}.tmp"
    assert a.wait_log(f"removed leftover heartbeat temporary {mount_point}/{old}")
    shutil.rmtree(shared)

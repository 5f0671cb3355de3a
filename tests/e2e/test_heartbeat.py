"""The heartbeat file of a running NFS agent (fake mount program, as in test_nfs_agent:
this machine has no kernel NFS client). The writer's period is a fixed 30 seconds, so
these tests wait for the first write with a generous bound."""

import os
import re

from conftest import nfs_config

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

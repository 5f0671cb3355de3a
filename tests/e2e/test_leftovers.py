"""What a crashed earlier run leaves behind is removed at start, each with a log line: log
lock files whose owner is gone, stale link files, and health-check probe files older than
a day (NFS node with the fake mount program, as in test_nfs_agent)."""

import os
import subprocess
import time

from conftest import nfs_config

DAY = 86400


def log_day(t):
    """The date in the name of the log file for instant ``t``: the UTC day's start,
    written in local time."""
    return time.strftime("%Y%m%d", time.localtime(t - t % DAY))


def gone_pid():
    """The id of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def set_age(path, seconds):
    then = time.time() - seconds
    os.utime(path, (then, then), follow_symlinks=False)


def test_start_removes_leftovers_of_a_crashed_run(agent, fake_mount, tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    log_path = logs / "ndfs.log"
    now = time.time()
    today = f"{log_path}.{log_day(now)}"
    yesterday = f"{log_path}.{log_day(now - DAY)}"
    pid = gone_pid()
    for name in [today + "_lock", yesterday + "_lock"]:
        with open(name, "w") as f:
            f.write(f"{pid}\n")
    os.symlink("elsewhere", today + "_symlink")

    storage = tmp_path / "storage"
    storage.mkdir()
    old_probe = storage / "health-check-4242"
    young_probe = storage / "health-check-17"
    for probe in (old_probe, young_probe):
        probe.write_text("")
    set_age(old_probe, DAY + 600)
    set_age(young_probe, 600)

    # The fixture writes the configuration into <tmp>/agent0; the log goes elsewhere.
    conf = tmp_path / "agent0" / "ndfs.yaml"
    a = agent(nfs_config(str(storage), mount_point=""), path_prefix=fake_mount.bin_dir,
              args=["-conf", str(conf), "-logfile", str(log_path)])
    assert a.wait_ready(), a.stderr()

    # The first rotation found no lock in its way: the link leads to today's file.
    assert os.readlink(log_path).endswith(os.path.basename(today))
    assert "failed to rotate" not in a.stderr()
    text = (logs / os.path.basename(today)).read_text()
    for line in [f"removed leftover log lock file {today}_lock: process {pid} that wrote it "
                 f"is gone",
                 f"removed leftover log lock file {yesterday}_lock: process {pid}",
                 f"removed leftover log link {today}_symlink"]:
        assert line in text, text
    assert not os.path.lexists(today + "_symlink")
    assert not os.path.exists(yesterday + "_lock")

    # The probe clean-up runs beside start-up; wait for its line with a bound.
    deadline = time.monotonic() + 60
    line = f"removed leftover health-check probe file {old_probe} (last modified "
    while line not in (logs / os.path.basename(today)).read_text() and \
            time.monotonic() < deadline:
        time.sleep(0.05)
    assert line in (logs / os.path.basename(today)).read_text()
    assert not old_probe.exists()
    assert young_probe.exists()

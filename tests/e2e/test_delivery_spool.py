"""The opt-in delivery spool through the real binary: results kept across a callback
peer's outage and across a SIGKILL of the agent, unreadable spool files moved aside, the
bound on kept results, a spool directory or entries that another user could have placed,
replay through a narrowed allow list, a disk whose syncs stall, and, without a spool,
results lost as before.

The node is an NFS node on the recording fake mount program of conftest; the commands
used here are /connect, which only acknowledges, and /ping. The outage test takes about
40 s: the peer is down for 20 s and the spool's pauses (5, 10, 20 s) are the agent's real
ones. The stalled disk is a FUSE file system (slow_fs.py, python3-fusepy) mounted inside
the agent's own mount namespace."""

import glob
import os
import shutil
import subprocess
import tempfile
import time
import uuid

import pytest

from conftest import (IMMEDIATE_REPLY, CallbackReceiver, free_port, nfs_config, run_command,
                      send_command, wait_until)
from test_agent_metrics import scrape_or_none, series
from test_delivery import RawPeer, log_entries

ATTACKER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
SLOW_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_fs.py")

CALLBACK_TIMEOUT = 90


def start_node(agent, fake_mount, tmp_path, **extra):
    a = agent(nfs_config(str(tmp_path / "storage"), **extra), path_prefix=fake_mount.bin_dir,
              mtab_file=True)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    return a


def spooled(directory):
    return sorted(glob.glob(os.path.join(directory, "*.json")))


def test_a_peer_down_for_20_s_gets_every_result_once_back(agent, fake_mount, tmp_path):
    spool = str(tmp_path / "spool")
    node = start_node(agent, fake_mount, tmp_path, delivery={"spoolDir": spool})
    port = free_port()
    url = f"http://127.0.0.1:{port}/cb"
    tasks = {f"o{i}-{uuid.uuid4()}" for i in range(100)}
    for task in tasks:
        assert send_command(node, "/connect", callback_url=url, taskuuid=task)[0] == 200
    # Every command has finished and its result waits on disk.
    assert wait_until(lambda: len(spooled(spool)) == 100, CALLBACK_TIMEOUT), len(spooled(spool))
    time.sleep(20)  # the outage: nothing listens on the port meanwhile
    receiver = CallbackReceiver(port)
    try:
        posts = receiver.wait_for(100, timeout=CALLBACK_TIMEOUT)
        assert {p.header("taskuuid") for p in posts} == tasks
        assert wait_until(lambda: not spooled(spool), 30), spooled(spool)
    finally:
        receiver.close()


def test_results_pending_at_sigkill_are_delivered_by_the_restarted_agent(agent, fake_mount,
                                                                         tmp_path):
    spool = str(tmp_path / "spool")
    first = start_node(agent, fake_mount, tmp_path, delivery={"spoolDir": spool})
    port = free_port()
    url = f"http://127.0.0.1:{port}/cb"
    tasks = {f"k{i}-{uuid.uuid4()}" for i in range(50)}
    for task in tasks:
        assert send_command(first, "/connect", callback_url=url, taskuuid=task)[0] == 200
    assert wait_until(lambda: len(spooled(spool)) == 50, CALLBACK_TIMEOUT), len(spooled(spool))
    first.stop()  # SIGKILL
    for path in spooled(spool):
        assert os.stat(path).st_mode & 0o777 == 0o600

    receiver = CallbackReceiver(port)
    try:
        second = start_node(agent, fake_mount, tmp_path / "again", delivery={"spoolDir": spool})
        posts = receiver.wait_for(50, timeout=CALLBACK_TIMEOUT)
        assert {p.header("taskuuid") for p in posts} == tasks
        assert second.wait_log("50 callbacks found in the spool")
        assert wait_until(lambda: not spooled(spool), 30), spooled(spool)
    finally:
        receiver.close()


def test_a_cut_short_spool_file_is_moved_aside(agent, fake_mount, tmp_path, callback):
    spool = tmp_path / "spool"
    spool.mkdir(mode=0o700)
    (spool / "000000000000001-0000000000-1.json").write_text('{"url":"http://127.0.0.1:1/cb","hea')
    node = start_node(agent, fake_mount, tmp_path, delivery={"spoolDir": str(spool)})
    line = node.wait_log("unreadable spool file")
    assert line is not None and " WARNING " in line, node.log()
    assert (spool / "000000000000001-0000000000-1.json.bad").exists()
    assert run_command(node, callback, "/connect").json() == {"success": True, "error": ""}


def test_a_full_spool_drops_the_oldest(agent, fake_mount, tmp_path):
    spool = str(tmp_path / "spool")
    node = start_node(agent, fake_mount, tmp_path, delivery={"spoolDir": spool, "spoolMax": "3"})
    url = f"http://127.0.0.1:{free_port()}/cb"
    for i in range(4):
        send_command(node, "/connect", callback_url=url, taskuuid=f"full-{i}")
        assert wait_until(lambda: len(spooled(spool)) == min(i + 1, 3), CALLBACK_TIMEOUT)
    line = node.wait_log("the spool is full")
    assert line is not None, node.log()
    assert " ERROR " in line and line.endswith('{"taskuuid":"full-0"}')
    assert len(spooled(spool)) == 3


def test_without_a_spool_a_peer_that_is_down_loses_results(agent, fake_mount, tmp_path):
    node = start_node(agent, fake_mount, tmp_path)
    port = free_port()
    url = f"http://127.0.0.1:{port}/cb"
    for i in range(5):
        send_command(node, "/connect", callback_url=url, taskuuid=f"lost-{i}")
    # Three tries each, then the error line: the results are gone.
    assert wait_until(lambda: node.log().count("unable to do HTTP post to " + url) >= 5,
                      CALLBACK_TIMEOUT), node.log()
    receiver = CallbackReceiver(port)
    try:
        send_command(node, "/connect", callback_url=url, taskuuid="after")
        posts = receiver.wait_for(1, taskuuid="after")
        assert posts
        assert not [p for p in receiver.posts if p.header("taskuuid").startswith("lost-")]
    finally:
        receiver.close()


@pytest.fixture
def shared_dir():
    """A directory like /tmp (root's, sticky, writable by everyone) in which the
    unprivileged user 65534 can place things."""
    path = tempfile.mkdtemp(prefix="ndfs-shared-", dir="/tmp")
    os.chmod(path, 0o1777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def as_attacker(*command):
    subprocess.run(ATTACKER + list(command), check=True, timeout=60)


@pytest.mark.parametrize("case,plant,reason", [
    ("another user's directory",
     lambda d: as_attacker("mkdir", "-m", "700", d + "/spool"),
     "it belongs to user 65534, not to the agent's user 0"),
    ("a link to another user's directory",
     lambda d: (as_attacker("mkdir", "-m", "700", d + "/theirs"),
                as_attacker("ln", "-s", d + "/theirs", d + "/spool")),
     "it is a symbolic link"),
    ("a directory open to others",
     lambda d: (os.mkdir(d + "/spool"), os.chmod(d + "/spool", 0o755)),
     "its mode 0755 grants group or other permission (chmod 700)"),
], ids=["foreign-owner", "link", "mode-0755"])
def test_a_spool_directory_that_is_not_private_stops_start_up(agent, fake_mount, tmp_path,
                                                             shared_dir, case, plant, reason):
    spool = shared_dir + "/spool"
    plant(shared_dir)
    node = agent(nfs_config(str(tmp_path / "storage"), delivery={"spoolDir": spool}),
                 path_prefix=fake_mount.bin_dir, mtab_file=True, wait=False)
    assert node.wait_exit() == 2
    assert f'invalid delivery.spoolDir "{spool}": {reason}' in node.stderr(), node.stderr()


def test_entries_the_agent_did_not_write_are_skipped_and_a_fifo_does_not_block_start_up(
        agent, fake_mount, tmp_path, callback):
    spool = tmp_path / "spool"
    spool.mkdir(mode=0o700)
    os.mkfifo(spool / "000000000000001-fifo.json", 0o600)
    planted = spool / "000000000000002-foreign.json"
    planted.write_text('{"url":"%s","headers":{"taskuuid":"planted"},"body":"{}","finished":1}'
                       % callback.url)
    os.chown(planted, 65534, 65534)
    os.symlink(planted, spool / "000000000000003-link.json")
    node = start_node(agent, fake_mount, tmp_path, delivery={"spoolDir": str(spool)})
    for name, why in [("000000000000001-fifo.json", "not a regular file"),
                      ("000000000000002-foreign.json", "owned by user 65534"),
                      ("000000000000003-link.json", "a symbolic link")]:
        line = node.wait_log(f"spool entry {spool}/{name} skipped: {why}")
        assert line is not None and " WARNING " in line, node.log()
    assert run_command(node, callback, "/connect").json() == {"success": True, "error": ""}
    assert [p for p in callback.posts if p.header("taskuuid") == "planted"] == []
    # Left as they were (the delivered result's own copy, if one was written, is gone).
    planted_names = ["000000000000001-fifo.json", "000000000000002-foreign.json",
                     "000000000000003-link.json"]
    assert wait_until(lambda: sorted(os.listdir(spool)) == planted_names, CALLBACK_TIMEOUT), \
        os.listdir(spool)


def test_replay_applies_an_allow_list_narrowed_since_the_results_were_kept(agent, fake_mount,
                                                                          tmp_path):
    spool = str(tmp_path / "spool")
    port = free_port()
    url = f"http://127.0.0.1:{port}/cb"
    first = start_node(agent, fake_mount, tmp_path, delivery={"spoolDir": spool},
                       security={"callbackHosts": "127.0.0.1"})
    tasks = {f"narrowed-{i}" for i in range(3)}
    for task in tasks:
        assert send_command(first, "/connect", callback_url=url, taskuuid=task)[0] == 200
    assert wait_until(lambda: len(spooled(spool)) == 3, CALLBACK_TIMEOUT), len(spooled(spool))
    first.stop()  # SIGKILL

    receiver = CallbackReceiver(port)
    metrics_port = free_port()
    try:
        second = start_node(agent, fake_mount, tmp_path / "again", delivery={"spoolDir": spool},
                            security={"callbackHosts": "10.0.0.0/8"},
                            metrics={"listen": f"127.0.0.1:{metrics_port}"})
        refused = log_entries(second, "is not allowed by security.callbackHosts")
        assert {f["taskuuid"] for _, f in refused} == tasks, second.log()
        assert all(" ERROR the spooled callback " in line for line, _ in refused)
        assert spooled(spool) == []
        page = wait_until(lambda: scrape_or_none(metrics_port), CALLBACK_TIMEOUT)
        assert series(page[2].decode(), "ndfs_callback_deliveries_total")['{result="refused"}'] == 3
        # The refused ones are never sent.
        time.sleep(1)
        assert receiver.posts == []
    finally:
        receiver.close()


def test_a_stalled_spool_disk_holds_up_neither_replies_nor_first_tries(agent, fake_mount,
                                                                       tmp_path, callback):
    backing = tmp_path / "backing"
    backing.mkdir()
    mount_point = tmp_path / "slow"
    mount_point.mkdir()
    hold = tmp_path / "hold"
    hold.touch()  # every sync waits while this file exists
    sync_log = tmp_path / "syncs.log"
    prelude = f"""/usr/bin/python3 {SLOW_FS} {backing} {mount_point} --delay 0 --hold {hold} \
    --log {sync_log} &
i=0
while ! grep -q " {mount_point} fuse" /proc/self/mounts && [ $i -lt 200 ]; do
  sleep 0.1; i=$((i + 1))
done
"""
    spool = str(mount_point / "spool")
    node = agent(nfs_config(str(tmp_path / "storage"), delivery={"spoolDir": spool}),
                 path_prefix=fake_mount.bin_dir, mtab_file=True, prelude=prelude)
    assert node.wait_ready(), f"agent did not start:\n{node.stderr()}\n{node.log()}"
    hung = RawPeer()
    try:
        # A result that cannot be delivered must be written: its sync stalls.
        assert send_command(node, "/connect", callback_url=hung.url, taskuuid="stalled")[0] == 200
        assert wait_until(lambda: "fsync" in (sync_log.read_text() if sync_log.exists() else ""),
                          CALLBACK_TIMEOUT)
        # Meanwhile commands are answered at once and their results delivered.
        for i in range(20):
            run_command(node, callback, "/connect")
        ping = run_command(node, callback, "/ping").json()
        assert ping["success"] is True, ping
        assert hold.exists()
        hold.unlink()
        assert wait_until(lambda: [os.path.basename(p) for p in spooled(str(backing / "spool"))],
                          CALLBACK_TIMEOUT)
        # Only the undelivered result was kept; the delivered ones left nothing behind.
        assert wait_until(lambda: len(spooled(str(backing / "spool"))) == 1, CALLBACK_TIMEOUT)
    finally:
        hung.close()

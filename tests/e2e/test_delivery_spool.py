"""The opt-in delivery spool through the real binary: results kept across a callback
peer's outage and across a SIGKILL of the agent, unreadable spool files moved aside, the
bound on kept results, and, without a spool, results lost as before.

The node is an NFS node on the recording fake mount program of conftest; every command
used here is /connect, which only acknowledges. The outage test takes about 40 s: the
peer is down for 20 s and the spool's pauses (5, 10, 20 s) are the agent's real ones."""

import glob
import os
import time
import uuid

from conftest import CallbackReceiver, free_port, nfs_config, run_command, send_command, wait_until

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
    assert " ERROR " in line and "task[full-0]" in line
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

"""Limits of the command dispatch, seen through the real binary: a burst of commands that
block finds a bounded pool of workers and is answered 503 past it (never a dropped
connection), request values reach the log escaped, and the log line of a received command
holds at most 4 KiB of its body; the soft limit on open descriptors is raised at start.

The node is an NFS node on the recording fake mount program of conftest (this machine's
kernel has no NFS client). For the burst, the gate of gate_mount stands in front of it, so
the commands that run /mount keep their workers busy for as long as the test needs."""

import http.client
import os
import resource
import threading

import pytest

from conftest import IMMEDIATE_REPLY, nfs_config, send_command, wait_until

WORKERS = 16
QUEUE = 64
BODY_LIMIT = 1 << 20
FORGED = "\n2099-01-01 00:00:00 ERROR forged"


@pytest.fixture
def node(agent, fake_mount, gate, tmp_path):
    a = agent(nfs_config(str(tmp_path / "storage")), path_prefix=gate.path_prefix(fake_mount),
              mtab_file=True)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    return a


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def no_line_starts_with(agent, text):
    return not any(line.startswith(text) for line in agent.log_lines())


def received_line(agent, task):
    """The debug line of the received command `task` (other lines carry its id too)."""
    return wait_until(lambda: next((line for line in agent.log_lines()
                                    if "[RECV]" in line and f'"taskuuid":"{task}"' in line),
                                   None), 90)


def test_a_burst_past_the_pool_is_answered_503_and_every_accepted_command_is_delivered(
        node, gate, callback, tmp_path):
    gate.close()
    count = WORKERS + QUEUE + 40
    results = [None] * count
    storage = tmp_path / "storage"

    def client(i):
        conn = http.client.HTTPConnection("127.0.0.1", node.port, timeout=120)
        headers = {"Content-Type": "application/json", "callbackurl": callback.url,
                   "taskuuid": f"burst-{i}"}
        try:
            conn.request("POST", "/api/v1/mount", f'{{"mount_path":"{storage}/m{i}"}}', headers)
            reply = conn.getresponse()
            results[i] = (reply.status, reply.read())
        except Exception as e:  # a dropped connection; reported below with its index
            results[i] = repr(e)
        finally:
            conn.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    accepted = [i for i, r in enumerate(results) if r == (200, IMMEDIATE_REPLY)]
    refused = [i for i, r in enumerate(results) if r == (503, b"null")]
    assert sorted(accepted + refused) == list(range(count)), results
    # The mounts of the accepted commands all wait at the gate: the pool and its queue are
    # full, and nothing else was taken.
    assert len(accepted) == WORKERS + QUEUE
    # Exactly one mount per worker reached the gate; the others wait for a worker.
    assert wait_until(lambda: gate.waiting() >= WORKERS, 60)
    assert gate.waiting() == WORKERS
    # The burst holds the workers and nothing more: one event loop per core and a few
    # long-lived threads (heartbeat, stop signals) beside them.
    assert thread_count(node.pid) <= WORKERS + os.cpu_count() + 8
    assert node.wait_log("unable to start the task of command[path:/mount]: all 16 workers "
                         "are busy and 64 tasks are waiting")

    gate.open()
    posts = callback.wait_for(len(accepted))
    assert sorted(p.header("taskuuid") for p in posts) == sorted(f"burst-{i}" for i in accepted)
    # The mounts that were held fail; those that waited for a worker mount once it is open.
    assert {p.body for p in posts} <= {b'{"version":"","success":false,"error":"exit status 1"}',
                                       b'{"version":"","success":true,"error":""}'}
    # Room again: the next command runs as usual.
    status, reply, task = send_command(node, "/connect", b"{}", callback.url)
    assert (status, reply) == (200, IMMEDIATE_REPLY)
    assert callback.wait_for(1, taskuuid=task)


@pytest.mark.parametrize("path,body", [
    ("/connect", "{}" + FORGED),
    ("/mount", '{"mount_path":"/nowhere"}' + FORGED),
])
def test_a_forged_line_in_a_body_shows_escaped(node, callback, path, body):
    status, reply, task = send_command(node, path, body, callback.url)
    assert (status, reply) == (200, IMMEDIATE_REPLY)
    assert callback.wait_for(1, taskuuid=task)
    line = received_line(node, task)
    assert f"DEBUG [RECV] /api/v1{path}, body: " in line
    assert "\\n2099-01-01 00:00:00 ERROR forged" in line
    assert no_line_starts_with(node, "2099-01-01")


def test_large_bodies_are_logged_in_part_with_their_size(node, callback):
    count = 8
    body = b"{}" + b" " * (BODY_LIMIT - 3) + b"x"
    tasks = []
    for _ in range(count):
        status, reply, task = send_command(node, "/connect", body, callback.url)
        assert (status, reply) == (200, IMMEDIATE_REPLY)
        tasks.append(task)
    assert callback.wait_for(count)
    for task in tasks:
        line = received_line(node, task)
        assert f"... ({BODY_LIMIT} bytes in all)" in line
        assert len(line) < 4096 + 512
    # Eight bodies of 1 MiB went in; the log grew by a few KiB for each.
    assert len(node.log()) < count * 16 * 1024


def test_a_callback_url_with_credentials_is_masked_in_the_log(node, callback):
    url = callback.url.replace("http://", "http://user:s3cret@")
    status, reply, task = send_command(node, "/connect", b"{}", url)
    assert (status, reply) == (200, IMMEDIATE_REPLY)
    line = received_line(node, task)
    assert '"callbackurl":"http://***@127.0.0.1:' in line
    assert wait_until(lambda: callback.wait_for(1, taskuuid=task, timeout=1), 30)
    assert "s3cret" not in "\n".join(l for l in node.log_lines() if "[RECV]" in l)


def open_file_limits(pid):
    """The soft and hard limits on open files of a running process, from /proc."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    return None


def test_the_soft_descriptor_limit_is_raised_to_the_hard_limit_at_start(agent, fake_mount,
                                                                        tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    low = 256
    if hard != resource.RLIM_INFINITY and hard <= low:
        pytest.skip("hard limit too low")
    # Started with systemd's kind of low soft limit, inherited from this process.
    resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard))
    try:
        a = agent(nfs_config(str(tmp_path / "storage")), path_prefix=fake_mount.bin_dir,
                  mtab_file=True)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    raised, agent_hard = open_file_limits(a.pid)
    assert raised == agent_hard > low
    assert a.wait_log(f"INFO open file limit raised from {low} to {agent_hard}")

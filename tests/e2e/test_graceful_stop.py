"""Readiness and the orderly stop of the real binary, with the service manager's real
notification protocol: the test binds a Unix datagram socket of its own and names it in
NOTIFY_SOCKET, as systemd does for a Type=notify service, and reads what the agent sends.

The node is an NFS node on the recording fake mount program of conftest (this machine's
kernel has no NFS client), behind the gate of gate_mount so that a /mount command can be
held in flight while the agent is asked to stop; a callback receiver that first answers
500 keeps a callback in its retries at the same moment."""

import glob
import os
import signal
import socket

import pytest

from conftest import CallbackReceiver, IMMEDIATE_REPLY, nfs_config, send_command, wait_until
from test_delivery import RawPeer, log_entries

# Bounds for things that must happen; not assertions about speed.
NOTIFY_TIMEOUT = 60


class NotifySocket:
    """The receiving end of NOTIFY_SOCKET."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(NOTIFY_TIMEOUT)

    def next(self):
        """The next message, or None when none came in time."""
        try:
            return self.sock.recv(4096).decode()
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


@pytest.fixture
def notify(tmp_path):
    n = NotifySocket(tmp_path / "notify.sock")
    yield n
    n.close()


@pytest.fixture
def start(agent, fake_mount, gate, notify, tmp_path):
    def run():
        a = agent(nfs_config(str(tmp_path / "storage")), path_prefix=gate.path_prefix(fake_mount),
                  mtab_file=True, env={"NOTIFY_SOCKET": notify.path}, wait=False)
        assert notify.next() == "READY=1", f"no readiness:\n{a.stderr()}\n{a.log()}"
        # Ready means connections are taken.
        assert a.answers()
        return a
    return run


@pytest.mark.parametrize("signum,name", [
    (signal.SIGTERM, "terminated"),
    (signal.SIGINT, "interrupt"),
])
def test_a_stop_signal_is_logged_reported_and_ends_the_agent_with_status_zero(
        start, notify, signum, name):
    a = start()
    os.kill(a.pid, signum)
    assert notify.next() == "STOPPING=1"
    assert a.wait_exit() == 0
    lines = a.log_lines()
    assert any(line.endswith(f" INFO received {name}, stopping") for line in lines), lines
    assert lines[-1].endswith(" INFO stopped: no command or callback is left in flight")


def test_a_command_in_flight_finishes_and_its_callback_is_delivered_before_the_agent_exits(
        start, notify, gate, callback, tmp_path):
    a = start()
    gate.close()
    mount_path = str(tmp_path / "storage" / "held")
    status, reply, task = send_command(a, "/mount", {"mount_path": mount_path}, callback.url)
    assert (status, reply) == (200, IMMEDIATE_REPLY)
    assert wait_until(lambda: gate.waiting() == 1, NOTIFY_TIMEOUT)

    os.kill(a.pid, signal.SIGTERM)
    assert notify.next() == "STOPPING=1"
    assert a.wait_log("INFO received terminated, stopping")
    # New connections are refused while the command still runs.
    assert wait_until(lambda: not a.answers(), NOTIFY_TIMEOUT)
    assert a.proc.poll() is None
    assert callback.posts == []

    gate.open()
    posts = callback.wait_for(1, taskuuid=task)
    assert [p.json() for p in posts] == [{"version": "", "success": False,
                                          "error": "exit status 1"}]
    assert a.wait_exit() == 0
    assert a.log_lines()[-1].endswith(" INFO stopped: no command or callback is left in flight")


def test_a_callback_still_being_retried_is_delivered_before_the_agent_exits(
        start, notify, callback):
    a = start()
    callback.answer = 500
    status, reply, task = send_command(a, "/connect", b"{}", callback.url)
    assert (status, reply) == (200, IMMEDIATE_REPLY)
    assert callback.wait_for(1, taskuuid=task)  # the first try failed; a pause follows

    os.kill(a.pid, signal.SIGTERM)
    assert notify.next() == "STOPPING=1"
    callback.answer = 200
    assert len(callback.wait_for(2, taskuuid=task)) >= 2
    assert a.wait_exit() == 0
    lines = a.log_lines()
    assert lines[-1].endswith(" INFO stopped: no command or callback is left in flight"), lines


STOPPED = {"version": "", "success": False, "error": "agent stopped before the command finished"}
# The agent's own stop deadline is 30 s; this only bounds a hang.
STOP_TIMEOUT = 120


def gate_programs(session, gate):
    """Pids of the gate's mount programs still running in the agent's session."""
    pids = []
    for stat_path in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat_path) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(stat_path[:-4] + "cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if int(fields[3]) == session and gate.bin_dir.encode() in cmdline:
            pids.append(int(stat_path.split("/")[2]))
    return pids


def busy_node(agent, fake_mount, gate, tmp_path, mount_callback, pending_url, **extra):
    """A node with 18 /mount commands held at the gate (16 running, 2 queued for a worker)
    whose results go to ``mount_callback``, and 3 /connect results pending for
    ``pending_url``. Returns (node, mount tasks, connect tasks)."""
    node = agent(nfs_config(str(tmp_path / "storage"), **extra),
                 path_prefix=gate.path_prefix(fake_mount), mtab_file=True)
    assert node.wait_ready(), f"agent did not start:\n{node.stderr()}\n{node.log()}"
    gate.close()
    mounts = []
    for i in range(18):
        status, reply, task = send_command(
            node, "/mount", {"mount_path": str(tmp_path / "storage" / f"held{i}")},
            mount_callback, taskuuid=f"mount-{i}")
        assert (status, reply) == (200, IMMEDIATE_REPLY)
        mounts.append(task)
    assert wait_until(lambda: gate.waiting() == 16, STOP_TIMEOUT), gate.waiting()
    connects = []
    for i in range(3):
        status, _, task = send_command(node, "/connect", callback_url=pending_url,
                                       taskuuid=f"connect-{i}")
        assert status == 200
        connects.append(task)
    return node, mounts, connects


def test_a_stop_answers_every_accepted_command_and_names_every_lost_result(
        agent, fake_mount, gate, tmp_path, callback):
    hung = RawPeer()
    try:
        node, mounts, connects = busy_node(agent, fake_mount, gate, tmp_path, callback.url,
                                           hung.url)
        assert wait_until(lambda: hung.accepted == 3, STOP_TIMEOUT)
        os.kill(node.pid, signal.SIGTERM)
        assert node.wait_exit(STOP_TIMEOUT) == 0
        # Every accepted /mount is answered, in the form of its reply.
        posts = callback.wait_for(18)
        assert sorted(p.header("taskuuid") for p in posts) == sorted(mounts)
        assert all(p.json() == STOPPED for p in posts)
        answered = {f["taskuuid"]: line for line, f in
                    log_entries(node, "command[path:/mount] is answered as stopped: it was still")}
        assert sorted(answered) == sorted(mounts)
        assert sum(line.endswith(" running" + ' {"taskuuid":"' + task + '"}')
                   for task, line in answered.items()) == 16
        lost = log_entries(node, "is lost: the agent stopped before it was delivered")
        assert sorted(f["taskuuid"] for _, f in lost) == connects
        assert node.log_lines()[-1].endswith(
            " WARNING stopped at the deadline: commands answered as stopped: 18 (16 running, "
            "2 queued); undelivered callbacks: 3 (lost)"), node.log_lines()[-3:]
        # The mount programs that were running are left to finish.
        assert len(gate_programs(node.pid, gate)) == 16
    finally:
        gate.open()
        hung.close()


def test_with_a_spool_a_stop_keeps_every_unsent_answer_for_the_next_start(
        agent, fake_mount, gate, tmp_path):
    spool = str(tmp_path / "spool")
    hung = RawPeer()
    port = int(hung.url.split(":")[2].split("/")[0])
    try:
        node, mounts, connects = busy_node(agent, fake_mount, gate, tmp_path, hung.url, hung.url,
                                           delivery={"spoolDir": spool})
        os.kill(node.pid, signal.SIGTERM)
        assert node.wait_exit(STOP_TIMEOUT) == 0
        assert node.log_lines()[-1].endswith(
            " WARNING stopped at the deadline: commands answered as stopped: 18 (16 running, "
            f"2 queued); undelivered callbacks: 21 (21 kept in the spool {spool}, 0 lost)"), \
            node.log_lines()[-3:]
        kept = log_entries(node, "it stays in the spool for the next start")
        assert sorted(f["taskuuid"] for _, f in kept) == sorted(mounts + connects)
        assert len(glob.glob(os.path.join(spool, "*.json"))) == 21
    finally:
        gate.open()
        hung.close()

    receiver = CallbackReceiver(port)
    try:
        again = agent(nfs_config(str(tmp_path / "again"), delivery={"spoolDir": spool}),
                      path_prefix=fake_mount.bin_dir, mtab_file=True)
        assert again.wait_ready(), again.stderr()
        posts = receiver.wait_for(21)
        by_task = {p.header("taskuuid"): p.json() for p in posts}
        assert sorted(by_task) == sorted(mounts + connects)
        assert all(by_task[task] == STOPPED for task in mounts)
        assert all(by_task[task] == {"success": True, "error": ""} for task in connects)
    finally:
        receiver.close()

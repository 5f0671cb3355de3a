"""Readiness and the orderly stop of the real binary, with the service manager's real
notification protocol: the test binds a Unix datagram socket of its own and names it in
NOTIFY_SOCKET, as systemd does for a Type=notify service, and reads what the agent sends.

The node is an NFS node on the recording fake mount program of conftest (this machine's
kernel has no NFS client), behind the gate of gate_mount so that a /mount command can be
held in flight while the agent is asked to stop; a callback receiver that first answers
500 keeps a callback in its retries at the same moment."""

import os
import signal
import socket

import pytest

from conftest import IMMEDIATE_REPLY, nfs_config, send_command, wait_until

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

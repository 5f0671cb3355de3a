"""Callback delivery through the real binary: the allow list of callback hosts, masked
passwords, and hostile callback peers (a gzip bomb, a 200 MB error answer, a peer that
never answers).

The node is an NFS node on the recording fake mount program of conftest; every command
used here is /connect, which only acknowledges."""

import os
import socket
import threading
import zlib

import pytest

from conftest import IMMEDIATE_REPLY, nfs_config, run_command, send_command, wait_until

CALLBACK_TIMEOUT = 90


def start_node(agent, fake_mount, tmp_path, **extra):
    a = agent(nfs_config(str(tmp_path / "storage"), **extra), path_prefix=fake_mount.bin_dir,
              mtab_file=True)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    return a


def proc_status(pid, field):
    """A number from /proc/<pid>/status (VmRSS in KiB, Threads)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class RawPeer:
    """A callback peer that reads each request and answers with ``head`` followed by the
    pieces of ``body()`` until the agent stops reading; "hang" accepts and never answers."""

    def __init__(self, head=None, body=None):
        self.head, self.body = head, body
        self.accepted = 0
        self.held = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.sock.settimeout(0.2)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.sock.getsockname()[1]}/cb"

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted += 1
            if self.head is None:
                self.held.append(conn)
                continue
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            try:
                conn.sendall(self.head)
                for piece in self.body():
                    conn.sendall(piece)
            except OSError:
                pass  # the agent stopped reading: what this peer is here to show

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=10)
        for conn in self.held:
            conn.close()
        self.sock.close()


def gzip_bomb():
    """1 GiB of zeros as gzip (about 1 MiB), compressed as the agent reads it."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    for _ in range(1024):
        yield z.compress(zeros) + z.flush(zlib.Z_SYNC_FLUSH)
    yield z.flush()


def big_body():
    piece = b"x" * (1 << 20)
    for _ in range(200):
        yield piece


@pytest.mark.parametrize("head,body,delivered", [
    (b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 1100000\r\n\r\n",
     gzip_bomb, True),
    (b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 209715200\r\n\r\n", big_body, False),
], ids=["gzip-bomb", "500-with-200MB"])
def test_hostile_answers_keep_memory_and_log_bounded(agent, fake_mount, tmp_path, callback, head,
                                                     body, delivered):
    node = start_node(agent, fake_mount, tmp_path)
    rss_before = proc_status(node.pid, "VmRSS")
    peer = RawPeer(head, body)
    try:
        status, _, _ = send_command(node, "/connect", callback_url=peer.url)
        assert status == 200
        if delivered:
            assert wait_until(lambda: peer.accepted >= 1, CALLBACK_TIMEOUT)
        else:
            line = node.wait_log("unable to post to the URL[" + peer.url)
            assert line is not None, node.log()[-2000:]
            assert len(line) < 100 * 1024
        # The next callback, to a healthy peer, still goes through.
        assert run_command(node, callback, "/connect").json() == {"success": True, "error": ""}
        assert proc_status(node.pid, "VmRSS") - rss_before < 64 * 1024
        assert os.path.getsize(node.log_path) < (1 << 20)
    finally:
        peer.close()


def test_a_peer_that_never_answers_holds_no_thread_and_delays_no_other_peer(
        agent, fake_mount, tmp_path, callback):
    node = start_node(agent, fake_mount, tmp_path)
    peer = RawPeer()
    try:
        for i in range(200):
            assert send_command(node, "/connect", callback_url=peer.url, taskuuid=f"h{i}")[0] == 200
        # 64 connections at most to one peer; the other callbacks wait without a thread.
        assert wait_until(lambda: peer.accepted >= 64, CALLBACK_TIMEOUT), peer.accepted
        assert wait_until(lambda: proc_status(node.pid, "Threads") < 32, 60), \
            proc_status(node.pid, "Threads")
        # A callback to another peer goes through meanwhile.
        assert run_command(node, callback, "/connect").json() == {"success": True, "error": ""}
        assert peer.accepted == 64
    finally:
        peer.close()


def test_an_unlisted_callback_host_is_never_contacted(agent, fake_mount, tmp_path, callback):
    node = start_node(agent, fake_mount, tmp_path,
                      security={"callbackHosts": "10.0.0.0/8, mgmt.example"})
    send_command(node, "/connect", callback_url=callback.url)
    line = node.wait_log("is not allowed by security.callbackHosts")
    assert line is not None, node.log()
    assert " ERROR " in line and f"unable to do HTTP post to {callback.url}" in line
    assert callback.posts == []


def test_a_password_in_the_callback_url_is_masked_in_the_log(agent, fake_mount, tmp_path, callback):
    node = start_node(agent, fake_mount, tmp_path)
    callback.answer = 500
    url = callback.url.replace("http://", "http://user:s3cret@")
    send_command(node, "/connect", callback_url=url)
    line = node.wait_log("unable to post to the URL[")
    assert line is not None, node.log()
    assert "http://***@127.0.0.1:" in line
    assert "s3cret" not in node.log()


def test_an_invalid_allow_list_stops_start_up(agent, fake_mount, tmp_path):
    node = agent(nfs_config(str(tmp_path / "storage"), security={"callbackHosts": "a b"}),
                 path_prefix=fake_mount.bin_dir, mtab_file=True, wait=False)
    assert node.wait_exit() == 2
    assert 'invalid entry "a b" in security.callbackHosts' in node.stderr()


def test_a_callback_library_that_cannot_load_fails_callbacks_like_an_unreachable_peer(
        agent, fake_mount, tmp_path, callback):
    # The library is opened at the first callback; a broken copy found first on the
    # search path stands for a damaged installation.
    broken = tmp_path / "broken-lib"
    broken.mkdir()
    (broken / "libcurl.so.4").write_bytes(b"not a shared object\n")
    node = agent(nfs_config(str(tmp_path / "storage")), path_prefix=fake_mount.bin_dir,
                 mtab_file=True, env={"LD_LIBRARY_PATH": str(broken)})
    assert node.wait_ready(), f"agent did not start:\n{node.stderr()}\n{node.log()}"
    assert "unable to load libcurl.so.4" not in node.log()

    for task in ["first", "second"]:
        status, reply, _ = send_command(node, "/connect", callback_url=callback.url, taskuuid=task)
        assert (status, reply) == (200, IMMEDIATE_REPLY)
    # Each is given up after the usual tries, with the reason in its error entry.
    def failures():
        return [line for line in node.log_lines() if
                f"unable to do HTTP post to {callback.url}: unable to load libcurl.so.4" in line]
    assert wait_until(lambda: len(failures()) == 2, CALLBACK_TIMEOUT), node.log()
    assert all(" ERROR " in line for line in failures()), node.log()
    assert sum("unable to load libcurl.so.4" in line and "HTTP post" not in line
               for line in node.log_lines()) == 1, node.log()
    assert callback.posts == []

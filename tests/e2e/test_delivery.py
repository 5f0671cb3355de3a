"""Callback delivery through the real binary: the allow list of callback hosts, masked
passwords, hostile callback peers (a gzip bomb, a 200 MB error answer, peers that never
answer), the share of each peer in transfers and pending results, and how every ending
of a result is counted in /metrics and named by its task in the log.

The node is an NFS node on the recording fake mount program of conftest; the commands
used here are /connect, which only acknowledges, and /ping."""

import json
import os
import re
import socket
import threading
import time
import zlib

import pytest

from conftest import (IMMEDIATE_REPLY, CallbackReceiver, free_port, nfs_config, run_command,
                      send_command, wait_until)
from test_agent_metrics import scrape_or_none, series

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
    _, _, task = send_command(node, "/connect", callback_url=callback.url)
    line = node.wait_log("is not allowed by security.callbackHosts")
    assert line is not None, node.log()
    assert " ERROR " in line and f"unable to do HTTP post to {callback.url}" in line
    assert line.endswith('"taskuuid":"' + task + '"}')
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


def send_many(node, count, callback_url, prefix, connections=8, chunk=500):
    """Sends ``count`` /connect commands, taskuuid ``prefix`` + index, pipelined over a few
    keep-alive connections (far quicker than one exchange at a time); returns the status of
    every reply."""
    statuses = []
    lock = threading.Lock()

    def send(first):
        with socket.create_connection(("127.0.0.1", node.port), timeout=CALLBACK_TIMEOUT) as s:
            mine = list(range(first, count, connections))
            for at in range(0, len(mine), chunk):
                part = mine[at:at + chunk]
                s.sendall(b"".join(
                    (f"POST /api/v1/connect HTTP/1.1\r\nHost: ndfs\r\n"
                     f"callbackurl: {callback_url}\r\ntaskuuid: {prefix}{i}\r\n"
                     f"Content-Length: 2\r\n\r\n{{}}").encode() for i in part))
                got = b""
                while len(re.findall(rb"HTTP/1\.1 \d{3} ", got)) < len(part):
                    more = s.recv(1 << 20)
                    assert more, "the agent closed the connection"
                    got += more
                with lock:
                    statuses.extend(int(m) for m in re.findall(rb"HTTP/1\.1 (\d{3}) ", got))

    threads = [threading.Thread(target=send, args=(first,)) for first in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def settled(read, quiet=1.0, timeout=CALLBACK_TIMEOUT):
    """Waits until ``read()`` stays the same for ``quiet`` seconds; returns its value."""
    deadline = time.monotonic() + timeout
    value, since = read(), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < quiet:
        time.sleep(0.1)
        now = read()
        if now != value:
            value, since = now, time.monotonic()
    return value


def log_entries(node, text):
    """(line, fields) of every log line that contains ``text``; fields from the JSON
    object that ends a line ({} without one)."""
    found = []
    for line in node.log_lines():
        if text not in line:
            continue
        fields = {}
        if line.endswith("}") and " {" in line:
            try:
                fields = json.loads(line[line.rindex(" {") + 1:])
            except ValueError:
                pass
        found.append((line, fields))
    return found


@pytest.mark.parametrize("hung_peers", [1, 4, 8])
def test_peers_that_never_answer_leave_room_for_a_healthy_peer(agent, fake_mount, tmp_path,
                                                              callback, hung_peers):
    node = start_node(agent, fake_mount, tmp_path)
    peers = [RawPeer() for _ in range(hung_peers)]
    try:
        for n, peer in enumerate(peers):
            statuses = send_many(node, 200, peer.url, f"hung{n}-")
            assert statuses == [200] * 200
        # Once they hold every connection they may, the transfers of the hung peers wait
        # for their own share to free up (a try ends after 30 s).
        held = settled(lambda: [p.accepted for p in peers])
        assert 0 < sum(held) < 256, held
        statuses = send_many(node, 50, callback.url, "healthy-", connections=2)
        assert statuses == [200] * 50
        posts = callback.wait_for(50)
        assert {p.header("taskuuid") for p in posts} == {f"healthy-{i}" for i in range(50)}
        # ... and arrived while the hung peers' first tries were still held open: their
        # peers accepted no connection more meanwhile.
        assert [p.accepted for p in peers] == held
    finally:
        for peer in peers:
            peer.close()


def test_one_peers_backlog_costs_only_its_own_results(agent, fake_mount, tmp_path, callback):
    metrics_port = free_port()
    node = start_node(agent, fake_mount, tmp_path,
                      security={"callbackHosts": "127.0.0.1"},
                      metrics={"listen": f"127.0.0.1:{metrics_port}"})
    hung = RawPeer()
    try:
        # More than the 20,000 results that may be pending, all for one peer that never
        # answers, then results for a healthy peer.
        assert set(send_many(node, 21_000, hung.url, "backlog-")) == {200}
        assert set(send_many(node, 200, callback.url, "healthy-", connections=2)) == {200}
        posts = callback.wait_for(200)
        assert {p.header("taskuuid") for p in posts} == {f"healthy-{i}" for i in range(200)}
        # A result refused by the allow list.
        send_command(node, "/connect", callback_url="http://127.0.0.2:1/cb", taskuuid="refused-1")

        def counted():
            page = scrape_or_none(metrics_port)
            results = series(page[2].decode(), "ndfs_callback_deliveries_total") if page else {}
            return results if results.get('{result="refused"}', 0) >= 1 else None
        results = wait_until(counted, CALLBACK_TIMEOUT)
        assert results, node.log()[-3000:]
        dropped = results['{result="dropped"}']
        assert dropped >= 1000, results
        assert results['{result="delivered"}'] >= 200, results
        # Each drop is the hung peer's own, logged with its task.
        drops = log_entries(node, "dropped the callback to ")
        assert len(drops) == dropped
        assert all(f["taskuuid"].startswith("backlog-") and hung.url in line
                   for line, f in drops), drops[:3]
        refusals = log_entries(node, "is not allowed by security.callbackHosts")
        assert [f.get("taskuuid") for _, f in refusals] == ["refused-1"]
    finally:
        hung.close()


def test_the_lines_about_a_result_name_its_task(agent, fake_mount, tmp_path, callback):
    node = start_node(agent, fake_mount, tmp_path)
    callback.answer = 500
    url = callback.url.replace("http://", "http://user:s3cret@")
    status, _, task = send_command(node, "/ping", callback_url=url)
    assert status == 200
    # Given up after three tries (1, 2 and 3 s apart).
    assert node.wait_log("unable to post to the URL[")
    give_up = log_entries(node, "unable to post to the URL[")
    assert len(give_up) == 1 and " ERROR " in give_up[0][0]
    assert give_up[0][1] == {"taskuuid": task}
    # The command's bound request record carries the task and the masked callback URL.
    bound = log_entries(node, " INFO PingReq{}")
    assert bound and bound[0][1] == {"taskuuid": task,
                                     "callbackurl": url.replace("user:s3cret@", "***@")}
    assert "s3cret" not in node.log()

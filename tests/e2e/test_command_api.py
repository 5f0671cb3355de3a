"""The command API of the real binary, seen from the management service: dispatch and its
status codes, the immediate reply, the callback POST and its retries, the body limit, the
access log, many kept-alive connections at once, and input that must not end the process.

The node is an NFS node on the recording fake mount program of conftest (this machine's
kernel has no NFS client); the commands used here never reach the mount program except
where a test says so."""

import http.client
import json
import os
import socket
import threading

import pytest

from conftest import IMMEDIATE_REPLY, nfs_config, run_command, send_command, wait_until

JSON_TYPE = "application/json; charset=utf-8"


@pytest.fixture
def node(agent, fake_mount, tmp_path):
    a = agent(nfs_config(str(tmp_path / "storage")), path_prefix=fake_mount.bin_dir,
              mtab_file=True)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    return a


def raw_exchange(agent, data, timeout=30):
    """Writes ``data`` as is and returns what comes back until the agent closes."""
    with socket.create_connection(("127.0.0.1", agent.port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks)


def test_async_command_is_acknowledged_at_once_and_answered_by_callback(node, callback):
    status, headers, body = node.request(
        "POST", "/api/v1/connect", b"{}",
        {"Content-Type": "application/json", "callbackurl": callback.url, "taskuuid": "t-1"})
    assert (status, body) == (200, IMMEDIATE_REPLY)
    assert len(body) == 6
    assert headers["Content-Type"] == JSON_TYPE

    post = callback.wait_for(1, taskuuid="t-1")[0]
    names = [name for name, _ in post.headers]
    assert "Taskuuid" in names and "Triggerurl" in names
    assert post.header("Triggerurl") == "/api/v1/connect"
    assert post.header("Content-Type") is None
    assert post.body == b'{"success":true,"error":""}'


@pytest.mark.parametrize("method,target,with_headers,status,body", [
    ("POST", "/xyz/v1/connect", True, 200, IMMEDIATE_REPLY),
    ("GET", "/api/v1/connect", True, 200, IMMEDIATE_REPLY),
    ("DELETE", "/api/v1/umount", True, 200, IMMEDIATE_REPLY),
    ("POST", "/api/v1/connect?x=1", True, 404, b"null"),
    ("POST", "/api/v1/connect/", True, 404, b"null"),
    ("POST", "/api/v1", True, 404, b"null"),
    ("POST", "/api/v1/connect", False, 400, b"null"),
    ("POST", "/", True, 500, b""),
])
def test_dispatch_answers(node, callback, method, target, with_headers, status, body):
    headers = {"callbackurl": callback.url, "taskuuid": "d"} if with_headers else {}
    got_status, got_headers, got_body = node.request(method, target, b"{}", headers)
    assert (got_status, got_body) == (status, body)
    if status in (200, 400, 404):
        assert got_headers["Content-Type"] == JSON_TYPE


def test_header_names_in_any_case_and_empty_values(node, callback):
    def status(headers):
        return node.request("POST", "/api/v1/connect", b"{}", headers)[0]
    assert status({"CallbackURL": callback.url, "TaskUUID": "x"}) == 200
    assert status({"callbackurl": "", "taskuuid": "x"}) == 400
    assert status({"callbackurl": callback.url, "taskuuid": ""}) == 400
    assert node.wait_log("no field 'taskuuid' found in the HTTP header")


def test_failed_deliveries_are_tried_three_times_then_logged(node, callback):
    callback.answer = 500
    _, _, taskuuid = send_command(node, "/connect", callback_url=callback.url)
    posts = callback.wait_for(3, taskuuid=taskuuid)
    assert len(posts) == 3
    line = node.wait_log("unable to post to the URL[")
    assert line is not None, node.log()
    assert " ERROR " in line
    assert f"unable to post to the URL[{callback.url}], 500 Internal Server Error, {{}}" in line


def test_a_body_over_one_mebibyte_is_refused_before_dispatch(node, callback):
    status, headers, body = node.request(
        "POST", "/api/v1/mount", b" " * ((1 << 20) + 1),
        {"Content-Type": "application/json", "callbackurl": callback.url, "taskuuid": "big"})
    assert (status, body) == (413, b"null")
    assert headers["Content-Type"] == JSON_TYPE
    assert node.wait_log("exceeds")
    assert "request url:/api/v1/mount" not in node.log()
    # The agent goes on serving.
    assert run_command(node, callback, "/connect").json() == {"success": True, "error": ""}


def test_a_path_that_looks_like_an_option_runs_nothing(node, fake_mount, callback):
    runs = len(fake_mount.calls())
    reply = run_command(node, callback, "/mount", {"mount_path": "-oremount"}).json()
    assert reply == {"version": "", "success": False,
                     "error": 'invalid mount_path "-oremount": must not begin with "-"'}
    assert len(fake_mount.calls()) == runs


def test_each_request_has_an_access_line_on_stdout(node, callback):
    node.request("POST", "/api/v1/no-such-command", b"{}", {})
    line = wait_until(lambda: next((l for l in node.stdout().splitlines()
                                    if '"/api/v1/no-such-command"' in l), None), 30)
    assert line is not None, node.stdout()
    assert "404" in line and "POST" in line and "127.0.0.1" in line


def test_many_kept_alive_connections_are_served_at_once(node, callback):
    count = 64
    barrier = threading.Barrier(count, timeout=60)
    results = [None] * count

    def client(i):
        conn = http.client.HTTPConnection("127.0.0.1", node.port, timeout=60)
        headers = {"callbackurl": callback.url, "taskuuid": f"k-{i}"}
        try:
            conn.request("POST", "/api/v1/connect", b"{}", headers)
            first = conn.getresponse()
            first.read()
            # Every connection stays open and idle until all of them got their answer.
            barrier.wait()
            conn.request("POST", "/api/v1/umount", b"{}", headers)
            second = conn.getresponse()
            second.read()
            results[i] = (first.status, second.status)
        except Exception as e:  # reported below with its index
            results[i] = repr(e)
        finally:
            conn.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [(200, 200)] * count


@pytest.mark.parametrize("data", [
    b"BREW /api/v1/connect HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    b"\x00\xff garbage\r\n\r\n",
    b"POST /api/v1/mount HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nConnection: close\r\n"
    b"Content-Type: application/json\r\ncallbackurl: http://127.0.0.1:1/\r\ntaskuuid: u\r\n\r\n"
    b'{"a":"\xff"}',
    b"POST /api/v1/setQuota HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n"
    b"Content-Type: application/json\r\ncallbackurl: http://127.0.0.1:1/\r\ntaskuuid: u\r\n\r\n"
    b"[[[[[",
])
def test_odd_input_never_ends_the_process(node, callback, data):
    raw_exchange(node, data)
    assert node.proc.poll() is None
    assert run_command(node, callback, "/connect").json() == {"success": True, "error": ""}


def test_invalid_utf8_in_a_body_is_a_decoding_error(node, callback):
    post = run_command(node, callback, "/mount", b'{"mount_path":"/a\xff"}')
    reply = json.loads(post.body)  # valid JSON, whatever the request held
    assert reply["success"] is False
    assert reply["error"].startswith("bind request body failed: ")

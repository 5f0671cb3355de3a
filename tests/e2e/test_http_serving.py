"""HTTP serving of the real binary: requests that once ended the process, the time limits,
any method token, and ":port" on every local address.

The node is an NFS node on the recording fake mount program of conftest (this machine's
kernel has no NFS client); the commands used here never reach the mount program."""

import os
import socket
import time

import pytest

from conftest import IMMEDIATE_REPLY, free_port, nfs_config, run_command

JSON_TYPE = "application/json; charset=utf-8"


@pytest.fixture
def node(agent, fake_mount, tmp_path):
    a = agent(nfs_config(str(tmp_path / "storage")), path_prefix=fake_mount.bin_dir,
              mtab_file=True)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    return a


def exchange(agent, parts, pause=0.0, timeout=60):
    """Sends ``parts`` in order (with ``pause`` seconds between them) on one connection
    and returns what comes back until the agent closes it. A peer that closes while we
    still send is fine: whatever it answered is returned."""
    with socket.create_connection(("127.0.0.1", agent.port), timeout=timeout) as s:
        try:
            for i, part in enumerate(parts):
                if i and pause:
                    time.sleep(pause)
                s.sendall(part)
        except (BrokenPipeError, ConnectionResetError):
            pass
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks)


def status_of(raw):
    return int(raw.split(b" ", 2)[1]) if raw.startswith(b"HTTP/1.") else 0


def command_head(method, path, callback_url, taskuuid, extra=b""):
    return (f"{method} /api/v1{path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            f"callbackurl: {callback_url}\r\ntaskuuid: {taskuuid}\r\n").encode() + extra


@pytest.mark.parametrize("size", [65534, 1 << 20])
def test_a_large_trailer_leaves_the_agent_serving(node, callback, size):
    request = (command_head("POST", "/connect", callback.url, f"trailer-{size}",
                            b"Transfer-Encoding: chunked\r\n\r\n")
               + b"2\r\n{}\r\n0\r\nX-Trailer: " + b"t" * size + b"\r\n\r\n")
    exchange(node, [request])
    assert node.proc.poll() is None, node.stderr()
    assert "field value too large" not in node.stderr()
    # The next request is answered and its command runs.
    assert run_command(node, callback, "/connect").json() == {"success": True, "error": ""}


def test_a_body_that_pauses_still_runs_its_command(node, callback):
    body = b'{"mount_path":"/nowhere"}'
    head = command_head("POST", "/umount", callback.url, "paused",
                        f"Content-Length: {len(body)}\r\n\r\n".encode())
    # Ten seconds of silence inside the body: longer than the limits the agent once had,
    # well within the one it keeps for a silent connection.
    raw = exchange(node, [head + body[:5], body[5:]], pause=10)
    assert status_of(raw) == 200, raw
    assert raw.endswith(IMMEDIATE_REPLY)
    posts = callback.wait_for(1, taskuuid="paused")
    assert posts and posts[0].json() == {"success": True, "error": ""}


def test_any_method_token_reaches_the_dispatcher(node, callback):
    raw = exchange(node, [command_head("BREW", "/connect", callback.url, "brew") + b"\r\n"])
    assert status_of(raw) == 200 and raw.endswith(IMMEDIATE_REPLY), raw
    assert callback.wait_for(1, taskuuid="brew")

    raw = exchange(node, [command_head("BREW", "/coffee", callback.url, "brew-2") + b"\r\n"])
    assert status_of(raw) == 404 and raw.endswith(b"\r\n\r\nnull"), raw
    assert node.wait_log("no plugin registered the path[/coffee], drop it")
    line = node.wait_log("request url:/api/v1/coffee")
    assert line is not None


@pytest.mark.skipif(not os.path.exists("/proc/net/if_inet6"), reason="the kernel has no IPv6")
def test_port_only_listens_on_ipv4_and_ipv6(agent, fake_mount, tmp_path):
    port = free_port()
    a = agent(nfs_config(str(tmp_path / "storage"), http={"addr": f":{port}"}),
              path_prefix=fake_mount.bin_dir, own_network=True)
    for url in (f"http://127.0.0.1:{port}/api/v1/nope", f"http://[::1]:{port}/api/v1/nope"):
        # The agent may still be starting: the first answers come once it serves.
        deadline = time.monotonic() + 60
        status = 0
        while status == 0 and time.monotonic() < deadline and a.proc.poll() is None:
            status = a.http_status_in_namespace(url)
            if status == 0:
                time.sleep(0.2)
        assert status == 404, f"{url}: {status}\n{a.stderr()}\n{a.log()}"
    line = a.wait_log("accepts any caller")
    assert line is not None and " WARNING " in line
    assert "security.tokenFile" in line and "security.clientCAFile" in line

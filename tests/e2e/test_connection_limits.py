"""Descriptors and connections of the real binary: at its descriptor limit (lowered with
prlimit while it runs) failed accepts are logged at most once a minute and counted in
ndfs_http_accept_errors_total, and serving resumes once descriptors are free again; one
client address holds at most http.maxConnsPerClient connections, while other addresses
are served and the setting stays out of the ping reply's configuration echo.

The node is an NFS node on the recording fake mount program of conftest (this machine's
kernel has no NFS client); the commands used here never reach the mount program."""

import http.client
import json
import os
import re
import socket
import subprocess
import time
import uuid

from conftest import (CALLBACK_TIMEOUT, IMMEDIATE_REPLY, free_port, nfs_config, run_command,
                      wait_until)


def soft_open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        line = next(line for line in f if line.startswith("Max open files"))
    return int(line.split()[3])


def set_open_files_limit(pid, soft):
    subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={soft}:"], check=True)


def scrape(port, conn=None):
    """The metrics page; through ``conn`` when given (a kept-alive connection, which needs
    no accept), else through a connection of its own."""
    own = conn is None
    conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("GET", "/metrics")
        return conn.getresponse().read().decode()
    finally:
        if own:
            conn.close()


def accept_errors(page):
    return float(re.search(r"^ndfs_http_accept_errors_total (\S+)$", page, re.M).group(1))


def serves(agent):
    """Whether the agent answers an HTTP request (not merely a connect)."""
    try:
        status, _, _ = agent.request("GET", "/swagger/index.html", timeout=10)
        return status == 200
    except OSError:
        return False


def test_accept_failures_at_the_descriptor_limit_are_logged_and_counted(agent, fake_mount,
                                                                         tmp_path):
    metrics_port = free_port()
    a = agent(nfs_config(str(tmp_path / "storage"),
                         metrics={"listen": f"127.0.0.1:{metrics_port}"}),
              path_prefix=fake_mount.bin_dir, mtab_file=True)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    assert wait_until(lambda: serves(a), 60)
    # Opened before the limit: it can still be read when no new connection can.
    kept = http.client.HTTPConnection("127.0.0.1", metrics_port, timeout=60)
    assert accept_errors(scrape(metrics_port, kept)) == 0
    soft = soft_open_files_limit(a.pid)

    started = time.monotonic()
    # A few descriptors to spare, then far more connections than that: the rest wait in
    # the listen queue while every accept fails.
    set_open_files_limit(a.pid, len(os.listdir(f"/proc/{a.pid}/fd")) + 8)
    held = []
    try:
        for _ in range(64):
            held.append(socket.create_connection(("127.0.0.1", a.port), timeout=30))
        first = a.wait_log("HTTP accept failed: Too many open files", CALLBACK_TIMEOUT)
        # Failures go on while the queue waits: counted, and a minute after the first line
        # the next one gives their count.
        assert wait_until(lambda: accept_errors(scrape(metrics_port, kept)) >= 20,
                          CALLBACK_TIMEOUT)
        second = a.wait_log("HTTP accept failed ", 60 + CALLBACK_TIMEOUT)
        counted = accept_errors(scrape(metrics_port, kept))
    finally:
        for s in held:
            s.close()
        set_open_files_limit(a.pid, soft)
    window = time.monotonic() - started

    assert first and " ERROR " in first, a.log()
    assert first.endswith("; further failures are counted in ndfs_http_accept_errors_total "
                          "and logged at most once a minute")
    more = re.search(r" ERROR HTTP accept failed (\d+) more times in the last (\d+) s, the last: "
                     r"Too many open files$", second or "")
    assert more, a.log()
    assert 20 <= int(more.group(1)) < counted and int(more.group(2)) >= 60
    assert wait_until(lambda: serves(a), 60), a.log()
    # Every 10 ms a failure while it lasted, but a line at most once a minute (and one for
    # the rest once accepting works again).
    lines = [ln for ln in a.log_lines() if "HTTP accept failed" in ln]
    assert len(lines) <= 2 + window / 60, lines
    assert accept_errors(scrape(metrics_port)) >= counted
    assert a.proc.poll() is None


def ping_from(agent, callback, source):
    """/ping sent from the local address ``source``; returns the callback's reply record."""
    taskuuid = str(uuid.uuid4())
    conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=CALLBACK_TIMEOUT,
                                      source_address=(source, 0))
    try:
        conn.request("POST", "/api/v1/ping", body=b"{}",
                     headers={"Content-Type": "application/json", "taskuuid": taskuuid,
                              "callbackurl": callback.url})
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (200, IMMEDIATE_REPLY)
    finally:
        conn.close()
    posts = callback.wait_for(1, taskuuid=taskuuid)
    assert posts, f"no callback; log:\n{agent.log()}"
    return posts[0].json()


def closed_at_once(s):
    """Whether the agent closed the connection ``s`` without a word."""
    s.sendall(b"GET /swagger/index.html HTTP/1.1\r\nHost: x\r\n\r\n")
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def retried(action):
    """``action``'s result once the agent took its connection, within a bound. A connection
    the client has just closed keeps its place until the agent has read the close, so a
    new one may be refused for a moment."""
    def attempt():
        try:
            return action()
        except (OSError, http.client.HTTPException):
            return None
    result = wait_until(attempt, 60)
    assert result is not None, "the agent refused every connection"
    return result


def held_connection(agent):
    """A kept-alive connection the agent has served once: it holds one place."""
    def attempt():
        conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=30)
        try:
            conn.request("GET", "/swagger/index.html")
            resp = conn.getresponse()
            resp.read()
            assert resp.status == 200
            return conn
        except BaseException:
            conn.close()
            raise
    return retried(attempt)


def test_one_client_address_cannot_hold_every_connection(agent, fake_mount, callback, tmp_path):
    a = agent(nfs_config(str(tmp_path / "storage"), http={"maxConnsPerClient": "3"}),
              path_prefix=fake_mount.bin_dir, mtab_file=True)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    # The setting is not echoed: the echo keeps the form the management service knows.
    echoed = retried(lambda: run_command(a, callback, "/ping")).json()["config"]
    assert echoed["HTTP"] == {"Addr": a.addr}
    assert "maxConnsPerClient" not in json.dumps(echoed)

    held = [held_connection(a) for _ in range(3)]
    try:
        with socket.create_connection(("127.0.0.1", a.port), timeout=30) as over:
            assert closed_at_once(over)
        assert (a.wait_log("HTTP connection from 127.0.0.1 refused: the client holds 3 "
                           "connections already (http.maxConnsPerClient)")), a.log()
        # Another address of this host is another client.
        reply = ping_from(a, callback, "127.0.0.2")
        assert (reply["success"], reply["error"]) == (True, ""), reply
        # The place given back is taken again.
        held.pop().close()
        held.append(held_connection(a))
    finally:
        for conn in held:
            conn.close()

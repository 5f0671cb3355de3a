"""The agent's own metrics endpoint on an NFS node (metrics.listen), served by the real
binary: any method, gzip, every local address for ":port", the counters after real
commands, and promtool's verdict on the page.

The node is an NFS node on the recording fake mount program of conftest (this machine's
kernel has no NFS client)."""

import gzip
import http.client
import os
import re
import socket
import subprocess

import pytest

from conftest import free_port, nfs_config, run_command, wait_until

TEXT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def scrape(port, method="GET", target="/metrics", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request(method, target, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def series(page, name):
    """{labels text: value} of every series of ``name`` on the page."""
    found = {}
    for m in re.finditer(r"^" + re.escape(name) + r"(\{[^}]*\})? (\S+)$", page, re.M):
        found[m.group(1) or ""] = float(m.group(2))
    return found


@pytest.fixture
def node(agent, fake_mount, tmp_path):
    port = free_port()
    a = agent(nfs_config(str(tmp_path / "storage"), metrics={"listen": f"127.0.0.1:{port}"}),
              path_prefix=fake_mount.bin_dir, mtab_file=True)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    a.metrics_port = port
    assert a.wait_log(f"metric collector started on 127.0.0.1:{port}")
    assert wait_until(lambda: scrape_or_none(port), 60)
    return a


def scrape_or_none(port):
    try:
        return scrape(port)
    except OSError:
        return None


def test_the_page_counts_commands_deliveries_and_mount_checks(node, callback, tmp_path):
    assert run_command(node, callback, "/connect").json() == {"success": True, "error": ""}
    ping = run_command(node, callback, "/ping").json()
    port = node.metrics_port

    def page_when_counted():
        status, headers, body = scrape(port, headers={"Accept-Encoding": "gzip"})
        assert status == 200 and headers["Content-Type"] == TEXT_TYPE
        assert headers.get("Content-Encoding") == "gzip"
        page = gzip.decompress(body).decode()
        done = series(page, "ndfs_callback_deliveries_total").get('{result="delivered"}', 0)
        return page if done >= 2 else None

    page = wait_until(page_when_counted, 60)
    assert page, "deliveries never counted"
    commands = series(page, "ndfs_commands_total")
    assert commands['{command="/connect",result="success"}'] == 1
    ping_result = "success" if ping["success"] else "failure"
    assert commands['{command="/ping",result="' + ping_result + '"}'] == 1
    mount = str(tmp_path / "storage" / "bentoml")
    assert series(page, "ndfs_mount_healthy")['{path="' + mount + '"}'] == (
        1 if ping["success"] else 0)
    assert list(series(page, "ndfs_build_info").values()) == [1]
    for name in ("process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                 "process_max_fds", "process_start_time_seconds",
                 "ndfs_heartbeat_last_success_timestamp_seconds"):
        assert series(page, name), name

    (tmp_path / "metrics.txt").write_text(page)
    with open(tmp_path / "metrics.txt") as f:
        check = subprocess.run(["promtool", "check", "metrics"], stdin=f, capture_output=True,
                               text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr


def test_any_method_reaches_the_page_and_other_paths_are_not_found(node):
    for method in ("GET", "POST", "BREW"):
        status, headers, body = scrape(node.metrics_port, method=method)
        assert status == 200, method
        assert b"# TYPE ndfs_build_info gauge\n" in body, method
    status, _, body = scrape(node.metrics_port, target="/other")
    assert (status, body) == (404, b"404 page not found\n")


def test_no_endpoint_on_an_nfs_node_without_metrics_listen(agent, fake_mount, tmp_path):
    a = agent(nfs_config(str(tmp_path / "storage")), path_prefix=fake_mount.bin_dir)
    assert a.wait_ready(), a.stderr()
    assert a.wait_log("a command path[/ping] is registered")
    assert "metric collector started" not in a.log()


@pytest.mark.skipif(not os.path.exists("/proc/net/if_inet6"), reason="the kernel has no IPv6")
def test_port_only_serves_ipv4_and_ipv6(agent, fake_mount, tmp_path):
    port = free_port()
    a = agent(nfs_config(str(tmp_path / "storage"), metrics={"listen": f":{port}"}),
              path_prefix=fake_mount.bin_dir, own_network=True)
    for url in (f"http://127.0.0.1:{port}/metrics", f"http://[::1]:{port}/metrics"):
        status = wait_until(lambda: a.proc.poll() is not None or
                            a.http_status_in_namespace(url), 60, interval=0.2)
        assert status == 200, f"{url}: {status}\n{a.stderr()}\n{a.log()}"


def test_a_port_in_use_is_logged_and_commands_go_on(agent, fake_mount, callback, tmp_path):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        a = agent(nfs_config(str(tmp_path / "storage"), metrics={"listen": f"127.0.0.1:{port}"}),
                  path_prefix=fake_mount.bin_dir, mtab_file=True)
        assert a.wait_ready(), a.stderr()
        line = a.wait_log("metric collector start failed: ")
        assert line is not None and " ERROR " in line
        assert f"listen tcp 127.0.0.1:{port}: Address already in use" in line
        assert run_command(a, callback, "/connect").json() == {"success": True, "error": ""}

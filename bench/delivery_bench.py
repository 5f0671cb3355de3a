#!/usr/bin/env python3
"""Delivery under stress, against a running agent, with callback peers of this script's
own on 127.0.0.1. Every wait is bounded.

  delivery_bench.py slow-spool AGENT_PORT LOG_FILE SPOOL_BACKING_DIR SYNC_LOG
      The agent's spool lies on a file system whose syncs take 0.2 s (slow_fs.py). A
      canary /ping goes out every 20 ms on a kept-alive connection of its own: first 300
      times with nothing else going on (the reference), then while 1,000 /connect arrive
      on 50 connections at once, each result for a peer that refuses connections, so all
      of them have to go to the spool. The loaded window lasts until the 1,000 results
      are on disk (at most 300 s). Reports the canary's p50/p99/max in both phases and
      their ratio (goal: loaded p99 <= 2 x unloaded p99), how long the 1,000 replies and
      the 1,000 spool files took, and the syncs the file system saw.

  delivery_bench.py fair-share AGENT_PORT LOG_FILE
      Four peers accept callbacks and never answer; a fifth answers at once. First, for
      reference, 300 /connect for the healthy peer alone at 20 a second; then 10,000
      /connect for each hung peer (pipelined on 8 connections each) while the healthy
      peer's /connect go on at 20 a second for 60 s. Reports, for the healthy peer's
      results, the time from sending the command to receiving its callback (p50/p99/max,
      goal p99 < 1 s) and how many never arrived (goal 0), in both phases; and, from the
      log, the results dropped for each peer at the pending bound (logged with the task).
"""
import asyncio
import os
import re
import resource
import socket
import statistics
import sys
import time

REQUEST_TIMEOUT = 60.0


def raise_fd_limit(want=65536):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


def quantiles(values):
    if not values:
        return "none"
    v = sorted(values)
    p = lambda q: v[min(len(v) - 1, int(q * len(v)))]
    return f"p50 {p(0.5) * 1000:.1f} ms, p99 {p(0.99) * 1000:.1f} ms, max {v[-1] * 1000:.1f} ms"


def p99(values):
    v = sorted(values)
    return v[min(len(v) - 1, int(0.99 * len(v)))]


def request(path, callback_url, task, body=b"{}"):
    return (f"POST /api/v1{path} HTTP/1.1\r\nHost: ndfs\r\ncallbackurl: {callback_url}\r\n"
            f"taskuuid: {task}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    if m:
        await reader.readexactly(int(m.group(1)))
    return status


class Peer:
    """A callback peer: answers 200 at once, or ("hang") reads and never answers. Records
    the arrival time of each task's first callback."""

    def __init__(self, hang=False):
        self.hang = hang
        self.arrived = {}
        self.accepted = 0
        self.held = []

    async def start(self):
        self.server = await asyncio.start_server(self.handle, "127.0.0.1", 0, backlog=4096)
        self.port = self.server.sockets[0].getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}/cb"

    async def handle(self, reader, writer):
        self.accepted += 1
        if self.hang:
            self.held.append(writer)
            return
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
                if m:
                    await reader.readexactly(int(m.group(1)))
                task = re.search(rb"(?i)\r\ntaskuuid: *([^\r]*)", head)
                if task:
                    self.arrived.setdefault(task.group(1).decode(), time.monotonic())
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()


async def canary(port, callback_url, stop, period=0.02, limit=None):
    """Pings one at a time on a kept-alive connection until `stop` is set (or `limit`
    pings); returns the reply times."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    times = []
    n = 0
    while not stop.is_set() and (limit is None or n < limit):
        started = time.monotonic()
        writer.write(request("/ping", callback_url, f"canary-{time.time_ns()}"))
        status = await asyncio.wait_for(read_reply(reader), REQUEST_TIMEOUT)
        times.append(time.monotonic() - started)
        assert status == 200, status
        n += 1
        await asyncio.sleep(max(0.0, period - (time.monotonic() - started)))
    writer.close()
    return times


async def send_on_connection(port, payloads):
    """Sends the requests on one connection, pipelined; returns their statuses."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    statuses = []
    for at in range(0, len(payloads), 500):
        part = payloads[at:at + 500]
        writer.write(b"".join(part))
        for _ in part:
            statuses.append(await asyncio.wait_for(read_reply(reader), REQUEST_TIMEOUT))
    writer.close()
    return statuses


def spool_files(directory):
    try:
        return sum(1 for name in os.listdir(directory) if name.endswith(".json"))
    except FileNotFoundError:
        return 0


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}/cb"


async def slow_spool(port, spool_dir, sync_log):
    peer = Peer()
    await peer.start()
    stop = asyncio.Event()
    unloaded = await canary(port, peer.url, stop, limit=300)

    refused = closed_port_url()
    stop = asyncio.Event()
    loaded_task = asyncio.create_task(canary(port, peer.url, stop))
    started = time.monotonic()
    payloads = [request("/connect", refused, f"slow-{i}") for i in range(1000)]
    statuses = []
    for part in await asyncio.gather(*(send_on_connection(port, payloads[c::50])
                                       for c in range(50))):
        statuses += part
    replied = time.monotonic() - started
    deadline = started + 300
    while spool_files(spool_dir) < 1000 and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    on_disk = time.monotonic() - started
    files = spool_files(spool_dir)
    stop.set()
    loaded = await loaded_task

    syncs = open(sync_log).read().split("\n") if os.path.exists(sync_log) else []
    print(f"1000 /connect on 50 connections: replies {dict((s, statuses.count(s)) for s in set(statuses))}"
          f" in {replied:.2f} s; {files} results on disk after {on_disk:.1f} s")
    print(f"file system syncs: {sum(l.startswith('fsync ') for l in syncs)} of files, "
          f"{sum(l.startswith('fsyncdir ') for l in syncs)} of the directory")
    print(f"canary /ping unloaded ({len(unloaded)}): {quantiles(unloaded)}")
    print(f"canary /ping loaded   ({len(loaded)}): {quantiles(loaded)}")
    print(f"loaded p99 / unloaded p99: {p99(loaded) / p99(unloaded):.2f} (goal <= 2)")


async def healthy_trickle(port, peer, prefix, seconds, rate=20):
    """Sends /connect for `peer` at `rate` a second on one kept-alive connection; returns
    {task: send time}."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    sent = {}
    n = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        task = f"{prefix}{n}"
        sent[task] = time.monotonic()
        writer.write(request("/connect", peer.url, task))
        assert await asyncio.wait_for(read_reply(reader), REQUEST_TIMEOUT) == 200
        n += 1
        await asyncio.sleep(max(0.0, sent[task] + 1 / rate - time.monotonic()))
    writer.close()
    return sent


async def latencies(peer, sent, grace=30):
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and any(t not in peer.arrived for t in sent):
        await asyncio.sleep(0.1)
    got = [peer.arrived[t] - s for t, s in sent.items() if t in peer.arrived]
    return got, sum(1 for t in sent if t not in peer.arrived)


async def fair_share(port, log_file):
    healthy = Peer()
    await healthy.start()
    hung = [Peer(hang=True) for _ in range(4)]
    for h in hung:
        await h.start()

    sent = await healthy_trickle(port, healthy, "alone-", 15)
    alone, alone_lost = await latencies(healthy, sent)

    async def flood(peer):
        payloads = [request("/connect", peer.url, f"hung{peer.port}-{i}") for i in range(10_000)]
        results = await asyncio.gather(*(send_on_connection(port, payloads[c::8])
                                         for c in range(8)))
        return [s for part in results for s in part]

    floods = asyncio.gather(*(flood(h) for h in hung))
    sent = await healthy_trickle(port, healthy, "beside-", 60)
    statuses = [s for part in await floods for s in part]
    beside, beside_lost = await latencies(healthy, sent)

    log = open(log_file, errors="replace").read()
    print(f"healthy peer alone ({len(alone)} results): {quantiles(alone)}; never arrived "
          f"{alone_lost}")
    print(f"4 hung peers x 10,000 /connect: replies "
          f"{dict((s, statuses.count(s)) for s in set(statuses))}")
    print(f"healthy peer beside them ({len(beside)} results over 60 s): {quantiles(beside)}; "
          f"never arrived {beside_lost} (goal: p99 < 1 s, 0 lost)")
    for h in hung + [healthy]:
        dropped = log.count(f"dropped the callback to {h.url}")
        print(f"  peer {h.port}{' (healthy)' if h is healthy else ''}: connections "
              f"{h.accepted}, results dropped at the pending bound {dropped}")
    print(f"dropped lines naming their task: "
          f"{len(re.findall(r'dropped the callback to .*taskuuid', log))}")


def main():
    raise_fd_limit()
    mode = sys.argv[1]
    if mode == "slow-spool":
        asyncio.run(slow_spool(int(sys.argv[2]), sys.argv[4], sys.argv[5]))
    elif mode == "fair-share":
        asyncio.run(fair_share(int(sys.argv[2]), sys.argv[3]))
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()

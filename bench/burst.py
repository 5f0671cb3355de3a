#!/usr/bin/env python3
"""10,000 concurrent /connect commands against a running agent, with a callback peer of
this script's own on 127.0.0.1.

  burst.py hung AGENT_PORT AGENT_PID LOG_FILE
      The peer accepts every callback and never answers, for HANG_SECONDS after the
      burst; then it drops the connections it holds (a restart) and answers every
      callback from then on. A canary /connect goes out every 0.5 s on a connection of
      its own. Reports the replies (200 or 503; anything else is a dropped request),
      the slowest canary, the agent's peak threads, descriptors and resident memory,
      the heartbeat entries written while the peer hung, and, once the peer answers,
      how many accepted commands were delivered, given up (an error entry naming the
      callback URL) or lost.

  burst.py healthy AGENT_PORT AGENT_PID LOG_FILE
      The peer answers every callback at once. Reports lost and duplicated callbacks,
      peak threads and resident memory, the resident memory 60 s after the burst, and
      again after 30 s of light steady traffic (10 commands per second).

Each command has its own callback URL, http://127.0.0.1:PEER/cb/<task id>, so the agent's
error entry for a command given up names the command. Every wait is bounded.
"""
import asyncio
import http.client
import multiprocessing as mp
import os
import re
import resource
import sys
import threading
import time

COUNT = int(os.environ.get("COUNT", "10000"))
HANG_SECONDS = float(os.environ.get("HANG_SECONDS", "65"))
REQUEST_TIMEOUT = 60.0
CANARY_PERIOD = 0.5
CANARY_GOAL = 0.100


def raise_fd_limit():
    # Each side of this script holds one descriptor per concurrent command.
    want = COUNT + 4096
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))


# ---------------------------------------------------------------- callback peer process

def peer_main(mode, port_q, delivered_q, recover_ev, stop_ev):
    raise_fd_limit()

    async def run():
        recovered = asyncio.Event()
        if mode == "healthy":
            recovered.set()
        loop = asyncio.get_running_loop()
        threading.Thread(target=lambda: (recover_ev.wait(), loop.call_soon_threadsafe(
            recovered.set)), daemon=True).start()

        async def handle(reader, writer):
            try:
                while True:
                    head = await reader.readuntil(b"\r\n\r\n")
                    lines = head.decode("latin-1").split("\r\n")
                    path = lines[0].split(" ")[1] if " " in lines[0] else ""
                    length = 0
                    for line in lines[1:]:
                        name, _, value = line.partition(":")
                        if name.strip().lower() == "content-length":
                            length = int(value.strip())
                    if length:
                        await reader.readexactly(length)
                    if not recovered.is_set():
                        # Hang: hold the request unanswered until the peer "restarts".
                        await recovered.wait()
                        writer.transport.abort()
                        return
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                    await writer.drain()
                    delivered_q.put(path.rsplit("/", 1)[-1])
            except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
                pass
            finally:
                writer.close()

        server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=16384)
        port_q.put(server.sockets[0].getsockname()[1])
        while not stop_ev.is_set():
            await asyncio.sleep(0.2)
        server.close()

    asyncio.run(run())


# ---------------------------------------------------------------- canary process

def canary_main(agent_port, peer_port, results_q, stop_ev):
    n = 0
    next_at = time.monotonic()
    while not stop_ev.is_set():
        now = time.monotonic()
        if now < next_at:
            time.sleep(next_at - now)
            continue
        next_at += CANARY_PERIOD
        task = f"c{n}"
        n += 1
        start = time.monotonic()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", agent_port, timeout=REQUEST_TIMEOUT)
            conn.request("POST", "/api/v1/connect", body=b"{}", headers={
                "Content-Type": "application/json", "taskuuid": task,
                "callbackurl": f"http://127.0.0.1:{peer_port}/cb/{task}"})
            resp = conn.getresponse()
            resp.read()
            conn.close()
            status = resp.status
        except Exception as e:  # a dropped canary is a result, not a failure of the script
            status = type(e).__name__
        results_q.put((task, status, time.monotonic() - start))


# ---------------------------------------------------------------- load and sampling

async def post_connect(agent_port, peer_port, task):
    """One /connect on a connection of its own; returns the status code or the error
    (TimeoutError after REQUEST_TIMEOUT)."""
    try:
        return await asyncio.wait_for(exchange(agent_port, peer_port, task), REQUEST_TIMEOUT)
    except asyncio.TimeoutError:
        return "TimeoutError"


async def exchange(agent_port, peer_port, task):
    writer = None
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", agent_port)
        writer.write((
            "POST /api/v1/connect HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"callbackurl: http://127.0.0.1:{peer_port}/cb/{task}\r\ntaskuuid: {task}\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n"
            "\r\n{}").encode())
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        m = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
        if m:
            await reader.readexactly(int(m.group(1)))
        return status
    except Exception as e:
        return type(e).__name__
    finally:
        if writer is not None:
            writer.close()


class Sampler:
    """Peak threads, descriptors and resident memory of the agent, every 0.2 s."""

    def __init__(self, pid):
        self.pid = pid
        self.threads = self.fds = self.rss_kib = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def now(self):
        status = open(f"/proc/{self.pid}/status").read()
        threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
        rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
        return threads, len(os.listdir(f"/proc/{self.pid}/fd")), rss

    def run(self):
        while not self.stopped.wait(0.2):
            try:
                t, f, r = self.now()
            except (OSError, AttributeError):
                continue
            self.threads, self.fds, self.rss_kib = (max(self.threads, t), max(self.fds, f),
                                                    max(self.rss_kib, r))

    def stop(self):
        self.stopped.set()
        self.thread.join()


def log_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def log_text(path, start, end=None):
    with open(path, "rb") as f:
        f.seek(start)
        data = f.read() if end is None else f.read(max(0, end - start))
    return data.decode("utf-8", "replace")


def drain(q, into):
    while True:
        try:
            into.append(q.get_nowait())
        except Exception:
            return


def burst(agent_port, peer_port):
    async def run():
        tasks = [post_connect(agent_port, peer_port, f"b{i}") for i in range(COUNT)]
        return await asyncio.gather(*tasks)
    started = time.monotonic()
    statuses = asyncio.run(run())
    return statuses, time.monotonic() - started


def summarize_replies(statuses):
    counts = {}
    for s in statuses:
        counts[s] = counts.get(s, 0) + 1
    return counts


def mib(kib):
    return kib / 1024


def main():
    mode, agent_port, agent_pid, log_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
        sys.argv[4]
    raise_fd_limit()
    ctx = mp.get_context("fork")
    port_q, delivered_q, canary_q = ctx.Queue(), ctx.Queue(), ctx.Queue()
    recover_ev, stop_ev, canary_stop = ctx.Event(), ctx.Event(), ctx.Event()
    peer = ctx.Process(target=peer_main, args=(mode, port_q, delivered_q, recover_ev, stop_ev),
                       daemon=True)
    peer.start()
    peer_port = port_q.get(timeout=10)
    delivered = []

    sampler = Sampler(agent_pid)
    canary = None
    if mode == "hung":
        canary = ctx.Process(target=canary_main, args=(agent_port, peer_port, canary_q,
                                                      canary_stop), daemon=True)
        canary.start()

    log_at_burst = log_size(log_file)
    statuses, burst_secs = burst(agent_port, peer_port)
    replies = summarize_replies(statuses)
    accepted = {f"b{i}" for i, s in enumerate(statuses) if s == 200}
    print(f"burst of {COUNT} /connect: replies {replies} in {burst_secs:.1f} s")
    dropped = sum(n for s, n in replies.items() if s not in (200, 503))

    canaries = []
    if mode == "hung":
        # The peer keeps hanging for HANG_SECONDS after the burst began.
        time.sleep(max(0.0, HANG_SECONDS - burst_secs))
        log_at_recovery = log_size(log_file)
        canary_stop.set()
        canary.join(REQUEST_TIMEOUT + 5)
        drain(canary_q, canaries)
        hang_log = log_text(log_file, log_at_burst, log_at_recovery)
        beats_ok = hang_log.count("Successfully wrote heartbeat")
        beats_failed = hang_log.count("Failed to write heartbeat")
        recover_ev.set()
        accepted |= {task for task, status, _ in canaries if status == 200}
        slow = [c for c in canaries if c[1] != 200 or c[2] > CANARY_GOAL]
        worst = max((c[2] for c in canaries), default=0.0)
        print(f"canary /connect every {CANARY_PERIOD} s: {len(canaries)} sent, "
              f"{len(slow)} not answered 200 within {CANARY_GOAL * 1000:.0f} ms, "
              f"slowest {worst * 1000:.0f} ms")
        print(f"while the peer hung ({HANG_SECONDS:.0f} s): heartbeat written {beats_ok}, "
              f"failed {beats_failed}")
        print(f"peak while hung: threads {sampler.threads}, descriptors {sampler.fds}, "
              f"RSS {mib(sampler.rss_kib):.1f} MiB")

    # Every accepted command ends delivered or given up; wait for that, bounded.
    deadline = time.monotonic() + (150 if mode == "hung" else 120)
    given_up = set()
    error_entry = re.compile(r" ERROR .*?/cb/([bc]\d+)")
    while time.monotonic() < deadline:
        drain(delivered_q, delivered)
        given_up = set(error_entry.findall(log_text(log_file, log_at_burst)))
        if accepted <= set(delivered) | given_up:
            break
        time.sleep(1)
    drain(delivered_q, delivered)
    arrivals = {}
    for task in delivered:
        arrivals[task] = arrivals.get(task, 0) + 1
    got = accepted & set(arrivals)
    duplicated = sum(1 for t in accepted if arrivals.get(t, 0) > 1)
    gave_up = (accepted - got) & given_up
    lost = accepted - got - given_up
    print(f"accepted {len(accepted)}: delivered {len(got)}, given up {len(gave_up)}, "
          f"lost {len(lost)}, duplicated {duplicated}; dropped requests {dropped}")
    if mode == "healthy":
        print(f"peak: threads {sampler.threads}, descriptors {sampler.fds}, "
              f"RSS {mib(sampler.rss_kib):.1f} MiB")
    sampler.stop()

    if mode == "healthy":
        time.sleep(60)
        threads, fds, rss = sampler.now()
        print(f"60 s after the burst: RSS {mib(rss):.1f} MiB, threads {threads}")

        async def steady():
            end = time.monotonic() + 30
            n = 0
            while time.monotonic() < end:
                await post_connect(agent_port, peer_port, f"s{n}")
                n += 1
                await asyncio.sleep(0.1)
            return n
        sent = asyncio.run(steady())
        threads, fds, rss = sampler.now()
        print(f"after 30 s of light traffic ({sent} commands): RSS {mib(rss):.1f} MiB, "
              f"threads {threads}")

    stop_ev.set()
    peer.join(5)
    if peer.is_alive():
        peer.kill()


if __name__ == "__main__":
    main()

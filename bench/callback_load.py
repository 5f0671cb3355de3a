#!/usr/bin/env python3
"""Drives a running agent and receives its callbacks on 127.0.0.1.

Modes:
  throughput N CONC   send N /connect commands over CONC keep-alive connections and
                      report commands per second until every callback arrived
  latency N           send N /ping commands one after another and report the p50 and
                      p99 time from request to callback
  burst N             send N /connect commands at once (N connections) and check that
                      every callback arrives exactly once
"""
import http.client
import http.server
import sys
import threading
import time

AGENT_PORT = int(sys.argv[1])
MODE = sys.argv[2]
ARGS = [int(a) for a in sys.argv[3:]]

arrivals = {}
lock = threading.Lock()
all_done = threading.Condition(lock)


class Receiver(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        self.rfile.read(length)
        task = self.headers.get("Taskuuid")
        with lock:
            arrivals.setdefault(task, []).append(time.monotonic())
            all_done.notify_all()
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 4096


server = Server(("127.0.0.1", 0), Receiver)
threading.Thread(target=server.serve_forever, daemon=True).start()
CALLBACK = f"http://127.0.0.1:{server.server_address[1]}/cb"


def send(conn, path, task):
    conn.request("POST", "/api/v1" + path, body=b"{}",
                 headers={"Content-Type": "application/json", "callbackurl": CALLBACK,
                          "taskuuid": task})
    resp = conn.getresponse()
    resp.read()
    assert resp.status == 200, resp.status


def wait_for(count, timeout=120):
    deadline = time.monotonic() + timeout
    with lock:
        while sum(len(v) for v in arrivals.values()) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            all_done.wait(left)
        return sum(len(v) for v in arrivals.values())


def throughput(n, conc):
    per = n // conc

    def worker(w):
        conn = http.client.HTTPConnection("127.0.0.1", AGENT_PORT)
        for i in range(per):
            send(conn, "/connect", f"t{w}-{i}")

    start = time.monotonic()
    threads = [threading.Thread(target=worker, args=(w,)) for w in range(conc)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    got = wait_for(per * conc)
    elapsed = time.monotonic() - start
    print(f"commands: {per * conc}, callbacks: {got}, {got / elapsed:.0f} commands/s "
          f"with every callback delivered")


def latency(n):
    conn = http.client.HTTPConnection("127.0.0.1", AGENT_PORT)
    samples = []
    for i in range(n):
        task = f"p{i}"
        sent = time.monotonic()
        send(conn, "/ping", task)
        wait_for(i + 1)
        with lock:
            samples.append(arrivals[task][0] - sent)
    samples.sort()
    p = lambda q: samples[min(len(samples) - 1, int(q * len(samples)))] * 1000
    print(f"/ping request to callback over {n}: p50 {p(0.50):.2f} ms, p99 {p(0.99):.2f} ms")


def burst(n):
    barrier = threading.Barrier(n)

    def worker(i):
        conn = http.client.HTTPConnection("127.0.0.1", AGENT_PORT, timeout=60)
        barrier.wait()
        send(conn, "/connect", f"b{i}")
        conn.close()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    got = wait_for(n)
    time.sleep(2)
    with lock:
        once = sum(1 for v in arrivals.values() if len(v) == 1)
        dup = sum(1 for v in arrivals.values() if len(v) > 1)
    print(f"burst of {n}: callbacks {got}, tasks answered exactly once {once}, duplicated {dup}")


{"throughput": throughput, "latency": latency, "burst": burst}[MODE](*ARGS)

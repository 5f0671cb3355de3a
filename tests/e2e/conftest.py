"""Shared harness for the end-to-end tests: starts the real ndfs binary and plays its peers.

What it offers (every test of tests/e2e may use it; keep the names stable):

- ``NDFS_BINARY``: the binary under test (env NDFS_BINARY, default build/ndfs in the repo).
- ``agent`` fixture: a factory ``agent(config, ...)`` that writes the YAML configuration into
  a fresh directory and starts ndfs there inside a private mount namespace
  (``unshare -m --propagation private``), so every mount it makes disappears with it. By
  default it listens on 127.0.0.1 and a free port and waits until the port answers or the
  process ends. Teardown kills the process group it started. Options give it a plain-file
  /etc/mtab (``mtab_file``) or a network namespace of its own (``own_network``); the
  ``Agent`` reads its log through the -logfile link and sees its mounts via ``ns_path``.
- ``fake_mount`` fixture: a directory holding a recording ``mount`` program to put first on
  the agent's PATH (``agent(config, path_prefix=fake_mount.bin_dir)``).
- ``callback`` fixture: a threaded HTTP receiver on 127.0.0.1 recording every POST; its
  answer is 200 by default and can be set to 404, 500 or "hang".
- ``send_command`` / ``run_command``: send a command with both headers, and wait for its
  callback.
- ``free_port()`` and ``nfs_config(directory, ...)`` helpers.
"""

import http.client
import http.server
import json
import os
import signal
import socket
import stat
import subprocess
import threading
import time
import uuid

import pytest

from gate_mount import Gate

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NDFS_BINARY = os.path.abspath(os.environ.get("NDFS_BINARY") or os.path.join(REPO, "build", "ndfs"))

# Generous bounds for things that must happen: they only limit how long a broken build
# can hang a test, they are not assertions about speed.
START_TIMEOUT = 60
CALLBACK_TIMEOUT = 90

FIRST_LINE = "starting nimbra-dfs..."


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_text(path):
    """A file's text, or "" when it does not exist (yet)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_until(predicate, timeout, interval=0.05):
    """Polls ``predicate`` until it returns a true value (which is returned) or time runs out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def nfs_config(directory, endpoint="nfs.example:/export", mount_point="bentoml", **extra):
    """A configuration dict for an NFS node whose start-up mount is <directory>/bentoml.

    With the default mount point the ping health check and the heartbeat look at that
    start-up mount. Extra keyword arguments are merged in at the top level.
    """
    config = {
        "version": "v1",
        "storage": {
            "directory": directory,
            "driver": {"mountPoint": mount_point, "type": "nfs"},
            "backend": {"type": "nfs", "endpoint": endpoint},
        },
    }
    config.update(extra)
    return config


def _yaml_scalar(value):
    return json.dumps(value)  # a JSON string is a valid double-quoted YAML scalar


def to_yaml(value, indent=0):
    """Writes a dict of dicts and texts as block YAML (enough for the agent's file)."""
    lines = []
    pad = "  " * indent
    for key, item in value.items():
        if isinstance(item, dict):
            lines.append(f"{pad}{key}:")
            lines.append(to_yaml(item, indent + 1))
        else:
            lines.append(f"{pad}{key}: {_yaml_scalar(item)}")
    return "\n".join(line for line in lines if line)


# Run inside the agent's namespace before it starts (mtab_file=True): an overlay over
# /etc, kept on a tmpfs, in which /etc/mtab is a plain copy of the mount table that the
# fake mount program can add NFS entries to. The real /etc is never written.
MTAB_FILE_SETUP = """set -e
rw=$1; shift
/bin/mount -t tmpfs etc-rw "$rw"
mkdir "$rw/upper" "$rw/work"
/bin/mount -t overlay etc-overlay -o "lowerdir=/etc,upperdir=$rw/upper,workdir=$rw/work" /etc
rm -f /etc/mtab
cat /proc/self/mounts >/etc/mtab
exec "$@"
"""


class Agent:
    """One started ndfs process. ``dir`` is its working directory."""

    def __init__(self, directory, args, env, port, mtab_file=False, own_network=False,
                 prelude=None):
        self.dir = directory
        self.port = port
        self.log_path = os.path.join(directory, "ndfs.log")
        self.stdout_path = os.path.join(directory, "stdout.txt")
        self.stderr_path = os.path.join(directory, "stderr.txt")
        self.args = args
        command = [NDFS_BINARY] + args
        if prelude:
            command = ["/bin/sh", "-c", prelude + '\nexec "$@"', "prelude"] + command
        if mtab_file:
            etc_rw = os.path.join(directory, ".etc-rw")
            os.makedirs(etc_rw)
            command = ["/bin/sh", "-c", MTAB_FILE_SETUP, "setup", etc_rw] + command
        namespaces = ["-m"]
        if own_network:
            namespaces.append("-n")
            command = ["/bin/sh", "-c", '/usr/sbin/ip link set lo up && exec "$@"', "net"] + command
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                ["unshare"] + namespaces + ["--propagation", "private"] + command,
                cwd=directory, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                start_new_session=True)

    @property
    def pid(self):
        """The agent's pid (unshare execs the agent in place)."""
        return self.proc.pid

    @property
    def addr(self):
        return f"127.0.0.1:{self.port}"

    def answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def wait_ready(self, timeout=START_TIMEOUT):
        """Waits until the port answers (True) or the process has ended (False)."""
        wait_until(lambda: self.proc.poll() is not None or self.answers(), timeout)
        return self.proc.poll() is None and self.answers()

    def wait_exit(self, timeout=START_TIMEOUT):
        """The exit status, waiting for it with a generous bound."""
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=30)

    def http_status_in_namespace(self, url):
        """For an agent with its own network: the HTTP status of a GET to ``url`` made
        inside that network namespace, or 0 when nothing answered."""
        result = subprocess.run(
            ["nsenter", "-t", str(self.pid), "-n", "curl", "-s", "-o", "/dev/null",
             "-w", "%{http_code}", "--max-time", "30", url],
            capture_output=True, text=True)
        return int(result.stdout or 0)

    def ns_path(self, path):
        """``path`` as the agent sees it, in its private mount namespace (while it runs)."""
        return f"/proc/{self.pid}/root{path}"

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log(self):
        """The log file's text as read through the link at the -logfile path ("" if none)."""
        return read_text(self.log_path)

    def log_lines(self):
        return self.log().splitlines()

    def wait_log(self, text, timeout=CALLBACK_TIMEOUT):
        """Waits for a log line containing ``text``; returns it, or None."""
        def find():
            return next((line for line in self.log_lines() if text in line), None)
        return wait_until(find, timeout)

    def request(self, method, target, body=b"", headers=None, timeout=CALLBACK_TIMEOUT):
        """One HTTP exchange with the agent: (status, headers dict, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()


@pytest.fixture
def agent(tmp_path):
    """Factory that starts ndfs; see the module text. Returns an ``Agent``.

    agent(config, path_prefix=None, args=None, wait=True, listen=True, env=None,
          mtab_file=False, own_network=False, prelude=None)
    - config: a dict (written as YAML), a text (written as is) or None (no file);
    - path_prefix: a directory put first on PATH (for the fake mount program);
    - mtab_file: give the agent a plain-file /etc/mtab (see MTAB_FILE_SETUP) so the fake
      mount program can list its mounts as nfs;
    - own_network: run the agent in a network namespace of its own with only loopback up
      (reach it with Agent.http_status_in_namespace); the port is not waited for;
    - prelude: shell commands run inside the agent's mount namespace just before it starts
      (after the mtab_file set-up), to prepare mounts it should find there;
    - args: the command-line arguments; default ["-conf", <file>, "-logfile", <dir>/ndfs.log];
    - listen: when true and config is a dict without http.addr, one is set on a free port;
    - wait: wait until the port answers or the process ends.
    """
    started = []

    def start(config, path_prefix=None, args=None, wait=True, listen=True, env=None,
              mtab_file=False, own_network=False, prelude=None):
        directory = str(tmp_path / f"agent{len(started)}")
        os.makedirs(directory)
        port = None
        if isinstance(config, dict):
            config = json.loads(json.dumps(config))
            if listen and not (config.get("http") or {}).get("addr"):
                config["http"] = dict(config.get("http") or {}, addr=f"127.0.0.1:{free_port()}")
            addr = (config.get("http") or {}).get("addr", "")
            if addr.rpartition(":")[2].isdigit() and not own_network:
                port = int(addr.rpartition(":")[2])
            config = to_yaml(config) + "\n"
        conf_path = os.path.join(directory, "ndfs.yaml")
        if config is not None:
            with open(conf_path, "w") as f:
                f.write(config)
        if args is None:
            args = ["-conf", conf_path, "-logfile", os.path.join(directory, "ndfs.log")]
        run_env = dict(os.environ)
        if path_prefix:
            run_env["PATH"] = path_prefix + os.pathsep + run_env.get("PATH", "/usr/bin:/bin")
        run_env.update(env or {})
        a = Agent(directory, args, run_env, port, mtab_file, own_network, prelude)
        started.append(a)
        if wait and port is not None:
            a.wait_ready()
        return a

    yield start
    for a in started:
        a.stop()


FAKE_MOUNT = r"""#!/usr/bin/python3
# Stands in for the system's mount program with a kernel NFS client, which this machine
# lacks. It records its arguments, then mounts a tmpfs at the target (the last argument)
# and, where the agent was given a plain-file mount table (mtab_file=True), lists that
# mount there with type nfs, as the kernel would list a real NFS mount. When the file
# "fail" exists beside this program, it prints that file's text and exits 32 instead.
import json, os, subprocess, sys

here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
with open(os.path.join(here, "calls.jsonl"), "a") as f:
    f.write(json.dumps(args) + "\n")
fail = os.path.join(here, "fail")
if os.path.exists(fail):
    with open(fail) as f:
        sys.stderr.write(f.read())
    sys.exit(32)
target = args[-1]
status = subprocess.run(["/bin/mount", "-t", "tmpfs", "-o", "size=64m", "fake-nfs", target])
if status.returncode != 0:
    sys.exit(status.returncode)
if os.path.isfile("/etc/mtab") and not os.path.islink("/etc/mtab"):
    def escape(text):
        return (text.replace("\\", "\\134").replace(" ", "\\040")
                .replace("\t", "\\011").replace("\n", "\\012"))
    with open("/etc/mtab", "a") as f:
        f.write(f"{escape(args[-2])} {escape(target)} nfs rw,vers=3 0 0\n")
"""


class FakeMount:
    """A recording ``mount`` program; put ``bin_dir`` first on the agent's PATH."""

    def __init__(self, bin_dir):
        self.bin_dir = str(bin_dir)
        os.makedirs(self.bin_dir, exist_ok=True)
        path = os.path.join(self.bin_dir, "mount")
        with open(path, "w") as f:
            f.write(FAKE_MOUNT)
        os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)

    def calls(self):
        """The argument lists of every run so far, in order."""
        try:
            with open(os.path.join(self.bin_dir, "calls.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def fail(self, message="mount.nfs: Connection refused"):
        """Makes later runs fail with exit status 32 and ``message`` on standard error."""
        with open(os.path.join(self.bin_dir, "fail"), "w") as f:
            f.write(message + "\n")


@pytest.fixture
def fake_mount(tmp_path):
    return FakeMount(tmp_path / "fakebin")


@pytest.fixture
def gate(tmp_path):
    """A closed-or-open gate in front of ``fake_mount`` (see gate_mount.py)."""
    g = Gate(tmp_path / "gatebin")
    yield g
    g.open()  # never leave a mount waiting


class Post:
    """One POST the callback receiver got."""

    def __init__(self, path, headers, body):
        self.method = "POST"
        self.path = path
        self.headers = headers  # list of (name, value) exactly as sent
        self.body = body
        self.time = time.monotonic()

    def header(self, name):
        """The first value of a header, matched without regard to letter case, or None."""
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def json(self):
        return json.loads(self.body)


class CallbackReceiver:
    """A threaded HTTP server on 127.0.0.1 that records every POST it receives.

    ``answer`` is 200 (default), 404, 500 or "hang" (never answers until closed). ``port``
    0 (default) takes a free port; a given one lets a test bring a peer "back" on it.
    """

    def __init__(self, port=0):
        self.posts = []
        self.answer = 200
        self.path = "/callback"
        self._cond = threading.Condition()
        self._closing = threading.Event()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                with receiver._cond:
                    receiver.posts.append(Post(self.path, list(self.headers.items()), body))
                    receiver._cond.notify_all()
                if receiver.answer == "hang":
                    receiver._closing.wait()
                    return
                self.send_response(int(receiver.answer))
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}{self.path}"

    def wait_for(self, count, timeout=CALLBACK_TIMEOUT, taskuuid=None):
        """Waits until ``count`` POSTs (for ``taskuuid`` when given) arrived; returns them."""
        def matching():
            return [p for p in self.posts
                    if taskuuid is None or p.header("taskuuid") == taskuuid]
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(matching()) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return matching()

    def close(self):
        self._closing.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def callback():
    receiver = CallbackReceiver()
    yield receiver
    receiver.close()


def send_command(agent, path, body=b"{}", callback_url=None, taskuuid=None, method="POST",
                 headers=None):
    """Sends a command to /api/v1<path> with the headers callbackurl and taskuuid.

    ``body`` may be bytes, a text or a dict (sent as JSON). Returns
    (status, body bytes, taskuuid).
    """
    if isinstance(body, dict):
        body = json.dumps(body)
    if isinstance(body, str):
        body = body.encode()
    taskuuid = taskuuid or str(uuid.uuid4())
    all_headers = {"Content-Type": "application/json", "taskuuid": taskuuid}
    if callback_url is not None:
        all_headers["callbackurl"] = callback_url
    all_headers.update(headers or {})
    status, _, reply = agent.request(method, "/api/v1" + path, body, all_headers)
    return status, reply, taskuuid


# The body of the immediate reply of an asynchronous command: the JSON string of "".
IMMEDIATE_REPLY = b'"\\"\\""'


def run_command(agent, callback, path, body=b"{}", timeout=CALLBACK_TIMEOUT):
    """Sends a command, checks the immediate reply, waits for its callback; returns the Post."""
    status, reply, taskuuid = send_command(agent, path, body, callback.url)
    assert (status, reply) == (200, IMMEDIATE_REPLY), (status, reply)
    posts = callback.wait_for(1, timeout=timeout, taskuuid=taskuuid)
    assert posts, f"no callback for {path} within {timeout} s; log:\n{agent.log()}"
    return posts[0]

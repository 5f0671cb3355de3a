"""Harness of the system tests: the agent's Debian package on real Debian 12 nodes.

- A Debian 12 root, built once per run with mmdebstrap from Debian's packages (systemd,
  dbus, redis-server, redis-sentinel, prometheus-redis-exporter, fuse3 and the libraries
  the package depends on) with the juicefs program at /usr/local/bin/juicefs. Each node
  boots it with ``systemd-nspawn -b`` (systemd as PID 1, /dev/fuse bound) on an overlay
  of its own, so the root stays untouched and a node's changes survive its reboots.
- A network of the test's own: a "lab" network namespace holding a bridge (10.213.17.254)
  and one network namespace per node or gateway, joined to the bridge by a veth pair.
  Nothing has a route beyond 10.213.17.0/24. The test talks to the nodes from the lab
  namespace, as a management service on that network would.
- The .deb built from the tree (``cmake --build build --target package``) is installed
  with dpkg on each node; ``build/ndfsctl`` drives the agents from the lab namespace.
- The whole run lives in a private mount namespace: the overlays and every mount made
  for the nodes disappear with it, and the machine's /etc and /var are never written.

Needs root, systemd-nspawn (systemd-container) and mmdebstrap (scripts/setup.sh installs
both). The host's systemd need not be running: the nodes' systemd uses the legacy cgroup
hierarchy (SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=0), which works under any init.
"""

import contextlib
import ctypes
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("NDFS_BUILD_DIR", os.path.join(REPO, "build"))
NDFSCTL = os.path.join(BUILD_DIR, "ndfsctl")
JUICEFS = "/opt/ndfs-deps/juicefs/bin/juicefs"

SUBNET = "10.213.17"
LAB_ADDRESS = f"{SUBNET}.254"
GATEWAY_ADDRESS = f"{SUBNET}.100"

# Debian packages of every node, beside what the agent's package depends on.
NODE_PACKAGES = ["systemd", "systemd-sysv", "dbus", "redis-server", "redis-sentinel",
                 "prometheus-redis-exporter", "fuse3", "iproute2", "procps"]

# Times worth reporting (failover, reboot to ready, ...), printed at the end of the run.
TIMINGS = {}

_libc = ctypes.CDLL("libc.so.6", use_errno=True)
CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18


def _private_mount_namespace():
    """Moves this process (single-threaded while pytest loads this file) into a mount
    namespace of its own, with every mount private: nothing mounted for the nodes reaches
    the machine, and it all goes away with the run."""
    if os.geteuid() != 0:
        return False
    if _libc.unshare(CLONE_NEWNS) != 0:
        return False
    return _libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) == 0


IN_PRIVATE_NAMESPACE = _private_mount_namespace()


def pytest_collection_modifyitems(config, items):
    missing = [what for what, ok in [
        ("root", os.geteuid() == 0 and IN_PRIVATE_NAMESPACE),
        ("systemd-nspawn", shutil.which("systemd-nspawn")),
        ("mmdebstrap", shutil.which("mmdebstrap")),
        ("/dev/fuse", os.path.exists("/dev/fuse")),
        (JUICEFS, os.access(JUICEFS, os.X_OK)),
        (NDFSCTL, os.access(NDFSCTL, os.X_OK)),
    ] if not ok]
    if missing:
        skip = pytest.mark.skip(reason="needs " + ", ".join(missing) + " (scripts/setup.sh)")
        for item in items:
            item.add_marker(skip)


def pytest_terminal_summary(terminalreporter):
    if TIMINGS:
        terminalreporter.section("system test times")
        for name, seconds in TIMINGS.items():
            terminalreporter.write_line(f"{name}: {seconds:.1f} s")


def wait_until(predicate, timeout, interval=0.5):
    """Calls ``predicate`` until it returns something true or ``timeout`` seconds pass;
    returns its last value. The bound only limits a hang."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def run(argv, timeout=120, check=True, **kw):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                            stdin=subprocess.DEVNULL, **kw)
    if check and result.returncode != 0:
        raise AssertionError(f"{argv} exited {result.returncode}:\n{result.stdout}\n"
                             f"{result.stderr}")
    return result


class NetNs:
    """A network namespace held by a sleeping process of ours (no name under /run)."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"],
                                       start_new_session=True)
        mine = os.readlink("/proc/self/ns/net")
        assert wait_until(lambda: self._link() not in (None, mine), 10, 0.05)
        self.path = f"/proc/{self.holder.pid}/ns/net"
        self.sh("ip link set lo up")

    def _link(self):
        try:
            return os.readlink(f"/proc/{self.holder.pid}/ns/net")
        except OSError:
            return None

    def cmd(self, argv):
        return ["nsenter", f"--net={self.path}", "--"] + list(argv)

    def sh(self, script, check=True, timeout=60):
        return run(self.cmd(["sh", "-c", script]), timeout=timeout, check=check)

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait(timeout=30)


class Lab:
    """The test's network: a bridge in a namespace of its own, and a veth pair to it for
    each member. Addresses are 10.213.17.N/24; nothing routes beyond."""

    def __init__(self):
        self.ns = NetNs()
        self.ns.sh(f"ip link add br0 type bridge && ip addr add {LAB_ADDRESS}/24 dev br0 && "
                   "ip link set br0 up")

    def join(self, member_ns, number):
        """Connects ``member_ns`` as 10.213.17.<number> (eth0 there, vn<number> here)."""
        self.ns.sh(f"ip link add vn{number} type veth peer name eth0 netns "
                   f"{member_ns.holder.pid} && ip link set vn{number} master br0 && "
                   f"ip link set vn{number} up")
        member_ns.sh(f"ip addr add {SUBNET}.{number}/24 dev eth0 && ip link set eth0 up")

    def leave(self, number):
        """Removes the member's veth pair (a namespace goes away only some time after its
        last process: its links would still hold the name)."""
        self.ns.sh(f"ip link del vn{number}", check=False)

    def cut(self, number):
        self.ns.sh(f"ip link set vn{number} nomaster")

    def rejoin(self, number):
        self.ns.sh(f"ip link set vn{number} master br0")

    def curl(self, url, *args, timeout=30):
        return run(self.ns.cmd(["curl", "-sS", "--max-time", str(timeout), *args, url]),
                   timeout=timeout + 10, check=False)

    def ndfsctl(self, agent, command, *body, timeout=120):
        """Sends one command with ndfsctl from the lab network; the parsed result (or
        None) and the run."""
        result = run(self.ns.cmd([NDFSCTL, "-agent", agent, "-timeout", f"{timeout}s", command,
                                  *body]), timeout=timeout + 30, check=False)
        try:
            parsed = json.loads(result.stdout)
        except ValueError:
            parsed = None
        return parsed, result

    def close(self):
        self.ns.close()


class CallbackReceiver:
    """An HTTP server in the lab namespace that answers every POST with 200 and records
    (Taskuuid header, body) as one JSON line per callback. Can be stopped and started
    again on the same port, to hold results back."""

    SCRIPT = r"""
import http.server, json, sys
log = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        with open(log, "a") as f:
            f.write(json.dumps({"task": self.headers.get("Taskuuid"),
                                "body": body.decode("utf-8", "replace")}) + "\n")
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("0.0.0.0", int(sys.argv[1])), H).serve_forever()
"""

    def __init__(self, lab, directory, port=9999):
        self.lab, self.port = lab, port
        self.log = os.path.join(directory, "callbacks.jsonl")
        self.proc = None

    @property
    def url(self):
        return f"http://{LAB_ADDRESS}:{self.port}/callback"

    def start(self):
        self.proc = subprocess.Popen(self.lab.ns.cmd(["python3", "-c", self.SCRIPT,
                                                      str(self.port), self.log]),
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        assert wait_until(lambda: self.lab.ns.sh(f"ss -ltn | grep -q ':{self.port} '",
                                                 check=False).returncode == 0, 20, 0.1)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=30)
        self.proc = None

    def received(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]


def send_command(lab, agent, command, task, callback_url, body="{}"):
    """Sends one command with an explicit task id and callback URL (as the management
    service does); returns the HTTP status of the immediate reply."""
    result = lab.curl(f"http://{agent}/api/v1/{command}", "-o", "/dev/null", "-w",
                      "%{http_code}", "-H", f"callbackurl: {callback_url}", "-H",
                      f"taskuuid: {task}", "-H", "Content-Type: application/json",
                      "--data-binary", body)
    return result.stdout.strip()


class Node:
    """One Debian 12 node: systemd-nspawn boots the shared root on an overlay of its own,
    in a network namespace joined to the lab as 10.213.17.<number>."""

    def __init__(self, root, workdir, lab, number):
        self.root, self.lab, self.number = root, lab, number
        self.name = f"node{number}"
        self.address = f"{SUBNET}.{number}"
        # workdir is the test module's own: node1 of one module is not node1 of another.
        self.dir = os.path.join(workdir, self.name)
        for sub in ("upper", "work", "merged"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.merged = os.path.join(self.dir, "merged")
        run(["mount", "-t", "overlay", f"ndfs-{self.name}", "-o",
             f"lowerdir={root},upperdir={self.dir}/upper,workdir={self.dir}/work", self.merged])
        self.write("/etc/hostname", self.name + "\n")
        self.write("/etc/hosts", f"127.0.0.1 localhost\n{self.address} {self.name}\n")
        self.ns = NetNs()
        lab.join(self.ns, number)
        self.nspawn = None
        self.boots = 0

    # Files of the node, through the overlay (while the node runs too).
    def path(self, inside):
        return os.path.join(self.merged, inside.lstrip("/"))

    def write(self, inside, text, mode=0o644, append=False):
        """Writes a file of the node through its overlay; an existing file keeps its owner
        (and, when appended to, its mode)."""
        path = self.path(inside)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "a" if append else "w") as f:
            f.write(text)
        if not append:
            os.chmod(path, mode)

    def read(self, inside):
        """A file as the node sees it (its links and mounts followed)."""
        return run(self.cmd(["cat", inside])).stdout

    def boot(self, timeout=180):
        """Starts the node and waits until systemd has finished starting it; returns the
        seconds that took."""
        start = time.monotonic()
        self.boots += 1
        console = open(os.path.join(self.dir, f"console.{self.boots}.log"), "wb")
        env = dict(os.environ, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="0")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--register=no", "--keep-unit", "-b", "--bind=/dev/fuse",
             "--console=read-only", "-D", self.merged, "-M", self.name,
             f"--network-namespace-path={self.ns.path}"],
            env=env, stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
            start_new_session=True)
        console.close()
        self.leader = wait_until(self._find_leader, 60, 0.1)
        assert self.leader, f"{self.name}: no init process\n{self.console()}"
        state = wait_until(lambda: self.sh("systemctl is-system-running", check=False)
                           .stdout.strip() in ("running", "degraded"), timeout, 0.5)
        assert state, f"{self.name} did not finish booting:\n{self.console()}"
        return time.monotonic() - start

    def _find_leader(self):
        if self.nspawn.poll() is not None:
            raise AssertionError(f"{self.name}: nspawn ended\n{self.console()}")
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/status") as f:
                    status = dict(line.split(":", 1) for line in f if ":" in line)
            except OSError:
                continue
            if (status.get("PPid", "").strip() == str(self.nspawn.pid)
                    and status.get("NSpid", "").split()[-1:] == ["1"]):
                return int(entry)
        return None

    def console(self):
        with open(os.path.join(self.dir, f"console.{self.boots}.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")[-4000:]

    def cmd(self, argv):
        return ["nsenter", f"--target={self.leader}", "--mount", "--uts", "--ipc", "--net",
                "--pid", "--", "env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:"
                "/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "SYSTEMD_PAGER=", *argv]

    def sh(self, script, check=True, timeout=120):
        """Runs a shell line on the node (all of its namespaces)."""
        return run(self.cmd(["sh", "-c", script]), timeout=timeout, check=check)

    def install(self, deb):
        shutil.copy(deb, self.path("/root/" + os.path.basename(deb)))
        return self.sh(f"dpkg -i /root/{os.path.basename(deb)}", timeout=300)

    def unit(self, unit, prop):
        return self.sh(f"systemctl show -p {prop} --value {unit}").stdout.strip()

    def journal(self, unit):
        return self.sh(f"journalctl -q --no-pager -u {unit}", check=False).stdout

    def ndfsctl(self, command, *body, timeout=120):
        return self.lab.ndfsctl(f"{self.address}:8866", command, *body, timeout=timeout)

    def ndfsctl_from_inside(self, command, *body, timeout=60):
        """ndfsctl from the node's own network namespace, to 127.0.0.1: reaches an agent
        that the lab cannot reach."""
        result = run(self.ns.cmd([NDFSCTL, "-agent", "127.0.0.1:8866", "-timeout",
                                  f"{timeout}s", command, *body]), timeout=timeout + 30,
                     check=False)
        try:
            return json.loads(result.stdout), result
        except ValueError:
            return None, result

    def wait_agent_ready(self, timeout=300):
        """Waits until ndfs.service is active (READY=1 from the agent); returns seconds."""
        start = time.monotonic()
        ok = wait_until(lambda: self.unit("ndfs.service", "ActiveState") == "active", timeout)
        assert ok, (f"{self.name}: ndfs.service is "
                    f"{self.unit('ndfs.service', 'ActiveState')}\n{self.journal('ndfs')}\n"
                    f"{self.sh('tail -50 /var/log/ndfs/ndfs.log', check=False).stdout}")
        return time.monotonic() - start

    def stop(self, timeout=120):
        """Shuts the node down (poweroff inside) and waits for nspawn to end."""
        if self.nspawn is None or self.nspawn.poll() is not None:
            return
        self.sh("systemctl poweroff", check=False)
        try:
            self.nspawn.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()

    def reboot(self, timeout=180):
        """``systemctl reboot`` inside: nspawn ends with status 133, and the node is
        booted again as a supervisor would. Returns the seconds from the reboot to the
        end of the new boot."""
        start = time.monotonic()
        self.sh("systemctl reboot", check=False)
        self.nspawn.wait(timeout=timeout)
        assert self.nspawn.returncode == 133, self.nspawn.returncode
        self.boot(timeout)
        return time.monotonic() - start

    def kill(self):
        if self.nspawn is not None and self.nspawn.poll() is None:
            os.killpg(self.nspawn.pid, signal.SIGKILL)
            self.nspawn.wait(timeout=60)

    def close(self):
        self.stop(timeout=60)
        self.kill()
        self.lab.leave(self.number)
        self.ns.close()
        run(["umount", "-l", self.merged], check=False)


class S3Gateway:
    """A real S3 endpoint for the JuiceFS volume: juicefs's own gateway over a small
    volume of its own (SQLite metadata, a local directory), in a network namespace of its
    own joined to the lab as 10.213.17.100. It checks the access and secret key."""

    PORT = 9000
    BUCKET = "gwvol"
    ACCESS_KEY = "systemtest"
    SECRET_KEY = "systemtest-secret-7c1"

    def __init__(self, lab, directory):
        self.dir, self.lab = directory, lab
        self.ns = NetNs()
        lab.join(self.ns, 100)
        os.makedirs(os.path.join(directory, "data"), exist_ok=True)
        self.env = dict(os.environ, HOME=directory, MINIO_ROOT_USER=self.ACCESS_KEY,
                        MINIO_ROOT_PASSWORD=self.SECRET_KEY)
        meta = f"sqlite3://{directory}/meta.db"
        run([JUICEFS, "format", "--no-update", meta, self.BUCKET, "--bucket",
             os.path.join(directory, "data") + "/", "--trash-days=0"], env=self.env)
        log = open(os.path.join(directory, "gateway.log"), "ab")
        self.proc = subprocess.Popen(
            self.ns.cmd([JUICEFS, "gateway", meta, f"0.0.0.0:{self.PORT}", "--no-banner",
                         "--cache-dir", os.path.join(directory, "cache"), "--metrics",
                         "127.0.0.1:9569", "--no-usage-report"]),
            env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            start_new_session=True)
        log.close()
        assert wait_until(lambda: self.proc.poll() is not None or self.ns.sh(
            f"ss -ltn | grep -q ':{self.PORT} '", check=False).returncode == 0, 60, 0.2)
        assert self.proc.poll() is None, open(os.path.join(directory, "gateway.log")).read()

    @property
    def url(self):
        return f"http://{GATEWAY_ADDRESS}:{self.PORT}/{self.BUCKET}"

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=30)
        self.lab.leave(100)
        self.ns.close()


def to_yaml(value, indent=0):
    """The small YAML the agent reads: nested mappings of quoted text."""
    lines = []
    for key, item in value.items():
        if isinstance(item, dict):
            lines.append(" " * indent + f"{key}:")
            lines.append(to_yaml(item, indent + 2).rstrip("\n"))
        else:
            lines.append(" " * indent + f"{key}: {json.dumps(str(item))}")
    return "\n".join(lines) + "\n"


def agent_config(storage_ip, gateway, password, **sections):
    """A JuiceFS node's configuration on the gateway's bucket, Debian's exporter program."""
    config = {
        "version": "system-test",
        "storage": {
            "directory": "/data/ndfs",
            "driver": {
                "type": "juicefs", "mountPoint": "jfs", "backupMeta": "0",
                "metadata": {"driver": "redis", "storageIp": storage_ip,
                             "masterName": "mymaster", "password": password},
            },
            "backend": {"type": "s3", "endpoint": gateway.url,
                        "accessKey": gateway.ACCESS_KEY, "secretKey": gateway.SECRET_KEY},
        },
        "node": {"redisExporter": "/usr/bin/prometheus-redis-exporter"},
    }
    config.update(sections)
    return config


def _package_dependencies(deb):
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    names = {part.split()[0] for alternative in depends.split(",") for part in
             alternative.split("|")[:1] if part.strip()}
    return sorted(names)


@pytest.fixture(scope="session")
def package():
    """The .deb of the tree, built by the build directory's `package` target."""
    if not os.path.exists(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
        pytest.skip(f"{BUILD_DIR} is not a CMake build directory")
    run(["cmake", "--build", BUILD_DIR, "--target", "package"], timeout=1800)
    debs = sorted(f for f in os.listdir(BUILD_DIR) if f.startswith("ndfs_") and
                  f.endswith(".deb"))
    assert debs, os.listdir(BUILD_DIR)
    return os.path.join(BUILD_DIR, debs[-1])


@pytest.fixture(scope="session")
def workdir():
    base = os.environ.get("NDFS_SYSTEM_WORKDIR", "/var/tmp")
    os.makedirs(base, exist_ok=True)
    path = tempfile.mkdtemp(prefix="ndfs-system-", dir=base)
    yield path
    if not os.environ.get("NDFS_SYSTEM_KEEP"):
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="session")
def debian_root(workdir, package):
    """The nodes' Debian 12 root, built once per run (or NDFS_SYSTEM_ROOT, a root that an
    earlier run kept, when set)."""
    if os.environ.get("NDFS_SYSTEM_ROOT"):
        return os.environ["NDFS_SYSTEM_ROOT"]
    root = os.path.join(workdir, "root")
    packages = NODE_PACKAGES + _package_dependencies(package)
    # The machine's own Debian sources when it has them (the same mirror and snapshot).
    sources = "/etc/apt/sources.list.d/debian.sources"
    mirrors = [sources] if os.path.exists(sources) else []
    start = time.monotonic()
    run(["mmdebstrap", "--variant=minbase", "--include=" + ",".join(packages),
         f"--customize-hook=copy-in {JUICEFS} /usr/local/bin",
         # No timers of their own during a test: apt and man-db would run at boot.
         "--customize-hook=chroot \"$1\" systemctl mask apt-daily.timer "
         "apt-daily-upgrade.timer man-db.timer e2scrub_all.timer fstrim.timer",
         "bookworm", root, *mirrors], timeout=900)
    TIMINGS["Debian root built by mmdebstrap"] = time.monotonic() - start
    return root


@pytest.fixture(scope="session")
def upgrade_package(package, workdir):
    """The tree's package again as a newer version: what `dpkg -i` of a later build
    finds (same files, a higher version)."""
    unpacked = os.path.join(workdir, "upgrade")
    run(["dpkg-deb", "-R", package, unpacked])
    control = os.path.join(unpacked, "DEBIAN", "control")
    with open(control) as f:
        lines = f.read().splitlines()
    version = next(line.split(":", 1)[1].strip() for line in lines if line.startswith("Version:"))
    newer = version + "+1"
    with open(control, "w") as f:
        f.write("\n".join(f"Version: {newer}" if line.startswith("Version:") else line
                          for line in lines) + "\n")
    deb = os.path.join(workdir, f"ndfs_{newer}.deb")
    run(["dpkg-deb", "--root-owner-group", "-b", unpacked, deb])
    return deb, newer


@pytest.fixture(scope="session")
def lab():
    network = Lab()
    yield network
    network.close()


@pytest.fixture(scope="module")
def gateway(lab, workdir, request):
    """An S3 endpoint of the test module's own: each module formats a volume of its own."""
    gw = S3Gateway(lab, os.path.join(workdir, "gateway-" + request.module.__name__))
    yield gw
    gw.close()


@contextlib.contextmanager
def nodes(debian_root, workdir, lab, numbers, group):
    """Nodes 10.213.17.<number> with their files under workdir/<group>."""
    made = []
    try:
        for number in numbers:
            made.append(Node(debian_root, os.path.join(workdir, group), lab, number))
        yield made
    finally:
        for node in made:
            node.close()

"""Confined paths, one mount per path and self-healing mounts, end to end.

Every path a command takes is checked before anything runs: the attacks below are refused
with their message in the callback and leave the node as it was. Concurrent /mount of one
place run its mount program once. A dead mount of the volume (its juicefs process killed:
ENOTCONN) is detached and mounted again with the start-up options, by /mount and by the
agent itself within a heartbeat period; a dead mount of anything else in the way of /mount,
or of the start-up mount, is left alone and fails the mount.

The NFS node runs on the recording fake mount program of conftest (no kernel NFS client
here); the foreign dead mounts are real FUSE mounts of tests/fixtures/health_check_fuse.py.
The JuiceFS node (juicefs_support.py) runs the real juicefs program and redis-server, with
/etc an overlay in its own mount namespace, so a refusal that failed would not reach the
machine's files."""

import concurrent.futures
import errno
import gzip
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import urllib.request

import pytest

from conftest import (REPO, CallbackReceiver, nfs_config, run_command, send_command,
                      wait_until)
from juicefs_support import JuiceFsNode, NetNs, real_juicefs

FUSE_SERVER = os.path.join(REPO, "tests", "fixtures", "health_check_fuse.py")
needs_fuse = pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="needs /dev/fuse")


def mounts_at(pid, path):
    """The types of the mounts stacked at ``path`` in the namespace of process ``pid``."""
    with open(f"/proc/{pid}/mountinfo") as f:
        rows = [line.split() for line in f]
    return [row[row.index("-") + 1] for row in rows if row[4] == path]


@pytest.fixture
def confined_node(agent, fake_mount, tmp_path):
    """An NFS agent whose host paths must lie below its storage directory."""
    storage = str(tmp_path / "storage")
    config = nfs_config(storage)
    config["security"] = {"allowedPaths": storage}
    a = agent(config, path_prefix=fake_mount.bin_dir, mtab_file=True)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    return a, storage


def test_host_path_attacks_are_refused_and_change_nothing(confined_node, fake_mount, callback):
    a, storage = confined_node
    cases = [
        ("/mount", {"mount_path": "/usr/local/bin"},
         'invalid mount_path "/usr/local/bin": lies below the system directory /usr'),
        ("/mount", {"mount_path": "/etc/cron.d"},
         'invalid mount_path "/etc/cron.d": lies below the system directory /etc'),
        ("/mount", {"mount_path": "rel/dir"},
         'invalid mount_path "rel/dir": must be an absolute path'),
        ("/mount", {"mount_path": storage + "/../outside"},
         f'invalid mount_path "{storage}/../outside": leads to'
         f' "{os.path.dirname(storage)}/outside", which lies outside storage.directory and'
         " security.allowedPaths"),
        # A line feed would let the value write a line of its own into the log.
        ("/mount", {"mount_path": storage + "/m\n2026-01-01 00:00:00 INFO forged"},
         f'invalid mount_path "{storage}/m\\n2026-01-01 00:00:00 INFO forged": contains a'
         " control character"),
        ("/mount", {"mount_path": storage + "/../../../../../../../../etc/x"},
         f'invalid mount_path "{storage}/../../../../../../../../etc/x": leads to "/etc/x",'
         " which lies below the system directory /etc"),
        ("/mount", {"mount_path": storage + "/ok\u0000/../../../etc"},
         f'invalid mount_path "{storage}/ok\\x00/../../../etc": contains a NUL byte'),
        ("/mount", {"mount_path": storage + "/m", "sub_dir": "../../other"},
         'invalid sub_dir "../../other": must not contain a ".." element'),
        ("/setQuota", {"mount_path": "/../x", "capacity": "1"},
         'invalid mount_path "/../x": must not contain a ".." element'),
        ("/clone", {"src_path": "/etc/shadow", "dst_path": storage + "/copy"},
         'invalid src_path "/etc/shadow": lies below the system directory /etc'),
        ("/storage/metadata/backup", {"path": "/etc/passwd"},
         'invalid path "/etc/passwd": lies below the system directory /etc'),
    ]
    with open(f"/proc/{a.pid}/mountinfo") as f:
        mounts_before = f.read()
    calls_before = fake_mount.calls()
    entries_before = sorted(os.listdir(a.dir))

    for path, body, error in cases:
        reply = run_command(a, callback, path, body).json()
        assert (reply["success"], reply["error"]) == (False, error), body

    assert fake_mount.calls() == calls_before
    with open(f"/proc/{a.pid}/mountinfo") as f:
        assert f.read() == mounts_before
    assert sorted(os.listdir(a.dir)) == entries_before  # no rel/dir below the working directory
    assert not os.path.exists(os.path.join(os.path.dirname(storage), "outside"))


def test_concurrent_mounts_of_one_place_run_mount_once(confined_node, fake_mount, callback):
    a, storage = confined_node
    target = os.path.join(storage, "shared")
    # Four spellings of one place: the lock is taken on where they lead.
    spellings = [target, target + "/", target + "/.", storage + "/x/../shared"]
    bodies = [{"mount_path": spellings[i % len(spellings)]} for i in range(20)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
        sent = list(pool.map(lambda body: send_command(a, "/mount", body, callback.url), bodies))
    assert all(status == 200 for status, _, _ in sent)
    posts = callback.wait_for(20)
    assert len(posts) == 20
    assert all(p.json() == {"version": "", "success": True, "error": ""} for p in posts)
    assert [c for c in fake_mount.calls() if c[-1] == target] == [
        ["-t", "nfs", "-o", "vers=3,tcp,async,nolock,mountproto=tcp,rsize=1048576,wsize=1048576",
         "nfs.example:/export", target]]
    assert mounts_at(a.pid, target) == ["tmpfs"]


def start_fuse_in(pid, mount_point, tmp_path, fsname="", subtype=""):
    """The FUSE server mounted at ``mount_point`` inside the mount namespace of ``pid``,
    listed with source ``fsname`` and type "fuse.<subtype>" when given."""
    server = subprocess.Popen(
        ["nsenter", "-t", str(pid), "-m", "/usr/bin/python3", FUSE_SERVER, mount_point,
         str(tmp_path / "fuse-ops.log"), str(tmp_path / "fuse-gate"), fsname, subtype],
        stdin=subprocess.DEVNULL, start_new_session=True)
    assert wait_until(lambda: mounts_at(pid, mount_point) or server.poll() is not None, 30)
    want = "fuse." + subtype if subtype else "fuse"
    assert mounts_at(pid, mount_point) == [want], "the FUSE server did not mount"
    return server


def stat_errno(path):
    try:
        os.stat(path)
        return 0
    except OSError as e:
        return e.errno


def kill(server):
    server.send_signal(signal.SIGKILL)
    server.wait(timeout=30)


@needs_fuse
def test_mount_leaves_a_foreign_dead_fuse_mount_alone(agent, fake_mount, callback, tmp_path):
    storage = str(tmp_path / "storage")
    a = agent(nfs_config(storage), path_prefix=fake_mount.bin_dir)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    target = os.path.join(storage, "dead")
    os.makedirs(target)
    server = start_fuse_in(a.pid, target, tmp_path)
    try:
        kill(server)
        assert stat_errno(a.ns_path(target)) == errno.ENOTCONN
        calls = fake_mount.calls()

        reply = run_command(a, callback, "/mount", {"mount_path": target}).json()
        assert reply == {"version": "", "success": False,
                         "error": "mount point holds another file system"}
        assert mounts_at(a.pid, target) == ["fuse"]  # still there, still dead
        assert stat_errno(a.ns_path(target)) == errno.ENOTCONN
        assert fake_mount.calls() == calls
        assert (f"mount point {target} is dead (Transport endpoint is not connected) and holds"
                " another file system (fuse from MemoryFs); left as it is") in a.log()
        assert f"detached dead mount {target}" not in a.log()
    finally:
        if server.poll() is None:
            kill(server)


def pause(server):
    """Stops the server and waits until each of its threads is stopped (none can answer)."""
    server.send_signal(signal.SIGSTOP)
    tasks = f"/proc/{server.pid}/task"

    def stopped():
        for task in os.listdir(tasks):
            with open(f"{tasks}/{task}/stat") as f:
                if f.read().rpartition(")")[2].split()[0] != "T":
                    return False
        return True
    assert wait_until(stopped, 30)


@needs_fuse
def test_mount_of_a_hung_mount_is_reported_and_left_alone(agent, fake_mount, callback, tmp_path):
    storage = str(tmp_path / "storage")
    a = agent(nfs_config(storage), path_prefix=fake_mount.bin_dir)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    target = os.path.join(storage, "hung")
    os.makedirs(target)
    server = start_fuse_in(a.pid, target, tmp_path)
    try:
        pause(server)
        calls = fake_mount.calls()
        reply = run_command(a, callback, "/mount", {"mount_path": target}).json()
        assert reply == {"version": "", "success": False, "error": f'invalid mount_path "{target}":'
                         " cannot be resolved: no answer from its file system within 10 s"}
        assert fake_mount.calls() == calls
        assert mounts_at(a.pid, target) == ["fuse"]
    finally:
        server.send_signal(signal.SIGCONT)
        kill(server)


@needs_fuse
def test_start_up_leaves_a_foreign_dead_mount_at_its_mount_point_alone(agent, fake_mount,
                                                                        tmp_path):
    storage = str(tmp_path / "storage")
    mount_point = os.path.join(storage, "bentoml")
    os.makedirs(mount_point)
    # Inside the agent's namespace, before it starts: a FUSE mount whose server is killed.
    prelude = f"""set -e
/usr/bin/python3 {FUSE_SERVER} {mount_point} {tmp_path}/fuse-ops.log {tmp_path}/fuse-gate &
server=$!
i=0
until grep -q " {mount_point} fuse " /proc/self/mounts; do
  i=$((i + 1)); [ $i -lt 300 ]; sleep 0.1
done
kill -9 $server
wait $server || true
"""
    a = agent(nfs_config(storage), path_prefix=fake_mount.bin_dir, prelude=prelude)
    # The start-up mount cannot be made: an abort, logged, and the start fails (status 3).
    assert a.wait_exit() == 3, a.stderr()
    assert "nimbra-dfs aborted: mount point holds another file system" in a.log()
    assert f"mount point {mount_point} is dead (Transport endpoint is not connected)" in a.log()
    assert fake_mount.calls() == []


# --- the real juicefs program ---------------------------------------------------------------

needs_juicefs = pytest.mark.skipif(real_juicefs() is None or not os.path.exists("/dev/fuse"),
                                   reason="needs the juicefs program of scripts/setup.sh and FUSE")


@pytest.fixture(scope="module")
def jfs_node(tmp_path_factory):
    ns = NetNs()
    n = JuiceFsNode(tmp_path_factory.mktemp("jfs"), ns)
    try:
        assert n.wait_ready(), f"agent did not start:\n{n.stderr()}\n{n.log()}"
        with ns.entered():
            n.callback = CallbackReceiver()
        yield n
    finally:
        if hasattr(n, "callback"):
            n.callback.close()
        n.close()
        ns.close()


def juicefs_mounts(node):
    return [m for m in node.mounts() if m[1] == "fuse.juicefs"]


@needs_juicefs
def test_system_directories_and_their_parents_are_never_mount_points(jfs_node):
    node = jfs_node
    volume = node.ns_path(node.mount_point)
    marker = os.path.join(node.root, "planted-ran")
    with open(os.path.join(volume, "juicefs"), "w") as f:
        f.write(f"#!/bin/sh\necho ran >> {marker}\nexit 0\n")
    os.chmod(os.path.join(volume, "juicefs"), stat.S_IRWXU)
    mounts_before = node.mounts()
    runs_before = len(node.juicefs_calls())
    cases = [
        ("/", "is the root directory"),
        ("/var", "is the system directory /var"),
        ("/home", "is the system directory /home"),
        ("/opt", "is the system directory /opt"),
        ("/srv", "is the system directory /srv"),
        ("/tmp", "is the system directory /tmp"),
        ("/var/cache", "lies below the system directory /var"),
        ("/var/tmp", "lies below the system directory /var"),
        ("/var/mail", "lies below the system directory /var"),
        ("/var/spool/cron", "lies below the system directory /var"),
        ("/usr/local", "lies below the system directory /usr"),
        ("/usr/local/bin", "lies below the system directory /usr"),
        ("/etc/profile.d", "lies below the system directory /etc"),
        # Inside the volume anyone may rename what lies on the way.
        (node.mount_point + "/sub",
         f'is not a trusted path: "{node.mount_point}" can be written by other users'),
    ]
    for target, reason in cases:
        reply = run_command(node, node.callback, "/mount", {"mount_path": target}).json()
        assert (reply["success"], reply["error"]) == (
            False, f'invalid mount_path "{target}": {reason}'), reply
    assert node.mounts() == mounts_before
    assert len(node.juicefs_calls()) == runs_before
    assert not os.path.exists(os.path.join(volume, "sub"))
    # Any later command runs the agent's own juicefs, not the planted one.
    run_command(node, node.callback, "/setQuota", {"mount_path": "/planted-quota", "capacity": "1"})
    assert not os.path.exists(marker)
    os.unlink(os.path.join(volume, "juicefs"))


# The attacker: an unprivileged user (nobody) that only gets a descriptor of a directory it
# may write (the volume, a sticky directory), as a local user on a node reaches them.
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

# Makes the directory DIR and the link LINK -> TARGET in the directory of descriptor FD,
# then exchanges the two names with renameat2(RENAME_EXCHANGE) until killed, printing the
# number of exchanges done every 50.
SWAPPER = """import ctypes, os, sys
fd, d, link, target = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
libc = ctypes.CDLL(None, use_errno=True)
os.mkdir(d, 0o755, dir_fd=fd)
os.symlink(target, link, dir_fd=fd)
print(0, flush=True)
n = 0
while True:
    if libc.renameat2(fd, d.encode(), fd, link.encode(), 2) != 0:
        sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
    n += 1
    if n % 50 == 0:
        print(n, flush=True)
"""


class Swapper:
    """The attacker's exchange loop, run as nobody on the directory ``path`` (a path as the
    test sees it); ``swaps`` is the number of exchanges done so far."""

    def __init__(self, path, d, link, target):
        import threading
        self.fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        self.proc = subprocess.Popen(NOBODY + ["/usr/bin/python3", "-c", SWAPPER, str(self.fd), d, link,
                                               target], pass_fds=[self.fd],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.swaps = -1
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        assert wait_until(lambda: self.swaps >= 0 or self.proc.poll() is not None, 30)
        assert self.proc.poll() is None, self.proc.stderr.read()

    def _read(self):
        for line in self.proc.stdout:
            self.swaps = int(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        self.reader.join(timeout=30)
        os.close(self.fd)


def commands_during_swaps(node, swapper, path, bodies, least=1000, calls=100, bound=600):
    """Sends the commands of ``bodies`` in turn while ``swapper`` runs, at least ``calls``
    of them and until it exchanged at least ``least`` times after the first was sent;
    returns every reply."""
    replies = []
    start = swapper.swaps
    deadline = time.monotonic() + bound  # only against a hang
    while ((swapper.swaps - start < least or len(replies) < calls)
           and time.monotonic() < deadline):
        for body in bodies:
            replies.append(run_command(node, node.callback, path, body).json())
    assert swapper.proc.poll() is None, swapper.proc.stderr.read()
    assert swapper.swaps - start >= least
    return replies


@needs_juicefs
def test_swapping_a_directory_with_a_link_during_mounts_never_mounts_outside(jfs_node):
    node = jfs_node
    mounts_before = node.mounts()
    runs_before = len(node.juicefs_calls())
    swapper = Swapper(node.ns_path(node.mount_point), "d", "l", "/usr/local/bin")
    try:
        bodies = [{"mount_path": node.mount_point + "/d"},
                  {"mount_path": node.mount_point + "/d/x"}]
        replies = commands_during_swaps(node, swapper, "/mount", bodies)
    finally:
        swapper.stop()
    assert replies and all(r["success"] is False for r in replies)
    # Depending on the moment: the link's place, the volume that anyone may change, or a
    # name that changed while it was read.
    for r in replies:
        assert ("lies below the system directory /usr" in r["error"]
                or "is not a trusted path" in r["error"]
                or "cannot be resolved" in r["error"]), r
    assert node.mounts() == mounts_before
    assert len(node.juicefs_calls()) == runs_before


@pytest.fixture
def shared_dir():
    """A root-owned sticky directory in /tmp that everyone may add entries to."""
    path = tempfile.mkdtemp(prefix="ndfs-shared-", dir="/tmp")
    os.chmod(path, 0o1777)
    yield path
    shutil.rmtree(path)


def as_nobody(*argv):
    subprocess.run(NOBODY + list(argv), check=True, capture_output=True, timeout=30)


@needs_juicefs
def test_backup_ignores_a_planted_temporary_link_and_is_for_root_only(jfs_node, shared_dir):
    node = jfs_node
    victim = os.path.join(node.root, "root-only.txt")
    with open(victim, "w") as f:
        f.write("root only\n")
    os.chmod(victim, 0o600)
    target = os.path.join(shared_dir, "meta.json")
    # juicefs itself would write through <path>.tmp and make the dump readable by all.
    as_nobody("ln", "-s", victim, target + ".tmp")
    reply = run_command(node, node.callback, "/storage/metadata/backup", {"path": target}).json()
    assert reply == {"success": True, "error": ""}
    with open(victim) as f:
        assert f.read() == "root only\n"
    st = os.lstat(target)
    assert (stat.S_ISREG(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid) == (True, 0o600, 0)
    with open(target) as f:
        assert "Setting" in json.load(f)
    assert sorted(os.listdir(shared_dir)) == ["meta.json", "meta.json.tmp"]

    # A link of theirs at the target itself, or a target of theirs, is refused.
    planted = os.path.join(shared_dir, "theirs.json")
    as_nobody("ln", "-s", victim, planted)
    reply = run_command(node, node.callback, "/storage/metadata/backup", {"path": planted}).json()
    assert reply == {"success": False, "error": f'invalid path "{planted}": is a symbolic link'}
    with open(victim) as f:
        assert f.read() == "root only\n"


@needs_juicefs
def test_swapping_the_backup_directory_never_writes_outside(jfs_node, shared_dir):
    node = jfs_node
    private = os.path.join(node.root, "private")
    os.makedirs(private, exist_ok=True)
    runs_before = len(node.juicefs_calls())
    swapper = Swapper(shared_dir, "d", "l", private)
    try:
        replies = commands_during_swaps(node, swapper, "/storage/metadata/backup",
                                        [{"path": os.path.join(shared_dir, "d", "meta.json")}])
    finally:
        swapper.stop()
    # Whichever name it met: the directory of nobody's, or nobody's link, in a sticky
    # directory anyone may add to; or a name that changed while it was read.
    assert replies and all(r["success"] is False for r in replies)
    for r in replies:
        assert (("is not a trusted path" in r["error"] and "belongs to uid 65534" in r["error"])
                or "cannot be resolved" in r["error"]), r
    assert os.listdir(private) == []
    assert len(node.juicefs_calls()) == runs_before


@needs_juicefs
def test_backup_never_writes_into_system_files(jfs_node):
    node = jfs_node
    volume = node.ns_path(node.mount_point)
    with open(node.ns_path("/etc/passwd"), "rb") as f:
        passwd = f.read()
    os.symlink("/etc", os.path.join(volume, "etclink"))
    cases = [
        ("/etc/passwd", 'invalid path "/etc/passwd": lies below the system directory /etc'),
        (node.mount_point + "/etclink/x.json",
         f'invalid path "{node.mount_point}/etclink/x.json": leads to "/etc/x.json",'
         " which lies below the system directory /etc"),
        (node.mount_point + "/etclink", "invalid path "
         f'"{node.mount_point}/etclink": leads to "/etc", which is the system directory /etc'),
        # Inside the volume anyone may rename the directory under the file.
        (node.mount_point + "/meta-backup.json", f'invalid path "{node.mount_point}'
         f'/meta-backup.json": is not a trusted path: "{node.mount_point}" can be written by'
         " other users"),
    ]
    for path, error in cases:
        reply = run_command(node, node.callback, "/storage/metadata/backup", {"path": path}).json()
        assert (reply["success"], reply["error"]) == (False, error)
    with open(node.ns_path("/etc/passwd"), "rb") as f:
        assert f.read() == passwd
    assert not os.path.exists(node.ns_path("/etc/x.json"))
    assert not os.path.exists(os.path.join(volume, "meta-backup.json"))
    os.unlink(os.path.join(volume, "etclink"))

    # In a directory of root's a backup works, compressed when its name asks for it.
    good = os.path.join(node.root, "backups", "meta.json.gz")
    os.makedirs(os.path.dirname(good), exist_ok=True)
    reply = run_command(node, node.callback, "/storage/metadata/backup", {"path": good}).json()
    assert reply == {"success": True, "error": ""}
    with gzip.open(good) as f:
        assert "Setting" in json.load(f)
    assert stat.S_IMODE(os.stat(good).st_mode) == 0o600


def kill_mount_daemons(node):
    """Kills the juicefs processes serving the start-up mount and waits until it is dead."""
    daemons = [pid for pid, argv in node.juicefs_processes().items()
               if "mount" in argv and node.mount_point in argv]
    assert daemons, node.juicefs_processes()
    for pid in daemons:
        os.kill(pid, signal.SIGKILL)
    assert wait_until(lambda: not any(p in node.juicefs_processes() for p in daemons), 30)
    # The kernel may answer from its attribute cache for a moment after the server died.
    assert wait_until(lambda: stat_errno(node.ns_path(node.mount_point)) == errno.ENOTCONN, 30)


def start_up_mount_call(node):
    """The argument list of the agent's first juicefs mount: the start-up mount."""
    return next(args for args, _ in node.juicefs_calls() if args[0] == "mount")


def mount_heals(node):
    """ndfs_mount_heals_total on the node's metrics page (port 9102 with JuiceFS)."""
    with node.ns.entered():
        with urllib.request.urlopen("http://127.0.0.1:9102/metrics", timeout=30) as resp:
            page = resp.read().decode()
    return float(re.search(r"^ndfs_mount_heals_total (\S+)$", page, re.M).group(1))


# The start-up mount is checked once per heartbeat period (30 s); a heal then takes a probe
# and a juicefs mount. A bound on a hang, not a figure.
HEAL_BOUND = 120


@needs_juicefs
def test_the_start_up_mount_heals_itself_with_its_start_up_options(jfs_node):
    node = jfs_node
    start_up = start_up_mount_call(node)
    assert "--cache-dir=" + os.path.join(node.storage, "ndfs-cache") in start_up
    assert start_up[start_up.index("--backup-meta") + 1] == "0"
    heals, calls = mount_heals(node), len(node.juicefs_calls())
    healed_line = f"start-up mount {node.mount_point} mounted again"
    logged = node.log().count(healed_line)

    kill_mount_daemons(node)
    assert wait_until(lambda: node.log().count(healed_line) > logged, HEAL_BOUND, 0.5), node.log()

    assert [args for args, _ in node.juicefs_calls()[calls:]] == [start_up]  # options intact
    assert (f"start-up mount {node.mount_point} is dead (Transport endpoint is not connected);"
            " mounting it again") in node.log()
    assert node.mounts().count((node.mount_point, "fuse.juicefs")) == 1  # nothing dead below
    assert stat_errno(node.ns_path(node.mount_point)) == 0
    assert mount_heals(node) == heals + 1
    ping = run_command(node, node.callback, "/ping").json()
    assert (ping["success"], ping["error"]) == (True, ""), ping


@needs_juicefs
def test_mount_repairs_the_volume_after_its_juicefs_process_died(jfs_node):
    node = jfs_node
    start_up = start_up_mount_call(node)
    heals, calls = mount_heals(node), len(node.juicefs_calls())
    kill_mount_daemons(node)

    reply = run_command(node, node.callback, "/mount", {"mount_path": node.mount_point}).json()
    assert reply == {"version": "", "success": True, "error": ""}
    # Whichever came first, /mount or the periodic check, mounted it once, with the start-up
    # options; the other found it mounted.
    assert [args for args, _ in node.juicefs_calls()[calls:]] == [start_up]
    assert node.mounts().count((node.mount_point, "fuse.juicefs")) == 1
    ping = run_command(node, node.callback, "/ping").json()
    assert (ping["success"], ping["error"]) == (True, ""), ping
    assert f"detached dead mount {node.mount_point}" in node.log()
    assert mount_heals(node) == heals + 1


@needs_juicefs
def test_mount_leaves_another_volumes_dead_mount_alone(jfs_node, tmp_path):
    node = jfs_node
    target = os.path.join(node.storage, "other-volume")
    os.makedirs(node.ns_path(target))
    server = start_fuse_in(node.agent.pid, target, tmp_path, "JuiceFS:othervol", "juicefs")
    try:
        kill(server)
        assert stat_errno(node.ns_path(target)) == errno.ENOTCONN
        calls = len(node.juicefs_calls())
        reply = run_command(node, node.callback, "/mount", {"mount_path": target}).json()
        assert reply == {"version": "", "success": False,
                         "error": "mount point holds another file system"}
        assert mounts_at(node.agent.pid, target) == ["fuse.juicefs"]
        assert stat_errno(node.ns_path(target)) == errno.ENOTCONN
        assert node.juicefs_calls()[calls:] == []
    finally:
        if server.poll() is None:
            kill(server)

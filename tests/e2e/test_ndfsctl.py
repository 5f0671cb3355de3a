"""ndfsctl, the command-line client, against the real agent: it sends one command, receives
the result on its own callback listener and turns it into output and an exit status.

The node is an NFS node on the recording fake mount program of conftest (this machine's
kernel has no NFS client)."""

import json
import os
import pty
import select
import stat
import subprocess
import sys
import urllib.parse

import pytest

from conftest import NDFS_BINARY, free_port, nfs_config, wait_until

NDFSCTL = os.path.abspath(os.environ.get("NDFSCTL_BINARY")
                          or os.path.join(os.path.dirname(NDFS_BINARY), "ndfsctl"))
# Bounds a broken client; the client's own -timeout is shorter.
RUN_TIMEOUT = 120


def ndfsctl(*args):
    return subprocess.run([NDFSCTL, *args], capture_output=True, text=True, timeout=RUN_TIMEOUT,
                          stdin=subprocess.DEVNULL)


@pytest.fixture
def node(agent, fake_mount, tmp_path):
    a = agent(nfs_config(str(tmp_path / "storage")), path_prefix=fake_mount.bin_dir,
              mtab_file=True)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    return a


def test_ping_succeeds_and_prints_the_result(node):
    r = ndfsctl("-agent", node.addr, "-timeout", "60s", "ping")
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert r.stdout.endswith("}\n") and r.stdout.count("\n") == 1  # compact off a terminal
    result = json.loads(r.stdout)
    assert list(result) == ["usedCapacity", "config", "success", "error"]
    assert (result["success"], result["error"]) == (True, "")
    assert result["config"]["storage"]["driver"]["type"] == "nfs"
    # The agent saw a fresh task id and a callback URL on the loopback address.
    line = node.wait_log("[RECV]")
    fields = json.loads(line[line.index("{\"callbackurl\""):])
    assert fields["callbackurl"].startswith("http://127.0.0.1:")
    assert len(fields["taskuuid"]) == 36


def test_setquota_that_fails_validation_exits_1_with_the_error(node):
    r = ndfsctl("-agent", node.addr, "setQuota", "mount_path=/quota")
    assert r.returncode == 1, r.stderr
    error = ("bind request body failed: Key: 'SetQuotaReq.Capacity' Error:Field validation "
             "for 'Capacity' failed on the 'required' tag")
    assert json.loads(r.stdout) == {"success": False, "error": error}
    assert r.stderr == f"ndfsctl: setQuota failed: {error}\n"


def test_key_value_body_reaches_the_driver(node, fake_mount, tmp_path):
    target = str(tmp_path / "mnt" / "a b")
    r = ndfsctl("-agent", node.addr, "mount", f"mount_path={target}", "sub_dir=team")
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout) == {"version": "", "success": True, "error": ""}
    assert fake_mount.calls()[-1][-1] == target


def test_agent_that_is_not_there_exits_2():
    port = free_port()
    r = ndfsctl("-agent", f"127.0.0.1:{port}", "-timeout", "30s", "ping")
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.startswith(f"ndfsctl: cannot send /ping to http://127.0.0.1:{port}: ")


def test_no_result_within_the_timeout_exits_2(agent, fake_mount, tmp_path):
    # The agent accepts the command but may not call this host back.
    a = agent(nfs_config(str(tmp_path / "storage"), security={"callbackHosts": "192.0.2.1"}),
              path_prefix=fake_mount.bin_dir, mtab_file=True)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    r = ndfsctl("-agent", a.addr, "-timeout", "2s", "connect")
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.startswith("ndfsctl: no result for connect within 2s (task ")
    assert a.wait_log('host "127.0.0.1" is not allowed by security.callbackHosts')


# Another local user who learnt the listener's port (any user reads /proc/net/tcp) and the
# task id posts a forged success: to the plain callback path and to a guessed token.
FORGER = r"""
import http.client, sys
port, task = int(sys.argv[1]), sys.argv[2]
for path in ("/callback", "/callback/" + "0" * 32):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", path, b'{"success":true,"error":""}',
                 {"Taskuuid": task, "Content-Type": "application/json"})
    print(conn.getresponse().status, flush=True)
    conn.close()
"""


def test_a_result_forged_by_another_user_is_refused_and_the_real_one_printed(
        agent, fake_mount, gate, tmp_path):
    a = agent(nfs_config(str(tmp_path / "storage")), path_prefix=gate.path_prefix(fake_mount),
              mtab_file=True)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    gate.close()  # the mount waits, then fails, once the gate opens
    client = subprocess.Popen([NDFSCTL, "-agent", a.addr, "-timeout", "90s", "mount",
                               f"mount_path={tmp_path / 'mnt'}"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: gate.waiting() == 1, 60)
        line = a.wait_log("[RECV]")
        fields = json.loads(line[line.index("{\"callbackurl\""):])
        port = urllib.parse.urlsplit(fields["callbackurl"]).port
        forged = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 sys.executable, "-c", FORGER, str(port), fields["taskuuid"]],
                                capture_output=True, text=True, timeout=60)
        assert forged.stdout.split() == ["404", "404"], forged.stderr
        assert client.poll() is None  # still waiting for the real result
    finally:
        gate.open()
    out, err = client.communicate(timeout=RUN_TIMEOUT)
    assert client.returncode == 1, out + err
    result = json.loads(out)
    assert result["success"] is False and result["error"]
    assert err.startswith("ndfsctl: mount failed: ")


def test_usage_errors_exit_2_and_help_lists_the_commands():
    r = ndfsctl("mount", "mount_pth=/x")
    assert r.returncode == 2
    assert "mount has no body field \"mount_pth\" (fields: mount_path, sub_dir)" in r.stderr
    r = ndfsctl("-h")
    assert r.returncode == 0
    for line in ["ping                      (no fields)",
                 "clone                     src_path*, dst_path*",
                 "mount                     mount_path*, sub_dir",
                 "setQuota                  mount_path*, capacity*",
                 "storage/metadata/backup   path*",
                 "storage/metadata/restore  (body ignored)"]:
        assert line in r.stdout


def test_version_is_the_agents():
    r = ndfsctl("-version")
    agent = subprocess.run([NDFS_BINARY, "-version"], capture_output=True, text=True,
                           timeout=RUN_TIMEOUT)
    assert r.returncode == 0
    # "ndfsctl <version> (<revision>)"; the revision is that of each binary's last link.
    name, version, revision = r.stdout.split()
    assert (name, version) == ("ndfsctl", agent.stdout.split()[1])
    assert revision.startswith("(") and revision.endswith(")")


def test_result_is_indented_on_a_terminal(node):
    leader, follower = pty.openpty()
    try:
        proc = subprocess.Popen([NDFSCTL, "-agent", node.addr, "connect"], stdout=follower,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        os.close(follower)
        follower = None
        out = b""
        while True:
            ready, _, _ = select.select([leader], [], [], RUN_TIMEOUT)
            if not ready:
                break
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal closes when the client ends
                break
            if not chunk:
                break
            out += chunk
        assert proc.wait(timeout=RUN_TIMEOUT) == 0, proc.stderr.read()
    finally:
        os.close(leader)
        if follower is not None:
            os.close(follower)
    assert out.replace(b"\r\n", b"\n") == b'{\n  "success": true,\n  "error": ""\n}\n'


# --- the agent's caller authentication and TLS ------------------------------------------

def write_secret(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, stat.S_IRUSR | stat.S_IWUSR)
    return str(path)


def started(a):
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    return a


@pytest.fixture
def token_node(agent, fake_mount, tmp_path):
    token_file = write_secret(tmp_path / "token", "e2e-token-7f3a\n")
    return started(agent(nfs_config(str(tmp_path / "storage"), security={"tokenFile": token_file}),
                         path_prefix=fake_mount.bin_dir, mtab_file=True))


@pytest.mark.parametrize("token,status,message", [
    ("e2e-token-7f3a\n", 0, ""),
    (None, 2, "the agent answered 401 (missing or wrong token: see -token-file) to /ping"),
    ("wrong-token", 2, "the agent answered 401"),
])
def test_token(token_node, tmp_path, token, status, message):
    args = ["-agent", token_node.addr]
    if token is not None:
        args += ["-token-file", write_secret(tmp_path / "client-token", token)]
    r = ndfsctl(*args, "ping")
    assert r.returncode == status, r.stderr
    assert message in r.stderr
    if status == 0:
        assert json.loads(r.stdout)["success"] is True


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


@pytest.fixture
def pki(tmp_path):
    """A CA, a server certificate for 127.0.0.1 and a client certificate, all from the CA."""
    d = tmp_path / "pki"
    d.mkdir()
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=e2e-ca",
            "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    for name, ext in [("server", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth"),
                      ("client", "extendedKeyUsage=clientAuth")]:
        (d / f"{name}.ext").write_text(ext + "\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN=e2e-{name}",
                "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=d)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext",
                "-out", f"{name}.pem", cwd=d)
    for key in d.glob("*.key"):
        key.chmod(0o600)
    return d


@pytest.fixture
def tls_node(agent, fake_mount, tmp_path, pki):
    return started(agent(nfs_config(str(tmp_path / "storage"), security={
        "tlsCertFile": str(pki / "server.pem"), "tlsKeyFile": str(pki / "server.key"),
        "clientCAFile": str(pki / "ca.pem")}), path_prefix=fake_mount.bin_dir, mtab_file=True))


def test_tls_with_client_certificate(tls_node, pki):
    base = ["-agent", f"https://{tls_node.addr}", "-ca", str(pki / "ca.pem")]
    r = ndfsctl(*base, "-cert", str(pki / "client.pem"), "-key", str(pki / "client.key"), "ping")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["success"] is True

    # Without the client certificate the agent refuses the connection.
    r = ndfsctl(*base, "ping")
    assert r.returncode == 2
    assert r.stderr.startswith(f"ndfsctl: cannot send /ping to https://{tls_node.addr}: ")

    # Without the CA the client does not trust the agent.
    r = ndfsctl("-agent", f"https://{tls_node.addr}", "-cert", str(pki / "client.pem"),
                "-key", str(pki / "client.key"), "ping")
    assert r.returncode == 2
    assert "certificate" in r.stderr

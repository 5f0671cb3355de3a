"""Opt-in caller authentication of the real binary: a bearer token from security.tokenFile,
TLS with security.tlsCertFile and security.tlsKeyFile, and client certificates with
security.clientCAFile. The certificates are made here with the openssl program; the
client is Python's own ssl module.

The node is an NFS node on the recording fake mount program of conftest (this machine's
kernel has no NFS client)."""

import http.client
import os
import shutil
import socket
import ssl
import subprocess

import pytest

from conftest import IMMEDIATE_REPLY, free_port, nfs_config, wait_until

TOKEN = "9f2c-agent-token-of-this-test"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A CA, a server certificate for 127.0.0.1 signed by it, a client certificate signed
    by it, and a client certificate of a stranger (self-signed)."""
    d = tmp_path_factory.mktemp("pki")

    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True, timeout=60)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *key, "-days", "2", "-subj", "/CN=ndfs test CA",
        "-keyout", "ca.key", "-out", "ca.crt")
    (d / "server.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    (d / "client.ext").write_text("extendedKeyUsage=clientAuth\n")
    for name in ("server", "client"):
        run("req", *key, "-subj", f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.csr")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.crt")
    run("req", "-x509", *key, "-days", "2", "-subj", "/CN=stranger",
        "-keyout", "stranger.key", "-out", "stranger.crt")
    return d


def write_token(path, text=TOKEN + "\n", mode=0o600):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return str(path)


def start(agent, fake_mount, tmp_path, **security):
    config = nfs_config(str(tmp_path / "storage"), security=security)
    a = agent(config, path_prefix=fake_mount.bin_dir, mtab_file=True)
    return a


def command(conn, callback, taskuuid, token=None):
    headers = {"callbackurl": callback.url, "taskuuid": taskuuid}
    if token is not None:
        headers["Authorization"] = f"Bearer {token}"
    conn.request("POST", "/api/v1/connect", b"{}", headers)
    resp = conn.getresponse()
    return resp.status, resp.read()


def test_a_token_file_makes_every_request_carry_the_token(agent, fake_mount, callback,
                                                           tmp_path):
    a = start(agent, fake_mount, tmp_path, tokenFile=write_token(tmp_path / "token"))
    assert a.wait_ready(), f"{a.stderr()}\n{a.log()}"
    cases = [
        ("missing", None, 401, b"null"),
        ("wrong", "not-the-token", 401, b"null"),
        ("right", TOKEN, 200, IMMEDIATE_REPLY),
    ]
    for name, token, status, body in cases:
        conn = http.client.HTTPConnection("127.0.0.1", a.port, timeout=60)
        try:
            assert command(conn, callback, f"token-{name}", token) == (status, body), name
        finally:
            conn.close()
    assert callback.wait_for(1, taskuuid="token-right")
    assert not [p for p in callback.posts if p.header("taskuuid") != "token-right"]
    line = a.wait_log("refused: no valid bearer token")
    assert line is not None and " WARNING " in line
    assert TOKEN not in a.log() and "not-the-token" not in a.log()
    # The API document is behind the token as well.
    status, _, _ = a.request("GET", "/swagger/index.html")
    assert status == 401


def plant(path, case, make_safe):
    """Puts at ``path`` a secret file that is unsafe in the way ``case`` names, made from a
    safe one that ``make_safe(target)`` writes. Returns the reason the agent must give."""
    if case == "missing":
        return "No such file or directory"
    if case == "a link to a safe file":
        make_safe(path.parent / "real")
        path.symlink_to(path.parent / "real")
        return "a symbolic link"
    make_safe(path)
    if case == "a foreign owner":
        os.chown(path, 65534, 65534)
        return f"owned by uid 65534, not by the agent's user (uid {os.geteuid()})"
    mode = int(case.split()[-1], 8)
    os.chmod(path, mode)
    return f"open to group or others (mode {mode:04o}): allow its owner only (chmod 600)"


UNSAFE_SECRET_FILES = ["missing", "mode 0644", "mode 0602", "mode 0620", "mode 0604",
                       "a foreign owner", "a link to a safe file"]


@pytest.mark.parametrize("case", UNSAFE_SECRET_FILES + ["empty"])
def test_an_unsafe_token_file_stops_the_start(agent, fake_mount, tmp_path, case):
    """A token that another user can read or choose (through the mode, the owner, or a
    link) is refused, and so is a file without a token."""
    path = tmp_path / "token"
    if case == "empty":
        write_token(path, "\n")
        reason = "holds no token"
    else:
        reason = plant(path, case, write_token)
    a = start(agent, fake_mount, tmp_path, tokenFile=str(path))
    assert a.wait_exit() == 2
    assert f"security.tokenFile {path}: {reason}" in a.stderr()
    # Refused before the file system was mounted.
    assert fake_mount.calls() == []


@pytest.mark.parametrize("case", UNSAFE_SECRET_FILES)
def test_an_unsafe_tls_key_stops_the_start(agent, fake_mount, tmp_path, pki, case):
    path = tmp_path / "server.key"
    reason = plant(path, case, lambda target: shutil.copy(pki / "server.key", target))
    a = start(agent, fake_mount, tmp_path, tlsCertFile=str(pki / "server.crt"),
              tlsKeyFile=str(path))
    assert a.wait_exit() == 2
    assert f"tls private key {path}: {reason}" in a.stderr()
    assert fake_mount.calls() == []


def test_tls_serves_the_command_api(agent, fake_mount, callback, tmp_path, pki):
    a = start(agent, fake_mount, tmp_path, tlsCertFile=str(pki / "server.crt"),
              tlsKeyFile=str(pki / "server.key"))
    assert a.wait_ready(), f"{a.stderr()}\n{a.log()}"
    context = ssl.create_default_context(cafile=str(pki / "ca.crt"))
    conn = http.client.HTTPSConnection("127.0.0.1", a.port, context=context, timeout=60)
    try:
        assert command(conn, callback, "tls-1") == (200, IMMEDIATE_REPLY)
        # The connection is kept alive across requests.
        assert command(conn, callback, "tls-2") == (200, IMMEDIATE_REPLY)
    finally:
        conn.close()
    assert callback.wait_for(1, taskuuid="tls-2")
    # Plain HTTP gets no command run.
    plain = http.client.HTTPConnection("127.0.0.1", a.port, timeout=60)
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        command(plain, callback, "plain")
    plain.close()
    assert a.proc.poll() is None
    assert "request url:" in a.log() and "\"plain\"" not in a.log()


def test_a_client_ca_requires_a_certificate_it_signed(agent, fake_mount, callback, tmp_path,
                                                      pki):
    a = start(agent, fake_mount, tmp_path, tlsCertFile=str(pki / "server.crt"),
              tlsKeyFile=str(pki / "server.key"), clientCAFile=str(pki / "ca.crt"))
    assert a.wait_ready(), f"{a.stderr()}\n{a.log()}"

    def call(client, taskuuid):
        context = ssl.create_default_context(cafile=str(pki / "ca.crt"))
        if client:
            context.load_cert_chain(str(pki / f"{client}.crt"), str(pki / f"{client}.key"))
        conn = http.client.HTTPSConnection("127.0.0.1", a.port, context=context, timeout=60)
        try:
            return command(conn, callback, taskuuid)
        finally:
            conn.close()

    assert call("client", "mtls-ok") == (200, IMMEDIATE_REPLY)
    for client in (None, "stranger"):
        with pytest.raises((ssl.SSLError, ConnectionError, http.client.HTTPException)):
            call(client, f"mtls-{client}")
    assert callback.wait_for(1, taskuuid="mtls-ok")
    assert a.wait_log("TLS handshake with 127.0.0.1 failed")
    assert "mtls-None" not in a.log() and "mtls-stranger" not in a.log()
    assert a.proc.poll() is None


# --- the agent's own /metrics page ----------------------------------------------------
# It shows the Redis hosts, mount paths and revision: with a token or client certificates
# it admits only the callers the command API admits, unless metrics.public is true.

def scrape(port, token=None, context=None):
    if context is None:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    else:
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=60)
    try:
        conn.request("GET", "/metrics",
                     headers={"Authorization": f"Bearer {token}"} if token else {})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def start_with_metrics(agent, fake_mount, tmp_path, public=None, **security):
    port = free_port()
    metrics = {"listen": f"127.0.0.1:{port}"}
    if public is not None:
        metrics["public"] = public
    config = nfs_config(str(tmp_path / "storage"), security=security, metrics=metrics)
    a = agent(config, path_prefix=fake_mount.bin_dir, mtab_file=True)
    assert a.wait_ready(), f"{a.stderr()}\n{a.log()}"
    assert a.wait_log(f"metric collector started on 127.0.0.1:{port}")

    def listening():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0
    assert wait_until(listening, 60)
    return a, port


@pytest.mark.parametrize("public", [None, "false", "true"])
def test_a_token_closes_the_metrics_page_unless_it_is_public(agent, fake_mount, tmp_path,
                                                             public):
    a, port = start_with_metrics(agent, fake_mount, tmp_path, public,
                                 tokenFile=write_token(tmp_path / "token"))
    status, body = scrape(port, TOKEN)
    assert status == 200 and b"# TYPE ndfs_build_info gauge\n" in body
    for presented in (None, "not-the-token"):
        status, body = scrape(port, presented)
        if public == "true":
            assert status == 200 and b"ndfs_build_info" in body, presented
        else:
            assert (status, body) == (401, b"null"), presented
    assert "not-the-token" not in a.log()


def test_client_certificates_close_the_metrics_page_unless_it_is_public(agent, fake_mount,
                                                                         tmp_path, pki):
    tls = {"tlsCertFile": str(pki / "server.crt"), "tlsKeyFile": str(pki / "server.key"),
           "clientCAFile": str(pki / "ca.crt")}

    def context(client):
        c = ssl.create_default_context(cafile=str(pki / "ca.crt"))
        if client:
            c.load_cert_chain(str(pki / f"{client}.crt"), str(pki / f"{client}.key"))
        return c

    # Scraped as Prometheus does with a client certificate: TLS with the API's files.
    _, port = start_with_metrics(agent, fake_mount, tmp_path / "closed", **tls)
    status, body = scrape(port, context=context("client"))
    assert status == 200 and b"ndfs_build_info" in body
    for client in (None, "stranger"):
        with pytest.raises((ssl.SSLError, ConnectionError, http.client.HTTPException)):
            scrape(port, context=context(client))
    with pytest.raises((ConnectionError, http.client.HTTPException)):
        scrape(port)

    # metrics.public keeps the page as it was: plain HTTP for anyone.
    _, port = start_with_metrics(agent, fake_mount, tmp_path / "open", "true", **tls)
    status, body = scrape(port)
    assert status == 200 and b"ndfs_build_info" in body


def test_tls_alone_leaves_the_metrics_page_as_it_was(agent, fake_mount, tmp_path, pki):
    _, port = start_with_metrics(agent, fake_mount, tmp_path, tlsCertFile=str(pki / "server.crt"),
                                 tlsKeyFile=str(pki / "server.key"))
    status, body = scrape(port)
    assert status == 200 and b"ndfs_build_info" in body


def test_a_metrics_public_that_is_not_true_or_false_stops_the_start(agent, fake_mount,
                                                                     tmp_path):
    config = nfs_config(str(tmp_path / "storage"), metrics={"public": "yes please"})
    a = agent(config, path_prefix=fake_mount.bin_dir, mtab_file=True)
    assert a.wait_exit() == 2
    assert 'metrics.public "yes please": want true or false' in a.stderr()
    assert fake_mount.calls() == []

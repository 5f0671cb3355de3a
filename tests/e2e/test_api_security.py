"""Opt-in caller authentication of the real binary: a bearer token from security.tokenFile,
TLS with security.tlsCertFile and security.tlsKeyFile, and client certificates with
security.clientCAFile. The certificates are made here with the openssl program; the
client is Python's own ssl module.

The node is an NFS node on the recording fake mount program of conftest (this machine's
kernel has no NFS client)."""

import http.client
import os
import ssl
import subprocess

import pytest

from conftest import IMMEDIATE_REPLY, nfs_config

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


@pytest.mark.parametrize("case", ["missing", "empty", "readable by others"])
def test_an_unsafe_token_file_stops_the_start(agent, fake_mount, tmp_path, case):
    path = tmp_path / "token"
    if case == "empty":
        write_token(path, "\n")
    elif case == "readable by others":
        write_token(path, mode=0o644)
    a = start(agent, fake_mount, tmp_path, tokenFile=str(path))
    assert a.wait_exit() == 2
    reason = {"missing": "No such file or directory", "empty": "holds no token",
              "readable by others": "readable by group or others (mode 0644)"}[case]
    assert f"security.tokenFile {path}: {reason}" in a.stderr()
    # Refused before the file system was mounted.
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

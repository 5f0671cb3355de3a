"""An NFS node end to end: the start-up mount, the start-up abort, and the commands that
reach the NFS driver, with a real callback receiver.

This machine's kernel has no NFS client. The abort test uses the real mount program,
which really fails; the other tests put the recording fake mount program of conftest
first on PATH, standing in for a kernel NFS client, and give the agent a plain-file mount
table in its own namespace so the fake can list its mounts with type nfs."""

import os
import socket

import pytest

from conftest import FIRST_LINE, nfs_config, run_command, wait_until

OPTIONS = "vers=3,tcp,async,nolock,mountproto=tcp,rsize=1048576,wsize=1048576"
ENDPOINT = "nfs.example:/export"


@pytest.fixture
def nfs_node(agent, fake_mount, tmp_path):
    """A started NFS agent on the fake mount; returns (agent, storage directory)."""
    directory = str(tmp_path / "storage")
    config = nfs_config(directory, endpoint=ENDPOINT)
    config["storage"]["driver"]["metadata"] = {"password": "redis-secret"}
    config["storage"]["backend"].update({"accessKey": "AK", "secretKey": "s3-secret"})
    a = agent(config, path_prefix=fake_mount.bin_dir, mtab_file=True)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    return a, directory


def used_bytes(path):
    st = os.statvfs(path)
    return st.f_bsize * (st.f_blocks - st.f_bfree)


def test_nfs_mount_failure_at_start_is_an_abort_with_status_three(agent, tmp_path):
    directory = str(tmp_path / "storage")
    a = agent(nfs_config(directory, endpoint="127.0.0.1:/nowhere"))  # real mount program
    assert a.wait_exit() == 3
    lines = a.log_lines()
    assert lines[-1].split(" ", 2)[2] == "ERROR nimbra-dfs aborted: exit status 32"
    assert a.stdout() == ""  # no request was ever served
    # The reason reaches standard error too (the journal, under systemd).
    assert a.stderr().splitlines()[1:] == ["nimbra-dfs aborted: exit status 32"]
    assert os.path.isdir(os.path.join(directory, "bentoml"))  # made before mount ran


def test_start_up_mounts_the_export_under_bentoml(nfs_node, fake_mount):
    a, directory = nfs_node
    assert fake_mount.calls() == [
        ["-t", "nfs", "-o", OPTIONS, ENDPOINT, os.path.join(directory, "bentoml")]]
    # The first line goes to standard error only, before the log file exists.
    assert FIRST_LINE in a.stderr().splitlines()[0]
    assert FIRST_LINE not in a.log()
    assert os.path.ismount(a.ns_path(os.path.join(directory, "bentoml")))


def test_ping_reports_used_bytes_and_the_configuration_without_secrets(nfs_node, callback):
    a, directory = nfs_node
    mount = a.ns_path(os.path.join(directory, "bentoml"))
    with open(os.path.join(mount, "data.bin"), "wb") as f:
        f.write(b"x" * (1 << 20))
    before = used_bytes(mount)
    post = run_command(a, callback, "/ping")
    after = used_bytes(mount)

    assert post.path == "/callback"
    assert post.header("Taskuuid") and post.header("Triggerurl") == "/api/v1/ping"
    reply = post.json()
    assert list(reply) == ["usedCapacity", "config", "success", "error"]
    assert (reply["success"], reply["error"]) == (True, ""), reply
    assert reply["usedCapacity"] >= 1 << 20
    assert reply["usedCapacity"] in {before, after}
    config = reply["config"]
    assert config["storage"]["driver"]["Metadata"]["password"] == ""
    assert config["storage"]["backend"]["secretKey"] == ""
    assert config["storage"]["backend"]["accessKey"] == "AK"
    assert config["storage"]["backend"]["endpoint"] == ENDPOINT
    assert config["HTTP"] == {"Addr": a.addr}
    for secret in ("redis-secret", "s3-secret"):
        assert secret.encode() not in post.body
        assert secret not in a.log()
    assert not [n for n in os.listdir(mount) if n.startswith("health-check-")]


def test_mount_runs_mount_once_per_path(nfs_node, fake_mount, callback, tmp_path):
    a, _ = nfs_node
    target = str(tmp_path / "extra mount")  # a blank, to check it stays one argument
    body = {"mount_path": target, "sub_dir": "ignored"}

    first = run_command(a, callback, "/mount", body).json()
    assert first == {"version": "", "success": True, "error": ""}
    assert fake_mount.calls()[-1] == ["-t", "nfs", "-o", OPTIONS, ENDPOINT, target]
    assert os.path.ismount(a.ns_path(target))

    runs = len(fake_mount.calls())
    second = run_command(a, callback, "/mount", body).json()
    assert second == {"version": "", "success": True, "error": ""}
    assert len(fake_mount.calls()) == runs  # already listed as an nfs mount


def test_mount_failure_reaches_the_callback(nfs_node, fake_mount, callback, tmp_path):
    a, _ = nfs_node
    fake_mount.fail("mount.nfs: Connection refused")
    reply = run_command(a, callback, "/mount", {"mount_path": str(tmp_path / "m2")}).json()
    assert reply == {"version": "", "success": False, "error": "exit status 32"}


@pytest.mark.parametrize("path,body", [
    ("/setQuota", {"mount_path": "/quota/dir", "capacity": "10G"}),
    ("/clone", {"src_path": "/clone/src", "dst_path": "/clone/dst"}),
    ("/storage/metadata/backup", {"path": "/backup/meta.json"}),
])
def test_quota_clone_and_backup_succeed_and_change_nothing(nfs_node, fake_mount, callback,
                                                          tmp_path, path, body):
    a, _ = nfs_node
    body = {k: str(tmp_path) + v if k != "capacity" else v for k, v in body.items()}
    runs = len(fake_mount.calls())
    before = sorted(os.listdir(tmp_path))
    reply = run_command(a, callback, path, body).json()
    assert reply == {"success": True, "error": ""}
    assert len(fake_mount.calls()) == runs
    assert sorted(os.listdir(tmp_path)) == before


def test_listen_address_in_use_exits_two_after_the_driver_is_up(agent, fake_mount, tmp_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        addr = f"127.0.0.1:{busy.getsockname()[1]}"
        config = nfs_config(str(tmp_path / "storage"))
        config["http"] = {"addr": addr}
        a = agent(config, path_prefix=fake_mount.bin_dir, wait=False)
        assert a.wait_exit() == 2
    assert len(fake_mount.calls()) == 1  # the driver set-up had completed
    assert len(a.stderr().splitlines()) >= 2
    assert "aborted" not in a.log()
    assert "heartbeat" not in a.log()  # the first write comes a full period later


@pytest.mark.parametrize("http_section,answering,silent", [
    (None, ["127.0.0.1:8866", "127.0.0.2:8866"], []),
    ({"other": "x"}, ["127.0.0.1:8866", "127.0.0.2:8866"], []),
    ({"addr": ""}, ["127.0.0.1:8866", "127.0.0.2:8866"], []),
    ({"addr": "127.0.0.1:9000"}, ["127.0.0.1:9000"], ["127.0.0.2:9000", "127.0.0.1:8866"]),
])
def test_listen_address_defaults_to_port_8866_on_every_address(agent, fake_mount, tmp_path,
                                                                http_section, answering, silent):
    # A network namespace of the test's own, so port 8866 is certainly free and nothing
    # outside the test can reach the agent.
    config = nfs_config(str(tmp_path / "storage"))
    if http_section is not None:
        config["http"] = http_section
    a = agent(config, path_prefix=fake_mount.bin_dir, listen=False, own_network=True)

    def status(addr):
        return a.http_status_in_namespace(f"http://{addr}/api/v1/ping")
    # A command without its headers is refused with 400: proof that the agent answered.
    assert wait_until(lambda: status(answering[0]) == 400 or a.proc.poll() is not None, 60)
    for addr in answering:
        assert status(addr) == 400, addr
    for addr in silent:
        assert status(addr) == 0, addr

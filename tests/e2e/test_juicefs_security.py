"""Secrets and host edits of a JuiceFS node, end to end with the real agent, juicefs
program and redis-server in namespaces of their own (see juicefs_support.py): the S3 keys
never appear in any process's argument list, a key change on an existing volume is
applied or stops start-up with the command that applies it, /etc/redis.conf holds a
password that redis-server reads back exactly, an empty storageIp entry never makes the
node a Redis host, and the built-in metadata password is warned about. The S3 endpoint is
the juicefs program's own gateway, which checks the keys."""

import os
import stat
import subprocess

import pytest

from conftest import wait_until
from juicefs_support import (PASSWORD, CmdlinePoller, JuiceFsNode, NetNs, S3Gateway,
                             host_untouched, real_juicefs)  # noqa: F401 (a fixture)

pytestmark = pytest.mark.skipif(real_juicefs() is None or not os.path.exists("/dev/fuse"),
                                reason="needs the juicefs program of scripts/setup.sh and FUSE")


@pytest.fixture
def netns():
    ns = NetNs()
    yield ns
    ns.close()


@pytest.fixture
def start_node(tmp_path, netns):
    nodes = []

    def start(**kw):
        node = JuiceFsNode(tmp_path / f"node{len(nodes)}", netns, **kw)
        nodes.append(node)
        return node
    yield start
    for node in nodes:
        node.close()


def s3_backend(endpoint, access_key, secret_key):
    def edit(config):
        config["storage"]["backend"] = {"type": "s3", "endpoint": endpoint,
                                        "accessKey": access_key, "secretKey": secret_key}
    return edit


def write_through_mount(node, name):
    """Writes a file through the volume's mount and syncs it to the object store; a
    bounded run, since a mount with keys the store refuses hangs on the upload."""
    path = node.ns_path(os.path.join(node.mount_point, name))
    result = subprocess.run(["dd", "if=/dev/urandom", f"of={path}", "bs=64k", "count=4",
                             "conv=fsync", "status=none"], capture_output=True, text=True,
                            timeout=120)
    return result.returncode == 0


def log_lines_since(node, marker):
    log = node.log()
    return log[log.rfind(marker):] if marker in log else log


def test_s3_keys_stay_out_of_argument_lists_and_a_key_change_is_applied_or_reported(
        tmp_path, netns, start_node):
    gateway = S3Gateway(tmp_path / "gateway", netns)
    old_keys = ("ndfs-access-one", "secret-one-8f3k2")
    new_keys = ("ndfs-access-two", "secret-two-x9q4w")
    try:
        # First start: a new volume, formatted and mounted while every process's
        # argument list is read over and over.
        gateway.start(*old_keys)
        poller = CmdlinePoller()
        node = start_node(edit_config=s3_backend(gateway.url, *old_keys))
        try:
            ready = node.wait_ready()
        finally:
            seen = poller.stop()
        assert ready, f"agent did not start:\n{node.stderr()}\n{node.log()}"
        juicefs_lines = [c for c in seen if b"juicefs" in c]
        assert any(b"format" in c for c in juicefs_lines), "the poller never saw the format"
        for secret in old_keys + (PASSWORD,):
            assert [c for c in seen if secret.encode() in c] == []
        format_runs = [r for r in node.juicefs_key_env() if r[0][:1] == ["format"]]
        assert format_runs == [[["format", "--storage", "s3", "--bucket", gateway.url,
                                 node.meta_url, "nbjuicefs", "--trash-days=0"], *old_keys]]
        assert write_through_mount(node, "first.bin")
        assert old_keys[1] not in node.log()

        # The store's keys change. juicefs keeps the volume's stored keys, so start-up
        # stops before the format with the one command that applies the new ones.
        gateway.start(*new_keys)
        runs_before = len(node.juicefs_calls())
        node.restart(s3_backend(gateway.url, *new_keys))
        assert node.wait_exit() == 3
        message = (f'nimbra-dfs aborted: the volume\'s stored access key "{old_keys[0]}" differs '
                   f'from storage.backend.accessKey "{new_keys[0]}"; juicefs keeps an existing '
                   "volume's keys, so apply the new ones once by hand: "
                   "META_PASSWORD=<metadata password> /usr/local/bin/juicefs config "
                   f"{node.meta_url} --access-key <new access key> --secret-key <new secret key>")
        assert message in node.log()
        assert [args for args, _ in node.juicefs_calls()[runs_before:]] == [
            ["config", node.meta_url]]
        assert new_keys[1] not in node.log()

        # The operator runs that command once; the next start mounts with the new keys.
        node.juicefs("config", node.meta_url, "--access-key", new_keys[0],
                     "--secret-key", new_keys[1])
        node.restart()
        assert node.wait_ready(), f"agent did not start:\n{node.stderr()}\n{node.log()}"
        assert write_through_mount(node, "second.bin")

        # Only the secret changes: juicefs never shows the stored secret, so this cannot
        # be seen before the format; the format's storage test fails and start-up stops.
        changed_secret = (new_keys[0], "secret-three-p2m7")
        gateway.start(*changed_secret)
        node.restart(s3_backend(gateway.url, *changed_secret))
        assert node.wait_exit(timeout=180) == 3
        tail = log_lines_since(node, "redis setup success")
        assert "run juicefs cmd failed, error: " in tail
        assert "SignatureDoesNotMatch" in tail or "403" in tail, tail
        assert "nimbra-dfs aborted: exit status 1" in tail
        assert changed_secret[1] not in node.log()
    finally:
        gateway.stop()


def redis_cli(node, port, password, *command):
    env = dict(os.environ)
    env.pop("REDISCLI_AUTH", None)
    if password is not None:
        env["REDISCLI_AUTH"] = password
    return subprocess.run(node.ns.cmd(["redis-cli", "-p", str(port)] + list(command)), env=env,
                          capture_output=True, text=True, timeout=30).stdout.strip()


@pytest.mark.parametrize("stock", [True, False], ids=["existing-file", "missing-file"])
def test_redis_conf_password_is_read_back_exactly_by_redis_server(start_node, tmp_path, stock):
    password = 'pa ss"word #not-a-comment\nrequirepass injected\\'
    node = start_node(password=password, stock_redis_conf=stock)
    assert node.wait_ready(), f"agent did not start:\n{node.stderr()}\n{node.log()}"
    conf = node.ns_path("/etc/redis.conf")
    with open(conf) as f:
        lines = f.read().splitlines()
    assert [line for line in lines if line.startswith("requirepass")] == [
        'requirepass "pa ss\\"word #not-a-comment\\nrequirepass injected\\\\"']
    st = os.stat(conf)
    if stock:
        stock_st = os.stat("/etc/redis/redis.conf")  # the file's origin, see NODE_SETUP
        assert (st.st_mode, st.st_uid, st.st_gid) == (stock_st.st_mode, stock_st.st_uid,
                                                      stock_st.st_gid)
    else:
        import grp
        try:
            redis_gid = grp.getgrnam("redis").gr_gid
        except KeyError:
            redis_gid = 0
        assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o640, 0, redis_gid)

    # The real redis-server on the file the agent wrote, with the paths and the port of a
    # test instance given after it (later arguments win).
    port = 6390
    run_dir = tmp_path / "conf-check"
    run_dir.mkdir()
    server = subprocess.Popen(node.ns.cmd(
        ["redis-server", conf, "--port", str(port), "--bind", "127.0.0.1", "--daemonize", "no",
         "--dir", str(run_dir), "--logfile", str(run_dir / "redis.log"),
         "--pidfile", str(run_dir / "redis.pid"), "--supervised", "no", "--save", "",
         "--appendonly", "no"]), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        start_new_session=True)
    try:
        up = wait_until(lambda: server.poll() is not None or
                        redis_cli(node, port, password, "PING") == "PONG", 30, 0.1)
        assert server.poll() is None, server.stderr.read().decode()
        assert up
        assert redis_cli(node, port, password, "CONFIG", "GET", "requirepass") == \
            "requirepass\n" + password
        assert "NOAUTH" in redis_cli(node, port, None, "GET", "x")
        assert redis_cli(node, port, "requirepass injected", "PING") != "PONG"
    finally:
        server.kill()
        server.wait(timeout=30)


def test_an_existing_redis_conf_open_to_others_is_closed_once_it_holds_the_password(
        start_node):
    node = start_node(stock_redis_conf=0o644)
    assert node.wait_ready(), f"agent did not start:\n{node.stderr()}\n{node.log()}"
    conf = node.ns_path("/etc/redis.conf")
    st, stock_st = os.stat(conf), os.stat("/etc/redis/redis.conf")
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o640, stock_st.st_uid,
                                                                stock_st.st_gid)
    # A local user outside the file's group no longer reads the password.
    read = subprocess.run(["nsenter", f"--mount=/proc/{node.agent.pid}/ns/mnt", "setpriv",
                           "--reuid=65534", "--regid=65534", "--clear-groups",
                           "cat", "/etc/redis.conf"], capture_output=True, text=True, timeout=30)
    assert read.returncode != 0 and "Permission denied" in read.stderr
    assert "requirepass" not in read.stdout


def test_empty_storage_ip_entry_does_not_make_the_node_a_redis_host(start_node):
    # ndfs1, the namespace's second veth end, has no IPv4 address: it lists as an empty
    # address, which the empty entry after the trailing comma must not match.
    def trailing_comma(config):
        config["storage"]["driver"]["metadata"]["storageIp"] = "10.123.0.9,/1"
    node = start_node(edit_config=trailing_comma)
    assert wait_until(lambda: "redis setup success" in node.log() or node.agent.poll() is not None,
                      60), node.log()
    assert "redis setup success" in node.log()
    calls = node.standin_calls()
    assert not [c for c in calls if c.startswith("systemctl restart redis")], calls
    assert "sysctl -p" not in calls, calls
    with open(node.ns_path("/etc/redis.conf")) as f, open("/etc/redis/redis.conf") as stock:
        assert f.read() == stock.read()


def test_built_in_default_metadata_password_is_warned_about(start_node):
    def no_password(config):
        config["storage"]["driver"]["metadata"]["password"] = ""
    node = start_node(edit_config=no_password, password="orchid.lantern.vaults",
                      extra_env={"NDFS_DEFAULT_META_PASSWORD": ""})
    assert node.wait_ready(), f"agent did not start:\n{node.stderr()}\n{node.log()}"
    assert ("the metadata service uses the built-in default password; set "
            "NDFS_DEFAULT_META_PASSWORD or storage.driver.metadata.password") in node.log()
    assert " WARNING configuration " in node.log()  # from the configuration check

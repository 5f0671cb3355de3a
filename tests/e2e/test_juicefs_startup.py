"""How a JuiceFS node's start-up ends when a step fails: a failed Redis set-up is a
returned error (status 2), a failed volume format a start-up abort (status 3, nothing
served). Same namespaces and stand-ins as test_juicefs_agent.py."""

import os

import pytest

from juicefs_support import PASSWORD, JuiceFsNode, NetNs, real_juicefs
from juicefs_support import host_untouched  # noqa: F401 (a fixture)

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

    def start(edit_config):
        node = JuiceFsNode(tmp_path / f"node{len(nodes)}", netns, edit_config=edit_config)
        nodes.append(node)
        return node
    yield start
    for node in nodes:
        node.close()


def test_empty_master_name_is_refused_before_the_node_is_touched(start_node):
    def no_master(config):
        config["storage"]["driver"]["metadata"]["masterName"] = ""
    node = start_node(no_master)
    assert node.wait_exit() == 2
    assert node.stderr().splitlines()[-1].endswith(
        ": storage.driver.metadata.masterName is not set (the juicefs driver needs it)")
    assert "redis setup" not in node.log()
    assert node.standin_calls() == []
    assert node.juicefs_calls() == []


@pytest.mark.parametrize("keys,missing", [({"accessKey": "AK"}, "secretKey"),
                                          ({"secretKey": "only-the-secret"}, "accessKey")])
def test_s3_backend_without_both_keys_is_refused_before_the_node_is_touched(start_node, keys,
                                                                          missing):
    def s3(config):
        config["storage"]["backend"] = dict({"type": "s3", "endpoint": "http://127.0.0.1:1/b"}, **keys)
    node = start_node(s3)
    assert node.wait_exit() == 2
    assert node.stderr().splitlines()[-1].endswith(
        f": storage.backend.{missing} is not set (the s3 back end needs it)")
    assert node.standin_calls() == []
    assert node.juicefs_calls() == []
    assert "only-the-secret" not in node.log() + node.stderr()


def test_failed_format_aborts_start_up_and_keeps_the_secret_key_out_of_log_and_arguments(
        start_node):
    def unreachable_s3(config):
        config["storage"]["backend"] = {"type": "s3", "endpoint": "http://127.0.0.1:1/bucket",
                                        "accessKey": "AK", "secretKey": "the-secret-key"}
    node = start_node(unreachable_s3)
    assert node.wait_exit(timeout=180) == 3
    # The stored access key is read first (the volume does not exist yet); the keys then
    # reach the format through its environment.
    assert node.juicefs_key_env() == [
        [["config", node.meta_url], None, None],
        [["format", "--storage", "s3", "--bucket", "http://127.0.0.1:1/bucket", node.meta_url,
          "nbjuicefs", "--trash-days=0"], "AK", "the-secret-key"]]
    assert [password for _, password in node.juicefs_calls()] == [PASSWORD, PASSWORD]
    log = node.log()
    assert "run juicefs cmd failed, error: " in log
    assert "nimbra-dfs aborted: exit status" in log
    assert "the-secret-key" not in log and PASSWORD not in log

"""The log file end to end: every entry is one line (a caller's line feeds and terminal
escapes arrive escaped, a program's multi-line output joined), the lines of a command
carry its task id, a failed juicefs run says why on its own line, and log.level drops
the less severe lines.

The NFS node runs on the recording fake mount program of conftest (this kernel has no
NFS client); the JuiceFS node runs the real juicefs program and a real redis-server
(juicefs_support.py). One test puts a stand-in in front of juicefs for a single command,
because the real program cannot be made to print a chosen multi-line failure."""

import os
import re
import stat
import subprocess

import pytest

from conftest import NDFS_BINARY, nfs_config, run_command, send_command, to_yaml
from juicefs_support import PASSWORD, real_juicefs, running_node
from juicefs_support import host_untouched  # noqa: F401 (a fixture)

ENTRY = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PANIC|FATAL|ERROR|WARNING|INFO|DEBUG|TRACE) ")
FORGED = "2099-01-01 00:00:00 ERROR forged"
# A line feed to start a line of the caller's own, and an OSC sequence that would retitle
# the terminal of whoever reads the log with a pager that passes escapes through.
HOSTILE = f"\n{FORGED}\x1b]0;owned\x07"
HOSTILE_ESCAPED = f"\\n{FORGED}\\x1b]0;owned\\x07"


def assert_one_line_per_entry(log):
    """Every physical line of the log is an entry of the agent, and no control byte of a
    caller or a program is in the file."""
    assert log.endswith("\n")
    for line in log.splitlines():
        assert ENTRY.match(line), line
    for control in ("\x1b", "\x07", "\r"):
        assert control not in log


def lines_with(log, text):
    return [line for line in log.splitlines() if text in line]


def task_field(taskuuid):
    return f'"taskuuid":"{taskuuid}"'


# --- an NFS node ------------------------------------------------------------------------


def start_nfs(agent, fake_mount, tmp_path, level=None):
    config = nfs_config(str(tmp_path / "storage"))
    if level is not None:
        config["log"] = {"level": level}
    a = agent(config, path_prefix=fake_mount.bin_dir, mtab_file=True)
    assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
    return a


def test_request_values_reach_the_log_escaped_on_their_entrys_line(agent, fake_mount, callback,
                                                                   tmp_path):
    a = start_nfs(agent, fake_mount, tmp_path)
    # A body is logged before it is decoded: raw line feeds and escapes of a malformed one.
    raw = ('{"mount_path":' + HOSTILE + '}').encode()
    status, _, raw_task = send_command(a, "/mount", raw, callback.url)
    assert status == 200
    # A host path with the same characters, as far as the path checks let it go ("Directory
    # ... created." and the mount program's command line), or its refusal.
    target = str(tmp_path / "m") + HOSTILE
    post = run_command(a, callback, "/mount", {"mount_path": target})
    reply, path_task = post.json(), post.header("Taskuuid")
    assert callback.wait_for(1, taskuuid=raw_task)

    log = a.log()
    assert_one_line_per_entry(log)
    received = [line for line in lines_with(log, task_field(raw_task)) if "[RECV]" in line]
    assert len(received) == 1, log
    assert HOSTILE_ESCAPED in received[0]
    if reply["success"]:
        created = lines_with(log, " INFO Directory ")
        created = [line for line in created if task_field(path_task) in line]
        assert len(created) == 1 and HOSTILE_ESCAPED in created[0], log
    # Each piece of the hostile text that reached the log sits inside an entry, escaped.
    assert lines_with(log, FORGED) and not [line for line in log.splitlines()
                                            if line.startswith(FORGED[:10])]


def command_lines(a, callback, commands):
    """The log text that `commands` (path, body) added, with the callback delivered."""
    before = len(a.log())
    for path, body in commands:
        reply = run_command(a, callback, path, body).json()
        assert reply["success"], reply
    return a.log()[before:]


@pytest.mark.parametrize("level,written,dropped", [
    (None, {"DEBUG", "INFO"}, set()),
    ("debug", {"DEBUG", "INFO"}, set()),
    ("INFO", {"INFO"}, {"DEBUG"}),
    ("warning", set(), {"DEBUG", "INFO"}),
    ("error", set(), {"DEBUG", "INFO", "WARNING"}),
])
def test_log_level_drops_the_less_severe_lines(agent, fake_mount, callback, tmp_path, level,
                                               written, dropped):
    a = start_nfs(agent, fake_mount, tmp_path, level)
    added = command_lines(a, callback, [("/ping", {}),
                                        ("/mount", {"mount_path": str(tmp_path / "extra")})])
    words = {line.split(" ")[2] for line in added.splitlines()}
    assert written <= words, added
    assert not words & dropped, added
    if level is not None:
        # A setting of the agent's own: the management service's echo does not carry it.
        config = run_command(a, callback, "/ping").json()["config"]
        assert "log" not in config and "Log" not in config, config


def test_an_unknown_log_level_is_refused_by_the_check_and_by_the_start(agent, tmp_path):
    config = nfs_config(str(tmp_path / "storage"), log={"level": "loud"})
    conf = tmp_path / "ndfs.yaml"
    conf.write_text(to_yaml(config) + "\n")
    want = 'log.level: invalid level "loud": want error, warning, info or debug'
    check = subprocess.run([NDFS_BINARY, "-check-config", "-conf", str(conf)], cwd=tmp_path,
                           capture_output=True, text=True, timeout=60)
    assert check.returncode == 1
    assert check.stderr == f"{conf}: line 11: {want}\n"
    a = agent(config)
    assert a.wait_exit() != 0
    assert a.stderr().splitlines()[-1] == f"{a.dir}/ndfs.yaml: line 11: {want}"
    assert not os.path.exists(os.path.join(str(tmp_path / "storage"), "bentoml"))


# --- a JuiceFS node ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def jfs(tmp_path_factory):
    if real_juicefs() is None or not os.path.exists("/dev/fuse"):
        pytest.skip("needs the juicefs program of scripts/setup.sh and FUSE")
    with running_node(tmp_path_factory.mktemp("jfs-log")) as node:
        yield node


def failed_command(node, path, body):
    """Sends a command that fails; returns (callback error, the task's log lines, task id)."""
    status, _, taskuuid = send_command(node, path, body, node.callback.url)
    assert status == 200
    posts = node.callback.wait_for(1, taskuuid=taskuuid)
    assert posts, node.log()
    reply = posts[0].json()
    assert reply["success"] is False, reply
    return reply["error"], lines_with(node.log(), task_field(taskuuid)), taskuuid


def grep_errors(lines):
    """What the README's `grep -E ' (ERROR|WARNING) '` finds among `lines`."""
    return [line for line in lines if re.search(r" (ERROR|WARNING) ", line)]


def test_a_bad_capacity_fails_with_the_exit_status_and_logs_the_reason_with_the_task(jfs):
    os.makedirs(os.path.join(jfs.ns_path(jfs.mount_point), "cap"), exist_ok=True)
    error, lines, _ = failed_command(jfs, "/setQuota", {"mount_path": "/cap", "capacity": "abc"})
    assert error == "exit status 1"  # the text the management service may match
    # The arrival is logged by the event loop, whose lines may reach the file after the
    # worker's: look for it anywhere among the task's lines.
    assert [line for line in lines if " INFO request url:/api/v1/setQuota {" in line], lines
    failures = grep_errors(lines)
    assert len(failures) == 1, lines
    assert " ERROR run juicefs cmd failed, error: " in failures[0]
    assert '"abc"' in failures[0] and "exit status 1 {" in failures[0], failures[0]
    assert_one_line_per_entry(jfs.log())


# The end of what a failing juicefs prints, several lines of it, with the password it got.
STAND_IN = """#!/bin/bash
if [ "$1" = quota ]; then
  {{
    echo "2026/12/15 10:00:00.000000 juicefs[4242] <INFO>: Meta address: $3"
    printf '\\033[1;31m2026/12/15 10:00:00.000001 juicefs[4242] <FATAL>: set quota: refused\\r\\n'
    printf '    by the metadata engine (password %s)\\n\\n' "$META_PASSWORD"
    printf '\\tsee the juicefs log\\n'
  }} >&2
  exit 1
fi
exec {real} "$@"
"""


def test_a_programs_multi_line_failure_is_one_line_with_its_task(jfs):
    program = jfs.ns_path("/usr/local/bin/juicefs")
    with open(program) as f:
        wrapper = f.read()
    try:
        with open(program, "w") as f:
            f.write(STAND_IN.format(real=real_juicefs()))
        os.chmod(program, stat.S_IRWXU)
        error, lines, taskuuid = failed_command(jfs, "/setQuota",
                                                {"mount_path": "/q", "capacity": "1"})
    finally:
        with open(program, "w") as f:
            f.write(wrapper)
    assert error == "exit status 1"
    failures = grep_errors(lines)
    assert len(failures) == 1, lines
    assert failures[0].endswith(
        f"<INFO>: Meta address: {jfs.meta_url} | "
        "\\x1b[1;31m2026/12/15 10:00:00.000001 juicefs[4242] <FATAL>: set quota: refused | "
        "by the metadata engine (password ******) | see the juicefs log exit status 1 "
        f"{{{task_field(taskuuid)}}}"), failures[0]
    assert PASSWORD not in jfs.log()
    assert_one_line_per_entry(jfs.log())


def test_a_volume_path_with_a_line_feed_and_escapes_reaches_the_log_escaped(jfs):
    status, _, taskuuid = send_command(jfs, "/setQuota",
                                       {"mount_path": "/q" + HOSTILE, "capacity": "1"},
                                       jfs.callback.url)
    assert status == 200
    assert jfs.callback.wait_for(1, taskuuid=taskuuid)
    log = jfs.log()
    assert_one_line_per_entry(log)
    lines = lines_with(log, task_field(taskuuid))
    assert [line for line in lines if HOSTILE_ESCAPED in line], lines
    assert not [line for line in log.splitlines() if line.startswith(FORGED[:10])]

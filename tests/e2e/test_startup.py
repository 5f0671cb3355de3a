"""Start-up of the real binary: options, the configuration file, the log file and the ways
start-up ends before the driver is up."""

import os
import stat
import subprocess
import time

import pytest

from conftest import FIRST_LINE, NDFS_BINARY

COMMAND_PATHS = ["/ping", "/connect", "/clone", "/storage/connect", "/mount", "/umount",
                 "/setQuota", "/storage/metadata/backup", "/storage/metadata/restore"]

USAGE_LINES = [
    "  -check-config",
    "    \tcheck the -conf file, report every problem on stderr and exit",
    "  -conf string",
    '    \tndfs configure file (default "ndfs.yaml")',
    "  -logfile string",
    '    \tlog file for nimbra distribute filesystem (default "ndfs.log")',
    "  -version",
    "    \tprint the version and exit",
]


def run_binary(args, cwd):
    """Runs ndfs to its end for option checks (nothing there reaches start-up)."""
    return subprocess.run([NDFS_BINARY] + args, cwd=cwd, capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("flag", ["-h", "-help", "--help", "--h"])
def test_help_writes_usage_to_stderr_and_exits_zero(tmp_path, flag):
    result = run_binary([flag, "-conf", "ignored.yaml"], tmp_path)
    assert result.returncode == 0
    assert result.stdout == ""
    assert result.stderr.splitlines() == [f"Usage of {NDFS_BINARY}:"] + USAGE_LINES
    assert os.listdir(tmp_path) == []  # no log file: start-up never began


@pytest.mark.parametrize("args,message", [
    (["-x"], "flag provided but not defined: -x"),
    (["-c", "a.yaml"], "flag provided but not defined: -c"),
    (["-conf"], "flag needs an argument: -conf"),
    (["-conf=a.yaml", "--logfile"], "flag needs an argument: -logfile"),
])
def test_option_mistakes_exit_two_with_message_and_usage(tmp_path, args, message):
    result = run_binary(args, tmp_path)
    assert result.returncode == 2
    lines = result.stderr.splitlines()
    assert lines[0] == message
    assert lines[1:] == [f"Usage of {NDFS_BINARY}:"] + USAGE_LINES
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("form", ["equals", "next", "two-dashes"])
def test_conf_option_forms_are_equivalent(agent, tmp_path, form):
    conf = str(tmp_path / "named.yaml")
    with open(conf, "w") as f:
        f.write("storage: [not, a, section]\n")  # malformed: status 1 shows it was read
    log = str(tmp_path / "named.log")
    args = {"equals": [f"-conf={conf}", f"-logfile={log}"],
            "next": ["-conf", conf, "-logfile", log],
            "two-dashes": ["--conf", conf, "--logfile", log]}[form]
    a = agent(None, args=args)
    assert a.wait_exit() == 1
    with open(log) as f:
        assert "FATAL Error unmarshaling YAML: " in f.read()


def test_parsing_stops_at_the_first_non_option(agent, tmp_path):
    conf = str(tmp_path / "named.yaml")
    with open(conf, "w") as f:
        f.write("storage: [not, a, section]\n")
    a = agent(None, args=["extra", "-conf", conf, "-logfile", str(tmp_path / "named.log")])
    # Both options were ignored: ndfs.yaml is looked for, and ndfs.log made, in the cwd.
    assert a.wait_exit() == 2
    assert "open ndfs.yaml: No such file or directory" in a.stderr()
    assert os.path.islink(os.path.join(a.dir, "ndfs.log"))
    assert not os.path.exists(tmp_path / "named.log")


def test_missing_config_exits_two_after_the_commands_are_registered(agent):
    a = agent(None)
    assert a.wait_exit() == 2
    conf = os.path.join(a.dir, "ndfs.yaml")
    assert a.stderr().splitlines()[-1] == f"open {conf}: No such file or directory"
    registered = [line.split(" ", 3)[3] for line in a.log_lines() if "is registered" in line]
    assert registered == [f"a command path[{p}] is registered" for p in COMMAND_PATHS]
    assert all(" INFO " in line for line in a.log_lines() if "is registered" in line)
    assert "ndfs.yaml" not in a.log()  # a returned error reaches standard error only


@pytest.mark.parametrize("text", [
    "storage:\n  - directory: /data\n",
    "storage: /data\n",
    "version: [1, 2]\n",
    "just a scalar\n",
    "storage: {directory: /data\n",
])
def test_malformed_config_is_fatal_with_status_one(agent, text):
    a = agent(text)
    assert a.wait_exit() == 1
    fatal = [line for line in a.log_lines() if " FATAL " in line]
    assert len(fatal) == 1
    assert " FATAL Error unmarshaling YAML: " in fatal[0]
    assert a.stderr().splitlines() == [a.stderr().splitlines()[0]]  # only the first line
    assert FIRST_LINE in a.stderr()


@pytest.mark.parametrize("text", [
    "",
    "storage:\n  driver:\n    type: NFS\n",
    "storage:\n  driver:\n    type: JuiceFS\n",
    "storage:\n  driver:\n    type: ceph\n",
    "storage:\n  driver:\n    type: ' nfs'\n",
    "storage:\n  driver:\n    Type: nfs\n",
])
def test_unsupported_driver_type_exits_two(agent, text):
    a = agent(text)
    assert a.wait_exit() == 2
    assert "unsupported file system type" in a.stderr()
    assert "unsupported file system type" not in a.log()
    assert "aborted" not in a.log()


def expected_log_name(log_path, when):
    # The dated file switches at 00:00 UTC and carries the local date of that instant.
    day_start = when - when % 86400
    return log_path + time.strftime(".%Y%m%d", time.localtime(day_start))


def test_log_path_is_a_link_to_the_dated_file(agent):
    before = time.time()
    a = agent(None)
    assert a.wait_exit() == 2
    after = time.time()
    target = os.readlink(a.log_path)
    assert target in {expected_log_name(a.log_path, before), expected_log_name(a.log_path, after)}
    assert os.path.isfile(target)
    for line in open(target).read().splitlines():
        assert FIRST_LINE not in line


def test_log_files_and_the_directories_made_for_them_are_closed_to_others(agent, tmp_path):
    """Log lines carry task ids and callback URLs: the dated file is 0640 and each
    directory the agent makes for it 0750, whatever the umask lets through; a directory
    that was there keeps its mode."""
    log_path = tmp_path / "made" / "by" / "agent" / "ndfs.log"
    a = agent(None, args=["-logfile", str(log_path)], prelude="umask 000")
    assert a.wait_exit() == 2
    assert stat.S_IMODE(os.stat(os.readlink(log_path)).st_mode) == 0o640
    for made in (log_path.parent, log_path.parent.parent, tmp_path / "made"):
        assert stat.S_IMODE(os.stat(made).st_mode) == 0o750, made
    assert stat.S_IMODE(os.stat(tmp_path).st_mode) == 0o700  # pytest's, untouched


@pytest.mark.parametrize("log_path", ["file/ndfs.log", "bad%Q/ndfs.log"])
def test_log_set_up_failure_exits_two_with_message(agent, tmp_path, log_path):
    (tmp_path / "file").write_text("a regular file where a directory is needed\n")
    a = agent(None, args=["-logfile", str(tmp_path / log_path)])
    assert a.wait_exit() == 2
    lines = a.stderr().splitlines()
    assert FIRST_LINE in lines[0]
    assert len(lines) == 2
    assert os.path.join(str(tmp_path), os.path.dirname(log_path)) in lines[1]
    assert "is registered" not in a.stderr()  # the engine was never built

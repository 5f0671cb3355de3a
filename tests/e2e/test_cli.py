"""The binary's one-shot modes: -version (and how the build records the revision), and
the warning a normal start gives for a key that matches nothing (-check-config and the
start's agreement: test_check_config.py)."""

import os
import re
import shutil
import subprocess

import pytest

from conftest import NDFS_BINARY, REPO, nfs_config, to_yaml

REVISION_SCRIPT = os.path.join(REPO, "src", "utils", "version", "revision.cmake")


def run_binary(args, cwd):
    return subprocess.run([NDFS_BINARY] + args, cwd=cwd, capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)


def test_version_prints_version_and_revision_and_exits_zero(tmp_path):
    result = run_binary(["-version"], tmp_path)
    assert result.returncode == 0
    assert re.fullmatch(r"ndfs \d+\.\d+\.\d+ \(([0-9a-f]{12}(-dirty)?|unknown)\)\n",
                        result.stdout), result.stdout
    assert result.stderr == ""
    assert os.listdir(tmp_path) == []  # no configuration read, no log file made


def recorded_revision(source_dir, out_dir):
    output = os.path.join(out_dir, "revision.cpp")
    subprocess.run(["cmake", f"-DSOURCE_DIR={source_dir}", f"-DOUTPUT={output}", "-P",
                    REVISION_SCRIPT], check=True, capture_output=True, timeout=60)
    with open(output) as f:
        return re.search(r'kNdfsRevision = "([^"]*)"', f.read()).group(1)


def git(cwd, *args):
    return subprocess.run(["git", "-C", str(cwd), "-c", "user.name=t", "-c", "user.email=t@t",
                           *args], check=True, capture_output=True, text=True,
                          timeout=60).stdout.strip()


def test_build_records_the_revision_of_its_own_checkout_only(tmp_path):
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q")
    (repo / "a.txt").write_text("one\n")
    git(repo, "add", "a.txt")
    git(repo, "commit", "-q", "-m", "first")
    head = git(repo, "rev-parse", "--short=12", "HEAD")
    out = tmp_path / "out"
    out.mkdir()
    assert recorded_revision(repo, out) == head

    (repo / "a.txt").write_text("two\n")
    assert recorded_revision(repo, out) == head + "-dirty"

    # An unpacked source tree with no .git of its own, even inside another checkout.
    tarball = repo / "unpacked"
    tarball.mkdir()
    assert recorded_revision(tarball, out) == "unknown"
    shutil.rmtree(repo / ".git")
    assert recorded_revision(repo, out) == "unknown"


def test_start_warns_once_per_key_that_matches_nothing(agent, fake_mount, tmp_path):
    config = nfs_config(str(tmp_path / "data"))
    config["storage"]["driver"]["mountpoint"] = "typo"
    config["extra"] = "x"
    a = agent(config, path_prefix=fake_mount.bin_dir)
    assert a.wait_ready()
    warnings = [line for line in a.log_lines() if " WARNING " in line and "unknown key" in line]
    assert len(warnings) == 2, warnings
    assert warnings[0].endswith(f'configuration {a.dir}/ndfs.yaml: line 7: unknown key '
                                f'"storage.driver.mountpoint", ignored')
    assert '"extra"' in warnings[1]


def test_start_refuses_an_unclosed_quote(agent, tmp_path):
    a = agent("storage:\n  directory: 'unclosed\n  driver:\n    type: nfs\n")
    assert a.wait_exit() == 1
    assert "FATAL Error unmarshaling YAML: line 2, column 14: found unexpected end of stream" \
        in a.log()

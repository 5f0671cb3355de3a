"""The binary's one-shot modes: -version (and how the build records the revision) and
-check-config, and the warning a normal start gives for a key that matches nothing."""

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


NFS_OK = to_yaml(nfs_config("/data")) + "\n"
JUICEFS_OK = """storage:
  directory: /data
  driver:
    mountPoint: jfs
    type: juicefs
    metadata:
      storageIp: 10.0.0.1
      masterName: m1
  backend:
    type: s3
    endpoint: https://bucket.example
    accessKey: AK
    secretKey: SK
"""


CHECK_CASES = [
    ("nfs complete", NFS_OK, []),
    ("juicefs complete", JUICEFS_OK, []),
    ("typo in a key", JUICEFS_OK.replace("mountPoint", "mountpoint"), [
        'line 4: unknown key "storage.driver.mountpoint"',
        "storage.driver.mountPoint is not set (the juicefs driver needs it)"]),
    ("unknown top-level section", NFS_OK + "extra:\n  a: 1\n",
     ['line 10: unknown key "extra"']),
    ("unclosed quote", "storage:\n  directory: 'unclosed\n  driver:\n    type: nfs\n",
     ["Error unmarshaling YAML: line 2, column 14: "
      "found unexpected end of stream in a quoted scalar"]),
    ("malformed", "storage: [a,\n", ["Error unmarshaling YAML: line 2, column 1: "]),
    ("wrong shape", NFS_OK + "version: [1]\n",
     ["Error unmarshaling YAML: line 10: cannot decode a list into version (text expected)"]),
    ("unsupported type", NFS_OK.replace('"nfs"\n  backend', '"NFS"\n  backend'),
     ['storage.driver.type "NFS": unsupported file system type ("juicefs" or "nfs")']),
    ("empty file", "", ['storage.driver.type "": unsupported file system type']),
    ("s3 without keys", JUICEFS_OK.replace("    accessKey: AK\n    secretKey: SK\n", ""), [
        "storage.backend.accessKey is not set (the s3 back end needs it)",
        "storage.backend.secretKey is not set (the s3 back end needs it)"]),
    ("relative allowed path", NFS_OK + "security:\n  allowedPaths: /data, srv ,\n",
     ['security.allowedPaths entry "srv" is not an absolute directory: it allows nothing']),
    ("metrics.public not a truth value", NFS_OK + "metrics:\n  public: yes\n",
     ['metrics.public "yes": want true or false']),
    ("metrics.public true", NFS_OK + "metrics:\n  public: true\n", []),
    ("nfs without export", to_yaml(nfs_config("/data", endpoint="")) + "\n",
     ["storage.backend.endpoint is not set (the nfs driver needs it)"]),
    ("connection bound of zero", JUICEFS_OK + "http:\n  maxConnsPerClient: 0\n",
     ['invalid http.maxConnsPerClient "0": not a positive integer']),
]


@pytest.mark.parametrize("name,text,problems", CHECK_CASES, ids=[c[0] for c in CHECK_CASES])
def test_check_config_reports_every_problem_and_starts_nothing(tmp_path, name, text, problems):
    conf = tmp_path / "ndfs.yaml"
    conf.write_text(text)
    result = run_binary(["-check-config", "-conf", str(conf)], tmp_path)
    lines = result.stderr.splitlines()
    assert len(lines) == len(problems), result.stderr
    for line, problem in zip(lines, problems):
        assert line.startswith(f"{conf}: {problem}"), (line, problem)
    if problems:
        assert result.returncode == 1
        assert result.stdout == ""
    else:
        assert result.returncode == 0
        assert result.stdout.startswith(f"{conf}: ok")
    assert os.listdir(tmp_path) == ["ndfs.yaml"]  # no log file, no mount point


def test_check_config_of_a_missing_file_fails_with_the_read_error(tmp_path):
    result = run_binary(["-check-config"], tmp_path)  # the default ndfs.yaml
    assert result.returncode == 1
    assert result.stderr == "open ndfs.yaml: No such file or directory\n"
    assert os.listdir(tmp_path) == []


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

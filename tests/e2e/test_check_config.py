"""-check-config and a real start agree: for each configuration of the table, the check
reports exactly what the started agent refuses (the same lines on its standard error,
exit status 2, nothing mounted) or only warns about (the same warnings in its log while it
serves), and a file that does not decode fails both.

JuiceFS configurations are started only where they hold a problem, inside a sandbox of
their own (an overlay over /etc, an empty /usr/local/bin, recording stand-ins for yum,
systemctl, sysctl and redis-cli first on PATH), so that even a start that went too far
could change nothing on this machine; the stand-ins' record must stay empty."""

import os
import subprocess

import pytest

from conftest import FIRST_LINE, NDFS_BINARY, REPO, free_port

NFS = """storage:
  directory: @TMP@/storage
  driver:
    type: nfs
    mountPoint: bentoml
  backend:
    endpoint: nfs.example:/export
"""

JUICEFS = """storage:
  directory: @TMP@/storage
  driver:
    mountPoint: jfs
    type: juicefs
    metadata:
      storageIp: 127.0.0.1:6379
      masterName: m1
      password: pw
  backend:
    type: s3
    endpoint: https://bucket.example
    accessKey: AK
    secretKey: SK
"""

BUILT_IN_PASSWORD = ("the metadata service uses the built-in default password; set "
                     "NDFS_DEFAULT_META_PASSWORD or storage.driver.metadata.password")


def P(text):
    """A problem: the agent refuses to start."""
    return ("", text)


def W(text):
    """A warning: the agent logs it and starts."""
    return ("warning: ", text)


def example_with_relative_directory():
    """The packaged example, made unusable by one relative path, and what it yields."""
    with open(os.path.join(REPO, "packaging", "ndfs.yaml.example")) as f:
        text = f.read().replace("directory: /data/ndfs", "directory: data/ndfs")
    lines = text.splitlines()

    def line_of(fragment):
        return next(i + 1 for i, line in enumerate(lines) if line.strip().startswith(fragment))
    placeholder = ("holds the placeholder CHANGE-ME of the example configuration: set the "
                   "real value")
    return text, [
        P(f'line {line_of("directory: data/ndfs")}: storage.directory "data/ndfs": not an '
          "absolute directory"),
        W(f"line {line_of('accessKey: CHANGE-ME')}: storage.backend.accessKey {placeholder}"),
        W(f"line {line_of('secretKey: CHANGE-ME')}: storage.backend.secretKey {placeholder}"),
        W(f"line {line_of('password:')}: {BUILT_IN_PASSWORD}"),
    ]


def token_open_to_others(tmp):
    path = tmp / "token"
    path.write_text("t0ken\n")
    path.chmod(0o644)


def spool_open_to_others(tmp):
    (tmp / "spool").mkdir()
    (tmp / "spool").chmod(0o755)


# name, configuration text, findings, and optionally: the file's mode, a function that
# prepares files beside it.
CASES = [
    ("clean nfs", NFS, []),
    ("unknown key", NFS + "extra:\n  a: 1\n", [W('line 8: unknown key "extra", ignored')]),
    ("unknown nested key", NFS.replace("type: nfs", "type: nfs\n    Type: x"),
     [W('line 5: unknown key "storage.driver.Type", ignored')]),
    ("placeholder", NFS + "    accessKey: CHANGE-ME\n",
     [W("line 8: storage.backend.accessKey holds the placeholder CHANGE-ME of the example "
        "configuration: set the real value")]),
    ("secrets in a file others may read",
     NFS.replace("    mountPoint: bentoml\n",
                 "    mountPoint: bentoml\n    metadata:\n      password: s3cret\n"),
     [W("the file holds storage.driver.metadata.password and group or others may read it "
        "(mode 0644): chmod 600 @CONF@")], {"mode": 0o644}),
    ("relative storage directory", NFS.replace("@TMP@/storage", "storage"),
     [P('line 2: storage.directory "storage": not an absolute directory')]),
    ("nfs export without its path", NFS.replace("nfs.example:/export", "nfs.example"),
     [P('line 7: storage.backend.endpoint "nfs.example": not an NFS export "host:/path"')]),
    ("nfs without export", NFS.replace("nfs.example:/export", '""'),
     [P("line 7: storage.backend.endpoint is not set (the nfs driver needs it)")]),
    ("unsupported type", NFS.replace("type: nfs", "type: NFS"),
     [P('line 4: storage.driver.type "NFS": unsupported file system type ("juicefs" or "nfs")')]),
    ("empty file", "", [P('storage.driver.type "": unsupported file system type ("juicefs" or '
                          '"nfs")')]),
    ("callback host block", NFS + "security:\n  callbackHosts: 10.0.0.0/33\n",
     [P('line 9: invalid entry "10.0.0.0/33" in security.callbackHosts: bad prefix length')]),
    ("retry duration", NFS + "delivery:\n  retryFor: 1 hour\n",
     [P('line 9: invalid delivery.retryFor: time: unknown unit " hour" in duration "1 hour"')]),
    ("listen port out of range", NFS + 'http:\n  addr: "localhost:99999"\n',
     [P("line 9: invalid http.addr: listen tcp: address localhost:99999: invalid port")]),
    ("token file open to others", NFS + "security:\n  tokenFile: @TMP@/token\n",
     [P("line 9: security.tokenFile @TMP@/token: open to group or others (mode 0644): allow its "
        "owner only (chmod 600)")], {"prepare": token_open_to_others}),
    ("metrics address", NFS + "metrics:\n  listen: nonsense\n",
     [P("line 9: invalid metrics.listen: listen tcp: address nonsense: missing port in address")]),
    ("metrics.public true", NFS + "metrics:\n  public: true\n", []),
    ("metrics.public not a truth value", NFS + "metrics:\n  public: yes\n",
     [P('line 9: metrics.public "yes": want true or false')]),
    ("connection bound of zero", NFS + "http:\n  addr: 127.0.0.1:1\n  maxConnsPerClient: 0\n",
     [P('line 10: invalid http.maxConnsPerClient "0": not a positive integer')]),
    ("log level", NFS + "log:\n  level: loud\n",
     [P('line 9: log.level: invalid level "loud": want error, warning, info or debug')]),
    ("relative allowed path", NFS + "security:\n  allowedPaths: /data, srv ,\n",
     [P('line 9: security.allowedPaths entry "srv" is not an absolute directory: it allows '
        "nothing")]),
    ("spool directory open to others", NFS + "delivery:\n  spoolDir: @TMP@/spool\n",
     [P('line 9: invalid delivery.spoolDir "@TMP@/spool": its mode 0755 grants group or other '
        "permission (chmod 700)")], {"prepare": spool_open_to_others}),
    ("problems and warnings together", NFS.replace("@TMP@/storage", "storage") + "extra: 1\n",
     [W('line 8: unknown key "extra", ignored'),
      P('line 2: storage.directory "storage": not an absolute directory')]),
    ("juicefs with an empty mount point and no password",
     JUICEFS.replace("mountPoint: jfs", 'mountPoint: ""').replace("      password: pw\n", ""),
     [P("line 4: storage.driver.mountPoint is not set (the juicefs driver needs it)"),
      W(BUILT_IN_PASSWORD)]),
    ("juicefs mount point misspelt", JUICEFS.replace("mountPoint", "mountpoint"),
     [W('line 4: unknown key "storage.driver.mountpoint", ignored'),
      P("storage.driver.mountPoint is not set (the juicefs driver needs it)")]),
    ("juicefs without master name", JUICEFS.replace("      masterName: m1\n", ""),
     [P("storage.driver.metadata.masterName is not set (the juicefs driver needs it)")]),
    ("s3 without keys", JUICEFS.replace("    accessKey: AK\n    secretKey: SK\n", ""),
     [P("storage.backend.accessKey is not set (the s3 back end needs it)"),
      P("storage.backend.secretKey is not set (the s3 back end needs it)")]),
    ("redis port out of range", JUICEFS.replace("127.0.0.1:6379", "127.0.0.1:70000"),
     [P('line 7: storage.driver.metadata.storageIp "127.0.0.1:70000": port "70000" of host '
        '"127.0.0.1" is not a port (1-65535)')]),
    ("the example configuration", *example_with_relative_directory()),
    # Files that do not decode: the check reports the decoder's message, and the start
    # ends with status 1 after logging it at fatal level.
    ("unclosed quote", "storage:\n  directory: 'unclosed\n  driver:\n    type: nfs\n",
     [P("Error unmarshaling YAML: line 2, column 14: found unexpected end of stream in a "
        "quoted scalar")]),
    ("malformed", "storage: [a,\n",
     [P("Error unmarshaling YAML: line 2, column 1: end of sequence flow not found")]),
    ("wrong shape", NFS + "version: [1]\n",
     [P("Error unmarshaling YAML: line 8: cannot decode a list into version (text expected)")]),
]

SANDBOX = r"""set -e
/bin/mount -t tmpfs sandbox "$SANDBOX_RW"
mkdir "$SANDBOX_RW/upper" "$SANDBOX_RW/work"
/bin/mount -t overlay sandbox-etc \
  -o "lowerdir=/etc,upperdir=$SANDBOX_RW/upper,workdir=$SANDBOX_RW/work" /etc
/bin/mount -t tmpfs sandbox-bin /usr/local/bin
"""

STAND_IN = """#!/bin/sh
echo "$(basename "$0") $*" >> "$(dirname "$0")/calls.log"
exit 0
"""


def stand_ins(directory):
    directory.mkdir()
    for name in ["yum", "systemctl", "sysctl", "redis-cli"]:
        path = directory / name
        path.write_text(STAND_IN)
        path.chmod(0o755)
    return directory


def run_check(conf, cwd):
    env = {k: v for k, v in os.environ.items() if k != "NDFS_DEFAULT_META_PASSWORD"}
    return subprocess.run([NDFS_BINARY, "-check-config", "-conf", conf], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_check_and_start_agree(agent, fake_mount, tmp_path, case, monkeypatch):
    name, text, findings = case[:3]
    options = case[3] if len(case) > 3 else {}
    monkeypatch.delenv("NDFS_DEFAULT_META_PASSWORD", raising=False)
    if "prepare" in options:
        options["prepare"](tmp_path)
    juicefs = "type: juicefs" in text
    problems = [f for f in findings if not f[0]]
    decodes = not any(t.startswith("Error unmarshaling YAML") for _, t in findings)
    # A JuiceFS start without a problem would go on to set up Redis and mount the volume.
    assert problems or not juicefs, "start JuiceFS configurations only where they fail"
    port = free_port()
    text = text.replace("@TMP@", str(tmp_path))
    if not problems and decodes:
        text += f"http:\n  addr: 127.0.0.1:{port}\n"
    prelude = f"chmod {options.get('mode', 0o600):o} ndfs.yaml"
    path_prefix = fake_mount.bin_dir
    env = {}
    if juicefs:
        prelude += "\n" + SANDBOX
        path_prefix += os.pathsep + str(stand_ins(tmp_path / "standins"))
        env["SANDBOX_RW"] = str(tmp_path / "sandbox-rw")
        os.makedirs(env["SANDBOX_RW"])
    a = agent(text, path_prefix=path_prefix, wait=False, env=env, prelude=prelude)
    a.port = port
    conf = os.path.join(a.dir, "ndfs.yaml")

    def lines(wanted):
        return [f"{conf}: {prefix}{t.replace('@TMP@', str(tmp_path)).replace('@CONF@', conf)}"
                for prefix, t in wanted]

    if not decodes:
        assert a.wait_exit() == 1
        for _, t in findings:
            assert f" FATAL {t}" in a.log(), a.log()
    elif problems:
        assert a.wait_exit() == 2
        err = a.stderr().splitlines()
        assert FIRST_LINE in err[0]
        assert err[1:] == lines(problems)
    else:
        assert a.wait_ready(), f"agent did not start:\n{a.stderr()}\n{a.log()}"
        assert len(fake_mount.calls()) == 1
    for prefix, t in findings:
        if prefix:
            warning = lines([(prefix, t)])[0].split(": warning: ", 1)[1]
            assert f" WARNING configuration {conf}: {warning}" in a.log(), a.log()
    if not findings:
        assert " WARNING configuration " not in a.log()
    if problems:
        assert fake_mount.calls() == []
        assert not os.path.exists(tmp_path / "storage")
    if juicefs:
        assert not os.path.exists(tmp_path / "standins" / "calls.log")

    checked_in = tmp_path / "check"
    checked_in.mkdir()
    check = run_check(conf, checked_in)
    assert check.stderr.splitlines() == lines(findings)
    if findings:
        assert (check.returncode, check.stdout) == (1, "")
    else:
        assert (check.returncode, check.stdout) == (0, f"{conf}: ok (nfs driver)\n")
    assert os.listdir(checked_in) == []  # no log file, no mount point


def test_check_of_a_missing_file_fails_with_the_read_error(tmp_path):
    result = run_check("ndfs.yaml", tmp_path)
    assert result.returncode == 1
    assert result.stderr == "open ndfs.yaml: No such file or directory\n"
    assert os.listdir(tmp_path) == []


"""The Debian package: built by CMake's `package` target, installed with dpkg inside a
private mount namespace (overlays over /etc, /usr and /var, which dpkg writes; a tmpfs
over /run, so that no maintainer script reaches the machine's systemd), then the
installed binary is started and the installed unit verified."""

import os
import subprocess

import pytest

from conftest import NDFS_BINARY, REPO

BUILD_DIR = os.path.dirname(NDFS_BINARY)

# Runs inside the namespace. Each step's output goes to a file in $out (outside every
# overlay), so the test reads it after the namespace is gone.
INSTALL_AND_RUN = r"""set -u
out=$1; deb=$2
rw=$out/rw
mount -t tmpfs pkg-rw "$rw" || exit 90
for d in etc usr var; do
  mkdir -p "$rw/$d/upper" "$rw/$d/work"
  mount -t overlay "pkg-$d" -o "lowerdir=/$d,upperdir=$rw/$d/upper,workdir=$rw/$d/work" "/$d" \
    || exit 91
done
mount -t tmpfs pkg-run /run || exit 92
step() {  # step NAME COMMAND...: output in $out/NAME.out, status in $out/NAME.rc
  name=$1; shift
  "$@" >"$out/$name.out" 2>&1
  echo $? >"$out/$name.rc"
}
step install dpkg -i "$deb"
step version /usr/bin/ndfs -version
step check /usr/bin/ndfs -check-config -conf /etc/ndfs/ndfs.yaml.example
step verify systemd-analyze verify /lib/systemd/system/ndfs.service
step modes stat -c '%n %a %U' /usr/bin/ndfs /etc/default/ndfs /etc/ndfs/ndfs.yaml.example \
  /lib/systemd/system/ndfs.service /var/log/ndfs
step ndfsctl test -x /usr/bin/ndfsctl
step conffiles dpkg-query -W -f '${Conffiles}' ndfs
step enabled readlink /etc/systemd/system/multi-user.target.wants/ndfs.service
step purge dpkg --purge ndfs
step gone test ! -e /usr/bin/ndfs
"""


@pytest.fixture(scope="module")
def package():
    """The .deb that the build directory's `package` target makes."""
    if not os.path.exists(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
        pytest.skip(f"{BUILD_DIR} is not a CMake build directory")
    result = subprocess.run(["cmake", "--build", BUILD_DIR, "--target", "package"],
                            capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stdout + result.stderr
    version = subprocess.run([NDFS_BINARY, "-version"], capture_output=True, text=True,
                             timeout=60).stdout.split()[1]
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          timeout=60).stdout.strip()
    path = os.path.join(BUILD_DIR, f"ndfs_{version}_{arch}.deb")
    assert os.path.isfile(path), os.listdir(BUILD_DIR)
    return path


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                          timeout=60).stdout.strip()


def test_package_names_the_libraries_it_links(package):
    depends = field(package, "Depends")
    for library in ["libc6", "libstdc++6", "libyaml-cpp0.7", "libfmt9", "libcurl4",
                    "libhiredis0.14", "libssl3"]:
        assert library in depends, depends


def test_installed_package_runs_and_its_unit_verifies(package, tmp_path):
    out = tmp_path / "out"
    (out / "rw").mkdir(parents=True)
    subprocess.run(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                    INSTALL_AND_RUN, "install", str(out), package],
                   timeout=600, check=True, stdin=subprocess.DEVNULL)

    def step(name):
        return int((out / f"{name}.rc").read_text()), (out / f"{name}.out").read_text()

    rc, text = step("install")
    assert rc == 0, text
    # The installed binary is the one just built: the same version line.
    built_version = subprocess.run([NDFS_BINARY, "-version"], capture_output=True, text=True,
                                   timeout=60).stdout
    assert step("version") == (0, built_version)
    rc, text = step("check")
    # The example is complete but for what only the operator knows: three warnings.
    assert rc == 1, text
    warnings = text.splitlines()
    assert len(warnings) == 3, text
    assert all(w.startswith("/etc/ndfs/ndfs.yaml.example: warning: ") for w in warnings), text
    assert "storage.backend.accessKey holds the placeholder CHANGE-ME" in warnings[0]
    assert "storage.backend.secretKey holds the placeholder CHANGE-ME" in warnings[1]
    assert "the built-in default password" in warnings[2]
    assert step("verify") == (0, "")  # unknown keys would only be warnings
    assert step("modes") == (0, "/usr/bin/ndfs 755 root\n/etc/default/ndfs 600 root\n"
                                "/etc/ndfs/ndfs.yaml.example 644 root\n"
                                "/lib/systemd/system/ndfs.service 644 root\n"
                                "/var/log/ndfs 750 root\n")
    # The command-line client comes along whenever the tree builds it.
    assert (step("ndfsctl")[0] == 0) == os.path.exists(os.path.join(BUILD_DIR, "ndfsctl"))
    rc, text = step("conffiles")
    assert rc == 0
    assert {line.split()[0] for line in text.splitlines() if line.strip()} == {
        "/etc/ndfs/ndfs.yaml.example", "/etc/default/ndfs"}
    rc, text = step("enabled")
    assert rc == 0 and text.strip().endswith("/lib/systemd/system/ndfs.service"), text
    assert step("purge")[0] == 0
    assert step("gone")[0] == 0


def test_unit_starts_the_agent_as_documented():
    with open(os.path.join(REPO, "packaging", "ndfs.service")) as f:
        lines = [line.strip() for line in f if line.strip() and not line.startswith("#")]
    for expected in [
        "Type=notify",
        "ExecStart=/usr/bin/ndfs -conf /etc/ndfs/ndfs.yaml -logfile /var/log/ndfs/ndfs.log",
        "EnvironmentFile=-/etc/default/ndfs",
        "Restart=on-failure",
        "After=network-online.target",
        "Wants=network-online.target",
        "ConditionPathExists=/etc/ndfs/ndfs.yaml",
    ]:
        assert expected in lines
    # The juicefs daemons live in scopes of their own: the unit keeps the default KillMode.
    assert not [line for line in lines if line.startswith("KillMode=")]

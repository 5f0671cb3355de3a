"""A gate in front of the recording fake mount program of conftest, for tests that need
commands to stay in flight: while the gate is closed, every mount waits (for at most two
minutes) until the test opens it, then fails with exit status 1; while it is open, mounts
go through to the fake mount program."""

import os
import stat

GATE_MOUNT = """#!/bin/sh
here=$(dirname "$0")
if [ -e "$here/closed" ]; then
  echo >>"$here/waiting"
  i=0
  while [ -e "$here/closed" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
  exit 1
fi
PATH=${PATH#*:} exec mount "$@"
"""


class Gate:
    """Put ``bin_dir`` on the agent's PATH just before the fake mount program's."""

    def __init__(self, bin_dir):
        self.bin_dir = str(bin_dir)
        os.makedirs(self.bin_dir, exist_ok=True)
        program = os.path.join(self.bin_dir, "mount")
        with open(program, "w") as f:
            f.write(GATE_MOUNT)
        os.chmod(program, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        self._closed = os.path.join(self.bin_dir, "closed")
        self._waiting = os.path.join(self.bin_dir, "waiting")

    def path_prefix(self, fake_mount):
        return f"{self.bin_dir}{os.pathsep}{fake_mount.bin_dir}"

    def close(self):
        open(self._closed, "w").close()

    def open(self):
        try:
            os.unlink(self._closed)
        except FileNotFoundError:
            pass

    def waiting(self):
        """How many mounts have reached the closed gate so far."""
        try:
            with open(self._waiting) as f:
                return len(f.readlines())
        except FileNotFoundError:
            return 0

#!/usr/bin/python3
"""A FUSE file system whose syncs are slow: a pass-through of a backing directory in which
every fsync and fsyncdir first sleeps for --delay seconds and, while the file --hold
exists, waits until it is removed. It stands for a slow or stalled disk under the agent's
spool. Runs in the foreground with the system's python3-fusepy until unmounted.

    slow_fs.py BACKING MOUNTPOINT [--delay 0.2] [--hold FILE] [--log FILE]

--log appends one line per sync call ("fsync <path>" or "fsyncdir <path>")."""

import argparse
import errno
import os
import threading
import time

from fusepy import FUSE, FuseOSError, Operations


class SlowSyncs(Operations):
    def __init__(self, root, delay, hold, log):
        self.root = os.path.realpath(root)
        self.delay = delay
        self.hold = hold
        self.log = log
        self.log_lock = threading.Lock()

    def _full(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _slow(self, what, path):
        if self.log:
            with self.log_lock, open(self.log, "a") as f:
                f.write(f"{what} {path}\n")
        time.sleep(self.delay)
        while self.hold and os.path.exists(self.hold):
            time.sleep(0.02)

    def __call__(self, op, path, *args):
        try:
            return super().__call__(op, path, *args)
        except OSError as e:
            raise FuseOSError(e.errno or errno.EIO)

    def access(self, path, mode):
        if not os.access(self._full(path), mode):
            raise FuseOSError(errno.EACCES)

    def chmod(self, path, mode):
        return os.chmod(self._full(path), mode)

    def chown(self, path, uid, gid):
        return os.chown(self._full(path), uid, gid, follow_symlinks=False)

    def getattr(self, path, fh=None):
        st = os.lstat(self._full(path))
        return {key: getattr(st, key) for key in (
            "st_atime", "st_ctime", "st_gid", "st_mode", "st_mtime", "st_nlink", "st_size",
            "st_uid")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._full(path))

    def readlink(self, path):
        return os.readlink(self._full(path))

    def mknod(self, path, mode, dev):
        return os.mknod(self._full(path), mode, dev)

    def mkdir(self, path, mode):
        return os.mkdir(self._full(path), mode)

    def rmdir(self, path):
        return os.rmdir(self._full(path))

    def symlink(self, name, target):
        return os.symlink(target, self._full(name))

    def unlink(self, path):
        return os.unlink(self._full(path))

    def rename(self, old, new):
        return os.rename(self._full(old), self._full(new))

    def utimens(self, path, times=None):
        return os.utime(self._full(path), times)

    def statfs(self, path):
        st = os.statvfs(self._full(path))
        return {key: getattr(st, key) for key in (
            "f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files",
            "f_flag", "f_frsize", "f_namemax")}

    def open(self, path, flags):
        return os.open(self._full(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._full(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        with open(self._full(path), "r+") as f:
            f.truncate(length)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        return os.close(fh)

    def fsync(self, path, datasync, fh):
        self._slow("fsync", path)
        return os.fsync(fh)

    def fsyncdir(self, path, datasync, fh):
        self._slow("fsyncdir", path)
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("backing")
    parser.add_argument("mountpoint")
    parser.add_argument("--delay", type=float, default=0.2)
    parser.add_argument("--hold")
    parser.add_argument("--log")
    args = parser.parse_args()
    FUSE(SlowSyncs(args.backing, args.delay, args.hold, args.log), args.mountpoint,
         foreground=True, nothreads=False, fsname="slowfs")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A file system that does not answer, as a dead network share or a disk that
does not wake: it lists one file, and every question about that file waits
until the file system ends, or for at most SECONDS (then it fails).

    hung-mount.py MOUNTPOINT SECONDS

Prints "mounted" once the mount is in place, then serves until unmounted.
"""

import errno
import os
import stat
import sys
import threading

import fuse

fuse.fuse_python_api = (0, 2)

NAME = "game.sfc"
LONGEST_WAIT = float(sys.argv[2])
released = threading.Event()


class HungFileSystem(fuse.Fuse):
    def getattr(self, path):
        attributes = fuse.Stat()
        if path == "/":
            attributes.st_mode = stat.S_IFDIR | 0o755
            attributes.st_nlink = 2
            return attributes
        if path == "/" + NAME:
            released.wait(LONGEST_WAIT)
            return -errno.EIO
        return -errno.ENOENT

    def readdir(self, path, offset):
        for name in (".", "..", NAME):
            yield fuse.Direntry(name)

    def fsinit(self):
        print("mounted", flush=True)


def main():
    mountpoint = sys.argv[1]
    server = HungFileSystem(version="%prog", usage="", dash_s_do="setsingle")
    # Threads, so that a waiting question leaves the unmount its answer.
    server.multithreaded = True
    server.fuse_args.mountpoint = mountpoint
    server.fuse_args.add("fsname=pimbrel-hung")
    server.fuse_args.setmod("foreground")
    server.main()
    released.set()
    os._exit(0)


if __name__ == "__main__":
    main()

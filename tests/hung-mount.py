#!/usr/bin/python3
"""A file system that does not answer, as a dead network share or a disk that
does not wake: it lists one file, and every question about that file waits
until the file system ends, or for at most SECONDS (then it fails).

    hung-mount.py MOUNTPOINT SECONDS

Prints "mounted" once the mount is in place, then serves until unmounted.
"""

import errno
import sys
import threading

import fuse_server

LONGEST_WAIT = float(sys.argv[2])
released = threading.Event()


class HungFileSystem(fuse_server.OneFile):
    name = "game.sfc"

    def file_attributes(self):
        released.wait(LONGEST_WAIT)
        return -errno.EIO


if __name__ == "__main__":
    fuse_server.serve(HungFileSystem, sys.argv[1], "pimbrel-hung", released)

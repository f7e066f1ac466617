#!/usr/bin/python3
"""A file system with one file whose last part never comes, as a disc image
on a slow drive that a run is caught reading: the file reads as its backing
file does up to the gate, and a read that reaches past it waits until the file
system ends (or the reader is killed).

    gated-mount.py MOUNTPOINT BACKING-FILE GATE-OFFSET

Prints "mounted" once the mount is in place and "held" when the first read
reaches the gate, then serves until unmounted.
"""

import errno
import os
import stat
import sys
import threading

import fuse

import fuse_server

BACKING = sys.argv[2]
GATE = int(sys.argv[3])
released = threading.Event()
held = threading.Lock()
told = []


class GatedFileSystem(fuse_server.OneFile):
    name = os.path.basename(BACKING)

    def file_attributes(self):
        attributes = fuse.Stat()
        attributes.st_mode = stat.S_IFREG | 0o644
        attributes.st_nlink = 1
        attributes.st_size = os.path.getsize(BACKING)
        return attributes

    def open(self, path, flags):
        if path != "/" + self.name:
            return -errno.ENOENT
        if flags & (os.O_WRONLY | os.O_RDWR):
            return -errno.EACCES
        return 0

    def read(self, path, size, offset):
        if offset + size > GATE:
            with held:
                if not told:
                    told.append(True)
                    print("held", flush=True)
            released.wait()
            return -errno.EIO
        with open(BACKING, "rb") as backing:
            backing.seek(offset)
            return backing.read(size)


if __name__ == "__main__":
    fuse_server.serve(GatedFileSystem, sys.argv[1], "pimbrel-gated", released)

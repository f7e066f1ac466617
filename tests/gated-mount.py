#!/usr/bin/python3
"""A file system with one file whose last part never comes, as a disc image
on a slow drive that a run is caught reading: the file reads as its backing
file does up to the gate, and a read that reaches past it waits until the file
system ends (or the reader is killed), or until the drive recovers.

    gated-mount.py MOUNTPOINT BACKING-FILE GATE-OFFSET

Prints "mounted" once the mount is in place and "held" when the first read
reaches the gate, then serves until unmounted. The line "open" on its
standard input lets every read through from then on, waiting ones too.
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
opened = threading.Event()
held = threading.Lock()
told = []


def open_on_request():
    for line in sys.stdin:
        if line.strip() == "open":
            opened.set()
            released.set()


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
        # What the kernel has cached of the file stays: a read held at the
        # gate keeps a page of it locked, and an open that emptied the cache
        # (a file chooser's look at a recently used file, say) would wait for
        # that page in the kernel, where no kill reaches it.
        return fuse.FuseFileInfo(keep_cache=True)

    def read(self, path, size, offset, handle=None):
        if offset + size > GATE and not opened.is_set():
            with held:
                if not told:
                    told.append(True)
                    print("held", flush=True)
            released.wait()
            if not opened.is_set():
                return -errno.EIO
        with open(BACKING, "rb") as backing:
            backing.seek(offset)
            return backing.read(size)


if __name__ == "__main__":
    threading.Thread(target=open_on_request, daemon=True).start()
    fuse_server.serve(GatedFileSystem, sys.argv[1], "pimbrel-gated", released)

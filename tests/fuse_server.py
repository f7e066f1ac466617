"""What the tests' own FUSE file systems share: a folder that holds one file,
and how it is served."""

import errno
import os
import stat

import fuse

fuse.fuse_python_api = (0, 2)


class OneFile(fuse.Fuse):
    """The root folder, which lists the one file named name; a subclass says
    what the file is (file_attributes) and how it reads."""

    name = None

    def getattr(self, path):
        if path == "/":
            attributes = fuse.Stat()
            attributes.st_mode = stat.S_IFDIR | 0o755
            attributes.st_nlink = 2
            return attributes
        if path == "/" + self.name:
            return self.file_attributes()
        return -errno.ENOENT

    def readdir(self, path, offset):
        for name in (".", "..", self.name):
            yield fuse.Direntry(name)

    def fsinit(self):
        print("mounted", flush=True)


def serve(file_system_class, mountpoint, name, released):
    """Serves the file system in the foreground until it is unmounted, then
    sets released, so that questions still waiting end, and exits."""
    server = file_system_class(version="%prog", usage="", dash_s_do="setsingle")
    # Threads, so that a waiting question leaves the unmount its answer.
    server.multithreaded = True
    server.fuse_args.mountpoint = mountpoint
    server.fuse_args.add("fsname=" + name)
    server.fuse_args.setmod("foreground")
    server.main()
    released.set()
    os._exit(0)

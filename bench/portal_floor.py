"""The document portal's own cost, with no app and no sandbox.

xdelta3 alone, and a plain sequential read of the ROM, on the document
portal's paths of the files against their host paths, interleaved. This is
the floor of a sandboxed run: everything that the Flatpak adds beyond it is
the app's and the sandbox's own.

Imported by sandbox.py; on its own it makes a ROM and a patch and measures
the portal of the system that it runs on, under
build-aux/run-headless --sandbox (bench/portal-floor does that):

    portal_floor.py
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

MIB = 1 << 20
XDELTA = shutil.which("xdelta3", path="/usr/bin:/bin")
LIBEXEC = "/usr/libexec"


class DocumentPortal:
    """The document portal on the session bus, as an unsandboxed caller sees
    it: every document is reachable under its mount point."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        (mount,) = self._call("GetMountPoint", GLib.Variant("()", ()))
        self.mount = bytes(mount).rstrip(b"\0").decode()

    def _call(self, method, parameters, fd=None):
        fds = Gio.UnixFDList.new()
        if fd is not None:
            fds.append(fd)
        reply, _ = self.bus.call_with_unix_fd_list_sync(
            "org.freedesktop.portal.Documents", "/org/freedesktop/portal/documents",
            "org.freedesktop.portal.Documents", method, parameters, None, Gio.DBusCallFlags.NONE, -1, fds, None,
        )
        return reply.unpack()

    def path_of(self, host_path):
        """The portal's path of a file that is there."""
        fd = os.open(host_path, os.O_PATH | os.O_CLOEXEC)
        try:
            (document,) = self._call("Add", GLib.Variant("(hbb)", (0, True, False)), fd)
        finally:
            os.close(fd)
        return os.path.join(self.mount, document, os.path.basename(host_path))

    def new_path(self, folder, name):
        """The portal's path of a file still to be written, as a save dialog gives one."""
        fd = os.open(folder, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            (document,) = self._call("AddNamed", GLib.Variant("(haybb)", (0, name.encode() + b"\0", True, False)), fd)
        finally:
            os.close(fd)
        return os.path.join(self.mount, document, name)


def versions():
    """The portal's version and its libfuse's, as the system's packages give them."""
    packages = subprocess.run(
        ["dpkg-query", "-W", "-f", "${Package} ${Version}\n", "xdg-desktop-portal", "libfuse3-*"],
        capture_output=True, text=True,
    ).stdout.split("\n")
    return ", ".join(line for line in packages if line and not line.endswith(" "))


def xdelta3(rom, patch, output):
    begin = time.perf_counter()
    subprocess.run([XDELTA, "-dfs", rom, patch, output], check=True)
    return time.perf_counter() - begin


def read_through(path):
    """Reads the file to its end in 2 MiB pieces, as xdelta3 reads a source."""
    piece = bytearray(2 * MIB)
    begin = time.perf_counter()
    with open(path, "rb", buffering=0) as file:
        while file.readinto(piece):
            pass
    return time.perf_counter() - begin


class Floor:
    """The four measurements, one of each per call of once()."""

    KINDS = ("xdelta3, host paths", "xdelta3, portal paths", "read, host path", "read, portal path")

    def __init__(self, portal, rom, patch, folder):
        self.host = (rom, patch, os.path.join(folder, "floor-host.sfc"))
        self.portal = (portal.path_of(rom), portal.path_of(patch), portal.new_path(folder, "floor-portal.sfc"))
        self.results = {kind: [] for kind in self.KINDS}

    def once(self):
        measures = list(zip(self.KINDS, (lambda: xdelta3(*self.host), lambda: xdelta3(*self.portal),
                                         lambda: read_through(self.host[0]), lambda: read_through(self.portal[0]))))
        # Host and portal go first in turn.
        if len(self.results[self.KINDS[0]]) % 2:
            measures = [measures[1], measures[0], measures[3], measures[2]]
        for kind, measure in measures:
            settle()
            self.results[kind].append(measure())
            for output in (self.host[2], self.portal[2]):
                if os.path.exists(output):
                    os.remove(output)


def settle():
    """Writes out what earlier runs left to write, so that its write-back
    weighs on no measured run; every measured run, the app's too, starts so."""
    os.sync()
    time.sleep(1.0)


def make_files(folder, size):
    """A ROM of size MiB, a modified copy and the patch between them, in folder."""
    original = os.path.join(folder, "original.sfc")
    modified = os.path.join(folder, "modified.sfc")
    patch = os.path.join(folder, "patch.xdelta")
    with open(original, "wb") as out:
        for _ in range(size):
            out.write(os.urandom(MIB))
    shutil.copyfile(original, modified)
    with open(modified, "r+b") as rom:  # a change in every MiB, as a translation would make
        for offset in range(0, size * MIB, MIB):
            rom.seek(offset + 1000)
            rom.write(b"TRANSLATED TEXT")
    subprocess.run([XDELTA, "-efs", original, modified, patch], check=True)
    return original, modified, patch


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def report(results):
    for kind, values in results.items():
        print(f"{kind}: median {median(values):.2f} s  ({', '.join(f'{v:.2f}' for v in values)})")
    for what in ("xdelta3", "read"):
        host = median(results[f"{what}, host paths" if what == "xdelta3" else "read, host path"])
        portal = median(results[f"{what}, portal paths" if what == "xdelta3" else "read, portal path"])
        print(f"{what} through the portal against the host: x{portal / host:.2f}")


def main():
    pairs = int(os.environ.get("PAIRS", "3"))
    size = int(os.environ.get("SIZE_MIB", "1024"))
    folder = tempfile.mkdtemp(prefix="pimbrel-portal-floor-")
    services = []
    try:
        for program, name in (("xdg-permission-store", "org.freedesktop.impl.portal.PermissionStore"),
                              ("xdg-document-portal", "org.freedesktop.portal.Documents")):
            services.append(subprocess.Popen([os.path.join(LIBEXEC, program)], stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            bus = Gio.bus_get_sync(Gio.BusType.SESSION)
            deadline = time.monotonic() + 30
            while not bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE,
                                    -1, None).unpack()[0]:
                if time.monotonic() > deadline:
                    sys.exit(f"{program} did not come on the bus")
                time.sleep(0.1)
        rom, _, patch = make_files(folder, size)
        floor = Floor(DocumentPortal(), rom, patch, folder)
        floor.once()  # unmeasured: the page cache and the portal warm up
        floor.results = {kind: [] for kind in Floor.KINDS}
        for _ in range(pairs):
            floor.once()
        print(f"portal: {versions()}; pairs: {pairs}, ROM: {size} MiB")
        report(floor.results)
    finally:
        for service in reversed(services):
            service.terminate()
            service.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

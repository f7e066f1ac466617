"""Timing what a person sees: when a program's window is mapped on the X server."""

import select
import time

from Xlib import X, display as xdisplay
from Xlib.ext import xtest


class MapWatch:
    """Watches the root window for newly mapped top-level windows."""

    def __init__(self):
        self.display = xdisplay.Display()
        self.root = self.display.screen().root
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.net_wm_pid = self.display.intern_atom("_NET_WM_PID")
        self.display.sync()

    def drain(self):
        while self.display.pending_events():
            self.display.next_event()

    def wait_for_map(self, pid, title, timeout=30.0):
        """Returns time.perf_counter() at the MapNotify of pid's window with that title;
        with pid None, of any program's (a sandboxed one's pid is its sandbox's)."""
        deadline = time.perf_counter() + timeout
        while time.perf_counter() < deadline:
            if not self.display.pending_events():
                select.select([self.display.fileno()], [], [], 0.05)
                continue
            event = self.display.next_event()
            now = time.perf_counter()
            if event.type != X.MapNotify:
                continue
            try:
                prop = event.window.get_full_property(self.net_wm_pid, X.AnyPropertyType)
                name = event.window.get_wm_name()
            except Exception:  # gone again
                continue
            if (pid is None or (prop is not None and prop.value[0] == pid)) and (title is None or name == title):
                return now
        raise TimeoutError(f"no window {title!r} of {pid} was mapped")


class Pointer:
    """Clicks as a mouse does, through the XTEST extension."""

    def __init__(self):
        self.display = xdisplay.Display()

    def window_origin(self, window):
        origin = window.translate_coords(self.display.screen().root, 0, 0)
        return -origin.x, -origin.y

    def move(self, x, y):
        xtest.fake_input(self.display, X.MotionNotify, x=x, y=y)
        self.display.sync()

    def click(self):
        xtest.fake_input(self.display, X.ButtonPress, 1)
        xtest.fake_input(self.display, X.ButtonRelease, 1)
        self.display.sync()


def resident_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2

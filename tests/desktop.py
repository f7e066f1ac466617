"""What a person does at the desktop, on whichever display the tests run on.

The tests of the built program run on an X server (Xvfb), and in a headless
GNOME Wayland session, under Mutter. Reading and pressing go through the
accessibility tree on both; typing, closing a window and reading its place
differ, and are done here as each display allows.
"""

import os
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402
from Xlib import X, Xatom, display as xdisplay, protocol  # noqa: E402

WAYLAND = os.environ.get("GDK_BACKEND") == "wayland"

RETURN = 0xFF0D
TAB = 0xFF09
ESCAPE = 0xFF1B
SPACE = 0x20
ALT = 0xFFE9
F4 = 0xFFC1


class RemoteDesktop:
    """Mutter's remote-desktop session, through which keys reach the focused window.

    Mutter ends such a session when the connection of the client that made
    it closes; the session is made on the process's shared connection to the
    bus, which stays open until the process ends.
    """

    _session = None

    @classmethod
    def session(cls):
        if cls._session is None:
            bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
            (path,) = bus.call_sync(
                "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                "org.gnome.Mutter.RemoteDesktop", "CreateSession", None, GLib.VariantType("(o)"),
                Gio.DBusCallFlags.NONE, -1, None,
            ).unpack()
            cls._call(bus, path, "Start", None)
            cls._session = (bus, path)
        return cls._session

    @staticmethod
    def _call(bus, path, method, parameters):
        bus.call_sync(
            "org.gnome.Mutter.RemoteDesktop", path, "org.gnome.Mutter.RemoteDesktop.Session", method, parameters,
            None, Gio.DBusCallFlags.NONE, -1, None,
        )

    @classmethod
    def keysym(cls, keysym, pressed):
        bus, path = cls.session()
        cls._call(bus, path, "NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, pressed)))


def prepare():
    """Readies the keyboard before the program's first window appears.

    Mutter's headless seat has no keyboard until the remote-desktop session
    has sent its first key, and a window that appears while there is none
    never gets the focus. One key is enough for the life of the session.
    """
    if WAYLAND and RemoteDesktop._session is None:
        press_key(0xFFE1)  # Shift, which types nothing


def keysym_of(character):
    if character == "\n":
        return RETURN
    code = ord(character)
    # Latin-1 keysyms are the characters' own codes; the rest are Unicode keysyms.
    return code if 0x20 <= code <= 0x7E or 0xA0 <= code <= 0xFF else 0x01000000 | code


def press_key(keysym, *held):
    """Presses and lets go of a key, with the modifier keys in held down meanwhile."""
    if not WAYLAND:
        assert not held, "only the Wayland session needs keys held"
        Atspi.generate_keyboard_event(keysym, None, Atspi.KeySynthType.SYM)
        return
    for modifier in held:
        RemoteDesktop.keysym(modifier, True)
    RemoteDesktop.keysym(keysym, True)
    RemoteDesktop.keysym(keysym, False)
    for modifier in reversed(held):
        RemoteDesktop.keysym(modifier, False)


def type_text(text):
    if not WAYLAND:
        Atspi.generate_keyboard_event(0, text, Atspi.KeySynthType.STRING)
        return
    for character in text:
        press_key(keysym_of(character))


def mapped_windows(display, pid, title):
    """The program's top-level X windows on screen with that title (any title for None)."""
    net_wm_pid = display.intern_atom("_NET_WM_PID")
    found = []
    for window in display.screen().root.query_tree().children:
        try:
            if window.get_attributes().map_state != X.IsViewable or title not in (None, window.get_wm_name()):
                continue
            prop = window.get_full_property(net_wm_pid, Xatom.CARDINAL)
        except Exception:  # a window that went away meanwhile
            continue
        if prop is not None and prop.value[0] == pid:
            found.append(window)
    return found


class XDisplay:
    """A connection to the X server for the length of a with block."""

    def __enter__(self):
        self.display = xdisplay.Display()
        return self.display

    def __exit__(self, *_):
        self.display.close()


def close_window(pid, title, windows):
    """Asks the window with that title to close, as the desktop does for its close button.

    On X11 that is WM_DELETE_WINDOW, sent to every such window. In a Wayland
    session the compositor asks the active window when Alt+F4 is pressed;
    windows() gives the process's visible windows with that title, through
    the accessibility tree, and the keys go only when one of them is active.
    Returns how many windows were asked.
    """
    if WAYLAND:
        def active():
            return [w for w in windows() if w.get_state_set().contains(Atspi.StateType.ACTIVE)]

        # A window that has just appeared gets the focus a moment later.
        deadline = time.monotonic() + 10
        while not active() and time.monotonic() < deadline:
            time.sleep(0.1)
        found = active()
        if len(found) == 1:
            press_key(F4, ALT)
        return len(found)
    with XDisplay() as display:
        protocols = display.intern_atom("WM_PROTOCOLS")
        delete = display.intern_atom("WM_DELETE_WINDOW")
        found = mapped_windows(display, pid, title)
        for window in found:
            event = protocol.event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            window.send_event(event, event_mask=X.NoEventMask)
        # A round trip, not a flush: a request only flushed before the
        # connection closes can be lost on a busy machine, and the program
        # then never hears that it should close.
        display.sync()
        return len(found)


def on_screen(pid):
    """The titles of the process's windows on screen, as the display server has them."""
    if WAYLAND:
        return "(not readable from outside a Wayland compositor)"
    with XDisplay() as display:
        return [window.get_wm_name() for window in mapped_windows(display, pid, None)]


def focus(pid, title):
    """Gives the window the keyboard focus. A Wayland compositor gives it to a
    new window itself; with no window manager on X11, nobody does."""
    if WAYLAND:
        return
    with XDisplay() as display:
        (window,) = mapped_windows(display, pid, title)
        window.set_input_focus(X.RevertToParent, X.CurrentTime)
        display.sync()


def window_width(pid, title, accessible):
    """The width of the window on screen: the X window's, or what the toolkit reports on Wayland."""
    if WAYLAND:
        return accessible.get_extents(Atspi.CoordType.WINDOW).width
    with XDisplay() as display:
        (window,) = mapped_windows(display, pid, title)
        return window.get_geometry().width

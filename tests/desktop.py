"""What a person does at the desktop, on whichever display the tests run on.

The tests of the built program run on an X server (Xvfb), and in a headless
GNOME Wayland session, under Mutter; and on KDE Plasma's KWin, as its window
manager on the X server or as the Wayland compositor. Reading and pressing go
through the accessibility tree everywhere; typing, closing a window and
reading its place differ, and are done here as each desktop allows.
"""

import os
import socket
import struct
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402
from Xlib import X, Xatom, display as xdisplay, protocol  # noqa: E402

# libatspi gives up on a call after 800 ms (15 s while the application is
# starting). On two busy cores a file chooser that is still listing a folder
# answers later than that, and the call fails with "timeout from dbind" though
# nothing is wrong. The tests' own waits bound how long they wait instead.
LIBATSPI_CALL_TIMEOUT_MS = 800
CALL_TIMEOUT_MS = 30000
STARTUP_CALL_TIMEOUT_MS = 60000
Atspi.set_timeout(CALL_TIMEOUT_MS, STARTUP_CALL_TIMEOUT_MS)

WAYLAND = os.environ.get("GDK_BACKEND") == "wayland"
KWIN = os.environ.get("XDG_CURRENT_DESKTOP") == "KDE"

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


class FakeInput:
    """KWin's fake-input protocol, through which a KWin Wayland session takes
    keys from a trusted client, as KDE's own tests type: a Wayland client of
    its own, speaking the protocol's wire format on the compositor's socket.

    KWin takes evdev key codes, which it maps through its keyboard layout
    (us, as run-headless sets it), so each character is sent as the keys
    that type it there.
    """

    _connection = None
    INTERFACE = "org_kde_kwin_fake_input"
    KEYBOARD_KEY = 10  # the request's opcode, in the protocol's order (version 4)

    def __init__(self):
        path = os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ["WAYLAND_DISPLAY"])
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.connect(path)
        self.buffer = b""
        # wl_display.get_registry (new id 2), then a round trip (callback 3).
        self.send(1, 1, struct.pack("=I", 2))
        self.send(1, 0, struct.pack("=I", 3))
        found = None
        for sender, opcode, body in self.events_until_done(3):
            if sender == 2 and opcode == 0:  # wl_registry.global
                name, interface, version = self.global_of(body)
                if interface == self.INTERFACE:
                    found = (name, version)
        if found is None:
            raise AssertionError(f"the compositor offers no {self.INTERFACE}")
        name, version = found
        if version < 4:
            raise AssertionError(f"{self.INTERFACE} {version} cannot send keys")
        # wl_registry.bind as object 4, then authenticate.
        self.send(2, 0, struct.pack("=I", name) + self.string(self.INTERFACE) + struct.pack("=II", 4, 4))
        self.send(4, 0, self.string("Pimbrel's tests") + self.string("typing as the person at the keyboard"))
        self.send(1, 0, struct.pack("=I", 5))
        list(self.events_until_done(5))

    @classmethod
    def connection(cls):
        if cls._connection is None:
            cls._connection = FakeInput()
        return cls._connection

    @staticmethod
    def string(text):
        data = text.encode() + b"\0"
        return struct.pack("=I", len(data)) + data + b"\0" * (-len(data) % 4)

    @staticmethod
    def global_of(body):
        name, length = struct.unpack_from("=II", body)
        interface = body[8 : 8 + length - 1].decode()
        (version,) = struct.unpack_from("=I", body, 8 + length + (-length % 4))
        return name, interface, version

    def send(self, sender, opcode, body):
        self.socket.sendall(struct.pack("=II", sender, (8 + len(body)) << 16 | opcode) + body)

    def events_until_done(self, callback):
        """The events that arrive until the callback's done, each as (object, opcode, body)."""
        while True:
            while len(self.buffer) < 8 or len(self.buffer) < struct.unpack_from("=I", self.buffer, 4)[0] >> 16:
                data = self.socket.recv(65536)
                if not data:
                    raise AssertionError("the compositor closed the fake-input connection")
                self.buffer += data
            sender, size_and_opcode = struct.unpack_from("=II", self.buffer)
            size, opcode = size_and_opcode >> 16, size_and_opcode & 0xFFFF
            body, self.buffer = self.buffer[8:size], self.buffer[size:]
            if sender == 1 and opcode == 0:  # wl_display.error
                message = body[12:].rstrip(b"\0").decode(errors="replace")
                raise AssertionError(f"the compositor refused a request: {message}")
            if sender == callback:
                return
            yield sender, opcode, body

    def key(self, code, pressed):
        self.send(4, self.KEYBOARD_KEY, struct.pack("=II", code, 1 if pressed else 0))

    def press(self, codes):
        """Presses the keys in order, lets them go in reverse, and waits until KWin has them."""
        for code in codes:
            self.key(code, True)
        for code in reversed(codes):
            self.key(code, False)
        self.round_trip()

    def round_trip(self):
        self.send(1, 0, struct.pack("=I", 6))
        list(self.events_until_done(6))


# Evdev key codes of the keys on a us keyboard, and what each types alone and
# with Shift.
_US_ROWS = [
    (2, "1234567890-=", "!@#$%^&*()_+"),
    (16, "qwertyuiop[]", "QWERTYUIOP{}"),
    (30, "asdfghjkl;'`", 'ASDFGHJKL:"~'),
    (43, "\\zxcvbnm,./", "|ZXCVBNM<>?"),
]
_US_KEYS = {" ": (57, False)}
for _first, _plain, _shifted in _US_ROWS:
    for _offset, (_alone, _with_shift) in enumerate(zip(_plain, _shifted)):
        _US_KEYS[_alone] = (_first + _offset, False)
        _US_KEYS[_with_shift] = (_first + _offset, True)
_EVDEV_SHIFT = 42
_EVDEV_OF_KEYSYM = {
    RETURN: 28, TAB: 15, ESCAPE: 1, SPACE: 57, ALT: 56, F4: 62, 0xFFE1: _EVDEV_SHIFT,
    0xFF51: 105, 0xFF52: 103, 0xFF53: 106, 0xFF54: 108,  # the arrows: left, up, right, down
}


def prepare():
    """Readies the keyboard before the program's first window appears.

    Mutter's headless seat has no keyboard until the remote-desktop session
    has sent its first key, and a window that appears while there is none
    never gets the focus. One key is enough for the life of the session.
    """
    if WAYLAND and not KWIN and RemoteDesktop._session is None:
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
    if KWIN:
        FakeInput.connection().press([_EVDEV_OF_KEYSYM[key] for key in (*held, keysym)])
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
    if KWIN:
        for character in text:
            if character == "\n":
                code, shift = _EVDEV_OF_KEYSYM[RETURN], False
            elif character in _US_KEYS:
                code, shift = _US_KEYS[character]
            else:
                raise AssertionError(f"{character!r} cannot be typed on a us keyboard")
            FakeInput.connection().press([_EVDEV_SHIFT, code] if shift else [code])
        return
    for character in text:
        press_key(keysym_of(character))


def mapped_windows(display, pid, title):
    """The program's top-level X windows on screen with that title (any title for None).

    A window manager that draws title bars (KWin) puts each top-level window
    into a frame of its own, a child of the root window."""
    net_wm_pid = display.intern_atom("_NET_WM_PID")
    found = []
    pending = list(display.screen().root.query_tree().children)
    while pending:
        window = pending.pop(0)
        try:
            if window.get_attributes().map_state != X.IsViewable:
                continue
            prop = window.get_full_property(net_wm_pid, Xatom.CARDINAL)
            if prop is None:
                if KWIN:
                    pending += window.query_tree().children
                continue
            if prop.value[0] == pid and title in (None, window.get_wm_name()):
                found.append(window)
        except Exception:  # a window that went away meanwhile
            continue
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
    """Gives the window the keyboard focus. A Wayland compositor or a window
    manager gives it to a new window itself; with none on X11, nobody does."""
    if WAYLAND or KWIN:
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

#!/usr/bin/python3
"""The file dialogs as a GNOME desktop shows them: through xdg-desktop-portal.

A GNOME session has xdg-desktop-portal on its bus, and GTK 4.10 and later hand
their file dialogs to it; GTK 4.8 does so in a sandbox, which GDK_DEBUG=portals
stands in for. The chooser then runs in another process, the portal's GTK
backend. Each test starts the portal and that backend on the test's private
bus, then drives the program and the chooser through the accessibility tree,
as a person with a mouse or a screen reader would.
"""

import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from gi.repository import Gio, GLib

from test_program import (
    BUTTON_ROLES,
    GTK_VERSION,
    PATCH_PATTERNS,
    ROM_PATTERNS,
    Atspi,
    ProgramTestCase,
    button,
    children,
    descendants,
    end_process,
    labels,
    name_has_owner,
    press,
    read_log,
    visible_windows,
    wait_for,
    write_tool,
)

import desktop

LIBEXEC = "/usr/libexec"
FRONTEND_NAME = "org.freedesktop.portal.Desktop"
# Each desktop's backend: its program, its name on the bus, the desktop that
# uses it, and what it needs to be read by assistive technology (Qt puts its
# widgets on the accessibility bus only when told).
BACKENDS = {
    "gtk": ("xdg-desktop-portal-gtk", "org.freedesktop.impl.portal.desktop.gtk", "GNOME", {}),
    "kde": ("xdg-desktop-portal-kde", "org.freedesktop.impl.portal.desktop.kde", "KDE",
            {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}),
}

# Names that a shell or a naive quoting would trip over, and non-ASCII ones.
ROM = "Super Game (USA) – Rev ü 'A' \"1\".sfc"
OTHER_ROM = "other.nes"
PATCH = "Fan Translation $HOME v1.2.xdelta"
NOTES = "notes.txt"
OUTPUT = "Super Game (English) ü.sfc"


def backend_program(program):
    """Where the backend is installed: Debian puts KDE's in the multiarch libexec."""
    for folder in [LIBEXEC] + sorted(glob.glob("/usr/lib/*/libexec")):
        if os.path.exists(os.path.join(folder, program)):
            return os.path.join(folder, program)
    raise AssertionError(f"{program} is not installed")


class Portal:
    """xdg-desktop-portal with its GTK backend, as a GNOME session has them,
    or with KDE's, as a Plasma session has them.

    Both read a configuration of their own: only that backend is known to
    the portal (whatever else the machine has installed), it is preferred
    (portals.conf, read by xdg-desktop-portal 1.17 and later; 1.16 matches
    its UseIn= against the desktop), and its chooser opens in start_folder.
    """

    def __init__(self, folder, start_folder, backend="gtk"):
        program, self.backend_name, desktop_name, backend_env = BACKENDS[backend]
        portals = os.path.join(folder, "portals")
        config = os.path.join(folder, "config")
        os.makedirs(portals)
        os.makedirs(os.path.join(config, "xdg-desktop-portal"))
        os.makedirs(os.path.join(config, "glib-2.0", "settings"))
        shutil.copy(f"/usr/share/xdg-desktop-portal/portals/{backend}.portal", portals)
        # Where a user keeps it, and where xdg-desktop-portal looks instead
        # when told of a folder of its own (XDG_DESKTOP_PORTAL_DIR).
        for folder in (os.path.join(config, "xdg-desktop-portal"), portals):
            with open(os.path.join(folder, "portals.conf"), "w") as conf:
                conf.write(f"[preferred]\ndefault={backend}\n")
        # A person would browse to the folder; the chooser's own setting to
        # open in the working folder saves typing, which this chooser (GTK 3)
        # does not take reliably from synthesised keys.
        with open(os.path.join(config, "glib-2.0", "settings", "keyfile"), "w") as keyfile:
            keyfile.write("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
        env = dict(
            os.environ,
            XDG_CURRENT_DESKTOP=desktop_name,
            XDG_DESKTOP_PORTAL_DIR=portals,
            XDG_CONFIG_HOME=config,
            GSETTINGS_BACKEND="keyfile",
            **backend_env,
        )
        env.pop("NO_AT_BRIDGE", None)  # the chooser must be seen by assistive technology
        self.logs = {}
        self.processes = {}
        try:
            for name, path, bus_name in (
                ("backend", backend_program(program), self.backend_name),
                ("frontend", os.path.join(LIBEXEC, "xdg-desktop-portal"), FRONTEND_NAME),
            ):
                log = tempfile.TemporaryFile()
                self.logs[name] = log
                self.processes[name] = subprocess.Popen(
                    [path],
                    env=env,
                    cwd=start_folder,
                    stdin=subprocess.DEVNULL,
                    stdout=log,
                    stderr=subprocess.STDOUT,
                )
                wait_for(lambda: name_has_owner(bus_name), f"{path} on the bus", state=lambda: self.output(name))
        except BaseException:
            self.stop()
            raise

    @property
    def backend_pid(self):
        return self.processes["backend"].pid

    def output(self, name):
        return read_log(self.logs[name])

    def choosers(self, title=None):
        """The backend's visible windows, or those with that title."""
        return visible_windows(self.backend_pid, lambda role, name: title in (None, name))

    def wait_chooser(self, title):
        return wait_for(
            lambda: next(iter(self.choosers(title)), None),
            f"the portal's chooser {title!r}",
            state=lambda: f"backend windows: {[w.get_name() for w in self.choosers()]}\n{self.output('backend')}",
        )

    def stop(self):
        for process in self.processes.values():
            end_process(process)
        for name in (FRONTEND_NAME, self.backend_name):
            wait_for(lambda: not name_has_owner(name), f"{name} to leave the bus")
        for log in self.logs.values():
            log.close()


class FileChooserCalls:
    """What programs ask of the portal's file chooser, read off the bus as
    dbus-monitor reads it."""

    def __init__(self):
        self.connection = Gio.DBusConnection.new_for_address_sync(
            os.environ["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None,
            None,
        )
        self.lock = threading.Lock()
        self.calls = []
        # Runs on GDBus's own thread. A monitor must never answer, so the
        # calls it sees are dropped once read.
        self.connection.add_filter(self.read)
        self.connection.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
            GLib.Variant("(asu)", (["type='method_call',interface='org.freedesktop.portal.FileChooser'"], 0)),
            None, Gio.DBusCallFlags.NONE, -1, None,
        )

    def read(self, connection, message, incoming):
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
            if message.get_interface() == "org.freedesktop.portal.FileChooser":
                with self.lock:
                    self.calls.append((message.get_member(), message.get_body().unpack()))
            return None
        return message

    def wait_call(self, count):
        """The count-th call (from 1): method, parent window, title and options."""
        def arrived():
            with self.lock:
                return len(self.calls) >= count and self.calls[count - 1]
        method, (parent, title, options) = wait_for(arrived, f"call {count} to the portal's file chooser")
        return method, parent, title, options

    def close(self):
        self.connection.close_sync(None)


def as_chosen(argv, output):
    """The arguments with the output that xdelta3 wrote read as the chosen one.

    xdelta3 writes a new file beside the chosen output, which takes its place
    when the run succeeds: one without a name, open in the output's folder,
    where the file system can, or else a hidden one. Anything else is left as
    it is, to show in the comparison.
    """
    written = argv[-1]
    unnamed = b"/proc/self/fd/3 -> " + os.path.dirname(output) + b"/#"
    if written.startswith(unnamed) and written.endswith(b" (deleted)"):
        return argv[:-1] + [output]
    folder, name = os.path.split(written)
    if folder == os.path.dirname(output) and name.startswith(b".pimbrel-") and len(name) == len(".pimbrel-") + 8:
        return argv[:-1] + [output]
    return argv


def offered_files(chooser, candidates):
    """The names among candidates that the chooser lists, in its order."""
    return [
        node.get_name()
        for node in descendants(chooser)
        if node.get_role() == Atspi.Role.TABLE_CELL and node.get_name() in candidates
    ]


def type_name(chooser, name):
    """Fills in the save dialog's "Name:" field."""
    entry = next(
        node
        for node in descendants(chooser)
        if node.get_role() == Atspi.Role.TEXT and node.get_state_set().contains(Atspi.StateType.SHOWING)
    )
    Atspi.EditableText.set_text_contents(entry, name)
    wait_for(lambda: Atspi.Text.get_text(entry, 0, -1) == name, "the name to be typed")


def press_save(portal, chooser, title):
    """Presses the save dialog's Save once it can be pressed, and until the
    dialog answers: it closes, or asks before a replace. GTK's chooser makes
    Save insensitive while it takes in a name just typed, and drops, unsaid,
    a press that comes then; a person waits, or presses again."""
    save = button(chooser, "Save")

    def answered():
        windows = portal.choosers()
        return (
            all(w.get_name() != title for w in windows)
            or any(w.get_name() != title for w in windows)
            or button(chooser, "Replace")
        )

    for _ in range(5):
        wait_for(lambda: save.get_state_set().contains(Atspi.StateType.SENSITIVE), "Save to be sensitive")
        press(save)
        try:
            wait_for(answered, "the save dialog to answer", timeout=5)
            return
        except AssertionError:
            print(f"the save dialog {title!r} dropped a press of Save; pressed again", file=sys.stderr)
    raise AssertionError(f"the save dialog {title!r} never took its name")


def first_of_role(accessible, role):
    return next((node for node in descendants(accessible) if node.get_role() == role), None)


class PortalTest(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.roms = os.path.join(self.folder, "roms")
        os.mkdir(self.roms)
        for name in (ROM, OTHER_ROM, PATCH, NOTES):
            with open(os.path.join(self.roms, name), "wb") as file:
                file.write(b"\0" * 64)
        # Cleanups run even when setUp fails, and after tearDown has stopped
        # the program, which must not outlive the portal it asked.
        self.portal = Portal(os.path.join(self.folder, "portal"), self.roms)
        self.addCleanup(self.portal.stop)
        # Chosen as portals.conf says, not by the older UseIn fallback.
        self.assertNotIn("UseIn", self.portal.output("frontend"))
        self.portal_calls = FileChooserCalls()
        self.addCleanup(self.portal_calls.close)
        # A stand-in that stops itself, so that its argument vector can be
        # read from /proc: it runs confined, and may write no file of its own.
        write_tool(self.tools, '[ "$1" = -V ] && exit 0\nkill -s STOP 0')
        self.calls = []
        # GTK 4.8 uses the portal where a sandbox makes it; this is how it is told.
        extra = {"G_DEBUG": "fatal-criticals"}
        if GTK_VERSION < (4, 10):
            extra["GDK_DEBUG"] = "portals"
        self.program = self.start([self.tools, "/usr/bin", "/bin"], extra_env=extra)
        self.window = self.program.wait_main_windows(1)[0]

    def tearDown(self):
        try:
            self.assertEqual(self.program.dialogs(), [], "the program shows a dialog")
            out, err = self.program.streams()
            for who, text in (
                ("the program", err),
                ("the portal backend", self.portal.output("backend")),
                ("the portal", self.portal.output("frontend")),
            ):
                self.assertNotIn("CRITICAL", text, f"{who} logged a critical:\n{text}")
            self.assertIsNone(self.program.process.poll(), f"the program ended:\n{err}")
        finally:
            super().tearDown()

    def file_button(self, index):
        """The Apply patch page's file buttons by position: a pick renames them."""
        return wait_for(
            lambda: [n for n in descendants(self.window) if n.get_role() in BUTTON_ROLES][index],
            "the file buttons",
        )

    def open_chooser(self, index):
        target = self.file_button(index)
        title = "Select " + target.get_name()
        press(target)
        chooser = self.portal.wait_chooser(title)
        # A person chooses once the folder's files are listed.
        wait_for(lambda: offered_files(chooser, {ROM, OTHER_ROM, PATCH}), "the chooser's listing")
        return title, chooser

    def assert_over_main_window(self, title, parent_handle):
        """The portal's chooser stands over the program's window, as the program asked."""
        if desktop.WAYLAND:
            # The program exports its window through xdg-foreign, and the
            # backend imports it; the compositor keeps the link to itself.
            self.assertRegex(parent_handle, r"^wayland:.+")
            return
        self.assertRegex(parent_handle, r"^x11:[0-9a-f]+$")
        with desktop.XDisplay() as display:
            main = desktop.mapped_windows(display, self.program.process.pid, "Pimbrel")
            chooser = desktop.mapped_windows(display, self.portal.backend_pid, title)
            self.assertEqual(len(main), 1)
            self.assertEqual(len(chooser), 1, f"the backend has no window {title!r} on screen")
            parent = chooser[0].get_wm_transient_for()
            self.assertIsNotNone(parent, "the chooser is not transient for any window")
            self.assertEqual(parent.id, main[0].id, "the chooser is transient for another window")
            self.assertEqual(parent_handle, f"x11:{main[0].id:x}")

    def choose(self, chooser, name):
        """Selects the listed file and presses the chooser's button, as with a mouse."""
        listed = offered_files(chooser, {ROM, OTHER_ROM, PATCH, NOTES})
        table = first_of_role(chooser, Atspi.Role.TABLE)
        row = listed.index(name)
        table.add_row_selection(row)
        wait_for(lambda: list(table.get_selected_rows()) == [row], f"{name} to be selected")
        # The portal's GTK backend names the button "Select" or, newer, "Open".
        press(button(chooser, "Open") or button(chooser, "Select"))

    def wait_closed(self, title):
        wait_for(lambda: not self.portal.choosers(title), f"the chooser {title!r} to close")

    def stopped_tool(self):
        """The program's xdelta3, once it has stopped itself; its arguments
        as it got them, each file passed by its descriptor also named."""
        for pid in children(self.program.process.pid):
            try:
                with open(f"/proc/{pid}/stat", "rb") as stat:
                    if stat.read().rsplit(b")", 1)[1].split()[0] != b"T":
                        continue
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    # The kernel runs the script as "/bin/sh SCRIPT ARGUMENT...".
                    argv = cmdline.read().split(b"\0")[2:-1]
            except OSError:
                continue
            for i, argument in enumerate(argv):
                if argument.startswith(b"/proc/self/fd/"):
                    target = os.readlink(f"/proc/{pid}/fd/{argument[len(b'/proc/self/fd/'):].decode()}")
                    argv[i] = argument + b" -> " + os.fsencode(target)
            return pid, argv
        return None

    def run_action(self):
        press(button(self.window, "Apply patch"))
        pid, argv = wait_for(self.stopped_tool, "xdelta3 to stop")
        os.kill(pid, signal.SIGCONT)
        alert = self.program.wait_dialog()
        texts = labels(alert)
        press(button(alert, "Close"))
        wait_for(lambda: not self.program.dialogs(), "the alert to close")
        self.calls.append(argv)
        return argv, texts

    def test_picks_reach_the_tool(self):
        path = os.fsencode(os.path.join(self.roms, ROM))
        cases = [
            # button, its label, what is listed, what is picked (None: typed)
            (0, "ROM file:", [ROM, OTHER_ROM], ROM),
            (1, "Patch file:", [PATCH], PATCH),
            (2, "Output file:", [ROM, OTHER_ROM], None),
        ]
        for index, label, listed, pick in cases:
            with self.subTest(label):
                title, chooser = self.open_chooser(index)
                self.assertEqual(title, "Select " + label)
                self.assertEqual(chooser.get_role(), Atspi.Role.FILE_CHOOSER)
                self.assertTrue(chooser.get_state_set().contains(Atspi.StateType.MODAL), "the chooser is not modal")
                # What the portal was asked for: the dialog, modal over a
                # window of the program's, and the filter, named after its
                # first pattern (GTK 4.10 and later name it so themselves).
                method, parent, asked_title, options = self.portal_calls.wait_call(index + 1)
                self.assert_over_main_window(title, parent)
                self.assertEqual(method, "SaveFile" if label == "Output file:" else "OpenFile")
                self.assertEqual(asked_title, title)
                self.assertTrue(options.get("modal", True))
                patterns = PATCH_PATTERNS if label == "Patch file:" else ROM_PATTERNS
                # The portal's default is "current_filter", else the first of "filters".
                expected = (patterns[0], [(0, pattern) for pattern in patterns])
                filters = options.get("filters", [])
                self.assertEqual(options.get("current_filter", filters[0] if filters else None), expected)
                self.assertIn(filters, ([], [expected]))
                self.assertNotIn("current_folder", options)
                # And what the person is offered.
                self.assertEqual(sorted(offered_files(chooser, {ROM, OTHER_ROM, PATCH, NOTES})), sorted(listed))
                if pick is not None:
                    self.choose(chooser, pick)
                    shown = pick
                else:
                    # A save dialog: the person types the new file's name.
                    type_name(chooser, OUTPUT)
                    press_save(self.portal, chooser, title)
                    shown = OUTPUT
                self.wait_closed(title)
                target = self.file_button(index)
                wait_for(lambda: target.get_name() == shown, f"the button to show {shown!r}")
                # A screen reader still learns which field it is.
                self.assertEqual(target.get_description(), label)

        argv, texts = self.run_action()
        self.assertEqual(texts, ["Success!", "ROM successfully patched!"])
        output = os.fsencode(os.path.join(self.roms, OUTPUT))
        self.assertEqual(as_chosen(argv, output), [b"-dfs", path, os.fsencode(os.path.join(self.roms, PATCH)), output])

    def main_window_width(self):
        return desktop.window_width(self.program.process.pid, "Pimbrel", self.window)

    def test_long_name_keeps_the_window_width(self):
        # The names of ROM hacks run long: this one is 202 characters.
        name = (
            "Legend of the Mystic Kingdom (USA, Europe) (Rev 1) [Hack by Someone] (Restoration and Retranslation "
            "Project) v2.10.4 (Full Script Revision, Uncensored Graphics, Bug Fixes, Bonus Dungeon, Widescreen).sfc"
        )
        self.assertGreaterEqual(len(name), 200)
        width = self.main_window_width()
        title, chooser = self.open_chooser(2)
        type_name(chooser, name)
        press_save(self.portal, chooser, title)
        self.wait_closed(title)
        target = self.file_button(2)
        # The whole name for a screen reader, whatever the label has room for.
        wait_for(lambda: target.get_name() == name, "the button to show the name")
        self.assertEqual(target.get_description(), "Output file:")
        time.sleep(0.5)  # a resize would have happened by now
        self.assertEqual(self.main_window_width(), width)

        argv, _ = self.run_action()
        output = os.fsencode(os.path.join(self.roms, name))
        self.assertEqual(as_chosen(argv, output), [b"-dfs", b"", b"", output])

    def test_dismissing_changes_nothing(self):
        # Once before any pick, once after one.
        title, chooser = self.open_chooser(0)
        press(button(chooser, "Cancel"))
        self.wait_closed(title)
        time.sleep(1.0)  # anything the program would show has had its chance
        self.assertEqual(self.program.dialogs(), [])
        self.assertEqual(self.file_button(0).get_name(), "ROM file:")

        title, chooser = self.open_chooser(0)
        self.choose(chooser, OTHER_ROM)
        self.wait_closed(title)
        wait_for(lambda: self.file_button(0).get_name() == OTHER_ROM, "the pick to show")

        title, chooser = self.open_chooser(0)
        self.assertEqual(title, "Select " + OTHER_ROM)
        press(button(chooser, "Cancel"))
        self.wait_closed(title)
        time.sleep(1.0)
        self.assertEqual(self.program.dialogs(), [])
        self.assertEqual(self.file_button(0).get_name(), OTHER_ROM)

        argv, _ = self.run_action()
        self.assertEqual(argv, [b"-dfs", os.fsencode(os.path.join(self.roms, OTHER_ROM)), b"", b""])


if __name__ == "__main__":
    unittest.main(verbosity=2)

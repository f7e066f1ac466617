#!/usr/bin/python3
"""The built program as a person starts and uses it, seen from outside.

Each test starts the real executable on the private display and session bus
that the test runs on, and reads and drives it through the accessibility
tree, as assistive technology would.
"""

import ctypes
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from xml.etree import ElementTree

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

import desktop  # noqa: E402

PROGRAM = os.environ["PIMBREL_PROGRAM"]
APPLICATION_ID = os.environ.get("PIMBREL_APPLICATION_ID", "io.github.pimbrel.Pimbrel")
REAL_XDELTA = shutil.which("xdelta3", path="/usr/bin:/bin")
GTK_VERSION = tuple(int(part) for part in os.environ["PIMBREL_GTK_VERSION"].split(".")[:2])
BUTTON_ROLES = (Atspi.Role.PUSH_BUTTON, getattr(Atspi.Role, "BUTTON", Atspi.Role.PUSH_BUTTON))
WINDOW_CONTROLS = ("Minimize", "Maximize", "Restore", "Close")
NOT_FOUND = "xdelta3 was not found! Please make sure it is installed. \n"
# How long a test waits for a run to end: a guard against a run that never
# does, not a deadline. A run of 16 MiB through FUSE took over 45 s on two
# cores that other suites kept busy.
RUN_GUARD = 240.0
# What each file button's dialog is filtered to.
ROM_PATTERNS = ["*.nes", "*.gb", "*.sfc", "*.gba", "*.nds", "*.3ds", "*.iso"]
PATCH_PATTERNS = ["*.xdelta"]


def wait_for(condition, what, timeout=45.0, state=None):
    """Polls condition until it holds; on a timeout, state() tells what was there instead."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what + (f"\n{state()}" if state else ""))
        time.sleep(0.1)


def end_process(process):
    """Asks a helper process to end, and kills it if it has not within 10 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def name_has_owner(name):
    """Whether somebody holds that name on the session bus."""
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = bus.call_sync(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, -1, None,
    )
    return reply.unpack()[0]


def application_registered():
    """Whether a primary instance still holds the application's name on the session bus."""
    return name_has_owner(APPLICATION_ID)


# A session bus of the tests' own, in the folder, that offers no services.
SESSION_BUS_CONFIGURATION = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class SessionBus:
    """A session bus besides the tests' own, as another person's session on
    the machine has, or a terminal's dbus-run-session: a program started on
    it is an instance of its own. Its windows are on the tests' display and
    accessibility bus all the same."""

    def __init__(self, folder):
        from gi.repository import Gio, GLib

        config = os.path.join(folder, "other-session.conf")
        with open(config, "w") as written:
            written.write(SESSION_BUS_CONFIGURATION.format(folder=folder))
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--config-file", config, "--nofork", "--print-address=1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
        )
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            self.close()
            raise AssertionError("a second session bus did not start")
        reply = Gio.bus_get_sync(Gio.BusType.SESSION, None).call_sync(
            "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, GLib.VariantType("(s)"),
            Gio.DBusCallFlags.NONE, -1, None,
        )
        self.accessibility_bus = reply.unpack()[0]

    def environment(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address, "AT_SPI_BUS_ADDRESS": self.accessibility_bus}

    def close(self):
        end_process(self.daemon)
        self.daemon.stdout.close()


def descendants(accessible):
    stack = [accessible]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        yield node
        # A node, or the whole application, that goes away meanwhile has no
        # children left to walk.
        try:
            stack.extend([node.get_child_at_index(i) for i in reversed(range(node.get_child_count()))])
        except gi.repository.GLib.Error:
            continue


def visible(accessible):
    try:
        return accessible.get_state_set().contains(Atspi.StateType.VISIBLE)
    except gi.repository.GLib.Error:
        return False


def read_each(accessible, read):
    """(node, read(node)) for the accessible and each node below it, leaving
    out the nodes that go away while they are read, as those of a dialog
    that is closing do."""
    for node in descendants(accessible):
        try:
            yield node, read(node)
        except gi.repository.GLib.Error:
            continue


def labels(window):
    """The texts of a window, without those of its buttons."""
    def label(node):
        if node.get_role() == Atspi.Role.LABEL and node.get_parent().get_role() not in BUTTON_ROLES:
            return node.get_name()
        return None

    return [text for _, text in read_each(window, label) if text is not None]


def button(window, name, page=0):
    def role_and_name(node):
        return node.get_role(), node.get_name()

    matches = []
    for node, (role, node_name) in read_each(window, role_and_name):
        # GTK 4.8 names a button after its mnemonic text and its label, as in "_Close Close".
        if role in BUTTON_ROLES and name in (node_name, node_name.split(" ", 1)[-1]):
            matches.append(node)
    # Both pages have an "Output file:" button, in page order.
    if len(matches) > 1:
        return matches[page]
    return matches[0] if matches else None


def wait_button(window, name, page=0):
    return wait_for(lambda: button(window, name, page), f"a button {name!r}")


def press(accessible):
    accessible.do_action(0)


def press_unanswered(accessible):
    """Presses a button whose press the program answers only once the run it
    starts is over, which may be never: the press is sent, and its answer
    waited on no longer than libatspi's own default."""
    Atspi.set_timeout(desktop.LIBATSPI_CALL_TIMEOUT_MS, desktop.STARTUP_CALL_TIMEOUT_MS)
    try:
        accessible.do_action(0)
    except gi.repository.GLib.Error:
        pass
    finally:
        Atspi.set_timeout(desktop.CALL_TIMEOUT_MS, desktop.STARTUP_CALL_TIMEOUT_MS)


def write_tool(folder, body, mode=0o755):
    path = os.path.join(folder, "xdelta3")
    with open(path, "w") as script:
        script.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, mode)
    return path


def find_application(accepts):
    """The first accessible application that accepts() takes, or None."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and accepts(app):
                return app
        except gi.repository.GLib.Error:
            continue
    return None


def accessible_application(pid):
    """The accessible application of that process, or None."""
    return find_application(lambda app: app.get_process_id() == pid)


def visible_windows(pid, wanted):
    """The process's visible top-level windows whose role and name wanted() accepts."""
    return application_windows(accessible_application(pid), wanted)


def application_windows(app, wanted):
    """The application's visible top-level windows whose role and name wanted() accepts.

    A window that goes away while it is being read is not counted: it is
    no longer there for a person either.
    """
    if app is None:
        return []
    found = []
    for i in range(app.get_child_count()):
        window = app.get_child_at_index(i)
        try:
            if window is not None and visible(window) and wanted(window.get_role(), window.get_name()):
                found.append(window)
        except gi.repository.GLib.Error:
            continue
    return found


def focused_within(accessible):
    """What has the focus within the window, at the accessible or below it; or None.

    GTK marks a widget focused before the window has the keyboard, and
    nothing says when it gets it: a window is never "active" on X11 without a
    window manager. Keys pressed at once can still go astray."""
    for node, focused in read_each(accessible, lambda node: node.get_state_set().contains(Atspi.StateType.FOCUSED)):
        if focused:
            return node
    return None


def has_focus_within(accessible):
    """Whether the focus within the window is on the accessible or below it (see focused_within)."""
    return focused_within(accessible) is not None


def focused_text(dialog):
    """The text of the field that has the focus in the dialog, with the field; (None, None) for none."""
    field = focused_within(dialog)
    try:
        if field is not None and field.get_role() == Atspi.Role.TEXT:
            return Atspi.Text.get_text(field, 0, Atspi.Text.get_character_count(field)), field
    except gi.repository.GLib.Error:
        pass  # gone while it was read
    return None, None


def enter_path(program, path):
    """Types the path into the GTK chooser that has just opened, as a person
    does, and sees that its field reads the path; returns the chooser."""
    chooser = wait_for(
        lambda: next((dialog for dialog in program.dialogs() if has_focus_within(dialog)), None),
        "the chooser to focus a field",
        state=program.describe,
    )
    for _ in range(3):
        desktop.type_text(path)
        try:
            wait_for(lambda: focused_text(chooser)[0] == path, "the field to read the typed path", timeout=5)
            return chooser
        except AssertionError:
            pass
        text, field = focused_text(chooser)
        if text:
            # GTK 4.18 completes a folder's name once it has read the
            # folder, behind the keys typed meanwhile and so in the wrong
            # place; and keys typed before the window had the keyboard (see
            # focused_within) are lost. A person sees what the field holds
            # and puts it right.
            print(f"the chooser's field read {text!r}; put right to {path!r}", file=sys.stderr)
            Atspi.EditableText.set_text_contents(field, path)
            wait_for(lambda: focused_text(chooser)[0] == path, "the field to read the path",
                     state=lambda: focused_text(chooser)[0])
            return chooser
        # Nothing reached a field: the keyboard was not the chooser's, or no
        # longer. With no window manager on X11, nobody gives it back; a
        # person clicks on the chooser.
        if not has_focus_within(chooser):
            try:
                desktop.focus(program.process.pid, chooser.get_name())
            except Exception:  # not one window of that title, or gone: typed again as it is
                pass
            try:
                wait_for(lambda: has_focus_within(chooser), "the chooser to have the keyboard again", timeout=5)
            except AssertionError:
                pass
    raise AssertionError(f"no field of the chooser took the typed path; the focus is on {focused_within(chooser)}")


def recent_applications(path):
    """The names of the applications that the recently used files list for the file."""
    bookmarks = ElementTree.parse(os.path.join(os.environ["XDG_DATA_HOME"], "recently-used.xbel")).getroot()
    uri = Path(path).as_uri()
    namespace = "{http://www.freedesktop.org/standards/desktop-bookmarks}"
    return [
        application.get("name")
        for bookmark in bookmarks.iter("bookmark")
        if bookmark.get("href") == uri
        for application in bookmark.iter(namespace + "application")
    ]


def is_main_window(role, name):
    return role == Atspi.Role.FRAME and name == "Pimbrel"


class Program:
    """One run of the executable, with its own standard streams."""

    def __init__(self, path_dirs, program=PROGRAM, extra_env=None, pass_fds=()):
        self.output = tempfile.TemporaryFile()
        self.errors = tempfile.TemporaryFile()
        env = dict(os.environ, GTK_A11Y="atspi", PATH=":".join(path_dirs), LC_ALL="C", LANG="C")
        env.pop("G_DEBUG", None)  # a real run, as users start it
        env.update(extra_env or {})
        # The program alone, or a command that runs it (as flatpak run does).
        argv = [program] if isinstance(program, str) else program
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=self.output, stderr=self.errors,
                                        pass_fds=pass_fds)

    def application(self):
        return accessible_application(self.process.pid)

    def windows(self, wanted):
        return application_windows(self.application(), wanted)

    def main_windows(self):
        return self.windows(is_main_window)

    def dialogs(self, title=None):
        """Every other visible window, or those with that title: alerts and file
        choosers (whose role differs between GTK versions)."""
        return self.windows(lambda role, name: not is_main_window(role, name) and title in (None, name))

    def wait_main_windows(self, count):
        return wait_for(
            lambda: len(self.main_windows()) == count and self.main_windows(),
            f"{count} main window(s)",
            state=self.describe,
        )

    def wait_dialog(self, title=None, timeout=45.0):
        return wait_for(lambda: next(iter(self.dialogs(title)), None), f"dialog {title!r}", timeout=timeout,
                        state=self.describe)

    def describe(self):
        """What a person would see of this run, and what it printed; for failure messages."""
        status = self.process.poll()
        app = self.application()
        seen = []
        if app is not None:
            for i in range(app.get_child_count()):
                window = app.get_child_at_index(i)
                if window is not None:
                    seen.append((window.get_role_name(), window.get_name(), visible(window)))
        out, err = self.streams()
        return (
            f"process: {'running' if status is None else f'ended with {status}'}; "
            f"accessible application: {'none' if app is None else seen}; "
            f"windows on screen: {desktop.on_screen(self.process.pid)}\nstdout: {out!r}\nstderr: {err!r}"
        )

    def streams(self):
        return read_log(self.output), read_log(self.errors)

    def wait_exit(self, timeout=20.0):
        """The exit status, once the program has ended within the timeout.

        A program that has not is a failure, told apart: one that ends a
        little later (a slow exit, and how slow), one still at work, one
        whose window is still open (the request to close never reached it or
        was ignored), or one idle with no window left (an exit that hangs)."""
        started = time.monotonic()
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        used = self.processor_time()
        try:
            self.process.wait(timeout=2.0)
        except subprocess.TimeoutExpired:
            working = self.processor_time() - used
            if working > 0.05:
                verdict = f"still at work ({working * 1000:.0f} ms of processor time in the last 2 s)"
            elif self.windows(lambda role, name: True):
                verdict = "its window is still open: the request to close never reached it, or was ignored"
            else:
                with open(f"/proc/{self.process.pid}/wchan") as wchan:
                    verdict = f"no window is left and it is idle, waiting in {wchan.read() or '?'}: an exit that hangs"
        else:
            verdict = f"it ended only after {time.monotonic() - started:.1f} s"
        raise AssertionError(
            f"the program did not end within {timeout:.0f} s (load average {os.getloadavg()[0]:.1f}): {verdict}\n"
            f"{self.describe()}"
        )

    def processor_time(self):
        """Seconds of processor time that the process has used so far."""
        with open(f"/proc/{self.process.pid}/stat") as stat_file:
            fields = stat_file.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.output.close()
        self.errors.close()


def close_window_like_a_window_manager(program, title="Pimbrel"):
    """Asks the program's window to close as the desktop does; how many windows were asked."""
    return desktop.close_window(
        program.process.pid, title, lambda: program.windows(lambda role, name: name == title)
    )


class ProgramTestCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pimbrel-program-")
        self.tools = os.path.join(self.folder, "bin")
        os.mkdir(self.tools)
        self.programs = []
        desktop.prepare()

    def tearDown(self):
        for program in self.programs:
            program.stop()
        # The bus frees the name of an ended instance a moment later; the
        # next test's program must become the primary instance, not find a
        # dead one.
        wait_for(lambda: not application_registered(), "the application's name to be released")
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, path_dirs=None, program=PROGRAM, extra_env=None):
        started = Program(path_dirs if path_dirs is not None else [self.tools], program, extra_env)
        self.programs.append(started)
        return started

    def counting_tool(self, exit_status=0, extra=""):
        calls = os.path.join(self.folder, "calls")
        write_tool(
            self.tools,
            f'echo "$*" >> "{calls}"\n'
            "echo 'FAKE VERSION ON STDOUT'\n"
            "echo 'FAKE VERSION ON STDERR' >&2\n"
            f"{extra}\n"
            f"exit {exit_status}",
        )
        return calls


class StartupCheckTest(ProgramTestCase):
    def test_working_tool_shows_only_the_main_window(self):
        calls = self.counting_tool()
        program = self.start()
        window = program.wait_main_windows(1)[0]
        # GTK names the accessible application after the program, which is
        # its application id (see ApplicationIdTest), and describes it by
        # the name that people know it by.
        self.assertEqual(program.application().get_description(), "Pimbrel")
        time.sleep(1.0)  # anything the check would show has had its chance
        self.assertEqual(len(program.main_windows()), 1)
        self.assertEqual(program.dialogs(), [])
        texts = [node.get_name() or "" for node in descendants(window)]
        self.assertFalse([t for t in texts if "FAKE VERSION" in t or "-V" in t], texts)
        out, err = program.streams()
        self.assertIn("FAKE VERSION ON STDOUT", out)
        self.assertIn("FAKE VERSION ON STDERR", err)
        with open(calls) as recorded:
            self.assertEqual(recorded.read(), "-V\n")
        # Closing the only window ends the run normally.
        self.assertEqual(close_window_like_a_window_manager(program), 1)
        self.assertEqual(program.wait_exit(), 0)

    def check_failed(self, program, second_line):
        alert = program.wait_dialog()
        self.assertEqual(labels(alert), ["Error!", NOT_FOUND + second_line])
        program.wait_main_windows(1)  # beside the alert
        press(wait_button(alert, "Close"))
        self.assertEqual(program.wait_exit(), 1)

    def test_missing_tool(self):
        program = self.start([self.tools])  # an empty folder
        alert = program.wait_dialog()
        self.assertEqual(labels(alert), ["Error!", NOT_FOUND + "No such file or directory (os error 2)"])
        program.wait_main_windows(1)
        # Asked to close the main window, the program goes on: the alert is
        # modal, and GTK ignores the request while it is up. (In a Wayland
        # session only the active window can be asked, and that is the alert.)
        if not desktop.WAYLAND:
            self.assertEqual(close_window_like_a_window_manager(program), 1)
            time.sleep(1.0)
            self.assertIsNone(program.process.poll())
        press(wait_button(program.wait_dialog(), "Close"))
        self.assertEqual(program.wait_exit(), 1)

    def test_tool_that_cannot_run_or_fails(self):
        cases = [
            ("not executable", "exit 0", 0o644, "Permission denied (os error 13)"),
            ("exits non-zero", "exit 3", 0o755, "xdelta3 -V exited with status 3"),
            ("killed", "kill -SEGV $$", 0o755, "xdelta3 -V was terminated by signal 11 (Segmentation fault)"),
        ]
        for what, body, mode, second_line in cases:
            with self.subTest(what):
                write_tool(self.tools, body, mode)
                program = self.start()
                try:
                    self.check_failed(program, second_line)
                finally:
                    program.stop()
                    wait_for(lambda: not application_registered(), "the application's name to be released")

    def test_second_launch_opens_a_window_in_the_first(self):
        calls = self.counting_tool()
        first = self.start()
        first.wait_main_windows(1)
        second = self.start()
        self.assertEqual(second.wait_exit(), 0)
        windows = first.wait_main_windows(2)
        self.assertEqual(len(windows), 2)
        self.assertEqual(second.application(), None)
        with open(calls) as recorded:
            self.assertEqual(recorded.read(), "-V\n", "the check ran again")


class ArgumentsTest(ProgramTestCase):
    """Every argument reaches GApplication's own command-line handling."""

    def run_program(self, argv):
        env = dict(os.environ, PATH=self.tools, LC_ALL="C")
        env.pop("G_DEBUG", None)
        return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)

    def test_program_name_and_options(self):
        calls = self.counting_tool()
        renamed = os.path.join(self.folder, "rom-patcher")
        os.symlink(PROGRAM, renamed)
        result = self.run_program([renamed, "--help"])
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith("Usage:\n  rom-patcher [OPTION"), result.stdout)
        self.assertFalse(os.path.exists(calls), "--help started the application")

    def test_further_arguments(self):
        self.counting_tool()
        # Without an "open" handler, GApplication refuses file arguments.
        result = self.run_program([PROGRAM, "--", "--help", "my game.sfc"])
        self.assertEqual(result.returncode, 1)
        self.assertIn("This application can not open files.", result.stderr)


class JourneyTestCase(ProgramTestCase):
    """A person at the window: files picked in the real dialogs."""

    page = 0

    FILE_BUTTONS = {"ROM file:": 0, "Patch file:": 1, "Original ROM:": 0, "Modified ROM:": 1, "Output file:": 2}

    def file_button(self, window, label):
        """A file button by the label it started with: after a pick it shows the file's name."""
        def page_buttons():
            # A title bar that GTK draws itself adds the window's controls.
            buttons = [
                node
                for node in descendants(window)
                if node.get_role() in BUTTON_ROLES and node.get_name() not in WINDOW_CONTROLS
            ]
            # GTK 4.8 lists both pages' buttons; GTK 4.18 only those of the page on screen.
            if len(buttons) == 8:
                return buttons[self.page * 4 : self.page * 4 + 4]
            return buttons if len(buttons) == 4 else None

        return wait_for(page_buttons, "the page's buttons")[self.FILE_BUTTONS[label]]

    def patterns(self, label):
        """The patterns that the button's dialog is filtered to: a patch is
        read on the first page and written on the second."""
        if label == "Patch file:" or (label == "Output file:" and self.page == 1):
            return PATCH_PATTERNS
        return ROM_PATTERNS

    def tab_to(self, window, name):
        """Moves the keyboard focus with Tab until it is on the button with that
        name (the tab of the same name is passed over)."""

        def focus():
            found = []
            for node in descendants(window):
                try:
                    if node.get_state_set().contains(Atspi.StateType.FOCUSED):
                        found.append((node.get_role(), node.get_name()))
                except gi.repository.GLib.Error:
                    continue  # gone while it was read
            return found

        for _ in range(12):
            before = focus()
            if any(role in BUTTON_ROLES and focused_name == name for role, focused_name in before):
                return
            desktop.press_key(desktop.TAB)
            try:
                wait_for(lambda: focus() != before, "the focus to move", timeout=5)
            except AssertionError:
                continue  # the key went astray on a busy machine; press it again
        raise AssertionError(f"Tab never reached the button {name!r}; the focus is on {focus()}")

    def choose(self, program, window, label, path, keyboard=False):
        """Picks the path through the button's chooser; with the keyboard
        alone, the button is reached with Tab and pressed with Space."""
        name = os.path.basename(path)
        for _ in range(3):
            # Typed keys can go astray on a busy machine; a person then tries again.
            target = self.file_button(window, label)
            title = "Select " + target.get_name()
            if keyboard:
                # With no window manager on X11, nothing gives the focus back after a dialog.
                desktop.focus(program.process.pid, "Pimbrel")
                self.tab_to(window, target.get_name())
                desktop.press_key(desktop.SPACE)
            else:
                press(target)
            chooser = program.wait_dialog(title)
            self.dismiss_stray_chooser_errors(program)
            # Typing a path that starts with "/" goes to the chooser's location entry.
            enter_path(program, path)
            desktop.press_key(desktop.RETURN)

            def closed():
                return not program.dialogs(title)

            try:
                wait_for(closed, "the chooser to close", timeout=10)
            except AssertionError:
                press(wait_button(chooser, "Cancel"))
                wait_for(closed, "the chooser to close")
            self.dismiss_stray_chooser_errors(program)
            try:
                wait_for(lambda: self.file_button(window, label).get_name() == name, f"the button to show {name}", 5)
            except AssertionError:
                continue
            # Its name is now the file's; a screen reader still learns which field it is.
            self.assertEqual(self.file_button(window, label).get_description(), label)
            return
        raise AssertionError(f"could not choose {path}")

    @staticmethod
    def dismiss_stray_chooser_errors(program):
        # GTK 4.18's chooser reports the folder read it cancels when it
        # closes, in a message of its own; that is GTK's, not the program's.
        time.sleep(0.3)
        for dialog in program.dialogs():
            if "The folder contents could not be displayed" in labels(dialog):
                press(next(n for n in descendants(dialog) if n.get_role() in BUTTON_ROLES))
                wait_for(lambda: dialog not in program.dialogs(), "GTK's message to close")

    def outcome(self, program):
        alert = program.wait_dialog(timeout=RUN_GUARD)
        texts = labels(alert)
        press(wait_button(alert, "Close"))
        wait_for(lambda: not program.dialogs(), "the alert to close")
        return texts

    def show_page(self, window, title):
        for node in descendants(window):
            if node.get_role() == Atspi.Role.PAGE_TAB_LIST:
                tabs = [node.get_child_at_index(i) for i in range(node.get_child_count())]
                index = [i for i, tab in enumerate(tabs) if title in [n.get_name() for n in descendants(tab)]][0]
                node.select_child(index)
                self.page = index
                return
        raise AssertionError("no tab list")



class RomFolder:
    """A player's folder of ROMs, for a test case: a ROM, a bad dump of it,
    and a patch that makes a hacked ROM from it. The hacked ROM, the result
    that a run should write, is kept outside the folder."""

    def make_rom_folder(self, size):
        self.roms = os.path.join(self.folder, "roms")
        os.mkdir(self.roms)
        self.expected = os.path.join(self.folder, "expected")
        os.mkdir(self.expected)
        original = os.urandom(size)
        hacked = bytearray(original)
        hacked[4096:4116] = b"English translation!"
        self.write("Game (Japan).sfc", original)
        # The last byte always changed: a random one that was 0xff already
        # made a "bad dump" equal to the ROM once in 256 folders.
        self.write("Game (Japan) [b].sfc", original[:-1] + bytes([original[-1] ^ 0xFF]))
        self.write("Game (English).sfc", bytes(hacked) + b"extra level", folder=self.expected)
        subprocess.run(
            [REAL_XDELTA, "-e", "-s", self.path("Game (Japan).sfc"),
             os.path.join(self.expected, "Game (English).sfc"), self.path("Translation.xdelta")],
            check=True,
        )

    def write(self, name, data, folder=None):
        with open(os.path.join(folder or self.roms, name), "wb") as file:
            file.write(data)

    def path(self, name):
        return os.path.join(self.roms, name)

    def read(self, name):
        with open(self.path(name), "rb") as file:
            return file.read()

    def assert_folder(self, names):
        """The folder holds exactly these, hidden names too (no .xdp-* or
        .pimbrel-* file); the listing goes to the log."""
        found = listing(self.roms)
        print(f"{self.id()}: the folder holds {found}")
        self.assertEqual(found, sorted(names))


class UserJourneyTest(JourneyTestCase):
    """Create a patch, then apply it, with the real xdelta3 and real dialogs."""

    def test_create_then_apply(self):
        os.symlink(REAL_XDELTA, os.path.join(self.tools, "xdelta3"))
        original = os.path.join(self.folder, "original.sfc")
        modified = os.path.join(self.folder, "modified.sfc")
        with open(original, "wb") as rom:
            rom.write(os.urandom(256 * 1024))
        with open(original, "rb") as rom:
            data = bytearray(rom.read())
        data[1000:1012] = b"ROM HACK 1.0"
        with open(modified, "wb") as rom:
            rom.write(bytes(data) + b"new level")
        patch = os.path.join(self.folder, "hack.xdelta")
        patched = os.path.join(self.folder, "patched.sfc")

        program = self.start()
        window = program.wait_main_windows(1)[0]

        self.show_page(window, "Create patch")
        self.choose(program, window, "Original ROM:", original)
        # GTK's chooser records the pick among the recently used files, under
        # the name that people know the program by.
        self.assertEqual(recent_applications(original), ["Pimbrel"])
        self.choose(program, window, "Modified ROM:", modified)
        self.choose(program, window, "Output file:", patch)
        press(wait_button(window, "Create patch"))
        created = self.outcome(program)
        self.assertEqual(created, ["Success!", "Patch successfully created!"], created[-1])
        self.assertTrue(os.path.getsize(patch) > 0)

        self.show_page(window, "Apply patch")
        # The ROM button of this page still reads as it did.
        self.choose(program, window, "ROM file:", original)
        self.choose(program, window, "Patch file:", patch)
        self.choose(program, window, "Output file:", patched)
        press(wait_button(window, "Apply patch"))
        self.assertEqual(self.outcome(program), ["Success!", "ROM successfully patched!"])
        with open(patched, "rb") as result, open(modified, "rb") as expected:
            self.assertTrue(result.read() == expected.read(), "the patched ROM differs")

        # Every selection was used up by the runs.
        press(wait_button(window, "Apply patch"))
        self.assertEqual(
            self.outcome(program),
            [
                "Error!",
                'Please select all of the required files, \nxdelta3 error: "xdelta3: invalid file name: empty string"',
            ],
        )

    def test_keyboard_alone(self):
        """Tab to each button, Space to open its chooser, type the path, Enter."""
        os.symlink(REAL_XDELTA, os.path.join(self.tools, "xdelta3"))
        original = os.path.join(self.folder, "original.gba")
        modified = os.path.join(self.folder, "modified.gba")
        patch = os.path.join(self.folder, "translation.xdelta")
        patched = os.path.join(self.folder, "patched.gba")
        with open(original, "wb") as rom:
            rom.write(os.urandom(64 * 1024))
        with open(original, "rb") as rom, open(modified, "wb") as hack:
            hack.write(rom.read()[: 32 * 1024] + b"TRANSLATED" + os.urandom(100))
        subprocess.run([REAL_XDELTA, "-e", "-s", original, modified, patch], check=True)

        program = self.start()
        window = program.wait_main_windows(1)[0]
        self.choose(program, window, "ROM file:", original, keyboard=True)
        self.choose(program, window, "Patch file:", patch, keyboard=True)
        self.choose(program, window, "Output file:", patched, keyboard=True)
        desktop.focus(program.process.pid, "Pimbrel")
        self.tab_to(window, "Apply patch")
        desktop.press_key(desktop.SPACE)
        alert = program.wait_dialog()
        self.assertEqual(labels(alert), ["Success!", "ROM successfully patched!"])
        # The alert's one button is its default: Enter closes it, once the
        # alert has the keyboard (see has_focus_within); a key that came
        # before is pressed again, as a person would.
        wait_for(lambda: has_focus_within(alert), "the alert to focus its button")
        for _ in range(5):
            desktop.press_key(desktop.RETURN)
            try:
                wait_for(lambda: not program.dialogs(), "the alert to close", timeout=5)
                break
            except AssertionError:
                continue
        wait_for(lambda: not program.dialogs(), "the alert to close")
        with open(patched, "rb") as result, open(modified, "rb") as expected:
            self.assertTrue(result.read() == expected.read(), "the patched ROM differs")


def signal_pending(pid, number):
    """Whether the signal waits to be delivered to the process."""
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":\t", 1) for line in status.read().splitlines() if ":\t" in line)
    mask = 1 << (number - 1)
    return any(int(fields[name], 16) & mask for name in ("SigPnd", "ShdPnd"))


def children(pid):
    """The pids of a process's children; none once it has gone."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as listing:
                found += [int(child) for child in listing.read().split()]
    except OSError:
        pass
    return found


def has_ended(pid):
    """Whether the process has gone, or only its exit status is left to read."""
    try:
        with open(f"/proc/{pid}/stat") as stat_file:
            return stat_file.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def read_log(log):
    """What a log that children write into holds so far, read without moving
    the file offset that their writes share."""
    return os.pread(log.fileno(), os.fstat(log.fileno()).st_size, 0).decode(errors="replace")


def command_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return None


def become_subreaper():
    """Orphans of our descendants become ours, so that we learn when they end."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def listing(folder):
    """Every name in the folder, hidden ones too."""
    return sorted(os.listdir(folder))


class Mount:
    """A file system of the tests' own, mounted for the life of the object."""

    def __init__(self, mountpoint, command, ready=None):
        os.makedirs(mountpoint, exist_ok=True)
        self.mountpoint = mountpoint
        # A server that chatters is not read unless it says when it is ready;
        # one that does is also told things.
        talks = ready is not None
        self.server = subprocess.Popen(
            command,
            stdin=subprocess.PIPE if talks else subprocess.DEVNULL,
            stdout=subprocess.PIPE if talks else subprocess.DEVNULL,
            text=True,
        )
        if ready is not None:
            line = self.server.stdout.readline().strip()
            if line != ready:
                self.close()
                raise AssertionError(f"{command[:2]} did not mount: {line!r}")

    def close(self):
        if os.path.ismount(self.mountpoint):
            subprocess.run(["umount", self.mountpoint], check=True)
        try:
            self.server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        for stream in (self.server.stdin, self.server.stdout):
            if stream is not None:
                stream.close()

    def tell(self, line):
        self.server.stdin.write(line + "\n")
        self.server.stdin.flush()


def fat_mount(folder):
    """A FAT file system, as on the SD card of a handheld: FAT cannot hold a
    file without a name."""
    image = os.path.join(folder, "card.img")
    with open(image, "wb") as card:
        card.truncate(64 << 20)
    subprocess.run(["mkfs.vfat", image], check=True, stdout=subprocess.DEVNULL)
    mountpoint = os.path.join(folder, "card")
    mount = Mount(mountpoint, ["fusefat", "-o", "rw+", image, mountpoint])
    wait_for(lambda: os.path.ismount(mountpoint), "the FAT file system to be mounted")
    return mount


# xdelta3 reads its input in parts of 8 MiB: the first is whole before the
# gate. (The kernel's read-ahead may reach the gate earlier, so the run may be
# caught before xdelta3 has written anything.)
GATE = 12 << 20


def make_large_patch(rom, patch):
    """A hack that is all new data makes a patch as large as the ROM it
    writes (16 MiB), which xdelta3 reads as it writes."""
    hack = patch + ".hack"
    with open(hack, "wb") as written:
        written.write(os.urandom(16 << 20))
    subprocess.run([REAL_XDELTA, "-e", "-s", rom, hack, patch], check=True)
    os.remove(hack)


def gated_mount(mountpoint, patch):
    """The patch, served in the mountpoint from a drive that never delivers
    its part past GATE until it is unmounted."""
    return Mount(
        mountpoint,
        ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "gated-mount.py"), mountpoint, patch, str(GATE)],
        ready="mounted",
    )


class CutShortRunTest(JourneyTestCase):
    """A run that is cut short, as by the desktop's "Force Quit" or a logout,
    leaves nothing behind: xdelta3 ends with the program, the earlier output
    stays as it was, and no new file stays in its folder."""

    def tearDown(self):
        self.doCleanups()  # the mounts go before their folder
        super().tearDown()

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting the tests' file systems needs root")
        become_subreaper()
        os.symlink(REAL_XDELTA, os.path.join(self.tools, "xdelta3"))
        # A hack that is all new data makes a patch as large as the ROM it
        # writes, which xdelta3 reads as it writes.
        self.rom = os.path.join(self.folder, "game.sfc")
        with open(self.rom, "wb") as rom:
            rom.write(os.urandom(1 << 20))
        backing = os.path.join(self.folder, "backing")
        os.mkdir(backing)
        self.backing_patch = os.path.join(backing, "hack.xdelta")
        make_large_patch(self.rom, self.backing_patch)
        self.gate = os.path.join(self.folder, "slow drive")
        self.patch = os.path.join(self.gate, "hack.xdelta")

    def mount_gate(self, mountpoint=None):
        """The patch, read from a drive that never delivers its last part."""
        gated = gated_mount(mountpoint or self.gate, self.backing_patch)
        self.addCleanup(gated.close)
        return gated

    def press_apply_over_an_earlier_output(self, program, patch, output):
        """Picks the ROM, the patch and the output, puts an earlier output in
        place (once chosen: the save dialog asks about a file there) and
        presses "Apply patch"; the output's folder as it was before the press."""
        window = program.wait_main_windows(1)[0]
        self.choose(program, window, "ROM file:", self.rom)
        self.choose(program, window, "Patch file:", patch)
        self.choose(program, window, "Output file:", output)
        with open(output, "wb") as earlier:
            earlier.write(b"the earlier output")
        button = wait_button(window, "Apply patch")
        before = listing(os.path.dirname(output))
        press_unanswered(button)
        return before

    def apply_in_a_new_program(self, output):
        """The next run into a folder, of the program started anew: picks the
        ROM, the patch and the output and presses "Apply patch"; the alert's texts."""
        program = self.start()
        window = program.wait_main_windows(1)[0]
        self.choose(program, window, "ROM file:", self.rom)
        self.choose(program, window, "Patch file:", self.backing_patch)
        self.choose(program, window, "Output file:", output)
        press(wait_button(window, "Apply patch"))
        return self.outcome(program)

    def start_run(self, output, program=PROGRAM):
        """Picks the files, puts an earlier output in place and presses "Apply
        patch"; the pid of the running program and of its xdelta3, once
        xdelta3 is caught mid-run."""
        gated = self.mount_gate()
        program = self.start(program=program)
        before = self.press_apply_over_an_earlier_output(program, self.patch, output)
        self.assertEqual(gated.server.stdout.readline().strip(), "held")

        def tool():
            return next((pid for pid in children(program.process.pid) if command_of(pid) == "xdelta3"), None)

        return program, wait_for(tool, "xdelta3 to run"), before, gated

    def cut_short(self, program, tool, signal_number):
        """Ends the program with the signal; how long xdelta3 outlived it."""
        tool_ended = os.pidfd_open(tool)
        self.addCleanup(os.close, tool_ended)
        os.kill(program.process.pid, signal_number)
        program.process.wait(timeout=60)
        ended = time.monotonic()
        # A guard, not a deadline: on busy cores the end may come late.
        if not select.select([tool_ended], [], [], 60)[0]:
            raise AssertionError(f"xdelta3 ({tool}) still runs 60 s after the program ended")
        outlived = time.monotonic() - ended
        # The test is the subreaper that the program's orphans come to.
        _, status = os.waitpid(tool, 0)
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL, status)
        print(f"xdelta3 outlived the program by {outlived * 1000:.0f} ms", file=sys.stderr)
        return outlived

    def test_killed_or_ended_mid_run(self):
        """Where the file system can hold a file without a name (ext4, tmpfs),
        the folder is as it was before the run."""
        for what, signal_number in (("kill -9", signal.SIGKILL), ("SIGTERM", signal.SIGTERM)):
            with self.subTest(what):
                output = os.path.join(self.folder, "patched.sfc")
                program, tool, before, gated = self.start_run(output)
                self.cut_short(program, tool, signal_number)
                gated.close()
                with open(output, "rb") as earlier:
                    self.assertEqual(earlier.read(), b"the earlier output")
                self.assertEqual(listing(self.folder), before)
                os.remove(output)
                wait_for(lambda: not application_registered(), "the application's name to be released")

    def test_two_sessions_write_into_one_card_at_once(self):
        """Two Pimbrels of two sessions (each an instance of its own) write
        into one FAT folder at the same time: each run's hidden file stays
        while that run writes, whatever the other run clears away, and both
        runs succeed."""
        card = fat_mount(self.folder)
        self.addCleanup(card.close)
        other_session = SessionBus(self.folder)
        self.addCleanup(other_session.close)
        # A drive for each run, so that each run is seen held at its gate.
        drives = [self.mount_gate(os.path.join(self.folder, drive)) for drive in ("slow drive", "other drive")]
        before = listing(card.mountpoint)
        expected = os.path.join(self.folder, "expected.sfc")
        subprocess.run([REAL_XDELTA, "-d", "-s", self.rom, self.backing_patch, expected], check=True)

        programs = []

        def let_go():
            # Threads that read a held patch (the program's, and either
            # program's file chooser, which shows it as recently used) wait
            # in the kernel, where no kill reaches them: a test that fails
            # lets the drives go on before the programs are stopped.
            for drive in drives:
                drive.tell("open")
            for program in programs:
                program.stop()

        self.addCleanup(let_go)  # before the mounts that the programs use go
        hidden = set()
        runs = (("first.sfc", None), ("second.sfc", other_session.environment()))
        for (output, extra_env), drive in zip(runs, drives):
            program = self.start(extra_env=extra_env)
            programs.append(program)
            window = program.wait_main_windows(1)[0]
            self.choose(program, window, "ROM file:", self.rom)
            self.choose(program, window, "Patch file:", os.path.join(drive.mountpoint, "hack.xdelta"))
            self.choose(program, window, "Output file:", os.path.join(card.mountpoint, output))
            press_unanswered(wait_button(window, "Apply patch"))
            self.assertEqual(drive.server.stdout.readline().strip(), "held")
            # Its own hidden file is there as it writes, beside the other run's.
            its_own = wait_for(
                lambda: set(listing(card.mountpoint)) - set(before) - hidden,
                f"the run into {output} to make its file",
            )
            self.assertEqual(len(its_own), 1, its_own)
            hidden |= its_own
            self.assertEqual(listing(card.mountpoint), sorted(set(before) | hidden))
        self.assertTrue(all(re.fullmatch(r"\.pimbrel-[A-Za-z0-9]{8}", name) for name in hidden), hidden)
        self.assertTrue(application_registered())

        for drive in drives:
            drive.tell("open")
        for program in programs:
            self.assertEqual(self.outcome(program), ["Success!", "ROM successfully patched!"])
        after = listing(card.mountpoint)
        print(f"after both runs the card holds {after}", file=sys.stderr)
        self.assertEqual(after, sorted(set(before) | {"first.sfc", "second.sfc"}))
        with open(expected, "rb") as reference:
            patched = reference.read()
        for output in ("first.sfc", "second.sfc"):
            with open(os.path.join(card.mountpoint, output), "rb") as written:
                self.assertTrue(written.read() == patched, output)

    def test_signals_that_the_launcher_left_ignored(self):
        """A launcher may leave signals ignored, which stays so across exec.
        An ignored SIGCHLD is taken back, so that the run's end is seen; an
        ignored SIGHUP (as nohup leaves it) stays ignored through a run into
        a FAT card, where the new file has a name."""
        card = fat_mount(self.folder)
        self.addCleanup(card.close)
        output = os.path.join(card.mountpoint, "patched.sfc")
        expected = os.path.join(self.folder, "expected.sfc")
        subprocess.run([REAL_XDELTA, "-dfs", self.rom, self.backing_patch, expected], check=True)
        launcher = ["/usr/bin/env", "--ignore-signal=CHLD", "--ignore-signal=HUP", PROGRAM]
        program, _, before, gated = self.start_run(output, program=launcher)
        self.assertEqual(len([name for name in listing(card.mountpoint) if name not in before]), 1)
        os.kill(program.process.pid, signal.SIGHUP)
        # An ignored signal is dropped when it is sent; a caught one is
        # pending until the program has dealt with it.
        wait_for(lambda: not signal_pending(program.process.pid, signal.SIGHUP), "the hang-up to be dealt with")
        gated.tell("open")
        self.assertEqual(self.outcome(program), ["Success!", "ROM successfully patched!"])
        self.assertIsNone(program.process.poll())
        with open(output, "rb") as written, open(expected, "rb") as wanted:
            self.assertTrue(written.read() == wanted.read(), "the patched ROM differs")
        self.assertEqual(listing(card.mountpoint), sorted(set(before) | {"patched.sfc"}))

    def test_fat_commit_that_fails_or_is_ended(self):
        """fusefat cannot rename over a file: the earlier output steps aside
        before the result takes its name. If that rename fails, the earlier
        output is put back; a logout's signal there waits until the result
        has the name; if the program is killed there, both files stay,
        hidden, and no later run takes them for leftovers."""
        card = fat_mount(self.folder)
        self.addCleanup(card.close)
        output = os.path.join(card.mountpoint, "patched.sfc")
        expected = os.path.join(self.folder, "expected.sfc")
        subprocess.run([REAL_XDELTA, "-dfs", self.rom, self.backing_patch, expected], check=True)
        with open(expected, "rb") as wanted:
            result = wanted.read()
        for fault in ("EIO", "EIO,EIO", "SIGTERM", "SIGKILL"):
            with self.subTest(fault):
                try:
                    self.commit_with_fault(card, output, result, fault)
                finally:
                    for program in self.programs:
                        program.stop()
                    wait_for(lambda: not application_registered(), "the application's name to be released")
                    for name in os.listdir(card.mountpoint):
                        os.remove(os.path.join(card.mountpoint, name))

    def commit_with_fault(self, card, output, result, fault):
        # The first rename onto the output is refused, as fusefat from 0.3
        # on refuses it (Debian 12's does not); the second is the result's,
        # after the earlier output has stepped aside.
        program = self.start(extra_env={
            "LD_PRELOAD": os.environ["PIMBREL_RENAME_FAULT_LIBRARY"],
            "PIMBREL_RENAME_FAULT_TO": output, "PIMBREL_RENAME_FAULTS": "EEXIST," + fault,
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0",
        })
        before = self.press_apply_over_an_earlier_output(program, self.backing_patch, output)
        if fault == "EIO":
            self.assertEqual(self.outcome(program), [
                "Error!", f"The result could not be saved as {output}. \nInput/output error (os error 5)",
            ])
            with open(output, "rb") as earlier:
                self.assertEqual(earlier.read(), b"the earlier output")
            self.assertEqual(listing(card.mountpoint), before)
            return
        if fault == "EIO,EIO":
            # The put-back failed too: the alert names the hidden file that
            # holds the earlier output.
            message, detail = self.outcome(program)
            self.assertEqual(message, "Error!")
            found = re.fullmatch(rf"The result could not be saved as {re.escape(output)}\. The earlier file is kept "
                                 rf"as ({re.escape(card.mountpoint)}/\.pimbrel-\w{{8}}-old\.patched\.sfc)\. \nInput/output error "
                                 r"\(os error 5\)", detail)
            self.assertIsNotNone(found, detail)
            self.assertEqual(Path(found.group(1)).read_bytes(), b"the earlier output")
            return
        # The signal comes at the commit, once the run is over.
        self.assertEqual(program.wait_exit(timeout=RUN_GUARD), -getattr(signal, fault))
        wait_for(lambda: not application_registered(), "the application's name to be released")
        if fault == "SIGTERM":
            # Held until the steps were done, then acted on.
            self.assertTrue(Path(output).read_bytes() == result, "the output does not hold the result")
            self.assertEqual(listing(card.mountpoint), before)
            return

        def holds(name):
            data = Path(card.mountpoint, name).read_bytes()
            return {b"the earlier output": "the earlier output", result: "the result"}.get(data, f"{len(data)} bytes")

        left = {name: holds(name) for name in set(listing(card.mountpoint)) - set(before)}
        print(f"{fault} left {left}", file=sys.stderr)
        self.assertNotIn("patched.sfc", listing(card.mountpoint))
        self.assertEqual(sorted(left.values()), ["the earlier output", "the result"], left)
        # Their names say whose they are.
        for name in left:
            self.assertRegex(name, r"^\.pimbrel-\w{8}-(new|old)\.patched\.sfc$")
        # The next run into the card gives the earlier output its name back;
        # the result, then the only copy of what it holds, stays.
        self.assertEqual(self.apply_in_a_new_program(os.path.join(card.mountpoint, "other.sfc")),
                         ["Success!", "ROM successfully patched!"])
        self.assertEqual(Path(output).read_bytes(), b"the earlier output")
        kept = [name for name, what in left.items() if what == "the result"]
        self.assertEqual(set(listing(card.mountpoint)), set(before) | set(kept) | {"other.sfc"})

    def test_killed_or_ended_between_link_and_rename(self):
        """Where the result has no name until the commit, it is linked to a
        hidden name and renamed over the earlier output. A logout's signal
        between the two waits until the rename is done; a kill there leaves
        the hidden name, which says whose it is, and the next run into the
        folder removes it, as the earlier output still has its name."""
        output = os.path.join(self.folder, "patched.sfc")
        for fault in ("SIGTERM", "SIGKILL"):
            with self.subTest(fault):
                # Chosen in the save dialog as a new file, then put in place.
                if os.path.exists(output):
                    os.remove(output)
                program = self.start(extra_env={
                    "LD_PRELOAD": os.environ["PIMBREL_RENAME_FAULT_LIBRARY"],
                    "PIMBREL_RENAME_FAULT_TO": output, "PIMBREL_RENAME_FAULTS": fault,
                    "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0",
                })
                before = self.press_apply_over_an_earlier_output(program, self.backing_patch, output)
                # The signal comes at the commit, once the run is over.
                self.assertEqual(program.wait_exit(timeout=RUN_GUARD), -getattr(signal, fault))
                wait_for(lambda: not application_registered(), "the application's name to be released")
                left = sorted(set(listing(self.folder)) - set(before))
                print(f"{fault} left {left}", file=sys.stderr)
                if fault == "SIGTERM":
                    self.assertEqual(left, [])
                    self.assertNotEqual(Path(output).read_bytes(), b"the earlier output")
                    continue
                self.assertEqual(len(left), 1, left)
                self.assertRegex(left[0], r"^\.pimbrel-\w{8}-new\.patched\.sfc$")
                self.assertEqual(Path(output).read_bytes(), b"the earlier output")
                self.assertEqual(self.apply_in_a_new_program(os.path.join(self.folder, "other.sfc")),
                                 ["Success!", "ROM successfully patched!"])
                self.assertEqual(sorted(listing(self.folder)), sorted(set(before) | {"other.sfc"}))
                self.assertEqual(Path(output).read_bytes(), b"the earlier output")
            for started in self.programs:
                started.stop()
            wait_for(lambda: not application_registered(), "the application's name to be released")

    def test_killed_or_ended_mid_run_on_fat(self):
        """FAT cannot: the new file has a hidden name there. A program ended by
        the session removes it on the way out; a killed one leaves it, until
        the next run into that folder."""
        card = fat_mount(self.folder)
        self.addCleanup(card.close)
        output = os.path.join(card.mountpoint, "patched.sfc")
        for what, signal_number, may_stay in (("kill -9", signal.SIGKILL, 1), ("SIGTERM", signal.SIGTERM, 0)):
            with self.subTest(what):
                program, tool, before, gated = self.start_run(output)
                self.cut_short(program, tool, signal_number)
                gated.close()
                with open(output, "rb") as earlier:
                    self.assertEqual(earlier.read(), b"the earlier output")
                after = listing(card.mountpoint)
                self.assertEqual(set(before) - set(after), set())
                left = sorted(set(after) - set(before))
                self.assertLessEqual(len(left), may_stay, left)
                self.assertTrue(all(re.fullmatch(r"\.pimbrel-[A-Za-z0-9]{8}", name) for name in left), left)
                for name in left:
                    size = os.path.getsize(os.path.join(card.mountpoint, name))
                    print(f"{what} left {name}, {size} bytes", file=sys.stderr)
                wait_for(lambda: not application_registered(), "the application's name to be released")
                # The next run into the folder, of the program started anew.
                os.remove(output)
                self.assertEqual(self.apply_in_a_new_program(output), ["Success!", "ROM successfully patched!"])
                after_next = listing(card.mountpoint)
                print(f"{what}: after the next run the card holds {after_next}", file=sys.stderr)
                self.assertEqual(after_next, sorted(set(before) | {"patched.sfc"}))
                self.programs[-1].stop()
                os.remove(output)
                wait_for(lambda: not application_registered(), "the application's name to be released")


class DescendantTest(JourneyTestCase):
    """What a run's tool starts dies with the program, however the program
    ends: killed ("Force Quit", a crash) or ended by a logout. The kernel
    ends only the tool itself with the program; a patch made to exploit the
    tool could otherwise leave something of its own running for good."""

    def test_nothing_the_tool_started_outlives_the_program(self):
        become_subreaper()
        # It ignores what a session's end sends, and what it started too.
        write_tool(self.tools, '[ "$1" = -V ] && exit 0\n'
                   "trap '' HUP TERM INT\n"
                   "(exec /bin/sleep infinity) &\n"
                   "wait")
        for what, signal_number in (("kill -9", signal.SIGKILL), ("SIGTERM", signal.SIGTERM)):
            with self.subTest(what):
                program = self.start()
                window = program.wait_main_windows(1)[0]
                press_unanswered(wait_button(window, "Apply patch"))
                pid = program.process.pid

                def run():
                    tool = next((child for child in children(pid) if command_of(child) == "xdelta3"), None)
                    started = [child for child in children(tool) if command_of(child) == "sleep"] if tool else []
                    return (tool, started[0]) if started else None

                tool, descendant = wait_for(run, "the tool to start its descendant",
                                            state=lambda: ([(c, command_of(c), children(c)) for c in children(pid)],
                                                           [labels(d) for d in program.dialogs()]))
                # The group's leader is the program's keeper of it.
                keeper = os.getpgid(tool)
                self.assertEqual(command_of(keeper), "pimbrel-keeper")
                os.kill(pid, signal_number)
                program.process.wait(timeout=30)
                # All three come to the test once the program has gone, and end.
                for ended, name in ((tool, "the tool"), (descendant, "what the tool started"), (keeper, "the keeper")):
                    wait_for(lambda: has_ended(ended), f"{name} to end after the program")
                    self.assertEqual(os.waitpid(ended, 0)[0], ended)
                wait_for(lambda: not application_registered(), "the application's name to be released")


class ApplicationIdTest(ProgramTestCase):
    """The desktop ties a window to Pimbrel's entry by its application id:
    in a Wayland session its app id, on X11 the class of its WM_CLASS."""

    def application_ids(self, program):
        """The application id of each of the program's windows so far."""
        if desktop.WAYLAND:
            # What the program told the compositor, as WAYLAND_DEBUG logs it
            # ("xdg_toplevel@30", or "xdg_toplevel#30" from libwayland 1.23).
            _, err = program.streams()
            return re.findall(r'xdg_toplevel[@#]\d+\.set_app_id\("([^"]*)"\)', err)
        with desktop.XDisplay() as display:
            return [
                window.get_wm_class() for window in desktop.mapped_windows(display, program.process.pid, None)
            ]

    def expected(self, count):
        if desktop.WAYLAND:
            return [APPLICATION_ID] * count
        return [(APPLICATION_ID, APPLICATION_ID)] * count

    def test_every_window_carries_the_application_id(self):
        trace = {"WAYLAND_DEBUG": "client"} if desktop.WAYLAND else {}
        # The start-up alert, beside the main window.
        program = self.start([self.tools], extra_env=trace)  # no xdelta3
        alert = program.wait_dialog()
        program.wait_main_windows(1)
        self.assertEqual(self.application_ids(program), self.expected(2))
        press(wait_button(alert, "Close"))
        self.assertEqual(program.wait_exit(), 1)
        wait_for(lambda: not application_registered(), "the application's name to be released")

        # A file chooser over the main window.
        self.counting_tool()
        program = self.start(extra_env=trace)
        window = program.wait_main_windows(1)[0]
        press(wait_button(window, "ROM file:"))
        chooser = program.wait_dialog("Select ROM file:")
        self.assertEqual(self.application_ids(program), self.expected(2))
        press(wait_button(chooser, "Cancel"))
        wait_for(lambda: not program.dialogs(), "the chooser to close")


class InstalledProgramTest(ProgramTestCase):
    """meson install puts everything where a desktop looks for it."""

    def test_install_into_a_staging_folder(self):
        build = os.environ["PIMBREL_BUILD_DIR"]
        prefix = os.environ["PIMBREL_PREFIX"].lstrip("/")
        app_id = os.environ["PIMBREL_APPLICATION_ID"]
        stage = os.path.join(self.folder, "stage")
        subprocess.run(
            ["meson", "install", "-C", build, "--no-rebuild", "--quiet", "--destdir", stage],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        root = os.path.join(stage, prefix)
        expected = [
            "bin/pimbrel",
            f"share/applications/{app_id}.desktop",
            f"share/metainfo/{app_id}.metainfo.xml",
            f"share/icons/hicolor/scalable/apps/{app_id}.svg",
            f"share/icons/hicolor/symbolic/apps/{app_id}-symbolic.svg",
        ]
        for path in expected:
            self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
        self.assertTrue(os.stat(os.path.join(root, "bin/pimbrel")).st_mode & stat.S_IXUSR)
        with open(os.path.join(root, f"share/applications/{app_id}.desktop")) as entry:
            lines = entry.read().splitlines()
        self.assertIn("Exec=pimbrel", lines)
        self.assertIn(f"StartupWMClass={app_id}", lines)
        self.assertIn(f"Icon={app_id}", lines)

        self.counting_tool()
        program = self.start(program=os.path.join(root, "bin/pimbrel"))
        program.wait_main_windows(1)
        self.assertEqual(close_window_like_a_window_manager(program), 1)
        self.assertEqual(program.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)

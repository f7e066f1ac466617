#!/usr/bin/python3
"""Pimbrel as Flathub gives it: the installed Flatpak, run in its sandbox.

The sandbox sees none of the user's files. Each one arrives through the
document portal, picked in the portal's file chooser, which runs outside the
sandbox, in the portal's GTK backend. Each test starts the permission store,
the document portal, xdg-desktop-portal and its GTK backend on the test's
private bus, runs the app with `flatpak run`, and drives both the app and the
chooser through the accessibility tree. What it checks is what the user sees
on the host: the files in the folder, byte for byte, and the alert's words.

Run by build-aux/flatpak/test, with FLATPAK_USER_DIR naming the installation
that holds the app, and the runtime folder at /run/user/UID.
"""

import filecmp
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import warnings
from pathlib import Path

from test_program import (
    APPLICATION_ID,
    GTK_VERSION,
    REAL_XDELTA,
    Atspi,
    JourneyTestCase,
    gated_mount,
    has_ended,
    make_large_patch,
    Program,
    RomFolder,
    SessionBus,
    button,
    children,
    command_of,
    descendants,
    end_process,
    find_application,
    labels,
    listing,
    name_has_owner,
    press,
    press_unanswered,
    read_log,
    wait_button,
    wait_for,
)
from test_portal import Portal, first_of_role, offered_files, press_save, type_name

import desktop
import kde

from gi.repository import Gio, GLib  # noqa: E402

LIBEXEC = "/usr/libexec"
SERVICES = (
    ("xdg-permission-store", "org.freedesktop.impl.portal.PermissionStore"),
    ("xdg-document-portal", "org.freedesktop.portal.Documents"),
)


def read_line(stream, timeout):
    """The next line that a helper prints, or None if none comes in time."""
    ready, _, _ = select.select([stream], [], [], timeout)
    return stream.readline().strip() if ready else None


class PortalServices:
    """The permission store and the document portal, which xdg-desktop-portal
    needs for a sandboxed caller: every file it hands one is a document."""

    def __init__(self, folder):
        self.processes = []
        self.log = tempfile.TemporaryFile()
        try:
            for program, bus_name in SERVICES:
                self.processes.append(
                    subprocess.Popen(
                        [os.path.join(LIBEXEC, program)], stdin=subprocess.DEVNULL, stdout=self.log,
                        stderr=subprocess.STDOUT, cwd=folder,
                    )
                )
                wait_for(lambda: name_has_owner(bus_name), f"{program} on the bus", state=self.output)
        except BaseException:
            self.stop()
            raise

    def output(self):
        return read_log(self.log)

    def stop(self):
        # The document portal unmounts its file system as it ends.
        for process in reversed(self.processes):
            end_process(process)
        for _, bus_name in SERVICES:
            wait_for(lambda: not name_has_owner(bus_name), f"{bus_name} to leave the bus")
        self.log.close()


class FlatpakRun:
    """What one `flatpak run` of ours started, found through the instance that
    flatpak names to us (--instance-id-fd): the sandbox's first process, as
    bubblewrap records it, and its descendants in the sandbox's own pid
    namespace. Never by a process's name, which every Pimbrel on the machine
    shares, nor by its pid in the sandbox."""

    def __init__(self, application_id=APPLICATION_ID):
        self.application_id = application_id
        self.reader, self.writer = os.pipe()
        os.set_blocking(self.reader, False)
        self.instance = b""
        self.first = None
        self.namespace = None

    def command(self, *options):
        return ["flatpak", "run", f"--instance-id-fd={self.writer}", *options, self.application_id]

    def started(self):
        """Once flatpak has the writing end, only it may hold it."""
        os.close(self.writer)

    def close(self):
        os.close(self.reader)

    def pids(self):
        """The host's pids of every process in the sandbox; none before it is
        set up or after it has ended."""
        if self.first is None and not self._find_first():
            return []
        found, pending = [], [self.first]
        while pending:
            pid = pending.pop()
            if _namespace(pid) == self.namespace:
                found.append(pid)
                pending += children(pid)
        return found

    def app_pids(self):
        """The app's own process (not bubblewrap's, nor its children's)."""
        return [pid for pid in self.pids() if command_of(pid) == "pimbrel"]

    def end(self):
        """Kills the sandbox's processes, which outlive a kill of flatpak run."""
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def _find_first(self):
        try:
            self.instance += os.read(self.reader, 64)
        except BlockingIOError:
            pass
        if not self.instance:
            return False
        runtime = os.environ.get("XDG_RUNTIME_DIR", f"/run/user/{os.getuid()}")
        try:
            with open(os.path.join(runtime, ".flatpak", self.instance.decode(), "bwrapinfo.json")) as info:
                first = json.load(info)["child-pid"]
        except (OSError, ValueError, KeyError):
            return False
        # The sandbox's first process is in a pid namespace of its own; one
        # that is in ours is another process that has since taken the pid.
        namespace = _namespace(first)
        if namespace is None or namespace == _namespace(os.getpid()):
            return False
        self.first, self.namespace = first, namespace
        return True


def _namespace(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/pid")
    except OSError:
        return None


def host_paths_told():
    """Whether the document portal tells a document's path on the host
    (GetHostPaths, version 5 of its interface: xdg-desktop-portal 1.17 and later)."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    (version,) = bus.call_sync(
        "org.freedesktop.portal.Documents", "/org/freedesktop/portal/documents", "org.freedesktop.DBus.Properties",
        "Get", GLib.Variant("(ss)", ("org.freedesktop.portal.Documents", "version")), GLib.VariantType("(v)"),
        Gio.DBusCallFlags.NONE, -1, None,
    ).unpack()
    return version >= 5


class SandboxedProgram(Program):
    """`flatpak run` of the installed app. Inside the sandbox the app has a
    pid namespace of its own, and it reaches the accessibility bus through
    flatpak's proxy, so its accessible application is known by its name."""

    def __init__(self, *options):
        self.run = FlatpakRun()
        try:
            super().__init__(["/usr/bin", "/bin"], program=self.run.command(*options), pass_fds=(self.run.writer,))
        finally:
            self.run.started()

    def stop(self):
        self.run.end()
        if self.process.poll() is None:
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        super().stop()

    def close(self):
        self.run.close()

    def application(self):
        return find_application(lambda app: app.get_name() == APPLICATION_ID)


class SandboxTestCase(RomFolder, JourneyTestCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.make_rom_folder(512 * 1024)
        self.add_files()
        # Cleanups run last first: the portals go before any mount that they
        # may hold a file open on.
        self.services = PortalServices(self.folder)
        self.addCleanup(self.services.stop)
        # On KDE Plasma, KDE's dialog, as its portal backend shows it.
        self.dialogs = "kde" if desktop.KWIN else "gtk"
        if desktop.KWIN:
            self.kwin = kde.KWin()
            self.addCleanup(self.kwin.close)
        self.portal = Portal(os.path.join(self.folder, "portal"), self.roms, backend=self.dialogs)
        self.addCleanup(self.portal.stop)
        self.program = SandboxedProgram(*self.run_options())
        self.programs.append(self.program)
        self.window = self.program.wait_main_windows(1)[0]
        self.page = 0

    def tearDown(self):
        try:
            out, err = self.program.streams()
            for who, text in (
                ("the app", err),
                ("the portal backend", self.portal.output("backend")),
                ("the portal", self.portal.output("frontend")),
            ):
                self.assertNotIn("CRITICAL", text, f"{who} logged a critical:\n{text}")
        finally:
            self.program.stop()
            # flatpak's helpers leave with the app; the portal goes after them.
            wait_for(lambda: not self.program.run.pids(), "the sandboxed app to end")
            self.program.close()
            self.doCleanups()
            super().tearDown()

    def add_files(self):
        """More files of a test's own, before the portals start."""

    def run_options(self):
        """flatpak run's options of a test's own."""
        return ()

    # What a person does.

    def show_page(self, title):
        super().show_page(self.window, title)

    def file_button(self, label):
        return super().file_button(self.window, label)

    def open_chooser(self, label):
        target = self.file_button(label)
        title = "Select " + target.get_name()
        press(target)
        chooser = self.portal.wait_chooser(title)
        if self.dialogs == "kde":
            # KDE's dialog may open in another folder than the backend's
            # own (the last one a file was taken from); the path is typed.
            wait_for(lambda: kde.name_field(chooser), "the dialog's Name: field")
            # It stands over the app's window: the app hands KWin a handle
            # to it, through the sandbox.
            record = self.kwin.wait_window(title)
            self.assertEqual(record["parent"], "Pimbrel", record)
            self.assertEqual(kde.filter_shown(chooser), kde.filter_for(GTK_VERSION, self.patterns(label)))
        else:
            wait_for(lambda: offered_files(chooser, set(os.listdir(self.roms))), "the chooser's listing")
        return title, chooser

    def close_chooser(self, title, label, shown):
        wait_for(lambda: not self.portal.choosers(title), f"the chooser {title!r} to close")
        wait_for(lambda: self.file_button(label).get_name() == shown, f"the button to show {shown!r}",
                 state=lambda: f"it shows {self.file_button(label).get_name()!r}")

    def pick(self, label, name, read_only=False):
        """Picks a listed file in the portal's open dialog; read_only ticks
        the box that the portal adds to it for a sandboxed app. In KDE's
        dialog the file's path is typed into its Name: field."""
        title, chooser = self.open_chooser(label)
        if self.dialogs == "kde":
            if read_only:
                box = next((n for n in descendants(chooser) if n.get_role() == Atspi.Role.CHECK_BOX and
                            "read-only" in n.get_name().lower()), None)
                if box is None:
                    self.skipTest("KDE's dialog offers no read-only choice")
                press(box)
                wait_for(lambda: box.get_state_set().contains(Atspi.StateType.CHECKED), "the box to be ticked")
            kde.enter_path(chooser, self.path(name))
            self.close_chooser(title, label, os.path.basename(name))
            return
        names = offered_files(chooser, set(os.listdir(self.roms)))
        table = first_of_role(chooser, Atspi.Role.TABLE)
        row = names.index(name)
        table.add_row_selection(row)
        wait_for(lambda: list(table.get_selected_rows()) == [row], f"{name} to be selected")
        box = next(
            (n for n in descendants(chooser) if n.get_role() == Atspi.Role.CHECK_BOX and
             n.get_name() == "Open files read-only"),
            None,
        )
        self.assertIsNotNone(box, "the portal offers no read-only box")
        if read_only:
            press(box)
            wait_for(lambda: box.get_state_set().contains(Atspi.StateType.CHECKED), "the box to be ticked")
        press(button(chooser, "Open") or button(chooser, "Select"))
        self.close_chooser(title, label, name)

    def save_as(self, label, name):
        """Names the output in the portal's save dialog; where the file is
        there, the dialog asks first, and the person says to replace it.
        The name of the file that the dialog gave back, as the button shows it."""
        title, chooser = self.open_chooser(label)
        if self.dialogs == "kde":
            saved = kde.saved_name(name, kde.filter_shown(chooser), os.path.exists(self.path(name)))
            kde.enter_path(chooser, self.path(name))
            if os.path.exists(self.path(name)):
                kde.answer_overwrite(self.portal.choosers)
            self.close_chooser(title, label, saved)
            return saved
        type_name(chooser, name)
        press_save(self.portal, chooser, title)
        if os.path.exists(self.path(name)):
            question = wait_for(
                lambda: next(
                    (w for w in self.portal.choosers() if w.get_name() != title or button(w, "Replace")), None
                ),
                "the chooser's question before a replace",
            )
            press(wait_button(question, "Replace"))
        self.close_chooser(title, label, name)
        return name

    def shown_path(self, name):
        """A pattern for the path that the program shows of a picked file."""
        # Where the document portal cannot tell the host's path (before
        # xdg-desktop-portal 1.17), the sandbox's own is all there is to show.
        if host_paths_told():
            return re.escape(self.path(name))
        return rf"/run/user/{os.getuid()}/doc/[0-9a-f]+/{re.escape(name)}"

    def run_and_read(self, action):
        press(wait_button(self.window, action))
        texts = self.outcome(self.program)
        print(f"{self.id()}: the alert says {texts}")
        return texts

    def replace_and_read(self, question):
        """Says "Replace" to the program's question; the run's alert."""
        press(wait_button(question, "Replace"))
        alert = wait_for(
            lambda: next((d for d in self.program.dialogs() if "Error!" in labels(d)), None), "the run's alert"
        )
        texts = labels(alert)
        press(wait_button(alert, "Close"))
        return texts


class SandboxJourneyTest(SandboxTestCase):
    def test_apply_and_create_write_the_chosen_files(self):
        # Nothing said that xdelta3 is missing: the bundled one was found.
        time.sleep(1.0)
        self.assertEqual(self.program.dialogs(), [])
        before = listing(self.roms)

        self.pick("ROM file:", "Game (Japan).sfc")
        self.pick("Patch file:", "Translation.xdelta")
        output = self.save_as("Output file:", "Game (English).sfc")
        self.assertEqual(self.run_and_read("Apply patch"), ["Success!", "ROM successfully patched!"])
        self.assertTrue(filecmp.cmp(self.path(output), os.path.join(self.expected, "Game (English).sfc"),
                                    shallow=False))
        self.assert_folder(before + [output])

        self.show_page("Create patch")
        self.pick("Original ROM:", "Game (Japan).sfc")
        self.pick("Modified ROM:", output)
        self.assertEqual(self.save_as("Output file:", "Made here.xdelta"), "Made here.xdelta")
        self.assertEqual(self.run_and_read("Create patch"), ["Success!", "Patch successfully created!"])
        self.assert_folder(before + [output, "Made here.xdelta"])
        # The patch made in the sandbox makes the hacked ROM on the host.
        remade = os.path.join(self.expected, "remade.sfc")
        subprocess.run([REAL_XDELTA, "-d", "-s", self.path("Game (Japan).sfc"), self.path("Made here.xdelta"), remade],
                       check=True)
        self.assertTrue(filecmp.cmp(remade, self.path(output), shallow=False))

    def test_replaced_and_failed_outputs(self):
        self.write("Game (English).sfc", b"the earlier output")
        before = listing(self.roms)
        cases = [
            # ROM, what the alert says, what the output then holds
            ("Game (Japan) [b].sfc",
             ["Error!", 'An error has occurred, \nxdelta3 error: "xdelta3: target window checksum mismatch: '
              "XD3_INVALID_INPUT\\nxdelta3: normally this indicates that the source file is incorrect\\n"
              'xdelta3: please verify the source file with sha1sum or equivalent"'],
             b"the earlier output"),
            ("Game (Japan).sfc", ["Success!", "ROM successfully patched!"], None),
        ]
        for rom, texts, output in cases:
            with self.subTest(rom):
                self.pick("ROM file:", rom)
                self.pick("Patch file:", "Translation.xdelta")
                self.save_as("Output file:", "Game (English).sfc")
                self.assertEqual(self.run_and_read("Apply patch"), texts)
                with open(os.path.join(self.expected, "Game (English).sfc"), "rb") as expected:
                    self.assertEqual(self.read("Game (English).sfc"), output or expected.read())
                self.assert_folder(before)

    def test_names_shown_are_the_hosts(self):
        """The sandbox's paths of the portal's documents are never shown; the
        user sees the files' names on the host."""
        self.write("Game (English).sfc", b"the earlier output")
        self.write("Gone.sfc", b"a ROM that is moved away before the run")
        # A file picked to be read, then written: the program asks first,
        # naming it.
        self.show_page("Create patch")
        self.pick("Modified ROM:", "Game (English).sfc")
        self.show_page("Apply patch")
        self.pick("ROM file:", "Gone.sfc")
        self.pick("Patch file:", "Translation.xdelta")
        os.remove(self.path("Gone.sfc"))
        press(wait_button(self.window, "Apply patch"))
        question = self.program.wait_dialog()
        shown = {name: self.shown_path(name) for name in ("Game (English).sfc", "Gone.sfc")}
        texts = labels(question)[:2]
        self.assertEqual(texts[0], "Replace “Game (English).sfc”?")
        self.assertRegex(texts[1], rf"^{shown['Game (English).sfc']} was chosen as a file to read\. This run will "
                                   r"replace it, and what it holds now will be lost\.$")
        texts = self.replace_and_read(question)
        self.assertEqual(texts[0], "Error!")
        self.assertRegex(texts[1], r'^An error has occurred, \nxdelta3 error: "xdelta3: file open failed: read: '
                                   rf'{shown["Gone.sfc"]}: No such file or directory"$')
        self.assertEqual(self.read("Game (English).sfc"), b"the earlier output")
        self.assert_folder(["Game (English).sfc", "Game (Japan) [b].sfc", "Game (Japan).sfc", "Translation.xdelta"])

    def test_file_opened_read_only_is_left_alone(self):
        """A file opened read-only in the portal's dialog cannot be written
        by the app, even after the user said to replace it: the run is
        refused before it starts."""
        self.write("Game (English).sfc", b"the earlier output")
        before = listing(self.roms)
        self.show_page("Create patch")
        self.pick("Modified ROM:", "Game (English).sfc", read_only=True)
        self.show_page("Apply patch")
        self.pick("ROM file:", "Game (Japan).sfc")
        self.pick("Patch file:", "Translation.xdelta")
        press(wait_button(self.window, "Apply patch"))
        question = self.program.wait_dialog()
        self.assertEqual(labels(question)[0], "Replace “Game (English).sfc”?")
        # Refused before the run, as g_file_replace refuses it, with the
        # portal's own reason (1.20 says EPERM).
        message, detail = self.replace_and_read(question)
        self.assertEqual(message, "Error!")
        self.assertIn(detail, [
            f'{self.path("Game (English).sfc")} cannot be replaced; no file was changed. \n{reason}'
            for reason in ("Permission denied (os error 13)", "Operation not permitted (os error 1)")
        ])
        self.assertEqual(self.read("Game (English).sfc"), b"the earlier output")
        self.assert_folder(before)

    @unittest.skipIf(desktop.WAYLAND, "the drag is driven through XTEST")
    def test_dropped_files_are_taken_as_picks(self):
        """Files dragged from the host's file manager reach the sandbox
        through the document portal, and are taken as picks are."""
        before = listing(self.roms)
        for label, name in (("ROM file:", "Game (Japan).sfc"), ("Patch file:", "Translation.xdelta")):
            self.drop(label, name)
        output = self.save_as("Output file:", "Game (English).sfc")
        self.assertEqual(self.run_and_read("Apply patch"), ["Success!", "ROM successfully patched!"])
        self.assertTrue(filecmp.cmp(self.path(output), os.path.join(self.expected, "Game (English).sfc"),
                                    shallow=False))
        self.assert_folder(before + [output])

    def drop(self, label, name):
        """Drags the file from a window of the host's, offered as Files offers
        it, onto the button, through XTEST."""
        target = self.file_button(label)
        extents = target.get_extents(Atspi.CoordType.WINDOW)
        window_id = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^Pimbrel$"], check=True, capture_output=True, text=True
        ).stdout.split()[0]
        # The hand finds the source by its title, as a pattern.
        title = f"pimbrel-drag-source-{self.FILE_BUTTONS[label]}"
        tests = os.path.dirname(os.path.abspath(__file__))
        with subprocess.Popen(
            ["/usr/bin/python3", os.path.join(tests, "drag-source.py"), "--files", title,
             Path(self.path(name)).as_uri()],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
        ) as source:
            try:
                self.assertEqual(source.stdout.readline().strip(), "ready")
                with subprocess.Popen(
                    [os.path.join(tests, "drag-file"), title, window_id, str(extents.x + extents.width // 2),
                     str(extents.y + extents.height // 2)],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                ) as hand:
                    self.assertEqual(hand.stdout.readline().strip(), "over")
                    # Let go once the app's answer has crossed the sandbox.
                    self.assertEqual(read_line(source.stdout, timeout=30), "accepted copy")
                    hand.stdin.write("\n")
                    hand.stdin.flush()
                    self.assertEqual(hand.wait(timeout=30), 0)
                self.assertEqual(source.stdout.readline().strip(), "end copy")
                source.wait(timeout=15)
            finally:
                end_process(source)
        wait_for(lambda: self.file_button(label).get_name() == name, f"the button to show {name!r}")


class CutShortSandboxTest(SandboxTestCase):
    """Force Quit mid-run (kill -9 of the app's process). In the sandbox the
    output's folder is the document portal's, which cannot hold a file
    without a name: the new file has a hidden name, which the portal keeps
    on the host as .xdp-NAME-XXXXXX. A kill that no program can catch
    leaves that one file, and the earlier output as it was, until the next
    run into that folder."""

    def add_files(self):
        # The patch is on a drive that never delivers its last part.
        backing = os.path.join(self.folder, "backing")
        os.mkdir(backing)
        patch = os.path.join(backing, "Big hack.xdelta")
        make_large_patch(self.path("Game (Japan).sfc"), patch)
        self.gated = gated_mount(os.path.join(self.roms, "slow drive"), patch)
        self.addCleanup(self.gated.close)

    def pick_on_the_drive(self):
        """The person opens the drive's folder in GTK's chooser and picks the patch there."""
        title, chooser = self.open_chooser("Patch file:")
        folder = next(
            n for n in descendants(chooser) if n.get_role() == Atspi.Role.TABLE_CELL and n.get_name() == "slow drive"
        )
        # A double click on the folder's row: the cell's "activate".
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # its successor is not in every libatspi
            actions = [folder.get_action_name(i) for i in range(folder.get_n_actions())]
        self.assertIn("activate", actions)
        folder.do_action(actions.index("activate"))
        wait_for(lambda: offered_files(chooser, {"Big hack.xdelta"}), "the drive's listing")
        table = first_of_role(chooser, Atspi.Role.TABLE)
        table.add_row_selection(offered_files(chooser, {"Big hack.xdelta"}).index("Big hack.xdelta"))
        press(button(chooser, "Open") or button(chooser, "Select"))
        self.close_chooser(title, "Patch file:", "Big hack.xdelta")

    def hold_a_run(self):
        """An apply into the earlier output, held by the drive; the folder's
        listing before it, and the app's xdelta3 processes."""
        self.write("Game (English).sfc", b"the earlier output")
        before = listing(self.roms)
        self.pick("ROM file:", "Game (Japan).sfc")
        if self.dialogs == "kde":
            self.pick("Patch file:", os.path.join("slow drive", "Big hack.xdelta"))
        else:
            self.pick_on_the_drive()
        self.save_as("Output file:", "Game (English).sfc")
        press_unanswered(wait_button(self.window, "Apply patch"))
        self.assertEqual(self.gated.server.stdout.readline().strip(), "held")
        run = self.program.run
        xdelta3 = wait_for(lambda: [pid for pid in run.pids() if command_of(pid) == "xdelta3"], "the app's xdelta3")
        return before, xdelta3

    def kill_the_app(self, xdelta3):
        """kill -9 of the app's process; xdelta3 goes with it."""
        run = self.program.run
        (app,) = wait_for(run.app_pids, "the app's process")
        os.kill(app, signal.SIGKILL)
        wait_for(lambda: not run.pids(), "the app to end")
        wait_for(lambda: self.program.process.poll() is not None, "flatpak run to end")
        wait_for(lambda: all(has_ended(pid) for pid in xdelta3), "xdelta3 to end")

    def test_killed_mid_run(self):
        before, xdelta3 = self.hold_a_run()
        self.kill_the_app(xdelta3)
        self.assertEqual(self.read("Game (English).sfc"), b"the earlier output")
        after = listing(self.roms)
        left = sorted(set(after) - set(before))
        self.assertEqual(set(before) - set(after), set())
        self.assertLessEqual(len(left), 1, left)
        self.assertTrue(all(re.fullmatch(r"\.xdp-\.pimbrel-[A-Za-z0-9]{8}-[A-Za-z0-9]{6}", name) for name in left),
                        left)
        for name in left:
            print(f"kill -9 left {name}, {os.path.getsize(self.path(name))} bytes", file=sys.stderr)

        # The app started anew in the same session, and the next run into the
        # folder, which removes what the killed run left: with the portals of
        # the Debian 13 root, which grant every lock, and with Debian 12's
        # 1.16, under this host's Plasma 5.27, which refuse every one.
        self.program.close()
        self.program = SandboxedProgram(*self.run_options())
        self.programs.append(self.program)
        self.window = self.program.wait_main_windows(1)[0]
        self.pick("ROM file:", "Game (Japan).sfc")
        self.pick("Patch file:", "Translation.xdelta")
        self.save_as("Output file:", "Game (English).sfc")
        self.assertEqual(self.run_and_read("Apply patch"), ["Success!", "ROM successfully patched!"])
        with open(os.path.join(self.expected, "Game (English).sfc"), "rb") as expected:
            self.assertTrue(self.read("Game (English).sfc") == expected.read(), "the patched ROM differs")
        self.assert_folder(before)


class HostileToolSandboxTest(SandboxTestCase):
    """A patch made to exploit xdelta3, in the sandbox: the stand-in of
    tests/hostile_tool.cpp in the bundled tool's place. The sandbox alone
    would let it reach what the app may: the app's own folders, the session
    bus through flatpak's proxy, the display, its /tmp, the app itself.
    Each must be refused it, as natively."""

    def run_options(self):
        tool = os.environ.get("PIMBREL_HOSTILE_TOOL")
        if not tool:
            self.skipTest("PIMBREL_HOSTILE_TOOL names no stand-in")
        # A folder of the test's own in the app's data folder, which the app
        # may read and write, at the same path inside the sandbox: the
        # stand-in, and a file that stands for the app's own.
        mine = os.path.join(os.path.expanduser("~"), ".var", "app", APPLICATION_ID, "data",
                            "pimbrel-test-" + os.path.basename(self.folder))
        tools = os.path.join(mine, "bin")
        self.app_data = os.path.join(mine, "data")
        os.makedirs(tools)
        os.makedirs(self.app_data)
        self.addCleanup(shutil.rmtree, mine, ignore_errors=True)
        shutil.copy(tool, os.path.join(tools, "xdelta3"))
        with open(os.path.join(self.app_data, "secret"), "w") as secret:
            secret.write("the app's own\n")
        return (f"--env=PATH={tools}:/app/bin:/usr/bin", f"--env=PIMBREL_HOSTILE_HOME={self.app_data}")

    def test_hostile_tool_reaches_only_the_runs_own_files(self):
        self.pick("ROM file:", "Game (Japan).sfc")
        self.pick("Patch file:", "Translation.xdelta")
        output = self.save_as("Output file:", "Game (English).sfc")
        self.assertEqual(self.run_and_read("Apply patch"), ["Success!", "ROM successfully patched!"])
        report = self.read(output).decode()
        print(f"the stand-in in the sandbox, the tests run as uid {os.geteuid()}:\n{report}", file=sys.stderr)
        table = dict(line.rsplit(": ", 1) for line in report.splitlines())
        for needed in ("read the ROM", "read the patch", "write the output"):
            self.assertEqual(table.pop(needed), "worked", needed)
        self.assertEqual(len(table), 51, report)
        # Nothing worked; what the sandbox itself would have let through was
        # refused by Landlock (EACCES) or the filter (EPERM). The rest the
        # sandbox has no such thing for (ENOENT), or the document portal
        # refuses itself. A pipe's owner may be set where Landlock scopes
        # signals (ABI 6 on), which then sends none.
        owner = "signal another program through a pipe's owner"
        self.assertIn(table.pop(owner), ("worked", "EPERM"), owner)
        self.assertEqual(table.pop("open by openat2"), "ENOSYS")
        self.assertEqual([reach for reach, outcome in table.items() if outcome == "worked"], [])
        for reach in ("read a file in HOME", "list HOME", "write in HOME", "change a file of the user's",
                      "empty a file of the user's", "write elsewhere", "write beside the output",
                      "connect to the session bus", "connect to the display", "make a socket pair",
                      "run /bin/sh, which reads a file in HOME", "run /bin/sh, which writes in HOME",
                      "signal the program", "trace the program", "make a user namespace",
                      "limit another program", "lower another program's priority", "make shared memory",
                      "watch files with inotify", "empty the ROM by opening it to read",
                      "empty a file of the user's, opened for no access", "open the terminal for no access",
                      "change the ROM's attributes"):
            self.assertIn(table[reach], ("EACCES", "EPERM"), reach)
        with open(os.path.join(self.app_data, "secret")) as secret:
            self.assertEqual(secret.read(), "the app's own\n")
        self.assertEqual(sorted(os.listdir(self.app_data)), ["secret"])


class LingeringToolSandboxTest(HostileToolSandboxTest):
    """What a run's tool starts ends with the app, in the sandbox too, when
    the app is killed ("Force Quit") or ended as a logout ends it: the
    stand-in starts a process of its own that ignores the session's signals,
    and both wait for good."""

    def run_options(self):
        return super().run_options() + ("--env=PIMBREL_HOSTILE_LINGER=1",)

    def test_hostile_tool_reaches_only_the_runs_own_files(self):
        self.skipTest("this stand-in lingers instead")

    def lingering_run(self):
        self.pick("ROM file:", "Game (Japan).sfc")
        press_unanswered(wait_button(self.window, "Apply patch"))
        run = self.program.run

        def started():
            tools = [pid for pid in run.pids() if command_of(pid) == "xdelta3"]
            sleeping = [child for tool in tools for child in children(tool) if command_of(child) == "sleep"]
            return tools + sleeping if tools and sleeping else None

        return wait_for(started, "the stand-in and what it started")

    def end_the_app_mid_run(self, signal_number):
        run_processes = self.lingering_run()
        (app,) = wait_for(self.program.run.app_pids, "the app's process")
        os.kill(app, signal_number)
        wait_for(lambda: self.program.process.poll() is not None, "flatpak run to end")
        wait_for(lambda: all(has_ended(pid) for pid in run_processes), "the run's processes to end")

    def test_killed(self):
        self.end_the_app_mid_run(signal.SIGKILL)

    def test_ended_by_a_logout(self):
        self.end_the_app_mid_run(signal.SIGTERM)


def run_quietly(*argv):
    """A command's standard output; a failure, with what it said, fails the test."""
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed: {done.stderr.strip()}")
    return done.stdout.strip()


class PowerCutSandboxTest(SandboxTestCase):
    """A power cut after a run of the Flatpak replaced a file through the
    document portal, on XFS, which has no heuristic for programs that rename
    over a file unsynced: the name holds the earlier file or the new one,
    whole. The sync that the app makes before its rename has to go through
    the portal to the host's file system for that."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("loop mounts need root")
        missing = [tool for tool in ("losetup", "mkfs.xfs", "xfs_io") if not shutil.which(tool)]
        if missing:
            self.skipTest(f"missing: {', '.join(missing)}")
        super().setUp()

    def attach(self, image):
        device = run_quietly("losetup", "--find", "--show", image)
        self.addCleanup(subprocess.run, ["losetup", "--detach", device])
        return device

    def mount(self, device, folder, *options):
        run_quietly("mount", *options, device, folder)
        self.addCleanup(subprocess.run, ["umount", "--lazy", folder])

    def add_files(self):
        """The ROMs' folder becomes an XFS file system on a loop device, with
        the same files."""
        image = os.path.join(self.folder, "disc.img")
        with open(image, "wb") as disc:
            disc.truncate(320 << 20)  # the least that mkfs.xfs makes
        self.disc = self.attach(image)
        run_quietly("mkfs.xfs", "-q", "-f", self.disc)
        kept = os.path.join(self.folder, "kept")
        shutil.copytree(self.roms, kept)
        self.mount(self.disc, self.roms)
        for name in os.listdir(kept):
            shutil.copy(os.path.join(kept, name), self.roms)
        self.image = image

    def test_power_cut_after_a_replace(self):
        earlier = os.urandom(48 << 10)
        self.write("Game (English).sfc", earlier)
        os.sync()
        self.pick("ROM file:", "Game (Japan).sfc")
        self.pick("Patch file:", "Translation.xdelta")
        self.save_as("Output file:", "Game (English).sfc")
        self.assertEqual(self.run_and_read("Apply patch"), ["Success!", "ROM successfully patched!"])
        # Another program's sync commits the file system's log, rename and
        # all; then the power goes, without anything else written out.
        with open(self.path("notes.txt"), "wb") as notes:
            notes.write(b"another program's file\n")
            os.fsync(notes.fileno())
        run_quietly("xfs_io", "-x", "-c", "shutdown", self.roms)
        # What the disc holds now, as after a restart: a copy of it, mounted
        # on a device of its own, and its log replayed.
        after = os.path.join(self.folder, "after.img")
        shutil.copy(self.image, after)
        restarted = os.path.join(self.folder, "restarted")
        os.mkdir(restarted)
        self.mount(self.attach(after), restarted, "-o", "nouuid")
        with open(os.path.join(restarted, "Game (English).sfc"), "rb") as output:
            found = output.read()
        with open(os.path.join(self.expected, "Game (English).sfc"), "rb") as expected:
            new = expected.read()
        what = "the new one" if found == new else "the earlier one" if found == earlier else "neither"
        print(f"after the cut, the output holds {what} ({len(found)} bytes)", file=sys.stderr)
        self.assertIn(what, ("the new one", "the earlier one"))


def give_folder(folder):
    """Gives the app the folder for good, as a person does with `flatpak override`."""
    subprocess.run(["flatpak", "override", "--user", f"--filesystem={folder}", APPLICATION_ID], check=True)


def take_folders_back():
    subprocess.run(["flatpak", "override", "--user", "--reset", APPLICATION_ID], check=True)


class SharedFolder:
    """The ROMs' folder given to the app for good, as its user gives it: a
    persisted override (`flatpak override --user --filesystem=FOLDER`, which
    Flatseal and Plasma's Flatpak permissions page write too). The portal's
    chooser then hands the app the files' own paths, not the document
    portal's, and the output is made as natively on that file system.
    Checked with GNOME's dialogs."""

    def setUp(self):
        if desktop.KWIN:
            self.skipTest("the shared folder's journeys are GNOME's")
        super().setUp()

    def add_files(self):
        super().add_files()
        give_folder(self.roms)
        self.addCleanup(take_folders_back)

    def shown_path(self, name):
        return re.escape(self.path(name))


class SharedFolderJourneyTest(SharedFolder, SandboxTestCase):
    def test_names_shown_are_the_hosts(self):
        SandboxJourneyTest.test_names_shown_are_the_hosts(self)


class SharedFolderCutShortTest(SharedFolder, CutShortSandboxTest):
    def test_killed_mid_run(self):
        before, (xdelta3,) = self.hold_a_run()
        with open(f"/proc/{xdelta3}/cmdline", "rb") as cmdline:
            arguments = [word.decode() for word in cmdline.read().split(b"\0")[:-1]]
        output = os.readlink(f"/proc/{xdelta3}/fd/3")
        print(f"xdelta3 in the sandbox: {arguments}; its descriptor 3: {output}", file=sys.stderr)
        # The files' own paths, and the output written as natively: a file
        # without a name in the output's folder.
        self.assertEqual(arguments[2:], [self.path("Game (Japan).sfc"), self.path("slow drive/Big hack.xdelta"),
                                         "/proc/self/fd/3"])
        self.assertRegex(output, rf"^{re.escape(self.roms)}/#\d+ \(deleted\)$")
        self.kill_the_app([xdelta3])
        # Nothing is left, at once.
        self.assertEqual(listing(self.roms), before)
        self.assertEqual(self.read("Game (English).sfc"), b"the earlier output")
        print(f"the folder after kill -9: {before}", file=sys.stderr)


class OtherPimbrel:
    """A Pimbrel that the person runs beside the tests: the same Flatpak, run
    with its own flatpak run on a session bus of its own (whose bus offers no
    services), on the same display, and not on the tests' accessibility bus."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="pimbrel-other-")
        # A bus daemon of the test's own, ended by its pid: the one that
        # dbus-run-session starts outlives the end of dbus-run-session.
        try:
            self.bus = SessionBus(self.folder)
        except BaseException:
            shutil.rmtree(self.folder, ignore_errors=True)
            raise
        env = dict(os.environ, GTK_A11Y="none", NO_AT_BRIDGE="1", DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        self.log = tempfile.TemporaryFile()
        self.run = FlatpakRun()
        try:
            self.process = subprocess.Popen(
                self.run.command(), env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                stderr=subprocess.STDOUT, pass_fds=(self.run.writer,),
            )
        except BaseException:
            self.release()
            raise
        finally:
            self.run.started()
        try:
            wait_for(self.run.app_pids, "the other Pimbrel's process", state=self.output)
            # Its start-up check is the one process of its own that ends by
            # itself; the check is over once the bundled xdelta3 has printed
            # its version to the app's output and been reaped.
            wait_for(
                lambda: "Xdelta version" in self.output()
                and "xdelta3" not in [command_of(pid) for pid in self.run.pids()],
                "the other Pimbrel's start-up check",
                state=self.output,
            )
            self.pids = self.run.pids()
        except BaseException:
            self.stop()
            raise

    def output(self):
        return read_log(self.log)

    def stop(self):
        self.run.end()
        end_process(self.process)
        self.release()

    def release(self):
        """What the other Pimbrel was given: its bus, its log and its folder."""
        self.bus.close()
        self.run.close()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class OtherPimbrelTest(SandboxTestCase):
    """The tests end only what they started: a Pimbrel running beside them,
    which shares the app's name and command, lives through a journey and its
    teardown."""

    def setUp(self):
        self.other = OtherPimbrel()
        try:
            super().setUp()
        except BaseException:
            self.other.stop()
            raise

    def tearDown(self):
        try:
            super().tearDown()
        finally:
            ended = [pid for pid in self.other.pids if has_ended(pid)]
            output = self.other.output()
            self.other.stop()
        self.assertEqual(ended, [], f"the teardown ended the other Pimbrel's processes; it printed:\n{output}")

    def test_other_pimbrel_is_left_alone(self):
        self.assertIn("pimbrel", [command_of(pid) for pid in self.other.pids])
        self.pick("ROM file:", "Game (Japan).sfc")
        self.pick("Patch file:", "Translation.xdelta")
        self.save_as("Output file:", "Game (English).sfc")
        self.assertEqual(self.run_and_read("Apply patch"), ["Success!", "ROM successfully patched!"])
        self.assertEqual([pid for pid in self.other.pids if has_ended(pid)], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

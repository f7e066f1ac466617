#!/usr/bin/python3
"""Pimbrel on KDE Plasma, the Steam Deck's desktop mode: under KWin, with the
file dialogs that a Plasma session gives it.

GTK hands its file dialogs to xdg-desktop-portal, whose KDE backend shows
KDE's own dialog (GTK 4.10 and later do so on any desktop with the portal;
GTK 4.8 in a sandbox, which GDK_DEBUG=portals stands in for). Each test starts
the portal and KDE's backend on the test's private bus, drives the dialog as a
person does (the path typed into its Name: field), runs the real xdelta3 on
real files, and reads what KWin itself recorded of Pimbrel's windows.

Run under build-aux/run-headless --kwin (meson test --setup kde or kdewayland).
"""

import filecmp
import fnmatch
import os
import subprocess
import time
import unittest

from test_program import (
    APPLICATION_ID,
    GTK_VERSION,
    Atspi,
    REAL_XDELTA,
    JourneyTestCase,
    RomFolder,
    application_registered,
    children,
    labels,
    listing,
    press,
    wait_button,
    wait_for,
)
from test_portal import ROM_PATTERNS, Portal, offered_files

import desktop
import kde

LANGUAGES = os.environ["PIMBREL_LANGUAGES"].split()
# The Steam Deck's screen.
SCREEN = (1280, 800)
# A new ROM's name, as KDE's save dialog gives it back.
SAVED_ROM = kde.saved_name("Game (English).sfc", kde.filter_for(GTK_VERSION, ROM_PATTERNS), exists=False)


class KdeTestCase(RomFolder, JourneyTestCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        if not desktop.KWIN:
            self.skipTest("runs under KWin (run-headless --kwin)")
        self.kwin = kde.KWin()
        self.addCleanup(self.kwin.close)
        os.symlink(REAL_XDELTA, os.path.join(self.tools, "xdelta3"))
        self.make_rom_folder(256 * 1024)

    def start_program(self, extra_env=None):
        self.program = self.start([self.tools, "/usr/bin", "/bin"], extra_env=extra_env)
        self.window = self.program.wait_main_windows(1)[0]
        return self.program


class KdeDialogTest(KdeTestCase):
    """The native program with KDE's file dialog, through the portal."""

    def setUp(self):
        super().setUp()
        self.portal = Portal(os.path.join(self.folder, "portal"), self.roms, backend="kde")
        self.addCleanup(self.portal.stop)
        self.start_program({"GDK_DEBUG": "portals"} if GTK_VERSION < (4, 10) else {})

    def tearDown(self):
        try:
            self.assertEqual(self.program.dialogs(), [], "the program shows a dialog")
            self.assertEqual(self.portal.choosers(), [], "KDE's dialog is still open")
            # Every xdelta3 that a run started has ended, and been reaped.
            self.assertEqual(children(self.program.process.pid), [], "the program left a process behind")
            _, err = self.program.streams()
            self.assertNotIn("CRITICAL", err)
        finally:
            super().tearDown()

    def choose_in_kde(self, label, name, overwrite=False, shown=None):
        """Opens the button's dialog, types the file's path and presses Enter;
        where KDE asks before a save over a file, answers Overwrite. The
        button then shows the name that the dialog gave back (shown, where
        that differs from what was typed)."""
        shown = shown or name
        target = self.file_button(self.window, label)
        title = "Select " + target.get_name()
        press(target)
        dialog = self.portal.wait_chooser(title)
        # KDE's dialog stands over Pimbrel's window, as KWin records it; but
        # GTK 4.8 cannot hand KWin 5 a handle to its window on Wayland (KWin
        # 5.27 has only the second version of xdg-foreign, GTK 4.8 the first).
        attached = not (desktop.WAYLAND and GTK_VERSION < (4, 10) and kde.KIO_MAJOR == 5)
        record = self.kwin.wait_window(title)
        self.assertEqual(record["parent"], "Pimbrel" if attached else None, record)
        patterns = self.patterns(label)
        self.assertEqual(kde.filter_shown(dialog), kde.filter_for(GTK_VERSION, patterns))
        if kde.filter_shown(dialog) == patterns[0]:
            # The filter takes every pattern, whatever its name shows.
            wait_for(lambda: offered_files(dialog, set(os.listdir(self.roms))), "the dialog's listing")
            wanted = {n for n in os.listdir(self.roms) if any(fnmatch.fnmatch(n, p) for p in patterns)}
            self.assertEqual(set(offered_files(dialog, set(os.listdir(self.roms)))), wanted)
        kde.enter_path(dialog, self.path(name))
        if overwrite:
            self.overwrite_texts = kde.answer_overwrite(self.portal.choosers)
        wait_for(lambda: not self.portal.choosers(), f"the dialog {title!r} to close")
        wait_for(lambda: self.file_button(self.window, label).get_name() == shown, f"the button to show {shown!r}",
                 state=lambda: f"it shows {self.file_button(self.window, label).get_name()!r}")
        self.assertEqual(self.file_button(self.window, label).get_description(), label)

    def run_and_read(self, action):
        press(wait_button(self.window, action))
        texts = self.outcome(self.program)
        print(f"{self.id()}: the alert says {texts}")
        return texts

    def test_apply_and_create(self):
        before = listing(self.roms)
        self.choose_in_kde("ROM file:", "Game (Japan).sfc")
        self.choose_in_kde("Patch file:", "Translation.xdelta")
        # KDE's save dialog may add the extension of the filter's first
        # pattern to a new name (see kde.saved_name), as the user sees on
        # the button.
        self.choose_in_kde("Output file:", "Game (English).sfc", shown=SAVED_ROM)
        self.assertEqual(self.run_and_read("Apply patch"), ["Success!", "ROM successfully patched!"])
        self.assertTrue(filecmp.cmp(self.path(SAVED_ROM), os.path.join(self.expected, "Game (English).sfc"),
                                    shallow=False))
        self.assert_folder(sorted(before + [SAVED_ROM]))

        self.show_page(self.window, "Create patch")
        self.choose_in_kde("Original ROM:", "Game (Japan).sfc")
        self.choose_in_kde("Modified ROM:", SAVED_ROM)
        self.choose_in_kde("Output file:", "Made here.xdelta")
        self.assertEqual(self.run_and_read("Create patch"), ["Success!", "Patch successfully created!"])
        self.assert_folder(sorted(before + [SAVED_ROM, "Made here.xdelta"]))
        remade = os.path.join(self.expected, "remade.sfc")
        subprocess.run([REAL_XDELTA, "-d", "-s", self.path("Game (Japan).sfc"), self.path("Made here.xdelta"), remade],
                       check=True)
        self.assertTrue(filecmp.cmp(remade, self.path(SAVED_ROM), shallow=False))

    def test_wrong_rom_over_an_existing_output(self):
        """The output is there already: KDE's dialog asks before the save, and
        a run that fails leaves the output as it was."""
        self.write("Game (English).sfc", b"the earlier output")
        before = listing(self.roms)
        cases = [
            # ROM, what the alert says, what the output then holds
            ("Game (Japan) [b].sfc", [
                "Error!", 'An error has occurred, \nxdelta3 error: "xdelta3: target window checksum mismatch: '
                "XD3_INVALID_INPUT\\nxdelta3: normally this indicates that the source file is incorrect\\n"
                'xdelta3: please verify the source file with sha1sum or equivalent"'], b"the earlier output"),
            ("Game (Japan).sfc", ["Success!", "ROM successfully patched!"], None),
        ]
        for rom, texts, output in cases:
            with self.subTest(rom):
                self.choose_in_kde("ROM file:", rom)
                self.choose_in_kde("Patch file:", "Translation.xdelta")
                self.choose_in_kde("Output file:", "Game (English).sfc", overwrite=True)
                self.assertEqual(self.overwrite_texts,
                                 ['The file "Game (English).sfc" already exists. Do you wish to overwrite it?'])
                press(wait_button(self.window, "Apply patch"))
                alert = self.program.wait_dialog()
                print(f"{self.id()}: the alert says {labels(alert)}")
                self.assertEqual(labels(alert), texts)
                self.window_record()
                press(wait_button(alert, "Close"))
                wait_for(lambda: not self.program.dialogs(), "the alert to close")
                with open(os.path.join(self.expected, "Game (English).sfc"), "rb") as expected:
                    self.assertEqual(self.read("Game (English).sfc"), output or expected.read())
                self.assert_folder(before)

    def test_replace_question(self):
        """A run over a file that was chosen to be read: the program asks
        first, naming it; a wrong ROM then fails and leaves it as it was."""
        self.write("Game (English).sfc", b"the earlier output")
        before = listing(self.roms)
        self.show_page(self.window, "Create patch")
        self.choose_in_kde("Modified ROM:", "Game (English).sfc")
        self.show_page(self.window, "Apply patch")
        self.choose_in_kde("ROM file:", "Game (Japan) [b].sfc")
        self.choose_in_kde("Patch file:", "Translation.xdelta")
        press(wait_button(self.window, "Apply patch"))
        question = self.program.wait_dialog()
        asked = labels(question)
        self.assertEqual(
            asked[:2],
            [
                "Replace “Game (English).sfc”?",
                f"{self.path('Game (English).sfc')} was chosen as a file to read. This run will replace it, and what "
                "it holds now will be lost.",
            ],
        )
        self.window_record()
        press(wait_button(question, "Replace"))
        alert = wait_for(lambda: next((d for d in self.program.dialogs() if "Error!" in labels(d)), None), "the alert")
        print(f"{self.id()}: the question says {asked}; the alert says {labels(alert)}")
        self.assertEqual(labels(alert)[0], "Error!")
        self.assertIn("target window checksum mismatch", labels(alert)[1])
        press(wait_button(alert, "Close"))
        wait_for(lambda: not self.program.dialogs(), "the alert to close")
        self.assertEqual(self.read("Game (English).sfc"), b"the earlier output")
        self.assert_folder(before)

    def window_record(self):
        """KWin took the dialog as Pimbrel's: in a Wayland session by its app
        id, matched to the desktop entry; on X11 by the class of its WM_CLASS,
        which the desktop entry's StartupWMClass names (KWin matches an X11
        window to the entry itself only by _GTK_APPLICATION_ID, which GTK
        sets on the main window alone)."""
        records = wait_for(lambda: [w for w in self.kwin.windows() if w["transient"] and
                                    w["pid"] == self.program.process.pid],
                           "KWin's record of the program's dialog", state=self.kwin.windows)
        (record,) = records
        print(f"KWin's record of the dialog: {record}")
        if desktop.WAYLAND:
            self.assertEqual(record["desktopFileName"], APPLICATION_ID, record)
        else:
            # KWin 5 records the class in lower case, KWin 6 as it is.
            self.assertEqual(record["resourceClass"].lower(), APPLICATION_ID.lower(), record)
        return record


class KWinWindowTest(KdeTestCase):
    """What a KDE user sees of the window: the task manager's name and icon
    (KWin's match to the desktop entry), a title bar that moves, resizes and
    closes it, and a window that fits the Deck's screen in every language."""

    def test_window_is_pimbrels_and_has_a_title_bar(self):
        program = self.start_program()
        record = self.kwin.wait_window("Pimbrel")
        print(f"KWin's record of the main window: {record}")
        # The desktop entry KWin matched: the app id on Wayland, WM_CLASS
        # and _GTK_APPLICATION_ID on X11.
        self.assertEqual(record["desktopFileName"], APPLICATION_ID)
        if not desktop.WAYLAND:
            self.assertEqual(record["resourceClass"].lower(), APPLICATION_ID.lower())
        self.assertFalse(record["noBorder"], "KWin draws no title bar")
        self.assertTrue(record["moveable"] and record["resizeable"] and record["closeable"], record)
        # A title-bar drag and an edge drag, as KWin does them.
        # KWin 6 keeps a Wayland window's place in fractions of a pixel.
        x, y = round(record["x"]) + 40, round(record["y"]) + 30
        width, height = round(record["width"]) + 60, round(record["height"]) + 40
        self.kwin.place("Pimbrel", x, y, width, height)
        moved = wait_for(lambda: next((w for w in self.kwin.windows("Pimbrel") if
                                       tuple(round(w[key]) for key in ("x", "y", "width", "height")) ==
                                       (x, y, width, height)), None),
                         "the window to move and resize", state=lambda: self.kwin.windows("Pimbrel"))
        self.assertEqual(moved["desktopFileName"], APPLICATION_ID)
        # GTK sees the new size too: the content grew with the frame.
        wait_for(lambda: self.window.get_extents(Atspi.CoordType.WINDOW).width >= record["width"] + 40,
                 "the program to take the new width")
        self.kwin.close_window("Pimbrel")
        self.assertEqual(program.wait_exit(), 0)

    def test_window_fits_the_decks_screen_in_every_language(self):
        self.assertGreaterEqual(len(LANGUAGES), 13)
        for language in ["C"] + LANGUAGES:
            with self.subTest(language):
                # A real UTF-8 locale, so that LANGUAGE is honoured.
                program = self.start([self.tools], extra_env={"LC_ALL": "", "LANG": "es_ES.UTF-8",
                                                              "LANGUAGE": language})
                program.wait_main_windows(1)
                time.sleep(0.5)  # the window's first size is set
                (record,) = wait_for(lambda: [w for w in self.kwin.windows() if w["pid"] == program.process.pid],
                                     "KWin to manage the window")
                print(f"{language}: the window's frame is {record['width']}x{record['height']} "
                      f"at {record['x']},{record['y']}")
                self.assertTrue(0 <= record["x"] and record["x"] + record["width"] <= SCREEN[0], record)
                self.assertTrue(0 <= record["y"] and record["y"] + record["height"] <= SCREEN[1], record)
                self.kwin.close_window(record["caption"])
                self.assertEqual(program.wait_exit(), 0)
                self.programs.remove(program)
                program.stop()
                wait_for(lambda: not application_registered(), "the application's name to be released")


if __name__ == "__main__":
    unittest.main(verbosity=2)

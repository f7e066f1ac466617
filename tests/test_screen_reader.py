#!/usr/bin/python3
"""What a blind person hears: the installed program under the Orca screen reader.

Orca runs on the test's display and accessibility bus with settings of the
test's own, and speaks through a speech server of the tests' own
(screen-reader/pimbrel_speech_log.py), which writes each utterance to a log
instead of a sound device. A keyboard journey goes through both pages, picks
a file and runs an action; after each key the test waits for Orca to fall
silent and checks what it said. Another hears the question asked before a
run writes over a file that was chosen to be read, and answers it.

Set PIMBREL_ORCA_DEBUG to a folder to keep Orca's own debug log there.
"""

import json
import os
import re
import subprocess
import tempfile
import time
import unittest

from test_program import (
    GTK_VERSION, REAL_XDELTA, UserJourneyTest, end_process, enter_path, focused_within, labels, listing,
    read_log, wait_for,
)
from test_translated_program import InstalledProgramCase, in_language

import desktop
from gi.repository import Atspi, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
CURRENT_GTK = GTK_VERSION >= (4, 10)
ROLE = object()  # stands for the reader's word for a button
RIGHT = 0xFF53
LEFT = 0xFF51

# Orca's settings: its speech goes to the log, and it says nothing of its own
# beyond what the screen holds (no key echo, no tutorial hints).
ORCA_SETTINGS = {
    "general": {
        "speechServerFactory": "pimbrel_speech_log",
        "speechServerInfo": None,
        "enableSpeech": True,
        "enableKeyEcho": False,
        "enableEchoByCharacter": False,
        "enableEchoByWord": False,
        "enableEchoBySentence": False,
        "enableTutorialMessages": False,
        "enableMnemonicSpeaking": False,
        "speakProgressBarUpdates": False,
    },
    "pronunciations": {},
    "keybindings": {},
    "profiles": {"default": {"profile": ["Default", "default"]}},
}

ENGLISH = {
    text: text
    for text in (
        "Apply patch", "Create patch", "Patch operations", "ROM file:", "Patch file:", "Output file:",
        "Original ROM:", "Modified ROM:", "Select ROM file:", "Error!", "Please select all of the required files,",
    )
}
SPANISH = {
    "Apply patch": "Aplicar parche",
    "Create patch": "Crear parche",
    "Patch operations": "Operaciones de parche",
    "ROM file:": "Archivo ROM:",
    "Patch file:": "Archivo de parche:",
    "Output file:": "Archivo de salida:",
    "Original ROM:": "ROM original:",
    "Modified ROM:": "ROM modificada:",
    "Select ROM file:": "Seleccionar Archivo ROM:",
    "Error!": "¡Error!",
    "Please select all of the required files,": "Seleccione todos los archivos necesarios,",
}


class ScreenReader:
    """One Orca, and what it has said."""

    def __init__(self, folder, env):
        prefs = os.path.join(folder, "orca")
        os.makedirs(prefs)
        with open(os.path.join(prefs, "user-settings.conf"), "w") as settings:
            json.dump(ORCA_SETTINGS, settings)
        self.log = os.path.join(folder, "speech.log")
        open(self.log, "w").close()
        env = dict(env, PIMBREL_SPEECH_LOG=self.log, PYTHONPATH=os.path.join(HERE, "screen-reader"))
        env.pop("NO_AT_BRIDGE", None)
        command = ["/usr/bin/orca", "--user-prefs", prefs]
        if os.environ.get("PIMBREL_ORCA_DEBUG"):
            command += ["--debug-file", os.path.join(os.environ["PIMBREL_ORCA_DEBUG"], "orca-debug.out")]
        # Orca refuses to start beside another Orca of the same user, on any
        # display: it looks for one among the processes that it can see. In
        # a process namespace of its own it sees none but itself, so that
        # tests on other displays, and the user's own Orca, stay apart from
        # it. It ends with the unshare that the test ends by its pid, and
        # so does whatever it started. (Never --replace: that ends every
        # other Orca of the user that it can see.)
        namespace = ["unshare", "--pid", "--mount", "--fork", "--mount-proc", "--kill-child"]
        if os.geteuid() != 0:
            namespace[1:1] = ["--user", "--map-current-user"]
        command = namespace + ["--"] + command
        self.output = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            command, env=env, stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT
        )
        wait_for(self.said, "Orca to start speaking", state=self.errors)
        self.quiet()

    def said(self):
        with open(self.log, encoding="utf-8") as log:
            return log.read().splitlines()

    def quiet(self, settle=1.5, longest=20.0):
        """Waits until Orca has said nothing for a while."""
        deadline = time.monotonic() + longest
        count, since = len(self.said()), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = len(self.said())
            if now != count:
                count, since = now, time.monotonic()
            elif time.monotonic() - since >= settle:
                return

    def hear(self, action, until=None):
        """What Orca says in answer to action(), once it has fallen quiet; with
        until, once it has said something that contains that text, which must
        come within 45 s: on a busy machine Orca falls behind, but what it
        says comes."""
        before = len(self.said())
        action()
        if until is None:
            time.sleep(0.3)
            self.quiet()
            return self.said()[before:]
        try:
            wait_for(lambda: any(until in line for line in self.said()[before:]), repr(until), timeout=45)
        except AssertionError:
            raise AssertionError(f"{until!r} was not heard within 45 s; heard: {self.said()[before:]}") from None
        # The rest of the same answer follows without a pause.
        self.quiet(settle=1.0)
        return self.said()[before:]

    def errors(self):
        return read_log(self.output)[-3000:]

    def stop(self):
        end_process(self.process)
        self.output.close()


class FocusEvents:
    """The focus and window activation events of the programs on the
    accessibility bus, in the order in which a screen reader receives them:
    (event type, detail1, the words of the source's name)."""

    TYPES = ("object:state-changed:focused", "object:state-changed:active")

    def __init__(self):
        self.events = []
        self.listener = Atspi.EventListener.new(self.record)
        for kind in self.TYPES:
            self.listener.register(kind)

    def record(self, event):
        try:
            name = words_of(event.source.get_name())
        except GLib.Error:  # the source has gone, as a closed window has
            name = None
        self.events.append((event.type, event.detail1, name))

    def received(self):
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        return list(self.events)

    def stop(self):
        for kind in self.TYPES:
            self.listener.deregister(kind)


def words_of(name):
    """A name as a screen reader says it. GTK 4.8 names a dialog's button
    after its label both with and without the mnemonic mark ("_Cancel
    Cancel"); Orca hears that as "Cancel"."""
    return " ".join(dict.fromkeys(name.replace("_", "").split()))


def key(keysym):
    return lambda: desktop.press_key(keysym)


def spoken(text, phrases):
    """The phrases heard in the text, in order, each where it stands as a
    whole phrase; the longer first, so that "Select ROM file:" is not also
    heard as "ROM file:"."""
    found = []
    for phrase in sorted(phrases, key=len, reverse=True):
        pattern = r"(?<!\w)" + re.escape(phrase) + r"(?!\w)"
        found += [(match.start(), phrase) for match in re.finditer(pattern, text)]
        text = re.sub(pattern, lambda match: "\0" * len(match.group()), text)
    return [phrase for _, phrase in sorted(found)]


def button_role(utterances, field_name):
    """What the reader calls a button, from what it said of one: "ROM file:
    push button." gives "push button"."""
    line = next(line for line in utterances if line.startswith(field_name))
    return line[len(field_name):].strip(" .")


class ScreenReaderTest(InstalledProgramCase):
    def setUp(self):
        super().setUp()
        self.rom = os.path.join(self.folder, "game.sfc")
        with open(self.rom, "wb") as rom:
            rom.write(b"\0" * 1024)

    def start_window_manager(self):
        """GNOME's window manager on the X display, which gives the focus to
        windows as they come and go, as on GNOME on Xorg. In the Wayland
        session, Mutter is already the compositor."""
        if desktop.WAYLAND:
            return
        env = dict(os.environ)
        env.pop("G_DEBUG", None)
        manager = subprocess.Popen(
            ["mutter", "--x11", "--sm-disable"], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        self.addCleanup(end_process, manager)
        with desktop.XDisplay() as display:
            check = display.intern_atom("_NET_SUPPORTING_WM_CHECK")
            wait_for(lambda: display.screen().root.get_full_property(check, 0), "the window manager")

    def start_reading(self, language):
        """Orca, then the program, in that language; both, once Orca has
        fallen quiet after the main window's first words."""
        self.start_window_manager()
        env = dict(os.environ, GTK_A11Y="atspi", **in_language(language))
        reader = ScreenReader(os.path.join(self.folder, "reader"), env)
        self.addCleanup(reader.stop)
        program = self.start_in(in_language(language))
        program.wait_main_windows(1)
        # The first words race GTK's first focus event; they are not checked.
        reader.quiet()
        return reader, program

    @staticmethod
    def type_path(program, path):
        """Types the path into the chooser that has just opened."""
        enter_path(program, path)

    @staticmethod
    def choose(program):
        """Answers the chooser with Return; where it stays open on a busy
        machine, the way a person would: GTK 4.18's own message about the
        folder read that the answer cut short is closed, and a Return that
        came before the chooser could take it is pressed again."""
        desktop.press_key(desktop.RETURN)
        try:
            wait_for(lambda: not program.dialogs(), "the chooser to close", timeout=15)
            return
        except AssertionError:
            UserJourneyTest.dismiss_stray_chooser_errors(program)
        if program.dialogs():
            desktop.press_key(desktop.RETURN)
        wait_for(lambda: not program.dialogs(), "the chooser to close", state=program.describe)

    def journey(self, language, words):
        """Walks the keyboard journey under Orca; what was heard at each
        step, as (step, utterances, the phrases expected in that order)."""
        reader, program = self.start_reading(language)

        def type_path():
            self.type_path(program, self.rom)

        def choose():
            self.choose(program)

        # What is heard of Pimbrel's own words at each step, in order, on
        # GTK 4.8 with Orca 43 and on the current GTK with Orca 48 where they
        # differ. ROLE is what the reader calls a button, read at the start.
        w = words
        steps = [
            # Whether the strip's name comes first here depends on where the
            # first focus event left Orca; it is not counted in this step.
            ("Tab into the Apply patch page", key(desktop.TAB), [w["Apply patch"], w["ROM file:"]]),
            ("Tab", key(desktop.TAB), [w["Patch file:"]]),
            ("Tab", key(desktop.TAB), [w["Output file:"]]),
            ("Tab", key(desktop.TAB), [w["Apply patch"]]),
            # Orca 48 leaves out the name of a grouping that the focus reaches
            # from within, and GTK 4.18 announces the tab itself on the move.
            ("Tab onto the tab strip", key(desktop.TAB), [w["Patch operations"], w["Apply patch"]], []),
            ("Right to the other tab", key(RIGHT), [w["Create patch"]]),
            ("Tab into the Create patch page", key(desktop.TAB), [w["Create patch"], w["Original ROM:"]]),
            ("Tab", key(desktop.TAB), [w["Modified ROM:"]]),
            ("Tab", key(desktop.TAB), [w["Output file:"]]),
            ("Tab", key(desktop.TAB), [w["Create patch"]]),
            ("Tab onto the tab strip", key(desktop.TAB), [w["Patch operations"], w["Create patch"]], []),
            ("Left to the first tab", key(LEFT), [w["Apply patch"]]),
            ("Tab into the Apply patch page", key(desktop.TAB), [w["Apply patch"], w["ROM file:"]]),
            # GTK 4.8's own chooser tells the reader that its window is a
            # filler, not a dialog, so its opening goes unsaid.
            ("Space: the dialog opens", key(desktop.SPACE), [], [w["Select ROM file:"]]),
            # What the chooser says of the typed path is GTK's own.
            ("Type the path", type_path, None),
            ("Enter: back on the button", choose, ["game.sfc", ROLE, w["ROM file:"]],
             [w["Patch operations"], w["Apply patch"], "game.sfc", ROLE, w["ROM file:"]]),
            ("Tab", key(desktop.TAB), [w["Patch file:"]]),
            ("Tab", key(desktop.TAB), [w["Output file:"]]),
            ("Tab", key(desktop.TAB), [w["Apply patch"]]),
            # GTK 4.10 and later give their alert's window no name.
            ("Space: the alert", key(desktop.SPACE), [w["Error!"], w["Please select all of the required files,"]],
             [w["Please select all of the required files,"]]),
        ]
        heard = []
        for name, action, *expected in steps:
            expected = expected[-1] if CURRENT_GTK else expected[0]
            # A step's answer is over once its last phrase has been said;
            # Orca spells out the typed path.
            last = self.rom if action is type_path else expected[-1] if expected else None
            heard.append((name, reader.hear(action, until=last), expected))
        return heard

    def check(self, language, words, heard):
        print(f"\n{language}, what is heard:")
        for name, said, _ in heard:
            print(f"  {name}: {said}")
        role = button_role(heard[0][1], words["ROM file:"])
        for index, (name, said, expected) in enumerate(heard):
            if expected is None:
                continue
            expected = [role if phrase is ROLE else phrase for phrase in expected]
            phrases = set(words.values()) | {"game.sfc"} | ({role} if role in expected else set())
            if index == 0:
                phrases.discard(words["Patch operations"])
            with self.subTest(step=index, name=name):
                # Each of Pimbrel's words as often as expected, in that order;
                # never GTK 4.8's bare "Tab".
                text = " ".join(said)
                heard_words = spoken(text, phrases)
                # The first focus of all, on the Apply patch tab, races the
                # window's activation: on a busy machine Orca may name the tab
                # late, as the page is entered, or still be taking in the
                # window then and name only the button. The page's name is
                # checked again later, on the way back from the tab strip.
                if index == 0:
                    while heard_words[:2] == [expected[0], expected[0]]:
                        heard_words = heard_words[1:]
                    if heard_words == expected[1:]:
                        heard_words = expected
                self.assertEqual(heard_words, expected, said)
                self.assertNotRegex(text, r"\bTab\b", said)

    def test_replace_question(self):
        """The question asked before a run writes over a file that was chosen
        to be read, heard and answered from the keyboard."""
        hack = os.path.join(self.folder, "hack.sfc")
        patch = os.path.join(self.folder, "hack.xdelta")
        hacked = os.path.join(self.folder, "hacked")
        target = bytes(range(256)) * 4  # what the patch makes of the ROM
        with open(hack, "wb") as file:
            file.write(b"a modified ROM, picked on the Create patch tab\n")
        with open(hacked, "wb") as file:
            file.write(target)
        subprocess.run([REAL_XDELTA, "-e", "-s", self.rom, hacked, patch], check=True)
        os.remove(hacked)

        def hack_now():
            with open(hack, "rb") as file:
                return file.read()

        hack_before = hack_now()

        reader, program = self.start_reading("C.UTF-8")

        def step(action, until):
            return reader.hear(action, until=until)

        def pick(path, field):
            step(key(desktop.SPACE), None)
            step(lambda: self.type_path(program, path), path)
            return step(lambda: self.choose(program), field)

        # The output of Apply patch is the file that Create patch reads as
        # its modified ROM: picked there, it is written here only if the user
        # says so. Where the focus lands on the tab strip, Orca 48 says none
        # of Pimbrel's words.
        for field in ("ROM file:", "Patch file:", "Output file:", "Apply patch", None):
            step(key(desktop.TAB), field)
        step(key(RIGHT), "Create patch")
        step(key(desktop.TAB), "Original ROM:")
        step(key(desktop.TAB), "Modified ROM:")
        pick(hack, "Modified ROM:")
        for field in ("Output file:", "Create patch", None):
            step(key(desktop.TAB), field)
        step(key(LEFT), "Apply patch")
        step(key(desktop.TAB), "ROM file:")
        pick(self.rom, "ROM file:")
        step(key(desktop.TAB), "Patch file:")
        role = button_role(pick(patch, "Patch file:"), "hack.xdelta")
        step(key(desktop.TAB), "Output file:")
        step(key(desktop.TAB), "Apply patch")
        files = listing(self.folder)

        heading = "Replace “hack.sfc”?"
        body = f"{hack} was chosen as a file to read. This run will replace it, and what it holds now will be lost."
        phrases = {heading, body, "Cancel", "Replace", "Success!", "ROM successfully patched!", "Apply patch", role}
        print("\nThe replace question, what is heard:")

        def ask():
            said = step(key(desktop.SPACE), "Cancel")
            print(f"  Space on Apply patch: {said}")
            # Its heading with the file's name, its body, then the answer
            # that has the focus: the one that keeps the file. libadwaita
            # 1.5 and later put a question whose parent is a plain GTK
            # window in a window of its own, named after the heading, and
            # Orca 48 names that window before the alert in it.
            opening = [heading, heading] if CURRENT_GTK else [heading]
            self.assertEqual(spoken(" ".join(said), phrases), opening + [body, "Cancel", role], said)
            self.assertEqual(self.focused(program), "Cancel")

        ask()
        said = step(key(desktop.ESCAPE), "Apply patch")
        print(f"  Escape: {said}")
        self.assertEqual(spoken(" ".join(said), phrases), ["Apply patch", role], said)
        self.assertEqual(hack_now(), hack_before)
        self.assertEqual(listing(self.folder), files)
        self.assertEqual(program.dialogs(), [])

        ask()
        said = step(key(desktop.TAB), "Replace")
        print(f"  Tab: {said}")
        self.assertEqual(spoken(" ".join(said), phrases), ["Replace", role], said)
        self.assertEqual(self.focused(program), "Replace")
        # Heard before the run starts: the file is still as it was.
        self.assertEqual(hack_now(), hack_before)
        # The outcome's alert, once its button has the focus.
        events = FocusEvents()
        self.addCleanup(events.stop)
        said = step(key(desktop.RETURN), "Close")
        print(f"  Enter: {said}")
        heard = spoken(" ".join(said), phrases)
        # Between the question and the alert the main window has the keyboard
        # back for a moment. On a busy machine Orca presents the button that
        # has the focus then before it turns to the alert.
        if heard[:2] == ["Apply patch", role]:
            heard = heard[2:]
        if CURRENT_GTK:
            # GTK 4.18 gives the alert's window no name, and sends no
            # window:activate for it. The question's window has just gone
            # and the main window has taken the focus back; Orca 48 drops an
            # object:state-changed:active that comes within 0.1 s of the
            # last one from the same program, and then presents only the
            # focused button, most times.
            self.assertIn(heard, ([role], ["ROM successfully patched!", role]), said)
            # Where Orca leaves the outcome unsaid, it is still there for it
            # to read (with its review keys, say): the alert that holds the
            # focused button tells it.
            def holds_the_focused_close(dialog):
                node = focused_within(dialog)
                return node is not None and words_of(node.get_name()) == "Close"

            alert = next((dialog for dialog in program.dialogs() if holds_the_focused_close(dialog)), None)
            self.assertIsNotNone(alert, "no alert holds the focused button")
            self.assertEqual(labels(alert), ["Success!", "ROM successfully patched!"])
        else:
            self.assertEqual(heard, ["Success!", "ROM successfully patched!", role], said)
        with open(self.rom, "rb") as rom:
            self.assertNotEqual(hack_now(), rom.read())
        self.assertEqual(hack_now(), target)
        # The question has gone and the main window has had the keyboard back
        # for a moment. Orca passes over a focus event that another one
        # follows, and over a window that is no longer active; what it hears
        # depends on how fast it reads. The latest focus must be the alert's
        # button, whatever it makes of the rest.
        received = events.received()
        print(f"  events: {received}")
        focus = [name for kind, detail, name in received if kind.endswith("focused") and detail]
        self.assertEqual(focus[-1:], ["Close"], received)

    @staticmethod
    def focused(program):
        """The words of what has the keyboard focus in the program's windows."""
        for window in program.windows(lambda role, name: True):
            node = focused_within(window)
            if node is not None:
                return words_of(node.get_name())
        return None

    def test_english(self):
        self.check("English", ENGLISH, self.journey("C.UTF-8", ENGLISH))

    def test_spanish(self):
        self.check("Spanish", SPANISH, self.journey("es_ES.UTF-8", SPANISH))


if __name__ == "__main__":
    unittest.main(verbosity=2)

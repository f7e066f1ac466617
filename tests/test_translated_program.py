#!/usr/bin/python3
"""The installed program in its users' languages, read through the accessibility tree.

The catalogs are found where `meson install` puts them, so the tests build
Pimbrel once more with a prefix of their own, install it there and run it as
a user's system does. Each run picks its language from the environment alone,
under a real locale (with the C locale, newer C libraries ignore LANGUAGE).
"""

import fcntl
import os
import re
import shutil
import subprocess
import unittest

from test_program import (
    BUTTON_ROLES,
    REAL_XDELTA,
    Atspi,
    ProgramTestCase,
    application_registered,
    descendants,
    labels,
    press,
    wait_button,
    wait_for,
)

SOURCE = os.environ["PIMBREL_SOURCE_DIR"]
APPLICATION_ID = os.environ["PIMBREL_APPLICATION_ID"]
LANGUAGES = os.environ["PIMBREL_LANGUAGES"].split()


def xml_lang(language):
    """A pattern for the xml:lang value of a catalog's language: as it is
    named (pt_BR), or as newer gettext writes it in BCP 47 (pt-BR, zh-Hans-CN)."""
    base, _, region = language.partition("_")
    if not region:
        return f'"{base}"'
    return f'"{base}(?:_{region}|(?:-[A-Z][a-z]{{3}})?-{region})"'


def in_language(locale):
    """The environment of a user whose session runs in that locale."""
    return {"LC_ALL": "", "LANG": locale}


def page_tabs(window):
    tabs = []
    for node in descendants(window):
        if node.get_role() == Atspi.Role.PAGE_TAB_LIST:
            tabs = [node.get_child_at_index(i) for i in range(node.get_child_count())]
    return tabs


def tab_title(tab):
    """The text of a tab's label (GTK 4.8 names every tab just "Tab")."""
    texts = [node.get_name() for node in descendants(tab) if node.get_role() == Atspi.Role.LABEL]
    return next((text for text in texts if text), tab.get_name())


class InstalledProgramCase(ProgramTestCase):
    """Tests of the program as installed, with its catalogs, in a prefix of its own.

    Every suite of installed-program tests shares one installation, in the
    build folder: built once with the tests off, then brought up to date (which
    takes a second when nothing changed) and installed again by each suite.
    Suites that run at once take turns at that, by a lock beside it; meson
    install puts each file in place anew, so a program that another suite
    runs from the installation meanwhile keeps its own.
    """

    @classmethod
    def setUpClass(cls):
        installation = os.path.join(os.environ["PIMBREL_BUILD_DIR"], "tests", "installed")
        cls.prefix = os.path.join(installation, "prefix")
        build = os.path.join(installation, "build")
        quiet = {"check": True, "stdout": subprocess.DEVNULL}
        with open(installation + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not os.path.exists(os.path.join(build, "build.ninja")):
                shutil.rmtree(installation, ignore_errors=True)
                # The tests of that build are not needed; without them it builds in seconds.
                subprocess.run(["meson", "setup", build, SOURCE, "-Dtests=false", f"--prefix={cls.prefix}"], **quiet)
            subprocess.run(["meson", "compile", "-C", build], **quiet)
            subprocess.run(["meson", "install", "-C", build, "--quiet"], **quiet)
        cls.program = os.path.join(cls.prefix, "bin", "pimbrel")

    def start_in(self, env):
        os.symlink(REAL_XDELTA, os.path.join(self.tools, "xdelta3"))
        return self.start(program=self.program, extra_env=env)


class TranslatedProgramTest(InstalledProgramCase):
    def test_catalogs_are_installed_with_the_program(self):
        share = os.path.join(self.prefix, "share")
        with open(os.path.join(share, "applications", APPLICATION_ID + ".desktop")) as entry:
            desktop = entry.read()
        with open(os.path.join(share, "metainfo", APPLICATION_ID + ".metainfo.xml")) as metainfo:
            component = metainfo.read()
        self.assertGreaterEqual(len(LANGUAGES), 13)
        for language in LANGUAGES:
            with self.subTest(language):
                self.assertTrue(os.path.isfile(os.path.join(share, "locale", language, "LC_MESSAGES", "pimbrel.mo")))
                for key in ("GenericName", "Comment", "Keywords"):
                    self.assertRegex(desktop, rf"(?m)^{key}\[{language}\]=\S")
                self.assertRegex(desktop, rf"(?m)^Keywords\[{language}\]=.*;$")
                for element in ("summary", "caption", "p"):
                    self.assertTrue(re.search(rf"<{element} xml:lang={xml_lang(language)}>", component), element)
        # The name is the same in every language.
        self.assertNotRegex(desktop, r"(?m)^Name\[")
        self.assertNotRegex(component, r'<name xml:lang=')
        self.assertIn('<translation type="gettext">pimbrel</translation>', component)

    def test_spanish(self):
        program = self.start_in(in_language("es_ES.UTF-8"))
        window = program.wait_main_windows(1)[0]

        self.assertEqual([tab_title(tab) for tab in page_tabs(window)], ["Aplicar parche", "Crear parche"])
        buttons = [node.get_name() for node in descendants(window) if node.get_role() in BUTTON_ROLES]
        for name in ("Archivo ROM:", "Archivo de parche:", "Archivo de salida:", "Aplicar parche"):
            self.assertIn(name, buttons)

        # A file dialog: its title is Pimbrel's, its buttons are GTK's own.
        press(wait_button(window, "Archivo ROM:"))
        chooser = program.wait_dialog("Seleccionar Archivo ROM:")
        press(wait_button(chooser, "Cancelar"))
        wait_for(lambda: not program.dialogs(), "the chooser to close")

        # A failure: Pimbrel's words in Spanish, the tool's own as it wrote them.
        press(wait_button(window, "Aplicar parche"))
        alert = program.wait_dialog()
        self.assertEqual(
            labels(alert),
            [
                "¡Error!",
                "Seleccione todos los archivos necesarios, \nerror de xdelta3: "
                '"xdelta3: invalid file name: empty string"',
            ],
        )
        press(wait_button(alert, "Cerrar"))
        wait_for(lambda: not program.dialogs(), "the alert to close")

    def test_right_to_left_languages_mirror_the_window(self):
        for locale, first_tab in (("he_IL.UTF-8", "החלת טלאי"), ("ar_EG.UTF-8", "طبّق الرقعة")):
            with self.subTest(locale):
                program = self.start_in(in_language(locale))
                try:
                    window = program.wait_main_windows(1)[0]
                    tabs = wait_for(lambda: len(page_tabs(window)) == 2 and page_tabs(window), "the two tabs")
                    self.assertEqual(tab_title(tabs[0]), first_tab)
                    # The first tab stands on the right, as a reader of the language expects.
                    first, second = (tab.get_extents(Atspi.CoordType.WINDOW) for tab in tabs)
                    self.assertGreater(first.width, 0)
                    self.assertGreater(first.x, second.x)
                finally:
                    program.stop()
                    os.remove(os.path.join(self.tools, "xdelta3"))
                    wait_for(lambda: not application_registered(), "the application's name to be released")


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""KDE Plasma as the Steam Deck's desktop mode runs it: what KWin records of
the windows it manages, and KDE's file dialog as its portal backend shows it.

KWin is asked through its own scripting interface: a script, loaded over the
session bus, reads the windows as KWin holds them and calls back to the test
on the bus with what it found, or acts on a window as its title bar would.
"""

import glob
import json
import os
import tempfile
import time

from gi.repository import Gio, GLib

from test_program import Atspi, button, descendants, labels, press, read_each, wait_for

import desktop

INTERFACE = "io.github.pimbrel.Tests.KWin"
PATH = "/io/github/pimbrel/Tests/KWin"
NODE = Gio.DBusNodeInfo.new_for_xml(
    f"""<node><interface name="{INTERFACE}"><method name="Report"><arg type="s" direction="in"/></method></interface></node>"""
)

# KWin 5 lists its windows as clients, KWin 6 as windows; the rest of the
# scripting interface that is used here is the same in both.
SCRIPT = """
const windows = typeof workspace.windowList === "function" ? workspace.windowList() : workspace.clientList();
const found = [];
for (const window of windows) {
    if (!window.normalWindow && !window.dialog) continue;
    const frame = window.frameGeometry;
    const record = {
        caption: window.caption, resourceClass: String(window.resourceClass),
        resourceName: String(window.resourceName), desktopFileName: window.desktopFileName,
        pid: window.pid, x: frame.x, y: frame.y, width: frame.width, height: frame.height,
        noBorder: window.noBorder, moveable: window.moveable, resizeable: window.resizeable,
        closeable: window.closeable, dialog: window.dialog, transient: window.transient,
        parent: window.transientFor ? window.transientFor.caption : null,
    };
    if (window.caption === TARGET) {
        if (ACTION === "close") window.closeWindow();
        if (ACTION === "place") window.frameGeometry = {x: PLACE[0], y: PLACE[1], width: PLACE[2], height: PLACE[3]};
    }
    found.push(record);
}
callDBus(SERVICE, PATH, INTERFACE, "Report", JSON.stringify(found));
"""


class KWin:
    """KWin's own records of its windows, read through its scripting interface."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.reports = []
        self.registration = self.bus.register_object(PATH, NODE.interfaces[0], self._called, None, None)
        self.count = 0

    def close(self):
        self.bus.unregister_object(self.registration)

    def _called(self, connection, sender, path, interface, method, parameters, invocation):
        self.reports.append(json.loads(parameters.unpack()[0]))
        invocation.return_value(None)

    def _call(self, path, interface, method, parameters, reply=None):
        return self.bus.call_sync(
            "org.kde.KWin", path, interface, method, parameters, reply, Gio.DBusCallFlags.NONE, -1, None
        )

    def run(self, action=None, target=None, place=(0, 0, 0, 0)):
        """Runs the script once; KWin's records of the normal windows and dialogs."""
        self.count += 1
        name = f"pimbrel-tests-{os.getpid()}-{self.count}"
        values = {"SERVICE": self.bus.get_unique_name(), "PATH": PATH, "INTERFACE": INTERFACE, "ACTION": action,
                  "TARGET": target, "PLACE": list(place)}
        source = "".join(f"const {key} = {json.dumps(value)};\n" for key, value in values.items()) + SCRIPT
        with tempfile.NamedTemporaryFile("w", suffix=".js", delete=False) as script:
            script.write(source)
        try:
            before = len(self.reports)
            self._call("/Scripting", "org.kde.kwin.Scripting", "loadScript", GLib.Variant("(ss)", (script.name, name)))
            self._call("/Scripting", "org.kde.kwin.Scripting", "start", None)
            context = GLib.MainContext.default()
            deadline = time.monotonic() + 20
            while len(self.reports) == before:
                if time.monotonic() > deadline:
                    raise AssertionError("KWin's script never reported")
                context.iteration(False) or time.sleep(0.02)
            return self.reports[before]
        finally:
            self._call("/Scripting", "org.kde.kwin.Scripting", "unloadScript", GLib.Variant("(s)", (name,)))
            os.unlink(script.name)

    def windows(self, caption=None):
        return [w for w in self.run() if caption in (None, w["caption"])]

    def wait_window(self, title):
        """KWin's record of the window whose caption starts with the title
        (KWin 5 adds the program's name to a Wayland dialog's caption)."""
        return wait_for(lambda: next((w for w in self.run() if w["caption"].startswith(title)), None),
                        f"KWin to manage {title!r}", state=lambda: f"KWin's windows: {self.run()}")

    def close_window(self, caption):
        """Closes the window as its title bar's close button does."""
        self.run("close", caption)

    def place(self, caption, x, y, width, height):
        """Moves and resizes the window, as a drag of its title bar and its edge does."""
        self.run("place", caption, (x, y, width, height))


# KDE's file dialog, as xdg-desktop-portal-kde shows it.

def name_field(dialog):
    """The text field of the combo box named "Name:", where a name or a whole path is typed."""
    for node, role in read_each(dialog, lambda node: node.get_role()):
        if role == Atspi.Role.COMBO_BOX and node.get_name() == "Name:":
            return next(n for n in descendants(node) if n.get_role() == Atspi.Role.TEXT)
    return None


def filter_shown(dialog):
    """The name of the filter that the dialog's Filter: box shows."""
    for node, (role, name) in read_each(dialog, lambda node: (node.get_role(), node.get_name())):
        # The dialog's other two boxes are its Name: field and its path bar.
        if role == Atspi.Role.COMBO_BOX and name != "Name:" and not name.startswith("/"):
            return name
    return None


def enter_path(dialog, path):
    """Types the path into the dialog's name field and presses Enter, as a
    person who knows where the file is does: the dialog takes a whole path
    there, for opening and for saving."""
    field = wait_for(lambda: name_field(dialog), "the dialog's Name: field")
    for _ in range(3):
        # The field has the keyboard when the dialog opens; a person who
        # clicked elsewhere clicks back into it.
        if not field.get_state_set().contains(Atspi.StateType.FOCUSED):
            field.grab_focus()
            wait_for(lambda: field.get_state_set().contains(Atspi.StateType.FOCUSED), "the Name: field's focus")
        if Atspi.Text.get_text(field, 0, -1):
            # What a lost key left behind, taken away before typing again.
            Atspi.EditableText.set_text_contents(field, "")
        time.sleep(0.3)
        desktop.type_text(path)
        try:
            wait_for(lambda: Atspi.Text.get_text(field, 0, -1) == path, "the path to be typed", timeout=5)
            break
        except AssertionError:
            continue  # a key went astray on a busy machine; a person types it again
    else:
        raise AssertionError(f"the Name: field holds {Atspi.Text.get_text(field, 0, -1)!r}, not {path!r}")
    time.sleep(0.5)  # the dialog completes what is typed; let it settle
    desktop.press_key(desktop.RETURN)


def answer_overwrite(windows):
    """Says Overwrite to KDE's own question before a save over an existing
    file, a window of the backend's beside the dialog (windows() gives the
    backend's windows); what the question said."""
    question, overwrite = wait_for(
        lambda: next(((w, button(w, "Overwrite")) for w in windows() if button(w, "Overwrite")), None),
        "KDE's question before it saves over a file",
    )
    texts = labels(question)
    press(overwrite)
    return texts


# KDE's file dialog is KIO's file widget: that of KDE Frameworks 5 with Plasma
# 5 (Debian 12, SteamOS 3.6), that of Frameworks 6 with Plasma 6.
KIO_MAJOR = 6 if glob.glob("/usr/lib/*/libKF6KIOFileWidgets.so.6*") else 5


def filter_for(gtk_version, patterns):
    """The filter that KDE's dialog shows for one of Pimbrel's, as GTK hands
    it over. GTK 4.8's chooser (Pimbrel's layer over it) gives its one filter
    in the list of filters, named after its first pattern, and KDE's dialog
    shows it by that name. GTK 4.10 and later give a dialog's default filter
    alone, as the current filter with no list; xdg-desktop-portal documents
    that such a filter applies as it is. KDE's backend does not, and shows all
    files: Frameworks 6's box then says "All Files"; Frameworks 5's is empty,
    named after its label, but for a filter of one pattern, which it takes as
    the pattern typed into the box."""
    if gtk_version < (4, 10):
        return patterns[0]
    if KIO_MAJOR == 6:
        return "All Files"
    return patterns[0] if len(patterns) == 1 else "Filter:"


def saved_name(name, shown_filter, exists):
    """The name that KDE's save dialog gives back for the typed one. With the
    ROM filter shown, whose first pattern is *.nes, Frameworks 5's dialog adds
    ".nes" to a new name that ends otherwise, even in another of the filter's
    patterns (its "Automatically select filename extension"); a name that is
    there already is kept, once the person has said to overwrite it. With
    all files shown, the name is kept."""
    if KIO_MAJOR == 5 and shown_filter == "*.nes" and not exists and not name.endswith(".nes"):
        return name + ".nes"
    return name

#!/usr/bin/python3
"""A window that offers files for one drag, as a file manager does.

    drag-source.py [--files] TITLE URI...

Shows a window with that title, filled by one label, from which a drag
carries the URIs as text/uri-list and offers to copy or move them, as Files
offers what it drags. With --files they are offered as GTK's list of files,
as Files itself offers them: GTK then offers them to a sandboxed program
through the document portal too, where one runs. Prints "ready" once the window is on screen,
"accepted ACTION" the first time a target says it would take the drop, then
one line on how the drag ended ("end ACTION" with the action the target
took, or "cancel REASON"), and exits.
"""

import sys

import gi

gi.require_version("Gdk", "4.0")
gi.require_version("Gtk", "4.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402


def say(line):
    print(line, flush=True)


def main():
    as_files = sys.argv[1] == "--files"
    if as_files:
        del sys.argv[1]
    title, uris = sys.argv[1], sys.argv[2:]
    Gtk.init()
    loop = GLib.MainLoop()
    window = Gtk.Window(title=title, default_width=240, default_height=160)
    label = Gtk.Label(label="\n".join(uris), hexpand=True, vexpand=True)
    window.set_child(label)

    payload = "".join(uri + "\r\n" for uri in uris).encode()
    source = Gtk.DragSource(actions=Gdk.DragAction.COPY | Gdk.DragAction.MOVE)
    if as_files:
        files = Gdk.FileList.new_from_array([Gio.File.new_for_uri(uri) for uri in uris])
        source.connect("prepare", lambda *_: Gdk.ContentProvider.new_for_value(files))
    else:
        source.connect(
            "prepare", lambda *_: Gdk.ContentProvider.new_for_bytes("text/uri-list", GLib.Bytes.new(payload))
        )

    def ended(_source, drag, _delete):
        action = drag.get_selected_action()
        say("end " + ("none" if action == 0 else action.value_nicks[0]))
        GLib.idle_add(loop.quit)

    def cancelled(_source, _drag, reason):
        say("cancel " + reason.value_nick)
        GLib.idle_add(loop.quit)
        return False

    def began(_source, drag):
        # The target's answers to the drag as it moves set the action it
        # would take; the first that takes one is the drag's arrival.
        def answered(drag, _property):
            action = drag.get_selected_action()
            if action != 0 and not accepted:
                accepted.append(action)
                say("accepted " + action.value_nicks[0])

        accepted = []
        drag.connect("notify::selected-action", answered)

    source.connect("drag-begin", began)
    source.connect("drag-end", ended)
    source.connect("drag-cancel", cancelled)
    label.add_controller(source)

    window.connect("map", lambda *_: GLib.timeout_add(200, lambda: say("ready") or False))
    window.connect("close-request", lambda *_: loop.quit() or False)
    window.present()
    # Nobody drags: the test that started it has failed; do not outlive it.
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()

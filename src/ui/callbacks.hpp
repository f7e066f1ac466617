// What the main window's buttons do: pick a file, and run xdelta3.
#pragma once

#include "main_window.hpp"
#include "path_cell.hpp"

#include <gtk/gtk.h>

#include <array>
#include <span>
#include <string>

namespace pimbrel::ui::callbacks {

enum class ChooserAction { open, save };

using Patterns = std::span<const char *const>;

inline constexpr std::array<const char *, 7> rom_patterns{"*.nes", "*.gb", "*.sfc", "*.gba", "*.nds", "*.3ds", "*.iso"};
inline constexpr std::array<const char *, 1> patch_patterns{"*.xdelta"};

// Opens a modal file dialog over the window, titled after the button. A
// picked file's name becomes the button's label and its path the cell's text.
void open_file_chooser(MainWindow window, GtkButton *button, SharedPathCell path_cell, ChooserAction action,
                       Patterns patterns);

// Uses up the three selections, runs xdelta3 on them, waits for it and shows
// the outcome in an alert over the window. The output is written only by a
// run that succeeds. An existing output that was chosen to be read (on the
// other page, in an open dialog or by a drop) is written over only once the
// user has said so; if they do not, the selections stay as they were.
void call_xdelta(MainWindow window, SharedPathCell rom_path, SharedPathCell patch_path, SharedPathCell modified_path,
                 bool apply_mode);

// Tells a screen reader's user which field a file button is once the button
// shows a picked file's name instead of the field's.
void set_field_name(GtkButton *button, const char *field_name);

// Stores a picked file in the button and its cell; to_write for a file named
// in a save dialog. Files without a local path cannot be handed to xdelta3;
// the user is told so and nothing changes. Whether the file was stored.
bool store_picked_file(GtkButton *button, PathCell &path_cell, GFile *file, bool to_write = false);

// Lets the button take one file dropped on it, from a file manager or any
// other program that offers files, as if it had been picked in its dialog.
// Only buttons that read a file take drops.
void accept_dropped_files(GtkButton *button, SharedPathCell path_cell);

// Stores the one local file of a drop as a pick does. A drop of several
// files, or of a remote one, is refused at once with an alert. A folder is
// found out while the main loop goes on, and then refused with an alert.
// Whether the drop was taken: false when it was refused at once.
bool store_dropped_files(GtkButton *button, const SharedPathCell &path_cell, GSList *files);

} // namespace pimbrel::ui::callbacks

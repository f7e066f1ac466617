// The main window: two notebook pages of file buttons and an action button.
#pragma once

#include <gtk/gtk.h>

namespace pimbrel::ui {

// Builds and presents one more main window with its own empty selections.
void build_ui(GtkApplication *application);

} // namespace pimbrel::ui

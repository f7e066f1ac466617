// The shared holder of one main window's strong reference.
#pragma once

#include "object_ref.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace pimbrel {

struct MainWindowHolder {
    ObjectRef<GtkApplicationWindow> window;

    GtkWindow *get() const { return GTK_WINDOW(window.get()); }
};

// The window reference is released with the last copy, or when the window is
// destroyed, whichever comes first.
using MainWindow = std::shared_ptr<MainWindowHolder>;

} // namespace pimbrel

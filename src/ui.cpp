#include "ui.hpp"

#include "main_window.hpp"
#include "object_ref.hpp"
#include "path_cell.hpp"
#include "ui/callbacks.hpp"

#include <adwaita.h>
#include <glib/gi18n.h>

#include <array>
#include <memory>

namespace pimbrel::ui {
namespace {

using callbacks::ChooserAction;

// Owned by a file button's "clicked" connection.
struct FileButtonRecord {
    MainWindow window;
    SharedPathCell path_cell;
};

// Owned by an action button's "clicked" connection.
struct ActionButtonRecord {
    MainWindow window;
    SharedPathCell rom_path;
    SharedPathCell patch_path;
    SharedPathCell modified_path;
    bool apply_mode;
};

void release_file_button_record(gpointer data, GClosure *) {
    std::unique_ptr<FileButtonRecord> record{static_cast<FileButtonRecord *>(data)};
    record->window.reset();
    record->path_cell.reset();
}

void release_action_button_record(gpointer data, GClosure *) {
    std::unique_ptr<ActionButtonRecord> record{static_cast<ActionButtonRecord *>(data)};
    record->window.reset();
    record->rom_path.reset();
    record->patch_path.reset();
    record->modified_path.reset();
}

// One handler body per pair of dialog kind and filter.
template <ChooserAction action, const auto &patterns>
void on_file_button_clicked(GtkButton *button, gpointer data) {
    const auto *record = static_cast<const FileButtonRecord *>(data);
    callbacks::open_file_chooser(record->window, button, record->path_cell, action, patterns);
}

void on_action_button_clicked(GtkButton *, gpointer data) {
    const auto *record = static_cast<const ActionButtonRecord *>(data);
    callbacks::call_xdelta(record->window, record->rom_path, record->patch_path, record->modified_path,
                           record->apply_mode);
}

// gtk_window_destroy() drops GTK's own reference to a window but disposes it
// only when the last reference goes. The buttons' records hold the window
// through its holder, so window and records would keep each other alive for
// ever; the holder lets go of the window as the window leaves the application.
void on_window_removed(GtkApplication *application, GtkWindow *window, gpointer data) {
    auto holder = static_cast<std::weak_ptr<MainWindowHolder> *>(data)->lock();
    if (holder && holder->get() != window) {
        return;
    }
    if (holder) {
        holder->window.reset();
    }
    g_signal_handlers_disconnect_by_data(application, data);
}

void release_window_watch(gpointer data, GClosure *) { delete static_cast<std::weak_ptr<MainWindowHolder> *>(data); }

using FileHandler = void (*)(GtkButton *, gpointer);

struct FileButton {
    const char *label;
    const SharedPathCell *path_cell;
    FileHandler handler;
    bool takes_drops; // the buttons of files to read
};

struct Page {
    const char *title; // the tab and the action button read the same
    bool apply_mode;
    std::array<FileButton, 3> file_buttons;
};

ObjectRef<GtkWidget> new_button(const char *label) {
    return ObjectRef<GtkWidget>::adopt(
        GTK_WIDGET(g_object_ref_sink(g_object_new(GTK_TYPE_BUTTON, "label", label, "margin-top", 12, "margin-bottom",
                                                  12, "margin-start", 12, "margin-end", 12, nullptr))));
}

// A screen reader announces a page when the focus enters it, and a tab when
// it is selected, by their accessible names. GTK 4.8 names a notebook's tabs
// after their role, "Tab", and each page after its tab, so that every page
// and every tab would be "Tab"; GTK 4.10 and later make the page itself
// accessible, as the notebook's stack page, and name the first "Page 1" once
// a second page is added. Each tab and each page takes the page's title.
void name_pages(GtkNotebook *notebook) {
    for (int index = 0; index < gtk_notebook_get_n_pages(notebook); ++index) {
        GtkWidget *page = gtk_notebook_get_nth_page(notebook, index);
        const char *title = gtk_notebook_get_tab_label_text(notebook, page);
        if (GtkWidget *tab = gtk_widget_get_parent(gtk_notebook_get_tab_label(notebook, page))) {
            gtk_accessible_update_property(GTK_ACCESSIBLE(tab), GTK_ACCESSIBLE_PROPERTY_LABEL, title, -1);
        }
        GtkWidget *stack = gtk_widget_get_parent(page);
        if (GTK_IS_STACK(stack)) {
            GtkStackPage *stack_page = gtk_stack_get_page(GTK_STACK(stack), page);
            if (GTK_IS_ACCESSIBLE(stack_page)) {
                gtk_accessible_update_property(GTK_ACCESSIBLE(stack_page), GTK_ACCESSIBLE_PROPERTY_LABEL, title, -1);
            }
        }
    }
}

// GTK 4.8 keeps the focus on the notebook while arrow keys move along the
// tabs, and tells a screen reader neither which tab is open when the focus
// reaches the strip nor which opens as the keys move; the open page's title,
// as the strip's description, tells both.
void on_switch_page(GtkNotebook *notebook, GtkWidget *page, guint, gpointer) {
    if (const char *title = gtk_notebook_get_tab_label_text(notebook, page)) {
        gtk_accessible_update_property(GTK_ACCESSIBLE(notebook), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, title, -1);
    }
}

void append_page(GtkNotebook *notebook, const Page &page, const MainWindow &window, const SharedPathCell &rom_path,
                 const SharedPathCell &patch_path, const SharedPathCell &modified_path) {
    auto tab_label = ObjectRef<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_label_new(page.title))));
    auto page_box = ObjectRef<GtkWidget>::adopt(GTK_WIDGET(
        g_object_ref_sink(g_object_new(GTK_TYPE_BOX, "orientation", GTK_ORIENTATION_VERTICAL, "margin-top", 12,
                                       "margin-bottom", 12, "margin-start", 12, "margin-end", 12, nullptr))));

    for (const FileButton &file_button : page.file_buttons) {
        auto button = new_button(file_button.label);
        callbacks::set_field_name(GTK_BUTTON(button.get()), file_button.label);
        g_signal_connect_data(button.get(), "clicked", G_CALLBACK(file_button.handler),
                              new FileButtonRecord{window, *file_button.path_cell}, release_file_button_record,
                              static_cast<GConnectFlags>(0));
        if (file_button.takes_drops) {
            callbacks::accept_dropped_files(GTK_BUTTON(button.get()), *file_button.path_cell);
        }
        gtk_box_append(GTK_BOX(page_box.get()), button.get());
    }

    auto action_button = new_button(page.title);
    gtk_widget_add_css_class(action_button.get(), "suggested-action");
    g_signal_connect_data(action_button.get(), "clicked", G_CALLBACK(on_action_button_clicked),
                          new ActionButtonRecord{window, rom_path, patch_path, modified_path, page.apply_mode},
                          release_action_button_record, static_cast<GConnectFlags>(0));
    gtk_box_append(GTK_BOX(page_box.get()), action_button.get());
    action_button.reset();

    gtk_notebook_append_page(notebook, page_box.get(), tab_label.get());
    page_box.reset();
    tab_label.reset();
}

} // namespace

void build_ui(GtkApplication *application) {
    using callbacks::patch_patterns;
    using callbacks::rom_patterns;

    // GTK keeps every toplevel alive until it is destroyed; the holder's
    // reference is one of its own.
    auto *window_object = GTK_APPLICATION_WINDOW(
        g_object_new(GTK_TYPE_APPLICATION_WINDOW, "application", application, "title", "Pimbrel", nullptr));
    auto window =
        std::make_shared<MainWindowHolder>(MainWindowHolder{ObjectRef<GtkApplicationWindow>::take_ref(window_object)});
    g_signal_connect_data(application, "window-removed", G_CALLBACK(on_window_removed),
                          new std::weak_ptr<MainWindowHolder>(window), release_window_watch,
                          static_cast<GConnectFlags>(0));

    auto notebook = ObjectRef<GtkWidget>::adopt(
        GTK_WIDGET(g_object_ref_sink(g_object_new(GTK_TYPE_NOTEBOOK, "show-tabs", TRUE, nullptr))));

    auto rom_path = PathCell::create_empty();
    auto modified_path = PathCell::create_empty();
    auto patch_path = PathCell::create_empty();

    // The file buttons' labels name the file that each picks, until a pick
    // shows the picked file's name instead.
    const std::array<Page, 2> pages{{
        // Translators: a tab and the button on it that applies a patch to a ROM.
        {_("Apply patch"),
         true,
         {{// Translators: a button that picks the ROM to apply a patch to.
           {_("ROM file:"), &rom_path, on_file_button_clicked<ChooserAction::open, rom_patterns>, true},
           // Translators: a button that picks the patch to apply.
           {_("Patch file:"), &patch_path, on_file_button_clicked<ChooserAction::open, patch_patterns>, true},
           // Translators: a button that picks where to write the patched ROM.
           {C_("the patched ROM to write", "Output file:"), &modified_path,
            on_file_button_clicked<ChooserAction::save, rom_patterns>, false}}}},
        // Translators: a tab and the button on it that creates a patch from
        // an original and a modified ROM.
        {_("Create patch"),
         false,
         {{// Translators: a button that picks the unmodified ROM.
           {_("Original ROM:"), &rom_path, on_file_button_clicked<ChooserAction::open, rom_patterns>, true},
           // Translators: a button that picks the modified ROM, a hack or a
           // translation of the original.
           {_("Modified ROM:"), &modified_path, on_file_button_clicked<ChooserAction::open, rom_patterns>, true},
           // Translators: a button that picks where to write the new patch.
           {C_("the patch to write", "Output file:"), &patch_path,
            on_file_button_clicked<ChooserAction::save, patch_patterns>, false}}}},
    }};
    // GTK 4.10 and later announce the selected tab themselves; a description
    // would make a screen reader say each title twice. Asked of the GTK that
    // runs, not of the one that was built against, unlike the choice of
    // dialogs: what a screen reader hears is the running library's doing,
    // and a build for 4.8 runs on later libraries too.
    if (gtk_get_minor_version() < 10) {
        g_signal_connect(notebook.get(), "switch-page", G_CALLBACK(on_switch_page), nullptr);
    }
    for (const Page &page : pages) {
        append_page(GTK_NOTEBOOK(notebook.get()), page, window, rom_path, patch_path, modified_path);
    }
    name_pages(GTK_NOTEBOOK(notebook.get()));
    // The focus reaches the strip of tabs as the notebook itself, which a
    // screen reader announces by its name; GTK gives it none.
    // Translators: what a screen reader calls the strip of the two tabs,
    // "Apply patch" and "Create patch".
    gtk_accessible_update_property(GTK_ACCESSIBLE(notebook.get()), GTK_ACCESSIBLE_PROPERTY_LABEL, _("Patch operations"),
                                   -1);

    gtk_window_set_child(window->get(), notebook.get());
    gtk_window_present(window->get());

    patch_path.reset();
    modified_path.reset();
    rom_path.reset();
    notebook.reset();
    window.reset();
}

} // namespace pimbrel::ui

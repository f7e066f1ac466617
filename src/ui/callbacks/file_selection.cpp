#include "ui/callbacks.hpp"

#include "dialogs.hpp"
#include "object_ref.hpp"

#include <glib/gi18n.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace pimbrel::ui::callbacks {
namespace {

// The file button's own name for its field, which its label no longer shows
// once a file is picked.
constexpr const char *field_name_key = "pimbrel-field-name";

void describe_as_field(GtkButton *button) {
    if (const auto *field_name = static_cast<const char *>(g_object_get_data(G_OBJECT(button), field_name_key))) {
        gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, field_name, -1);
    }
}

// What a running file dialog hands back to its completion: nothing but the
// pressed button and that button's cell.
struct PendingChoice {
    ObjectRef<GtkButton> button;
    SharedPathCell path_cell;
    bool to_write; // a save dialog's
};

void release_pending_choice(std::unique_ptr<PendingChoice> pending) {
    pending->button.reset();
    pending->path_cell.reset();
}

GtkWindow *window_of(GtkButton *button) { return GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(button))); }

// Owned by a file button's drop target.
struct DropRecord {
    SharedPathCell path_cell;
};

void release_drop_record(gpointer data, GClosure *) {
    std::unique_ptr<DropRecord> record{static_cast<DropRecord *>(data)};
    record->path_cell.reset();
}

gboolean on_drop(GtkDropTarget *target, const GValue *value, double, double, gpointer data) {
    const auto *record = static_cast<const DropRecord *>(data);
    auto *button = GTK_BUTTON(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(target)));
    // The list's cells are the caller's to free; the files stay the value's.
    std::unique_ptr<GSList, decltype(&g_slist_free)> files{nullptr, g_slist_free};
    if (G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
        if (auto *list = static_cast<GdkFileList *>(g_value_get_boxed(value))) {
            files.reset(gdk_file_list_get_files(list));
        }
    } else if (G_VALUE_HOLDS(value, G_TYPE_FILE) && g_value_get_object(value) != nullptr) {
        files.reset(g_slist_prepend(nullptr, g_value_get_object(value)));
    }
    // The source learns whether the drop was taken; a refused one was not.
    return store_dropped_files(button, record->path_cell, files.get());
}

// What a dropped file's type check hands back to its completion.
struct PendingDrop {
    ObjectRef<GtkButton> button;
    SharedPathCell path_cell;
};

void show_folder_refusal(GtkButton *button, GFile *file) {
    OwnedString name{g_file_get_parse_name(file)};
    // Translators: shown when a folder is dropped on a button that takes
    // a file; %s is the folder's full name. The space and the line feed
    // after the first sentence are part of the text.
    OwnedString detail{g_strdup_printf(_("Folders cannot be used. \n%s is a folder."), name.get())};
    dialogs::show_alert(window_of(button), detail.get(), _("Error!"));
}

void on_dropped_file_type_known(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<PendingDrop> pending{static_cast<PendingDrop *>(data)};
    auto *file = G_FILE(source);
    GError *error = nullptr;
    auto info = ObjectRef<GFileInfo>::adopt(g_file_query_info_finish(file, result, &error));
    OwnedError owned_error{error};
    // The window may have gone while the file system was asked.
    if (gtk_widget_get_root(GTK_WIDGET(pending->button.get())) == nullptr) {
        return;
    }
    if (info && g_file_info_get_file_type(info.get()) == G_FILE_TYPE_DIRECTORY) {
        show_folder_refusal(pending->button.get(), file);
        return;
    }
    // A name that is not on disk (yet) is taken, as a name typed into the
    // dialog is.
    store_picked_file(pending->button.get(), *pending->path_cell, file);
}

void complete_choice(std::unique_ptr<PendingChoice> pending, ObjectRef<GFile> file, GError *error) {
    OwnedError owned_error{error};
    if (file) {
        store_picked_file(pending->button.get(), *pending->path_cell, file.get(), pending->to_write);
    }
    file.reset();
    release_pending_choice(std::move(pending));
}

dialogs::FileDialog *file_dialog_of(GObject *source) { return reinterpret_cast<dialogs::FileDialog *>(source); }

void on_open_finished(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<PendingChoice> pending{static_cast<PendingChoice *>(data)};
    GError *error = nullptr;
    auto file = ObjectRef<GFile>::adopt(dialogs::file_dialog_open_finish(file_dialog_of(source), result, &error));
    complete_choice(std::move(pending), std::move(file), error);
}

void on_save_finished(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<PendingChoice> pending{static_cast<PendingChoice *>(data)};
    GError *error = nullptr;
    auto file = ObjectRef<GFile>::adopt(dialogs::file_dialog_save_finish(file_dialog_of(source), result, &error));
    complete_choice(std::move(pending), std::move(file), error);
}

// A picked file's name may be far longer than the field's name that the
// button first shows. The button keeps asking for the width that it asked
// for then, and the name is ellipsized within it, so that a pick never
// widens the window. (A label's natural width can only be capped in
// characters of the font's average width; rounding down keeps it within.)
void keep_natural_width(GtkButton *button) {
    auto *label = GTK_LABEL(gtk_button_get_child(button));
    if (gtk_label_get_max_width_chars(label) >= 0) {
        return; // capped at the first pick
    }
    int natural = 0;
    gtk_widget_measure(GTK_WIDGET(label), GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &natural, nullptr, nullptr);
    std::unique_ptr<PangoFontMetrics, decltype(&pango_font_metrics_unref)> metrics{
        pango_context_get_metrics(gtk_widget_get_pango_context(GTK_WIDGET(label)), nullptr, nullptr),
        pango_font_metrics_unref};
    int char_width = std::max(pango_font_metrics_get_approximate_char_width(metrics.get()),
                              pango_font_metrics_get_approximate_digit_width(metrics.get()));
    gtk_label_set_max_width_chars(label, char_width > 0 ? natural * PANGO_SCALE / char_width : 0);
}

// GTK 4.10 and later say that the button is labelled by its label, whose
// text is the button's name anyway. Orca keeps what labels a button for up
// to a minute and reads it before the name, so that after a pick it would
// say the field's name, then the file's, then the field's name again as the
// description. Without the relation the name alone is read, from the label.
void forget_labelled_by(GtkButton *button) {
    gtk_accessible_reset_relation(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_RELATION_LABELLED_BY);
}

} // namespace

void set_field_name(GtkButton *button, const char *field_name) {
    // While the label is the field's name, the name says it all; a screen
    // reader would read it twice if it were the description as well.
    g_object_set_data_full(G_OBJECT(button), field_name_key, g_strdup(field_name), g_free);
    forget_labelled_by(button);
}

bool store_picked_file(GtkButton *button, PathCell &path_cell, GFile *file, bool to_write) {
    OwnedString path{g_file_get_path(file)};
    if (!path) {
        OwnedString location{g_file_get_parse_name(file)};
        auto *parent = window_of(button);
        OwnedString detail{g_strdup_printf(
            // Translators: shown when a file picked in the file dialog, or
            // dropped on a button, has no local path; %s is its location, as
            // a URI. The space and the line feed after the first sentence are
            // part of the text.
            _("Only local files can be used. \n%s is not a local file."), location.get())};
        dialogs::show_alert(parent, detail.get(), _("Error!"));
        return false;
    }
    // The path goes to xdelta3 byte for byte, whatever its encoding; only the
    // label needs a form that can be displayed.
    OwnedString label{g_filename_display_basename(path.get())};
    keep_natural_width(button);
    gtk_button_set_label(button, label.get());
    // A long name gives up its middle, so that its start and its extension
    // stay in view. (GTK 4.12 and later reset the ellipsizing with each new
    // label.)
    gtk_label_set_ellipsize(GTK_LABEL(gtk_button_get_child(button)), PANGO_ELLIPSIZE_MIDDLE);
    forget_labelled_by(button);
    // Where the label is cut short, the tooltip shows the whole name. GTK
    // makes a tooltip the accessible description too; the field's name stays
    // the description, as the name already says what the tooltip says.
    gtk_widget_set_tooltip_text(GTK_WIDGET(button), label.get());
    describe_as_field(button);
    path_cell.replace(path.get(), to_write);
    return true;
}

void accept_dropped_files(GtkButton *button, SharedPathCell path_cell) {
    // Copy only: a source that took the drop for a move could delete the
    // file that was dropped.
    auto target = ObjectRef<GtkDropTarget>::adopt(gtk_drop_target_new(G_TYPE_INVALID, GDK_ACTION_COPY));
    // A file list first, so that a drop of several files is seen as such
    // rather than cut down to its first.
    std::array<GType, 2> types{GDK_TYPE_FILE_LIST, G_TYPE_FILE};
    gtk_drop_target_set_gtypes(target.get(), types.data(), types.size());
    g_signal_connect_data(target.get(), "drop", G_CALLBACK(on_drop), new DropRecord{std::move(path_cell)},
                          release_drop_record, static_cast<GConnectFlags>(0));
    // The button takes over the controller.
    gtk_widget_add_controller(GTK_WIDGET(button), GTK_EVENT_CONTROLLER(target.release()));
}

bool store_dropped_files(GtkButton *button, const SharedPathCell &path_cell, GSList *files) {
    if (files == nullptr) {
        return false;
    }
    if (files->next != nullptr) {
        // Translators: shown when several files are dropped at once on a
        // button that takes one file. The space and the line feed after the
        // first sentence are part of the text.
        dialogs::show_alert(window_of(button), _("Only one file can be dropped here. \nPlease drop a single file."),
                            _("Error!"));
        return false;
    }
    auto *file = static_cast<GFile *>(files->data);
    if (g_file_peek_path(file) == nullptr) {
        // Refused there, with the alert that a pick of it gets.
        return store_picked_file(button, *path_cell, file);
    }
    // A folder is refused, but asking the file system can take long on a
    // slow or hung mount; the window goes on meanwhile.
    g_file_query_info_async(file, G_FILE_ATTRIBUTE_STANDARD_TYPE, G_FILE_QUERY_INFO_NONE, G_PRIORITY_DEFAULT, nullptr,
                            on_dropped_file_type_known,
                            new PendingDrop{ObjectRef<GtkButton>::take_ref(button), path_cell});
    return true;
}

void open_file_chooser(MainWindow window, GtkButton *button, SharedPathCell path_cell, ChooserAction action,
                       Patterns patterns) {
    // Translators: the title of a file dialog. %s is the label of the button
    // that opened it: the field's name, as in "ROM file:", or once a file has
    // been picked, that file's name.
    OwnedString title{g_strdup_printf(_("Select %s"), gtk_button_get_label(button))};

    auto filter = ObjectRef<GtkFileFilter>::adopt(gtk_file_filter_new());
    for (const char *pattern : patterns) {
        gtk_file_filter_add_pattern(filter.get(), pattern);
    }
    auto dialog = dialogs::file_dialog_new(title.get(), filter.get());

    auto pending = std::make_unique<PendingChoice>(
        PendingChoice{ObjectRef<GtkButton>::take_ref(button), path_cell, action == ChooserAction::save});
    auto cancellable = ObjectRef<GCancellable>::adopt(g_cancellable_new());
    if (action == ChooserAction::open) {
        dialogs::file_dialog_open(dialog.get(), window->get(), cancellable.get(), on_open_finished, pending.release());
    } else {
        dialogs::file_dialog_save(dialog.get(), window->get(), cancellable.get(), on_save_finished, pending.release());
    }

    cancellable.reset();
    dialog.reset();
    filter.reset();
    path_cell.reset();
    window.reset();
}

} // namespace pimbrel::ui::callbacks

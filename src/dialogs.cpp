#include "dialogs.hpp"

#include <adwaita.h>
#include <glib/gi18n.h>

namespace pimbrel::dialogs {

#if GTK_CHECK_VERSION(4, 10, 0)

ObjectRef<FileDialog> file_dialog_new(const char *title, GtkFileFilter *default_filter) {
    return ObjectRef<FileDialog>::adopt(GTK_FILE_DIALOG(
        g_object_new(GTK_TYPE_FILE_DIALOG, "title", title, "default-filter", default_filter, "modal", TRUE, nullptr)));
}

void file_dialog_open(FileDialog *dialog, GtkWindow *parent, GCancellable *cancellable, GAsyncReadyCallback callback,
                      gpointer data) {
    gtk_file_dialog_open(dialog, parent, cancellable, callback, data);
}

void file_dialog_save(FileDialog *dialog, GtkWindow *parent, GCancellable *cancellable, GAsyncReadyCallback callback,
                      gpointer data) {
    gtk_file_dialog_save(dialog, parent, cancellable, callback, data);
}

GFile *file_dialog_open_finish(FileDialog *dialog, GAsyncResult *result, GError **error) {
    return gtk_file_dialog_open_finish(dialog, result, error);
}

GFile *file_dialog_save_finish(FileDialog *dialog, GAsyncResult *result, GError **error) {
    return gtk_file_dialog_save_finish(dialog, result, error);
}

ObjectRef<AlertDialog> alert_new(const char *detail, const char *message) {
    return ObjectRef<AlertDialog>::adopt(GTK_ALERT_DIALOG(
        g_object_new(GTK_TYPE_ALERT_DIALOG, "detail", detail, "message", message, "modal", TRUE, nullptr)));
}

void alert_show(AlertDialog *alert, GtkWindow *parent) { gtk_alert_dialog_show(alert, parent); }

void alert_choose(AlertDialog *alert, GtkWindow *parent, GCancellable *cancellable, GAsyncReadyCallback callback,
                  gpointer data) {
    gtk_alert_dialog_choose(alert, parent, cancellable, callback, data);
}

int alert_choose_finish(AlertDialog *alert, GAsyncResult *result, GError **error) {
    return gtk_alert_dialog_choose_finish(alert, result, error);
}

#else

namespace {

// The task of a running dialog: its source object is the dialog, which the
// task keeps alive until the answer has been delivered.
void on_file_chooser_response(GtkNativeDialog *native, int response, gpointer data) {
    auto task = ObjectRef<GTask>::adopt(G_TASK(data));
    g_signal_handlers_disconnect_by_func(native, reinterpret_cast<gpointer>(on_file_chooser_response), data);
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile *file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native))) {
            g_task_return_pointer(task.get(), file, g_object_unref);
            return;
        }
    }
    g_task_return_new_error(task.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED, "Dismissed by user");
}

void start_file_chooser(FileDialog *dialog, GtkFileChooserAction action, GtkWindow *parent, GCancellable *cancellable,
                        GAsyncReadyCallback callback, gpointer data) {
    gtk_native_dialog_set_transient_for(GTK_NATIVE_DIALOG(dialog), parent);
    gtk_file_chooser_set_action(GTK_FILE_CHOOSER(dialog), action);
    GTask *task = g_task_new(dialog, cancellable, callback, data);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_file_chooser_response), task, nullptr,
                          static_cast<GConnectFlags>(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

GFile *finish_file_chooser(FileDialog *dialog, GAsyncResult *result, GError **error) {
    g_return_val_if_fail(g_task_is_valid(result, dialog), nullptr);
    return static_cast<GFile *>(g_task_propagate_pointer(G_TASK(result), error));
}

void on_alert_response_destroy(GtkDialog *dialog, int, gpointer) { gtk_window_destroy(GTK_WINDOW(dialog)); }

// GTK 4.8 reports the alert's button as focused as soon as the alert is
// shown, before the compositor has given the alert the keyboard. When the
// main window takes the keyboard back in between, as it does when the
// question just answered has gone, a screen reader takes the main window's
// button for the latest focus, drops the alert's, and then passes over the
// main window, which is no longer active: the outcome goes unsaid. Once the
// alert has the keyboard, its button takes the focus again, and is the
// latest.
void on_alert_active(GObject *object, GParamSpec *, gpointer) {
    GtkWindow *alert = GTK_WINDOW(object);
    if (!gtk_window_is_active(alert)) {
        return;
    }
    g_signal_handlers_disconnect_by_func(object, reinterpret_cast<gpointer>(on_alert_active), nullptr);
    if (GtkWidget *focus = gtk_window_get_focus(alert)) {
        gtk_window_set_focus(alert, nullptr);
        gtk_widget_grab_focus(focus);
    }
}

void present_alert(AlertDialog *alert, GtkWindow *parent) {
    gtk_window_set_transient_for(GTK_WINDOW(alert), parent);
    g_signal_connect_data(alert, "notify::is-active", G_CALLBACK(on_alert_active), nullptr, nullptr,
                          static_cast<GConnectFlags>(0));
    gtk_window_present(GTK_WINDOW(alert));
}

void on_alert_response_return(GtkDialog *dialog, int response, gpointer data) {
    auto task = ObjectRef<GTask>::adopt(G_TASK(data));
    g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(on_alert_response_return), data);
    gtk_window_destroy(GTK_WINDOW(dialog));
    g_task_return_int(task.get(), response);
}

// Under a portal (in a sandbox, or with GDK_DEBUG=portals) GTK 4.8 sends
// every filter with its name, and a nameless one fails a GLib assertion and
// reaches the portal's chooser as "[Invalid UTF-8]". GTK 4.10 and later send
// a nameless filter under the name of its first rule; so does this layer.
void name_after_first_rule(GtkFileFilter *filter) {
    if (gtk_file_filter_get_name(filter) != nullptr) {
        return;
    }
    gtk_file_filter_set_name(filter, "");
    OwnedVariant description{g_variant_ref_sink(gtk_file_filter_to_gvariant(filter))};
    OwnedVariant rules{g_variant_get_child_value(description.get(), 1)};
    const char *first_rule = nullptr;
    if (g_variant_n_children(rules.get()) > 0) {
        g_variant_get_child(rules.get(), 0, "(u&s)", nullptr, &first_rule);
    }
    gtk_file_filter_set_name(filter, first_rule);
}

} // namespace

ObjectRef<FileDialog> file_dialog_new(const char *title, GtkFileFilter *default_filter) {
    auto dialog = ObjectRef<FileDialog>::adopt(
        GTK_FILE_CHOOSER_NATIVE(g_object_new(GTK_TYPE_FILE_CHOOSER_NATIVE, "title", title, "modal", TRUE, nullptr)));
    name_after_first_rule(default_filter);
    // The only filter of the chooser is also its current one.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog.get()), default_filter);
    return dialog;
}

void file_dialog_open(FileDialog *dialog, GtkWindow *parent, GCancellable *cancellable, GAsyncReadyCallback callback,
                      gpointer data) {
    start_file_chooser(dialog, GTK_FILE_CHOOSER_ACTION_OPEN, parent, cancellable, callback, data);
}

void file_dialog_save(FileDialog *dialog, GtkWindow *parent, GCancellable *cancellable, GAsyncReadyCallback callback,
                      gpointer data) {
    start_file_chooser(dialog, GTK_FILE_CHOOSER_ACTION_SAVE, parent, cancellable, callback, data);
}

GFile *file_dialog_open_finish(FileDialog *dialog, GAsyncResult *result, GError **error) {
    return finish_file_chooser(dialog, result, error);
}

GFile *file_dialog_save_finish(FileDialog *dialog, GAsyncResult *result, GError **error) {
    return finish_file_chooser(dialog, result, error);
}

ObjectRef<AlertDialog> alert_new(const char *detail, const char *message) {
    // GTK owns a new toplevel; this reference is the caller's own.
    auto *dialog = GTK_MESSAGE_DIALOG(g_object_new(GTK_TYPE_MESSAGE_DIALOG, "text", message, "secondary-text", detail,
                                                   "modal", TRUE, "buttons", GTK_BUTTONS_NONE, nullptr));
    // Translators: the one button of an alert, which closes it. The
    // underscore marks the letter that, with Alt, presses it.
    gtk_dialog_add_button(GTK_DIALOG(dialog), _("_Close"), GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    // A screen reader announces a window by its accessible name when it
    // appears; the message dialog has none, and would be a bare "dialog".
    gtk_accessible_update_property(GTK_ACCESSIBLE(dialog), GTK_ACCESSIBLE_PROPERTY_LABEL, message,
                                   GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, detail, -1);
    return ObjectRef<AlertDialog>::take_ref(dialog);
}

void alert_show(AlertDialog *alert, GtkWindow *parent) {
    g_signal_connect_data(alert, "response", G_CALLBACK(on_alert_response_destroy), nullptr, nullptr,
                          static_cast<GConnectFlags>(0));
    present_alert(alert, parent);
}

void alert_choose(AlertDialog *alert, GtkWindow *parent, GCancellable *cancellable, GAsyncReadyCallback callback,
                  gpointer data) {
    GTask *task = g_task_new(alert, cancellable, callback, data);
    g_signal_connect_data(alert, "response", G_CALLBACK(on_alert_response_return), task, nullptr,
                          static_cast<GConnectFlags>(0));
    present_alert(alert, parent);
}

int alert_choose_finish(AlertDialog *alert, GAsyncResult *result, GError **error) {
    g_return_val_if_fail(g_task_is_valid(result, alert), -1);
    return static_cast<int>(g_task_propagate_int(G_TASK(result), error));
}

#endif

void show_alert(GtkWindow *parent, const char *detail, const char *message) {
    auto alert = alert_new(detail, message);
    alert_show(alert.get(), parent);
}

void ask(GtkWindow *parent, const char *heading, const char *body, const Answers &answers, QuestionHandler handler,
         gpointer data, GClosureNotify release) {
#if ADW_CHECK_VERSION(1, 5, 0)
    // Floating until it is presented, which sinks it.
    auto *question = ADW_ALERT_DIALOG(adw_alert_dialog_new(heading, body));
    adw_alert_dialog_add_response(question, answers.keep_id, answers.keep_label);
    adw_alert_dialog_add_response(question, answers.lose_id, answers.lose_label);
    adw_alert_dialog_set_response_appearance(question, answers.lose_id, ADW_RESPONSE_DESTRUCTIVE);
    adw_alert_dialog_set_default_response(question, answers.keep_id);
    adw_alert_dialog_set_close_response(question, answers.keep_id);
    g_signal_connect_data(question, "response", G_CALLBACK(handler), data, release, static_cast<GConnectFlags>(0));
    adw_dialog_present(ADW_DIALOG(question), GTK_WIDGET(parent));
#else
    // GTK owns a new toplevel.
    auto *question = ADW_MESSAGE_DIALOG(adw_message_dialog_new(parent, heading, body));
    adw_message_dialog_add_response(question, answers.keep_id, answers.keep_label);
    adw_message_dialog_add_response(question, answers.lose_id, answers.lose_label);
    adw_message_dialog_set_response_appearance(question, answers.lose_id, ADW_RESPONSE_DESTRUCTIVE);
    adw_message_dialog_set_default_response(question, answers.keep_id);
    adw_message_dialog_set_close_response(question, answers.keep_id);
    gtk_window_set_modal(GTK_WINDOW(question), TRUE);
    // The dialog is named after its heading, but a screen reader that
    // announces it as it appears would leave out the body, which says what
    // "Replace" will lose, and go on to the focused answer.
    gtk_accessible_update_property(GTK_ACCESSIBLE(question), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, body, -1);
    g_signal_connect_data(question, "response", G_CALLBACK(handler), data, release, static_cast<GConnectFlags>(0));
    gtk_window_present(GTK_WINDOW(question));
#endif
}

} // namespace pimbrel::dialogs

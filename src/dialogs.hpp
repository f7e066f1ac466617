// File dialogs and alerts on both GTK lines: GtkFileDialog and GtkAlertDialog
// where GTK has them (4.10 and later), and the same behaviour through
// GtkFileChooserNative and GtkMessageDialog on GTK 4.8. Callers see the
// shape of the 4.10 API either way. Questions are libadwaita's:
// AdwAlertDialog where it has it (1.5 and later), AdwMessageDialog before.
#pragma once

#include "object_ref.hpp"

#include <gtk/gtk.h>

namespace pimbrel::dialogs {

#if GTK_CHECK_VERSION(4, 10, 0)
using FileDialog = GtkFileDialog;
using AlertDialog = GtkAlertDialog;
#else
using FileDialog = GtkFileChooserNative;
using AlertDialog = GtkMessageDialog;
#endif

// A modal file dialog with a title and one default filter, and nothing else set.
ObjectRef<FileDialog> file_dialog_new(const char *title, GtkFileFilter *default_filter);
void file_dialog_open(FileDialog *dialog, GtkWindow *parent, GCancellable *cancellable, GAsyncReadyCallback callback,
                      gpointer data);
void file_dialog_save(FileDialog *dialog, GtkWindow *parent, GCancellable *cancellable, GAsyncReadyCallback callback,
                      gpointer data);
// The chosen file, or nullptr with the error set (a dismissed dialog is an error).
GFile *file_dialog_open_finish(FileDialog *dialog, GAsyncResult *result, GError **error);
GFile *file_dialog_save_finish(FileDialog *dialog, GAsyncResult *result, GError **error);

// A modal alert with only the button that closes it.
ObjectRef<AlertDialog> alert_new(const char *detail, const char *message);
// Shows the alert over parent; nobody needs to keep it.
void alert_show(AlertDialog *alert, GtkWindow *parent);
void alert_choose(AlertDialog *alert, GtkWindow *parent, GCancellable *cancellable, GAsyncReadyCallback callback,
                  gpointer data);
int alert_choose_finish(AlertDialog *alert, GAsyncResult *result, GError **error);
// A new alert, shown over parent at once and kept by nobody.
void show_alert(GtkWindow *parent, const char *detail, const char *message);

// The two answers of a question: one that keeps everything as it is, which
// is the default and what closing the question answers, and one that loses
// something, which looks the part.
struct Answers {
    const char *keep_id;
    const char *keep_label;
    const char *lose_id;
    const char *lose_label;
};
// Receives the id of the answer given, once.
using QuestionHandler = void (*)(GObject *question, const char *answer, gpointer data);
// Asks a question, modal over parent. The handler's data is released with
// release when the question goes.
void ask(GtkWindow *parent, const char *heading, const char *body, const Answers &answers, QuestionHandler handler,
         gpointer data, GClosureNotify release);

} // namespace pimbrel::dialogs

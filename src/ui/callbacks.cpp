#include "ui/callbacks.hpp"

#include "dialogs.hpp"
#include "object_ref.hpp"
#include "process.hpp"
#include "quote.hpp"

#include <sys/stat.h>

#include <memory>
#include <utility>
#include <vector>

namespace pimbrel::ui::callbacks {
namespace {

// What a running file dialog hands back to its completion: nothing but the
// pressed button and that button's cell.
struct PendingChoice {
    ObjectRef<GtkButton> button;
    SharedPathCell path_cell;
};

void release_pending_choice(std::unique_ptr<PendingChoice> pending) {
    pending->button.reset();
    pending->path_cell.reset();
}

void show_alert(GtkWindow *parent, const std::string &detail, const char *message) {
    auto alert = dialogs::alert_new(detail.c_str(), message);
    dialogs::alert_show(alert.get(), parent);
}

void complete_choice(std::unique_ptr<PendingChoice> pending, ObjectRef<GFile> file, GError *error) {
    OwnedError owned_error{error};
    if (file) {
        store_picked_file(pending->button.get(), *pending->path_cell, file.get());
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

// xdelta3 -f truncates its output before it reads its inputs, so an output
// that is one of the inputs would destroy that file.
bool same_file(const std::string &first, const std::string &second) {
    if (first.empty() || second.empty()) {
        return false;
    }
    if (first == second) {
        return true;
    }
    struct stat first_status {};
    struct stat second_status {};
    return stat(first.c_str(), &first_status) == 0 && stat(second.c_str(), &second_status) == 0 &&
           first_status.st_dev == second_status.st_dev && first_status.st_ino == second_status.st_ino;
}

struct Outcome {
    const char *message;
    std::string detail;
};

Outcome run_xdelta(const std::vector<std::string> &argv, bool apply_mode) {
    const std::string &output = argv[4];
    if (same_file(output, argv[2]) || same_file(output, argv[3])) {
        return {"Error!", "The output file must be different from the input files. \n"
                          "Please choose another output file; no file was changed."};
    }

    process::CapturedRun run = process::run_captured(argv);
    if (run.ending.system_error != 0) {
        return {"Error!", "xdelta3 could not be run! Please make sure it is installed. \n" +
                              process::describe_system_error(run.ending.system_error)};
    }
    if (run.ending.succeeded()) {
        return {"Success!", apply_mode ? "ROM successfully patched!" : "Patch successfully created!"};
    }
    std::string error = quote::error_text(run.standard_error);
    const char *lead = error.find("empty string") != std::string::npos
                           ? "Please select all of the required files, \nxdelta3 error: "
                           : "An error has occurred, \nxdelta3 error: ";
    return {"Error!", lead + quote::quoted(error)};
}

} // namespace

void store_picked_file(GtkButton *button, PathCell &path_cell, GFile *file) {
    OwnedString path{g_file_get_path(file)};
    if (!path) {
        OwnedString location{g_file_get_parse_name(file)};
        auto *parent = GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(button)));
        show_alert(parent, std::string{"Only local files can be used. \n"} + location.get() + " is not a local file.",
                   "Error!");
        return;
    }
    // The path goes to xdelta3 byte for byte, whatever its encoding; only the
    // label needs a form that can be displayed.
    OwnedString label{g_filename_display_basename(path.get())};
    gtk_button_set_label(button, label.get());
    path_cell.replace(path.get());
}

void open_file_chooser(MainWindow window, GtkButton *button, SharedPathCell path_cell, ChooserAction action,
                       Patterns patterns) {
    std::string title = std::string{"Select "} + gtk_button_get_label(button);

    auto filter = ObjectRef<GtkFileFilter>::adopt(gtk_file_filter_new());
    for (const char *pattern : patterns) {
        gtk_file_filter_add_pattern(filter.get(), pattern);
    }
    auto dialog = dialogs::file_dialog_new(title.c_str(), filter.get());

    auto pending = std::make_unique<PendingChoice>(PendingChoice{ObjectRef<GtkButton>::take_ref(button), path_cell});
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

void call_xdelta(MainWindow window, SharedPathCell rom_path, SharedPathCell patch_path, SharedPathCell modified_path,
                 bool apply_mode) {
    std::string rom = rom_path->take();
    std::string patch = patch_path->take();
    std::string modified = modified_path->take();

    std::vector<std::string> argv = apply_mode ? std::vector<std::string>{"xdelta3", "-dfs", rom, patch, modified}
                                               : std::vector<std::string>{"xdelta3", "-efs", rom, modified, patch};
    Outcome outcome = run_xdelta(argv, apply_mode);
    show_alert(window->get(), outcome.detail, outcome.message);

    rom_path.reset();
    patch_path.reset();
    modified_path.reset();
    window.reset();
}

} // namespace pimbrel::ui::callbacks

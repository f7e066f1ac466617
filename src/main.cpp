#include "main.hpp"

#include "config.h"
#include "dialogs.hpp"
#include "object_ref.hpp"
#include "process.hpp"
#include "ui.hpp"

#include <glib/gi18n.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif
#include <sys/wait.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pimbrel {
namespace {

// How "xdelta3 -V" failed, as the second line of the alert.
std::string describe_failed_check(const process::Ending &ending) {
    if (ending.system_error != 0) {
        return process::describe_system_error(ending.system_error);
    }
    if (WIFSIGNALED(ending.wait_status)) {
        int signal = WTERMSIG(ending.wait_status);
        // Translators: the second line of the start-up alert when the check
        // "xdelta3 -V" was killed. %d is the signal's number, %s the C
        // library's own name for it, as in "Segmentation fault".
        OwnedString text{g_strdup_printf(_("xdelta3 -V was terminated by signal %d (%s)"), signal, strsignal(signal))};
        return text.get();
    }
    // Translators: the second line of the start-up alert when the check
    // "xdelta3 -V" ended with an exit status other than 0, given as %d.
    OwnedString text{g_strdup_printf(_("xdelta3 -V exited with status %d"), WEXITSTATUS(ending.wait_status))};
    return text.get();
}

void on_check_alert_answered(GObject *source, GAsyncResult *result, gpointer) {
    GError *error = nullptr;
    dialogs::alert_choose_finish(reinterpret_cast<dialogs::AlertDialog *>(source), result, &error);
    OwnedError ignored{error};
    std::exit(1);
}

void on_startup(GApplication *application, gpointer) {
    name_program(APPLICATION_ID);
    verify_xdelta(ADW_APPLICATION(application));
}

void on_activate(GApplication *application, gpointer) { ui::build_ui(GTK_APPLICATION(application)); }

} // namespace

// A desktop ties a window to the program's desktop entry by the window's
// application id: on Wayland its app id, on X11 the class of its WM_CLASS.
// GTK gives the application's own windows the application's id, but every
// other window (an alert, a file chooser, GTK's own questions) the program's
// name. Set once the command line has been read, so that --help still names
// the program as it was started.
void name_program(const char *application_id) {
    g_set_prgname(application_id);
#ifdef GDK_WINDOWING_X11
    // The display read the class when it opened, before this.
    if (GdkDisplay *display = gdk_display_get_default(); GDK_IS_X11_DISPLAY(display)) {
        gdk_x11_display_set_program_class(display, application_id);
    }
#endif
}

void verify_xdelta(AdwApplication *application) {
    process::Ending ending = process::run_inheriting({"xdelta3", "-V"});
    if (ending.succeeded()) {
        return;
    }

    // Translators: the first line of the alert shown at start-up when the
    // xdelta3 tool cannot be run; the reason follows on the next line. The
    // space and the line feed at the end are part of the text.
    const char *first_line = _("xdelta3 was not found! Please make sure it is installed. \n");
    std::string detail = first_line + describe_failed_check(ending);
    // Never shown: it only parents the alert, and keeps the application
    // running while the alert is up even when every main window is closed.
    auto error_window = ObjectRef<GtkWindow>::take_ref(
        GTK_WINDOW(g_object_new(GTK_TYPE_APPLICATION_WINDOW, "application", application, "title", "Pimbrel", nullptr)));
    auto alert = dialogs::alert_new(detail.c_str(), _("Error!"));
    auto cancellable = ObjectRef<GCancellable>::adopt(g_cancellable_new());
    dialogs::alert_choose(alert.get(), error_window.get(), cancellable.get(), on_check_alert_answered, nullptr);

    cancellable.reset();
    alert.reset();
    error_window.reset();
}

int main(int argc, char **argv) {
    // A launcher may leave SIGCHLD ignored, and that survives exec: the
    // kernel then reaps every child at once, and waiting for xdelta3 to end
    // fails (ECHILD). The program waits for its children, so it takes the
    // default back before it starts any.
    struct sigaction child_default {};
    child_default.sa_handler = SIG_DFL;
    sigemptyset(&child_default.sa_mask);
    sigaction(SIGCHLD, &child_default, nullptr);

    // The user's language, from the environment as for every program; the
    // catalogs are where this build installs them.
    setlocale(LC_ALL, "");
    bindtextdomain(GETTEXT_PACKAGE, LOCALEDIR);
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
    textdomain(GETTEXT_PACKAGE);
    // What people call the program: a screen reader names the application by
    // it (as soon as the display opens), and GTK shows it, rather than the
    // program's name, where it names the program to the user. A name, like
    // the windows' title, the same in every language.
    g_set_application_name("Pimbrel");

    auto application = ObjectRef<AdwApplication>::adopt(
        ADW_APPLICATION(g_object_new(ADW_TYPE_APPLICATION, "application-id", APPLICATION_ID, nullptr)));
    g_signal_connect_data(application.get(), "activate", G_CALLBACK(on_activate), nullptr, nullptr,
                          static_cast<GConnectFlags>(0));
    g_signal_connect_data(application.get(), "startup", G_CALLBACK(on_startup), nullptr, nullptr,
                          static_cast<GConnectFlags>(0));

    // GApplication works on a copy of its own; argv stays as the process got it.
    int status = g_application_run(G_APPLICATION(application.get()), argc, argv);
    application.reset();
    return status;
}

} // namespace pimbrel

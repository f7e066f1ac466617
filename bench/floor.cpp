// The floor for start-up cost: a libadwaita application that presents one
// empty window the way Pimbrel presents its main window, and does nothing else.
#include <adwaita.h>

namespace {

void on_activate(GApplication *application, gpointer) {
    GtkWidget *window =
        GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, "application", application, "title", "Floor", nullptr));
    gtk_window_present(GTK_WINDOW(window));
}

} // namespace

int main(int argc, char **argv) {
    AdwApplication *application =
        ADW_APPLICATION(g_object_new(ADW_TYPE_APPLICATION, "application-id", "io.github.pimbrel.Floor", nullptr));
    g_signal_connect_data(application, "activate", G_CALLBACK(on_activate), nullptr, nullptr,
                          static_cast<GConnectFlags>(0));
    int status = g_application_run(G_APPLICATION(application), argc, argv);
    g_object_unref(application);
    return status;
}

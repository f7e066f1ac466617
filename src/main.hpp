// The process entry and the start-up check that xdelta3 can be run.
#pragma once

#include <adwaita.h>

namespace pimbrel {

// Names the program after its application id, so that every window of it,
// not only the application's own, is tied to its desktop entry. Called at
// start-up, once GTK has opened the display.
void name_program(const char *application_id);

// Runs "xdelta3 -V" and, when it cannot be run or fails, starts an alert
// whose answer ends the process with status 1.
void verify_xdelta(AdwApplication *application);

int main(int argc, char **argv);

} // namespace pimbrel

// The process entry and the start-up check that xdelta3 can be run.
#pragma once

#include <adwaita.h>

namespace pimbrel {

// Runs "xdelta3 -V" and, when it cannot be run or fails, starts an alert
// whose answer ends the process with status 1.
void verify_xdelta(AdwApplication *application);

int main(int argc, char **argv);

} // namespace pimbrel

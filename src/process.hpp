// Running an outside program from an argument vector, found through PATH.
// No shell is involved: every element reaches the program as one argument.
#pragma once

#include <string>
#include <vector>

namespace pimbrel::process {

// How a child ended, or why it never ran.
struct Ending {
    // Non-zero when the child could not be started or waited for: the errno.
    int system_error = 0;
    // The wait status (for WIFEXITED and friends) when system_error is 0.
    int wait_status = 0;

    bool succeeded() const;
};

struct CapturedRun {
    Ending ending;
    // Everything the child wrote to its standard error. Its standard output
    // is read to the end and dropped.
    std::string standard_error;
};

// Standard input from /dev/null, standard output and standard error through
// pipes read together to their end, then the child is waited for.
CapturedRun run_captured(const std::vector<std::string> &argv);

// All three standard streams are inherited; only the ending is reported.
Ending run_inheriting(const std::vector<std::string> &argv);

// The C library's text for an errno, then " (os error N)".
std::string describe_system_error(int error_number);

} // namespace pimbrel::process

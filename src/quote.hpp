// Turning a tool's raw error output into text that can be shown on one line.
#pragma once

#include <string>
#include <string_view>

namespace pimbrel::quote {

// Decodes bytes as UTF-8; each maximal ill-formed subsequence becomes one
// U+FFFD, so the result is always valid UTF-8.
std::string decode_utf8_lossy(std::string_view bytes);

// Removes every Unicode White_Space character from both ends of valid UTF-8.
std::string trim_white_space(std::string_view text);

// The text between double quotes, with quotes, backslashes and the common
// control characters escaped as in C, and every other character that is not
// printable, or that would combine with the one before it, as \u{hex}.
std::string quoted(std::string_view text);

// A tool's standard error as it is shown to the user: decoded, then trimmed.
std::string error_text(std::string_view standard_error);

} // namespace pimbrel::quote

// The names that the user's own desktop knows files by.
//
// In a Flatpak sandbox every file that the user picks or drops arrives through
// the document portal, as $XDG_RUNTIME_DIR/doc/ID/NAME: a path that exists
// only inside the sandbox. Shown to the user, it names nothing they can find.
#pragma once

#include <string>
#include <vector>

namespace pimbrel::host_name {

// The file's path outside the sandbox, as the document portal tells it, for
// a path below the portal's folder; any other path, and any path that the
// portal cannot or will not place (a portal older than 1.17 has no way to
// ask), as it is.
std::string of(const std::string &path);

// Whether the path lies below the document portal's folder: it reaches a
// file through the portal, whether or not the portal can tell the file's
// host path.
bool through_document_portal(const std::string &path);

// The text with every occurrence of each path replaced by its host name.
std::string in_text(std::string text, const std::vector<std::string> &paths);

} // namespace pimbrel::host_name

// Whether two paths name one file. On FAT and exFAT (memory cards), and in a
// casefolded ext4 folder, one file answers to every spelling of its name;
// some drivers (fusefat) then give each spelling an inode number of its own,
// so the numbers alone cannot tell.
#pragma once

#include <string>
#include <string_view>

namespace pimbrel::same_file {

// Equal once the case is folded, as those file systems fold it (Unicode's
// case folding; bytes that are not UTF-8 fold only from A to Z).
bool equal_folded(std::string_view first, std::string_view second);

// The same path, the same inode, or, both there in one folder, names equal
// under its folding where the folder folds case: it does not list the two
// spellings as two files.
bool same(const std::string &first, const std::string &second);

} // namespace pimbrel::same_file

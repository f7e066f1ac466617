/*
 * Decides whether two paths lead to one file, from cheap evidence to costly: the text of the
 * paths, then device and inode numbers, then the folder's own listing. The listing is read only
 * when both files exist in one folder under names that fold alike. Nothing is kept between calls,
 * so an answer holds for the moment it was made.
 */
#include "same_file.hpp"

#include "object_ref.hpp"

#include <glib.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace pimbrel::same_file {
namespace {

std::string folded(std::string_view name) {
    if (g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
        OwnedString text{g_utf8_casefold(name.data(), static_cast<gssize>(name.size()))};
        return text.get();
    }
    std::string text{name};
    // Works byte by byte, whatever the locale: the bytes C9 41 become C9 61.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// Whether the folder lists both names as entries of their own.
bool lists_both(const std::string &folder, const std::string &first, const std::string &second) {
    struct CloseFolder {
        void operator()(DIR *listing) const { closedir(listing); }
    };
    std::unique_ptr<DIR, CloseFolder> listing{opendir(folder.c_str())};
    if (!listing) {
        // So same() answers false for a folder that cannot be read.
        return true; // nothing shows that it folds
    }
    bool first_listed = false;
    bool second_listed = false;
    while (const dirent *entry = readdir(listing.get())) {
        first_listed = first_listed || first == entry->d_name;
        second_listed = second_listed || second == entry->d_name;
    }
    return first_listed && second_listed;
}

} // namespace

bool equal_folded(std::string_view first, std::string_view second) { return folded(first) == folded(second); }

bool same(const std::string &first, const std::string &second) {
    if (first.empty() || second.empty()) {
        return false;
    }
    if (first == second) {
        return true;
    }
    struct stat first_status {};
    struct stat second_status {};
    // stat follows symbolic links, so a link and its target match below. A path that cannot be
    // examined, such as an output not yet made, matches only its exact spelling.
    if (stat(first.c_str(), &first_status) != 0 || stat(second.c_str(), &second_status) != 0) {
        return false;
    }
    if (first_status.st_dev == second_status.st_dev && first_status.st_ino == second_status.st_ino) {
        return true;
    }
    OwnedString first_folder{g_path_get_dirname(first.c_str())};
    OwnedString second_folder{g_path_get_dirname(second.c_str())};
    OwnedString first_name{g_path_get_basename(first.c_str())};
    OwnedString second_name{g_path_get_basename(second.c_str())};
    struct stat first_folder_status {};
    struct stat second_folder_status {};
    // Compared by inode, so two spellings of the folder part still count as one folder.
    if (stat(first_folder.get(), &first_folder_status) != 0 || stat(second_folder.get(), &second_folder_status) != 0 ||
        first_folder_status.st_dev != second_folder_status.st_dev ||
        first_folder_status.st_ino != second_folder_status.st_ino) {
        return false;
    }
    // For A.JPG and a.jpg the folded names agree: a folder listing only A.JPG gives true, one
    // listing both gives false.
    return equal_folded(first_name.get(), second_name.get()) &&
           !lists_both(first_folder.get(), first_name.get(), second_name.get());
}

} // namespace pimbrel::same_file

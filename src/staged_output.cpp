#include "staged_output.hpp"

#include "object_ref.hpp"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace pimbrel::staged_output {
namespace {

// A hidden name that says whose file it is, should one be left behind by a
// program that was killed.
std::string new_name_in(const std::string &folder) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = folder + "/.pimbrel-";
    for (int i = 0; i < 8; ++i) {
        name += letters[g_random_int_range(0, sizeof letters - 1)];
    }
    return name;
}

} // namespace

StagedOutput::StagedOutput(std::string chosen) : chosen_{std::move(chosen)} {
    if (chosen_.empty()) {
        return;
    }
    std::string target = chosen_;
    struct stat status {};
    bool exists = lstat(target.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) {
        return;
    }
    if (exists && S_ISLNK(status.st_mode)) {
        // The link stays, and what it leads to is replaced.
        std::unique_ptr<char, decltype(&std::free)> resolved{realpath(target.c_str(), nullptr), std::free};
        if (!resolved || stat(resolved.get(), &status) != 0) {
            return;
        }
        target = resolved.get();
    }
    if (exists && !S_ISREG(status.st_mode)) {
        return;
    }

    OwnedString folder{g_path_get_dirname(target.c_str())};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = new_name_in(folder.get());
        // 0666 less the umask, as any new file gets.
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return;
        }
        if (exists) {
            // A replaced file keeps its permissions.
            fchmod(fd, status.st_mode & 07777);
        }
        close(fd);
        temporary_ = std::move(name);
        target_ = std::move(target);
        return;
    }
}

StagedOutput::~StagedOutput() {
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
    }
}

int StagedOutput::commit() {
    if (temporary_.empty()) {
        return 0;
    }
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        return errno;
    }
    temporary_.clear();
    return 0;
}

std::string StagedOutput::as_chosen(std::string text) const {
    if (temporary_.empty()) {
        return text;
    }
    for (auto at = text.find(temporary_); at != std::string::npos; at = text.find(temporary_, at + chosen_.size())) {
        text.replace(at, temporary_.size(), chosen_);
    }
    return text;
}

} // namespace pimbrel::staged_output

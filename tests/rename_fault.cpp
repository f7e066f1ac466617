// Faults put into the program under test, through LD_PRELOAD: renames onto
// one path fail, or the process is ended just before one. Set by the tests in
// the program's environment:
//
//   PIMBREL_RENAME_FAULT_TO  the path
//   PIMBREL_RENAME_FAULTS    what befalls each rename onto it in turn, comma
//                            separated: EEXIST (as a FAT driver that will not
//                            rename over a file says) or EIO, to fail it;
//                            SIGTERM or SIGKILL, to end the process with that
//                            signal instead; "-" to let it be
#include <dlfcn.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Rename = int (*)(const char *, const char *);

int renames_onto_the_path = 0;

// The nth (from 0) of the comma-separated faults, or "" past their end.
std::string nth_fault(const char *faults, int n) {
    std::string rest = faults;
    for (; n > 0; --n) {
        const auto comma = rest.find(',');
        if (comma == std::string::npos) {
            return {};
        }
        rest.erase(0, comma + 1);
    }
    return rest.substr(0, rest.find(','));
}

} // namespace

extern "C" int rename(const char *from, const char *to) {
    static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    const char *path = std::getenv("PIMBREL_RENAME_FAULT_TO");
    const char *faults = std::getenv("PIMBREL_RENAME_FAULTS");
    if (path == nullptr || faults == nullptr || std::strcmp(to, path) != 0) {
        return real(from, to);
    }
    const std::string fault = nth_fault(faults, renames_onto_the_path++);
    if (fault == "SIGTERM") {
        std::raise(SIGTERM);
    } else if (fault == "SIGKILL") {
        std::raise(SIGKILL);
    }
    if (fault == "EEXIST" || fault == "EIO") {
        errno = fault == "EEXIST" ? EEXIST : EIO;
        return -1;
    }
    return real(from, to);
}

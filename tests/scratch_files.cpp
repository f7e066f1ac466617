#include "scratch_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pimbrel::test {

ScratchFolder::ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pimbrel-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

PathPrefix::PathPrefix(const std::filesystem::path &folder) {
    const char *path = std::getenv("PATH");
    saved_ = path != nullptr ? path : "/usr/bin:/bin";
    setenv("PATH", (folder.string() + ":" + saved_).c_str(), 1);
}

PathPrefix::~PathPrefix() { setenv("PATH", saved_.c_str(), 1); }

void write_script(const std::filesystem::path &path, const std::string &body) {
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

} // namespace pimbrel::test

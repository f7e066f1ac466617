// Files and folders of a test's own, and PATH pointed at them: what the tests
// of the child start need, without a display or GTK, so that they can be
// built and run on their own for another architecture.
#pragma once

#include <filesystem>
#include <string>

namespace pimbrel::test {

// A fresh folder below the test's temporary folder, removed at destruction.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path &path, const std::string &bytes);
std::string read_file(const std::filesystem::path &path);

// Puts a folder first on PATH for the life of the object.
class PathPrefix {
  public:
    explicit PathPrefix(const std::filesystem::path &folder);
    ~PathPrefix();
    PathPrefix(const PathPrefix &) = delete;
    PathPrefix &operator=(const PathPrefix &) = delete;

  private:
    std::string saved_;
};

// An executable shell script in the folder.
void write_script(const std::filesystem::path &path, const std::string &body);

} // namespace pimbrel::test

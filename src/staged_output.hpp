// A run's output, written first to a new file beside the chosen one, so that
// the chosen file changes only when the run succeeds: a run that fails
// halfway (a ROM of another dump fails at its first bad window, after many
// megabytes) leaves it as it was, or absent.
#pragma once

#include <string>

namespace pimbrel::staged_output {

class StagedOutput {
  public:
    // Makes the new file, hidden and named after the program, in the folder
    // of the file that is to be replaced: the chosen file, or the file that
    // it links to. Where there is nothing to replace atomically (no file
    // chosen, a device, a FIFO, a link that leads nowhere) or no file can be
    // made in that folder, the tool writes to the chosen name itself, as it
    // would on its own, and reports what stops it.
    explicit StagedOutput(std::string chosen);
    // Removes the new file unless it has replaced the chosen one.
    ~StagedOutput();
    StagedOutput(const StagedOutput &) = delete;
    StagedOutput &operator=(const StagedOutput &) = delete;

    // The name that the tool is to write to.
    const std::string &write_path() const { return temporary_.empty() ? chosen_ : temporary_; }
    // Puts the written file in place of the chosen one, in one rename. 0, or
    // the errno of the rename.
    int commit();
    // The tool's words with the new file's name read as the chosen one, which
    // is the only name that the user knows.
    std::string as_chosen(std::string text) const;

  private:
    std::string chosen_;
    std::string target_;    // the file that the new one replaces
    std::string temporary_; // empty when the tool writes the chosen name
};

} // namespace pimbrel::staged_output

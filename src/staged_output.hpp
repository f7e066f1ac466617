// A run's output, written first to a new file beside the chosen one, so that
// the chosen file changes only when the run succeeds: a run that fails
// halfway (a ROM of another dump fails at its first bad window, after many
// megabytes) leaves it as it was, or absent.
//
// Where the file system can, the new file has no name until the run has
// succeeded, so that a run cut short (the program or the tool killed, the
// session ended) leaves nothing behind: the kernel frees the file. Elsewhere
// (FAT on memory cards, many FUSE and network file systems) it is a hidden
// file named after the program, which is removed when the session ends the
// program, and which only a kill that no program can catch leaves behind:
// the next run that makes such a file in that folder removes it.
#pragma once

#include "file_descriptor.hpp"
#include "process.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace pimbrel::staged_output {

class StagedOutput {
  public:
    // Makes the new file in the folder of the file that is to be replaced:
    // the chosen file, or the file that it links to. Where there is nothing
    // to replace atomically (no file chosen, a device, a FIFO, a link that
    // leads nowhere), or no file can be made in the folder of an output that
    // does not exist yet, the tool writes to the chosen name itself, as it
    // would on its own, and reports what stops it. An existing file that
    // cannot be replaced so is refused (see refusal()).
    // The run's other files (its ROM and its patch) are never taken for
    // what an earlier run left behind, whatever their names.
    explicit StagedOutput(std::string chosen, const std::vector<std::string> &inputs = {});
    // Removes the new file unless it has replaced the chosen one.
    ~StagedOutput();
    StagedOutput(const StagedOutput &) = delete;
    StagedOutput &operator=(const StagedOutput &) = delete;

    // The name that the tool is to write to. For a file without a name, it
    // names the descriptor that the tool must be given (passed_descriptor).
    std::string write_path() const;
    // The descriptor to be passed to the tool: of a file without a name,
    // which the tool writes through it; or of the named new file, which the
    // tool opens by its name, and whose lock the descriptor holds for as long
    // as the tool runs. -1 when the tool writes to the chosen name itself.
    int descriptor() const { return unnamed_ ? unnamed_.get() : named_.get(); }
    // What the run is to do while the tool writes: for a file without a
    // name, spare the tool the flush that its truncation would otherwise
    // cost at its end (see the source); nothing for any other.
    process::WhileRunning while_writing() const;
    // Puts the written file in place of the chosen one, in one rename, once
    // its data are on the disc where it replaces a file; a new output is
    // linked to its name at once. 0, or the errno of the sync, the link or
    // the rename.
    int commit();
    // The tool's words with the new file's name read as the chosen one, which
    // is the only name that the user knows.
    std::string as_chosen(std::string text) const;
    // Non-zero, an errno, when the run must not start: the chosen file is
    // there, and the user may not write it, or no new file could be made
    // beside it (a full file system, no inodes left, a full FAT root
    // folder). Writing it in place instead would destroy it before the run
    // had succeeded.
    int refusal() const { return refusal_; }
    // Where a commit failed and the earlier file could not be put back
    // under its name: the hidden name that holds it.
    const std::string &earlier_kept_as() const { return earlier_kept_as_; }

  private:
    bool make_unnamed(const std::string &folder, const struct stat *replaced);
    void watch_first_write();
    int make_named(const std::string &folder, const struct stat *replaced);
    int put_in_place();
    std::string step_tail() const;
    int replace_in_steps();

    std::string chosen_;
    std::string target_;    // the file that the new one replaces
    std::string temporary_; // the new file's name, if it has one
    FileDescriptor unnamed_;
    FileDescriptor first_write_; // readable once the tool has truncated the file without a name
    FileDescriptor named_;       // open, and locked, while the named new file is written
    bool guarded_ = false;       // the named new file goes if the program is ended
    int refusal_ = 0;
    std::string earlier_kept_as_;
};

} // namespace pimbrel::staged_output

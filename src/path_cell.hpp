// The text cell that holds one chosen file's path, shared by every handler
// that reads or fills it.
#pragma once

#include <memory>
#include <string>

namespace pimbrel {

// A file name as the file system gives it: bytes, usually UTF-8. An empty
// text means that nothing is chosen.
class PathCell {
  public:
    static std::shared_ptr<PathCell> create_empty();

    // to_write: the file was named in a save dialog, which asked before it
    // let an existing file be named; any other choice was made to read it.
    void replace(std::string text, bool to_write = false);
    // Hands the text over and leaves the cell empty.
    std::string take();
    // Puts a text that was taken back, unless the cell has been given
    // another since: a choice made after the take is the newer one.
    void put_back(std::string text, bool to_write);
    // Whether the text was chosen to be written.
    bool chosen_to_write() const { return to_write_; }
    // Whether a file is chosen: the cell is not empty.
    bool holds_a_choice() const { return !text_.empty(); }

  private:
    std::string text_;
    bool to_write_ = false;
};

using SharedPathCell = std::shared_ptr<PathCell>;

} // namespace pimbrel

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

    void replace(std::string text);
    // Hands the text over and leaves the cell empty.
    std::string take();

  private:
    std::string text_;
};

using SharedPathCell = std::shared_ptr<PathCell>;

} // namespace pimbrel

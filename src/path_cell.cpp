/*
 * Changes the path and its to-write flag together, so neither outlives the other.
 */
#include "path_cell.hpp"

#include <utility>

namespace pimbrel {

std::shared_ptr<PathCell> PathCell::create_empty() { return std::make_shared<PathCell>(); }

void PathCell::replace(std::string text, bool to_write) {
    text_ = std::move(text);
    to_write_ = to_write;
}

void PathCell::put_back(std::string text, bool to_write) {
    if (text_.empty()) {
        replace(std::move(text), to_write);
    }
}

std::string PathCell::take() {
    // Cleared with the text: a caller that may put it back reads chosen_to_write first.
    to_write_ = false;
    return std::exchange(text_, std::string{});
}

} // namespace pimbrel

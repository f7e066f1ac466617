#include "path_cell.hpp"

#include <utility>

namespace pimbrel {

std::shared_ptr<PathCell> PathCell::create_empty() { return std::make_shared<PathCell>(); }

void PathCell::replace(std::string text) { text_ = std::move(text); }

std::string PathCell::take() { return std::exchange(text_, std::string{}); }

} // namespace pimbrel

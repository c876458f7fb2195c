/*
 * Renders a ConflictError as a sentence and as a debug record; both take the place from one
 * helper, so file, line and column read alike.
 */
#include "conflicts/error.hpp"

#include <fmt/format.h>

namespace tolv::conflicts {

namespace {
std::string position(const std::source_location& at) {
  return fmt::format("{}:{}:{}", at.file_name(), at.line(), at.column());
}
}  // namespace

std::string ConflictError::to_string() const {
  return fmt::format("internal tolv bug: {} (at {})", message_, position(location_));
}

void ConflictError::debug_fmt(base::DebugWriter& w) const {
  w.record("ConflictError").field("message", message_).field("at", position(location_)).finish();
}

}  // namespace tolv::conflicts

// Texts of faults.
#include "base/fault.hpp"

#include <fmt/format.h>

namespace tolv::base {

void SourcePosition::debug_fmt(DebugWriter& w) const {
  w.record("Location").field("file", file).field("line", line).field("column", column).finish();
}

// A System text leaves out the position although the fault holds one; debug_fmt shows it for both
// kinds.
std::string Fault::to_string() const {
  if (kind_ == Kind::System) return "system error: " + error_.to_string();
  return fmt::format("internal tolv bug: {} (at {}:{}:{})", error_.to_string(), position_.file,
                     position_.line, position_.column);
}

void Fault::debug_fmt(DebugWriter& w) const {
  w.tuple(kind_ == Kind::System ? "System" : "Internal").field(error_).field(position_).finish();
}

// With an empty `instead` the text ends at "violated", without a dangling comma. Both views are
// copied into the result, so they need to live just for the call.
std::string invariant_violated(std::string_view what, std::string_view instead) {
  std::string s(what);
  s += " \u2014 invariant violated";
  if (!instead.empty()) {
    s += ", ";
    s += instead;
  }
  return s;
}

}  // namespace tolv::base

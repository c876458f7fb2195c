// Texts of general errors.
#include "sdk/general_error.hpp"

namespace tolv::sdk {

// Joins the chain's texts with colons or writes them as a report; the report calls message(),
// which needs a non-empty chain.
std::string GeneralError::to_string_alternate() const {
  std::string s;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i > 0) s += ": ";
    s += chain_[i].to_string();
  }
  return s;
}

void GeneralError::debug_fmt(base::DebugWriter& w) const {
  w.raw(message());
  if (chain_.size() > 1) {
    w.raw("\n\nCaused by:");
    // The size counts the message too, so three links mean two causes, labelled 0 and 1.
    const bool numbered = chain_.size() > 2;
    for (size_t i = 1; i < chain_.size(); ++i) {
      w.raw("\n    ");
      if (numbered) w.raw(std::to_string(i - 1) + ": ");
      w.raw(chain_[i].to_string());
    }
  }
  if (backtrace_) {
    w.raw("\n\nStack backtrace:\n");
    w.raw(*backtrace_);
  }
}

}  // namespace tolv::sdk

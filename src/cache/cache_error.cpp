// Texts of the hybrid cache's errors.
#include "cache/cache_error.hpp"

#include <array>

namespace tolv::cache {

// Renders a CacheError as text in two forms: a one-line display string and a structured debug
// record. Both take the kind's text from one table indexed by the enum's numeric value, so the
// table's order must match the numbering of Kind. A value past its end gives "Unknown error".
std::string_view CacheError::kind_name(Kind kind) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "I/O error",
      "External error",
      "Config error",
      "Channel closed",
      "Task cancelled",
      "Join error",
      "Parse error",
      "Buffer size limit exceeded",
      "Checksum mismatch",
      "Magic mismatch",
      "Out of range",
      "No space",
      "Closed",
      "Recover error",
  };
  const auto i = static_cast<size_t>(kind);
  return i < kNames.size() ? kNames[i] : "Unknown error";
}

std::string CacheError::to_string() const {
  std::string s(kind_name(kind_));
  if (!context_.empty()) {
    s += ", context: { ";
    for (size_t i = 0; i < context_.size(); ++i) {
      // The separator precedes every pair but the first: pairs (a, 1) and (b, 2) give "{ a: 1, b:
      // 2 }".
      if (i) s += ", ";
      s += context_[i].first;
      s += ": ";
      s += context_[i].second;
    }
    s += " }";
  }
  if (message_) {
    s += " => ";
    s += *message_;
  }
  if (source_) {
    s += ", source: ";
    s += source_->to_string();
  }
  return s;
}

namespace {
// Borrows a pair from the error's context_, so it must not outlive that error.
struct ContextPair {
  const std::pair<std::string, std::string>* p;
  void debug_fmt(base::DebugWriter& w) const {
    w.tuple("").field(p->first).field(p->second).finish();
  }
};
}  // namespace

void CacheError::debug_fmt(base::DebugWriter& w) const {
  std::vector<ContextPair> ctx;
  for (const auto& p : context_) ctx.push_back(ContextPair{&p});
  w.record("CacheError")
      .field("kind", kind_name(kind_))
      .field("context", ctx)
      .field("message", message_)
      .field("source", source_)
      .finish();
}

}  // namespace tolv::cache

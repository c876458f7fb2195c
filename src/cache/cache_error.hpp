// `CacheError`: the hybrid cache's failure.
//
// A kind, optional context pairs, an optional message and an optional source error. Display:
// the kind's name; then ", context: { k: v, k2: v2 }" when there is context; " => {message}"
// when there is a message; ", source: {source}" when there is a source. For example
//   "External error => fetch failed, source: repo 'acme/web' not found"
//   "Channel closed => waiter channel closed"
// Kind names, in their numbering from 0: "I/O error", "External error", "Config error",
// "Channel closed", "Task cancelled", "Join error", "Parse error", "Buffer size limit exceeded",
// "Checksum mismatch", "Magic mismatch", "Out of range", "No space", "Closed", "Recover error".
//
// An immutable value; copies share the held source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/any_error.hpp"
#include "base/debug_form.hpp"

namespace tolv::cache {

class CacheError {
 public:
  enum class Kind : uint8_t {
    Io = 0,
    External = 1,
    Config = 2,
    ChannelClosed = 3,
    TaskCancelled = 4,
    Join = 5,
    Parse = 6,
    BufferSizeLimit = 7,
    ChecksumMismatch = 8,
    MagicMismatch = 9,
    OutOfRange = 10,
    NoSpace = 11,
    Closed = 12,
    Recover = 13,
  };

  explicit CacheError(Kind kind) : kind_(kind) {}
  CacheError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // A failed fetch of get-or-fetch: External "fetch failed" with the caller's error as source.
  template <base::ErrorValue E>
  static CacheError fetch_failed(E source) {
    return CacheError(Kind::External, "fetch failed")
        .with_source(base::AnyError(std::move(source)));
  }
  // A waiter whose shared read or fetch ended without an outcome.
  static CacheError waiter_closed() {
    return CacheError(Kind::ChannelClosed, "waiter channel closed");
  }

  CacheError with_source(base::AnyError source) && {
    source_ = std::move(source);
    return std::move(*this);
  }
  CacheError with_context(std::string key, std::string value) && {
    context_.emplace_back(std::move(key), std::move(value));
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<base::AnyError>& source() const { return source_; }
  const std::vector<std::pair<std::string, std::string>>& context() const { return context_; }

  static std::string_view kind_name(Kind kind);
  std::string to_string() const;
  // CacheError { kind: "External error", context: [], message: Some("fetch failed"),
  //              source: Some(...) }
  void debug_fmt(base::DebugWriter& w) const;

 private:
  Kind kind_;
  std::vector<std::pair<std::string, std::string>> context_;
  std::optional<std::string> message_;
  std::optional<base::AnyError> source_;
};

}  // namespace tolv::cache

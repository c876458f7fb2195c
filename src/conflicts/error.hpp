// The one failure of conflict rendering: a caller broke a precondition.
//
// Rendering works on byte strings in memory and has no failure of its own on valid arguments.
// Its precondition checks (side and base counts, an odd number of merge terms, a non-empty diff
// input list) are internal faults of the caller. They come back as this value instead of
// stopping the process, so that a malformed conflict fails the read of that one file.
#pragma once

#include <source_location>
#include <string>

#include "base/debug_form.hpp"

namespace tolv::conflicts {

class ConflictError {
 public:
  // A broken precondition, recorded with the place that detected it.
  static ConflictError internal(std::string message,
                                std::source_location where = std::source_location::current()) {
    return ConflictError(std::move(message), where);
  }

  // The fixed message, e.g. "must have one more adds than removes".
  const std::string& message() const { return message_; }
  const std::source_location& location() const { return location_; }

  // "internal tolv bug: {message} (at {file}:{line}:{column})"
  std::string to_string() const;
  // ConflictError { message: "…", at: "file:line:column" }
  void debug_fmt(base::DebugWriter& w) const;

 private:
  ConflictError(std::string message, std::source_location where)
      : message_(std::move(message)), location_(where) {}

  std::string message_;
  std::source_location location_;
};

}  // namespace tolv::conflicts

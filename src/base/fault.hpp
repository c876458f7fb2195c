// `Fault`: a broken internal invariant or a failure of the operating system or a library,
// with the source position of the code that raised it.
//
// Constructors take their caller's position implicitly (a defaulted std::source_location), so
// a helper that raises faults for its caller should itself take a defaulted
// `std::source_location` and pass it on: the fault then names the caller's line, not the
// helper's. File names are relative to the source root: the build maps the root prefix away
// (-fmacro-prefix-map), so texts do not depend on where the tree was checked out.
//
// Display texts:
//   Internal  "internal tolv bug: {message} (at {file}:{line}:{column})"
//   System    "system error: {error}"      (no position)
// Debug forms: Internal(<message>, Location { file: "...", line: N, column: N }), System(...).
//
// A Fault is an immutable value; copies share the held error.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "base/any_error.hpp"
#include "base/debug_form.hpp"

namespace tolv::base {

// A source position: file relative to the source root, line and column.
struct SourcePosition {
  std::string_view file;
  uint32_t line = 0;
  uint32_t column = 0;

  static SourcePosition from(const std::source_location& loc) {
    return {loc.file_name(), loc.line(), loc.column()};
  }
  // Location { file: "src/ll/inode.cpp", line: 12, column: 9 }
  void debug_fmt(DebugWriter& w) const;
  bool operator==(const SourcePosition&) const = default;
};

class Fault {
 public:
  enum class Kind { System, Internal };

  // A broken invariant described by a plain message.
  static Fault internal(std::string message,
                        std::source_location loc = std::source_location::current()) {
    return Fault(Kind::Internal, AnyError::message(std::move(message)), loc);
  }
  // A broken invariant described by an error value (for example a heap error that cannot
  // happen where it happened).
  template <ErrorValue E>
  static Fault internal_error(E error, std::source_location loc = std::source_location::current()) {
    return Fault(Kind::Internal, AnyError(std::move(error)), loc);
  }
  // A failure of the operating system or of a library.
  template <ErrorValue E>
  static Fault system(E error, std::source_location loc = std::source_location::current()) {
    return Fault(Kind::System, AnyError(std::move(error)), loc);
  }

  Kind kind() const { return kind_; }
  const AnyError& error() const { return error_; }
  const SourcePosition& position() const { return position_; }

  std::string to_string() const;
  void debug_fmt(DebugWriter& w) const;

 private:
  Fault(Kind kind, AnyError error, const std::source_location& loc)
      : kind_(kind), error_(std::move(error)), position_(SourcePosition::from(loc)) {}

  Kind kind_;
  AnyError error_;
  SourcePosition position_;
};

// The message of an invariant break that the code survives, for the ERROR log line:
// "{what} — invariant violated" and, when given, ", {instead}".
std::string invariant_violated(std::string_view what, std::string_view instead = {});

}  // namespace tolv::base

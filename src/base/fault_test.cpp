/*
 * Checks the display texts and debug forms of Fault, the source position it records and the error
 * value it carries in an AnyError, which also gets a test of its own. Faults are raised directly
 * and through a helper that hands on its caller's position. Expected texts are put together from
 * the line taken just before the call and the column read back from the fault. The file names rely
 * on the build's prefix mapping, the system messages on the platform's errno texts.
 */
#include "base/fault.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <source_location>

#include "base/os_error.hpp"

namespace tolv::base {
namespace {

// Raises a fault on behalf of its caller, as the inode layer's checks do.
Fault broken_for_caller(std::source_location loc = std::source_location::current()) {
  // Passing loc on is what makes the fault name the caller; left out, the default argument would
  // be evaluated here and record this line.
  return Fault::internal("refcount underflow", loc);
}

// An error type local to the test: a display text and a debug form are all it offers to
// internal_error.
struct HeapTrouble {
  std::string to_string() const { return "ephemeral heap: wrong node kind for operation"; }
  void debug_fmt(DebugWriter& w) const { w.raw("WrongNodeKind"); }
};

TEST(Fault, FileIsRelativeToTheSourceRoot) {
  const Fault f = Fault::internal("x");
  EXPECT_EQ(f.position().file, "src/base/fault_test.cpp");
}

TEST(Fault, InternalShowsTheCallersPosition) {
  // The + 1 holds only while the call stays on the very next line; a line put between them breaks
  // the test.
  const uint32_t line = std::source_location::current().line() + 1;
  const Fault f = broken_for_caller();
  EXPECT_EQ(f.position().line, line);
  EXPECT_EQ(f.to_string(), "internal tolv bug: refcount underflow (at src/base/fault_test.cpp:" +
                               std::to_string(line) + ":" + std::to_string(f.position().column) +
                               ")");
}

TEST(Fault, SystemHasNoPosition) {
  const Fault f = Fault::system(OsError(ENOENT));
  EXPECT_EQ(f.to_string(), "system error: No such file or directory (os error 2)");
  EXPECT_EQ(f.to_string().find("(at "), std::string::npos);
}

TEST(Fault, InternalHoldingAnErrorValue) {
  const Fault f = Fault::internal_error(HeapTrouble{});
  EXPECT_TRUE(f.to_string().starts_with(
      "internal tolv bug: ephemeral heap: wrong node kind for operation (at src/base/"));
  // The error can still be fetched by its concrete type after AnyError has wrapped it.
  EXPECT_NE(f.error().get_if<HeapTrouble>(), nullptr);
}

TEST(Fault, DebugForms) {
  const uint32_t line = std::source_location::current().line() + 1;
  const Fault f = Fault::internal("bad \"state\"");
  const std::string loc =
      "Location { file: \"src/base/fault_test.cpp\", line: " + std::to_string(line) +
      ", column: " + std::to_string(f.position().column) + " }";
  // Quotes inside the message come out escaped here, whereas to_string inserts the message as it
  // is.
  EXPECT_EQ(debug_string(f), "Internal(\"bad \\\"state\\\"\", " + loc + ")");
  EXPECT_TRUE(
      debug_string(Fault::system(OsError(EACCES)))
          .starts_with("System(Os { code: 13, message: \"Permission denied\" }, Location {"));
  EXPECT_EQ(debug_string(f, true),
            "Internal(\n    \"bad \\\"state\\\"\",\n    Location {\n"
            "        file: \"src/base/fault_test.cpp\",\n        line: " +
                std::to_string(line) + ",\n        column: " + std::to_string(f.position().column) +
                ",\n    },\n)");
}

TEST(Fault, InvariantViolatedMessage) {
  EXPECT_EQ(invariant_violated("inode refcount underflow", "skipping decrement"),
            "inode refcount underflow \u2014 invariant violated, skipping decrement");
  EXPECT_EQ(invariant_violated("lost entry"), "lost entry \u2014 invariant violated");
}

TEST(AnyError, KeepsTheValueAndItsTexts) {
  const AnyError e(OsError(EEXIST));
  ASSERT_NE(e.get_if<OsError>(), nullptr);
  EXPECT_EQ(e.get_if<OsError>()->code(), EEXIST);
  // Asking for a type other than the held one gives null, so callers can probe for an error type.
  EXPECT_EQ(e.get_if<ErrorMessage>(), nullptr);
  EXPECT_EQ(AnyError::message("plain").to_string(), "plain");
  // A plain message has no type name around it, which is why an Internal fault shows just the
  // quoted text.
  EXPECT_EQ(debug_string(AnyError::message("plain")), "\"plain\"");
}

}  // namespace
}  // namespace tolv::base

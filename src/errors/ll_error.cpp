// Texts of the inode layer's errors.
#include "errors/ll_error.hpp"

#include <fmt/format.h>

#include "errors/overloaded.hpp"

namespace tolv::errors {

// Sorts a heap failure into a fault by whether it carries an OS error, and renders an `LlError` in
// two ways from the same variant. `to_string` words the message for people, while `debug_fmt`
// writes the structured form into the caller's writer. Both visit one lambda per alternative, so a
// new alternative needs an entry in each, and `DataError` and `Fault` render themselves.
LlError LlError::from_heap_error(EphemeralHeapError error, std::source_location loc) {
  // `os` is a pointer obtained from `error`, so it is used up here, before the next line moves
  // `error` away.
  if (const base::AnyError* os = error.heap_error()) return LlError(base::Fault::system(*os, loc));
  return LlError(base::Fault::internal_error(std::move(error), loc));
}

std::string LlError::to_string() const {
  // Each lambda has to return `std::string`, as `std::visit` accepts only one return type; that is
  // why the bare literal of `SymlinkLoop` is wrapped.
  return std::visit(
      Overloaded{
          [](const NotRepoInterior& e) {
            return fmt::format("inode {} is not a repo child", e.ino);
          },
          [](const OutsideRepoInterior& e) {
            return fmt::format("inode {} is outside any repo interior", e.ino);
          },
          [](const PathNotFound& e) {
            std::string text = fmt::format("'{}' not found in inode {}", e.name, e.parent);
            if (!e.why.empty()) text += " (" + e.why + ")";
            return text;
          },
          [](const NotEmpty& e) {
            // `at_service` does not show in the text: a caller that needs it has to read the
            // variant.
            return fmt::format("'{}' in inode {} is not empty", e.name, e.parent);
          },
          [](const SymlinkLoop&) { return std::string("symlink loop"); },
          [](const IsDirectory& e) { return fmt::format("inode {} is a directory", e.ino); },
          [](const NotDirectory& e) { return fmt::format("inode {} is not a directory", e.ino); },
          [](const Unsupported& e) { return fmt::format("'{}' is not supported", e.what); },
          [](const Posix& e) {
            // The number is printed as it stands, not translated to a system message: 22 with the
            // text "bad offset" gives "posix errno 22: bad offset", and without a text just "posix
            // errno 22".
            std::string text = fmt::format("posix errno {}", e.errno_value);
            if (!e.what.empty()) text += ": " + e.what;
            return text;
          },
          [](const NotMounted& e) {
            // The arguments go org, repo, repo, org, because the command names the repository
            // first: org "o" and repo "r" give 'o/r' and then `tolv repo open r --org o`.
            return fmt::format(
                "repo '{}/{}' is not mounted; run `tolv repo open {} --org {}` to mount", e.org,
                e.repo, e.repo, e.org);
          },
          [](const Stale& e) { return fmt::format("inode {} is stale (detached)", e.addr); },
          [](const InvalidArgument& e) { return "invalid argument: " + e.message; },
          [](const DataError& e) { return e.to_string(); },
          [](const base::Fault& f) { return f.to_string(); },
      },
      v_);
}

void LlError::debug_fmt(base::DebugWriter& w) const {
  // The lambdas capture `w` by reference, which holds because `std::visit` calls the chosen one
  // before it returns.
  std::visit(
      Overloaded{
          [&](const NotRepoInterior& e) { w.tuple("NotRepoInterior").field(e.ino).finish(); },
          [&](const OutsideRepoInterior& e) {
            w.tuple("OutsideRepoInterior").field(e.ino).finish();
          },
          [&](const PathNotFound& e) {
            // The builder is kept in a variable because `why` is added conditionally, and `finish`
            // must come after the last field.
            auto r = w.record("PathNotFound");
            r.field("parent", e.parent).field("name", e.name);
            if (!e.why.empty()) r.field("why", e.why);
            r.finish();
          },
          [&](const NotEmpty& e) {
            w.record("NotEmpty").field("parent", e.parent).field("name", e.name).finish();
          },
          [&](const SymlinkLoop&) { w.raw("SymlinkLoop"); },
          [&](const IsDirectory& e) { w.tuple("IsDirectory").field(e.ino).finish(); },
          [&](const NotDirectory& e) { w.tuple("NotDirectory").field(e.ino).finish(); },
          [&](const Unsupported& e) { w.tuple("Unsupported").field(e.what).finish(); },
          [&](const Posix& e) {
            // Built in steps like `PathNotFound`, so that an empty text leaves a one-element
            // tuple.
            auto t = w.tuple("Posix");
            t.field(e.errno_value);
            if (!e.what.empty()) t.field(e.what);
            t.finish();
          },
          [&](const NotMounted& e) {
            w.record("NotMounted").field("org", e.org).field("repo", e.repo).finish();
          },
          [&](const Stale& e) { w.record("Stale").field("addr", e.addr).finish(); },
          [&](const InvalidArgument& e) { w.tuple("InvalidArgument").field(e.message).finish(); },
          [&](const DataError& e) { w.tuple("Data").field(e).finish(); },
          [&](const base::Fault& f) { w.tuple("Fault").field(f).finish(); },
      },
      v_);
}

}  // namespace tolv::errors

// Texts of the data layer's errors.
#include "errors/data_error.hpp"

#include "base/text.hpp"
#include "errors/overloaded.hpp"

namespace tolv::errors {

namespace {

// A name as error texts show it: escaped as paths are, so that a name from the service or a
// caller cannot break a text or a log line, but between the text's own single quotes.
std::string shown_name(std::string_view name) {
  const std::string quoted = base::quoted_path(name);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

std::string DataError::to_string() const {
  return std::visit(
      Overloaded{
          [](const OrgNotFound& e) { return "org '" + shown_name(e.org) + "' not found"; },
          [](const RepoNotFound& e) {
            return "repo '" + shown_name(e.org + "/" + e.repo) + "' not found";
          },
          [](const ReadOnly&) { return std::string("repo is read-only"); },
          [](const MountModeMismatch& e) {
            return "org '" + e.org + "' is in 'mount all' mode; explicit mode required";
          },
          [](const CommitHasConflicts& e) {
            return "commit '" + e.commit.to_string() + "' has conflicts";
          },
          [](const NoActiveChange&) {
            return std::string(
                "no active change on this empty repo \u2014 write a file or run 'tolv new' first");
          },
          [](const ErrorWithContext& e) { return e.to_string(); },
          [](const base::Fault& f) { return f.to_string(); },
      },
      v_);
}

void DataError::debug_fmt(base::DebugWriter& w) const {
  std::visit(
      Overloaded{
          [&](const OrgNotFound& e) { w.tuple("OrgNotFound").field(e.org).finish(); },
          [&](const RepoNotFound& e) {
            w.tuple("RepoNotFound").field(e.org).field(e.repo).finish();
          },
          [&](const ReadOnly&) { w.raw("ReadOnly"); },
          [&](const MountModeMismatch& e) { w.tuple("MountModeMismatch").field(e.org).finish(); },
          [&](const CommitHasConflicts& e) {
            w.tuple("CommitHasConflicts").field(e.commit).finish();
          },
          [&](const NoActiveChange&) { w.raw("NoActiveChange"); },
          [&](const ErrorWithContext& e) { w.tuple("Sdk").field(e).finish(); },
          [&](const base::Fault& f) { w.tuple("Fault").field(f).finish(); },
      },
      v_);
}

}  // namespace tolv::errors

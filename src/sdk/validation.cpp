// The parameter checks of the REST calls.
#include "sdk/validation.hpp"

#include "base/ids.hpp"
#include "base/text.hpp"

namespace tolv::sdk {
namespace {

// The one rule shared by org and repo names.
void check_name(ValidationErrors& report, std::string_view param, std::string_view value) {
  // The two checks exclude each other: an empty value fails only "length", while "." and ".." have
  // characters and fail only "dot_segment".
  if (base::utf8_char_count(value) < 1) {
    report.add("path", param, {"length", {{"min", 1}, {"value", std::string(value)}}});
  }
  // Only these exact values are caught; "..." or "a.b" passes.
  if (value == "." || value == "..") {
    report.add("path", param, {"dot_segment", {{"value", std::string(value)}}});
  }
}

std::expected<void, RestError> to_check(ValidationErrors report) {
  if (report.empty()) return {};
  return std::unexpected(parameter_validation_error(std::move(report)));
}

}  // namespace

void ValidationErrors::add(std::string_view group, std::string_view param,
                           ValidationFailure failure) {
  Group* g = nullptr;
  for (auto& existing : groups_) {
    // The loop need not stop at a match, because a group is inserted only when none has its name,
    // so at most one can match.
    if (existing.name == group) g = &existing;
  }
  if (!g) {
    // "path" sorts before "query", the order the report shows them in.
    auto at = groups_.begin();
    while (at != groups_.end() && at->name < group) ++at;
    // The pointer is taken from the iterator that insert returns, since inserting may move the
    // whole vector. With only "query" present, "path" is placed at the front because "query" <
    // "path" is false at the first step.
    g = &*groups_.insert(at, Group{std::string(group), {}});
  }
  for (auto& p : g->params) {
    if (p.name == param) {
      p.failures.push_back(std::move(failure));
      return;
    }
  }
  // New parameters go to the end, so within a group they keep the order in which they first
  // failed.
  g->params.push_back(Param{std::string(param), {std::move(failure)}});
}

const std::vector<ValidationFailure>* ValidationErrors::failures(std::string_view group,
                                                                 std::string_view param) const {
  for (const auto& g : groups_) {
    if (g.name != group) continue;
    for (const auto& p : g.params) {
      // The pointer refers into this report, so a later `add` or the end of the report can
      // invalidate it.
      if (p.name == param) return &p.failures;
    }
  }
  return nullptr;
}

size_t ValidationErrors::failing_params() const {
  size_t n = 0;
  // This counts parameters and not failures: an empty change id fails two rules but adds 1.
  for (const auto& g : groups_) n += g.params.size();
  return n;
}

std::string ValidationErrors::to_string() const {
  std::string s;
  for (const auto& g : groups_) {
    for (const auto& p : g.params) {
      for (const auto& f : p.failures) {
        if (!s.empty()) s += "; ";
        s += g.name + "." + p.name + ": " + f.code + " ";
        nlohmann::json params = nlohmann::json::object();
        for (const auto& [k, v] : f.params) params[k] = v;
        // The value comes from the caller and may not be valid UTF-8. By default dump would throw
        // on that; the replace handler writes U+FFFD instead, so building the message does not
        // fail for this reason. The indent of -1 keeps the object on one line.
        s += params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
    }
  }
  return s;
}

void ValidationErrors::debug_fmt(base::DebugWriter& w) const {
  w.tuple("ValidationErrors").field(to_string()).finish();
}

ValidationErrors validate_get_repo(std::string_view org, std::string_view repo) {
  ValidationErrors report;
  check_name(report, "org", org);
  check_name(report, "repo", repo);
  return report;
}

ValidationErrors validate_list_repos(std::string_view org, std::optional<int64_t> limit) {
  ValidationErrors report;
  check_name(report, "org", org);
  // An absent limit passes, so the "query" group appears only when a given limit is out of range;
  // 1 and 100 themselves are accepted.
  if (limit && (*limit < 1 || *limit > 100)) {
    report.add("query", "limit", {"range", {{"min", 1}, {"max", 100}, {"value", *limit}}});
  }
  return report;
}

ValidationErrors validate_create_mp_session(std::string_view org, std::string_view repo,
                                            std::string_view change_id) {
  ValidationErrors report;
  check_name(report, "org", org);
  check_name(report, "repo", repo);
  // There is no early return after this check, so an empty id also goes on to the parser and is
  // reported as "length" and then "regex".
  if (base::utf8_char_count(change_id) < 1) {
    report.add("path", "change_id", {"length", {{"min", 1}, {"value", std::string(change_id)}}});
  }
  // The change-id text form, ^[zyxwvutsrqponmlk]{32}$, is exactly what the id parser accepts.
  if (!base::ChangeId::parse(change_id)) {
    report.add("path", "change_id", {"regex", {{"value", std::string(change_id)}}});
  }
  return report;
}

std::expected<void, RestError> check_get_repo(std::string_view org, std::string_view repo) {
  return to_check(validate_get_repo(org, repo));
}
std::expected<void, RestError> check_list_repos(std::string_view org,
                                                std::optional<int64_t> limit) {
  return to_check(validate_list_repos(org, limit));
}
std::expected<void, RestError> check_create_mp_session(std::string_view org, std::string_view repo,
                                                       std::string_view change_id) {
  return to_check(validate_create_mp_session(org, repo, change_id));
}

RestError parameter_validation_error(ValidationErrors report) {
  // The report is moved in as the cause, so a caller can get it back from the error with
  // `find<ValidationErrors>()` and read the single failures.
  return RestError(GeneralError::with_context("parameter validation", std::move(report)));
}

}  // namespace tolv::sdk

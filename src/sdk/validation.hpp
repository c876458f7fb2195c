// Checks of the REST calls' parameters, run before anything is sent.
//
// Every check of a call runs, so one report can hold several failures. A report with any
// failure becomes `RestError::Client` with the message "parameter validation" and the report as
// its cause; such a failure is never retried.
//
// Rules, in the order they run:
//   org, repo      at least one character ("length": min, value); not exactly "." or ".."
//                  ("dot_segment": value), since such a path segment would be dropped from the
//                  URL and send the request to another resource
//   change_id      at least one character ("length"); exactly 32 letters k to z ("regex": value)
//   limit          when given, 1 to 100 ("range": min, max, value)
// Characters are counted as Unicode characters. cursor and tags have no rules.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/debug_form.hpp"
#include "sdk/sdk_error.hpp"

namespace tolv::sdk {

struct ValidationFailure {
  std::string code;                              // "length", "range", "regex", "dot_segment"
  std::map<std::string, nlohmann::json> params;  // named parameters of the failed rule
  bool operator==(const ValidationFailure&) const = default;
};

// The validation report: group ("path" or "query") -> parameter -> failures in check order.
class ValidationErrors {
 public:
  void add(std::string_view group, std::string_view param, ValidationFailure failure);
  bool empty() const { return groups_.empty(); }

  // The failures of one parameter, or null when it has none.
  const std::vector<ValidationFailure>* failures(std::string_view group,
                                                 std::string_view param) const;
  // Number of failing parameters over all groups.
  size_t failing_params() const;

  // "path.org: length {"min":1,"value":""}; query.limit: range {...}"
  std::string to_string() const;
  void debug_fmt(base::DebugWriter& w) const;

 private:
  struct Param {
    std::string name;
    std::vector<ValidationFailure> failures;
  };
  struct Group {
    std::string name;
    std::vector<Param> params;
  };
  std::vector<Group> groups_;  // "path" before "query"
};

// The reports of the three calls; empty when the parameters pass.
ValidationErrors validate_get_repo(std::string_view org, std::string_view repo);
ValidationErrors validate_list_repos(std::string_view org, std::optional<int64_t> limit);
ValidationErrors validate_create_mp_session(std::string_view org, std::string_view repo,
                                            std::string_view change_id);

// The checks as the calls run them: nothing, or RestError::Client("parameter validation").
std::expected<void, RestError> check_get_repo(std::string_view org, std::string_view repo);
std::expected<void, RestError> check_list_repos(std::string_view org, std::optional<int64_t> limit);
std::expected<void, RestError> check_create_mp_session(std::string_view org, std::string_view repo,
                                                       std::string_view change_id);

// RestError::Client with the message "parameter validation" and `report` as its cause.
RestError parameter_validation_error(ValidationErrors report);

}  // namespace tolv::sdk

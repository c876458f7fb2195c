// The records of the REST API's JSON answers: the repository record, a page of the repository
// listing, the multiplayer-session answer and the error body.
//
// Each record decodes from a whole answer body with `from_json`, which fails with a
// `JsonDecodeError` naming the path and position of the failing value (see json_reader.hpp
// for the rules every record follows). The error body is written out again as compact JSON for
// the texts of `RestError::ClientError` and `ServerError`.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/debug_form.hpp"
#include "base/secret.hpp"
#include "sdk/json_reader.hpp"
#include "sdk/rfc3339.hpp"

namespace tolv::sdk {

// One repository: the answer of the repository request and each element of a listing page.
struct Repo200ResponseRepo {
  std::string id;  // the repository id of every gRPC request
  std::string org;
  std::string name;
  std::string default_bookmark;
  std::string head_change_id;
  std::optional<nlohmann::json> upstream;  // absent when missing or null
  UtcTime created_at;
  std::map<std::string, std::string> tags;

  static std::expected<Repo200ResponseRepo, JsonDecodeError> from_json(std::string_view body);
  void debug_fmt(base::DebugWriter& w) const;
};

// One page of the repository listing.
struct Repo200Response {
  std::optional<std::string> next_cursor;  // absent when missing or null
  bool has_more = false;
  std::vector<Repo200ResponseRepo> repos;  // in the server's order

  static std::expected<Repo200Response, JsonDecodeError> from_json(std::string_view body);
  void debug_fmt(base::DebugWriter& w) const;
};

// The answer of the multiplayer-session request. The token is a secret: its debug form is
// "[REDACTED]".
struct Mp200Response {
  std::string session_uri;
  base::SecretString token;

  static std::expected<Mp200Response, JsonDecodeError> from_json(std::string_view body);
  void debug_fmt(base::DebugWriter& w) const;
};

struct ErrorResponseItem {
  std::string code;
  std::string message;
  std::optional<std::map<std::string, nlohmann::json>> details;  // absent when missing or null

  void debug_fmt(base::DebugWriter& w) const;
};

// The body of every error status that the API lists.
struct ErrorResponse {
  ErrorResponseItem error;

  static std::expected<ErrorResponse, JsonDecodeError> from_json(std::string_view body);
  // Compact JSON, keys in the order error, code, message, details; details written as null
  // when absent:  {"error":{"code":"not_found","message":"missing","details":null}}
  std::string to_compact_json() const;
  void debug_fmt(base::DebugWriter& w) const;
};

}  // namespace tolv::sdk

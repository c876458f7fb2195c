// Decoding and writing the REST API's JSON records.
#include "sdk/rest_types.hpp"

#include <array>

namespace tolv::sdk {
namespace {

using json::JsonReader;
using json::Node;
using json::RecordShape;
using Result = JsonReader::Result;

// Shared by both failures of read_date_time: a number gives "invalid type" and an unparsable
// string "invalid value", with the same expectation after it.
constexpr std::string_view kDateTimeExpecting = "an RFC 3339 formatted date and time string";

// Writes already-formed text into a debug form.
struct RawDebug {
  std::string text;
  void debug_fmt(base::DebugWriter& w) const { w.raw(text); }
};

// One-line JSON without added spaces, non-ASCII characters left as UTF-8. The replace handler puts
// U+FFFD in place of invalid UTF-8; the default handler would throw while a debug or error text is
// being built.
std::string compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only a string node is parsed, and out is assigned only after the parse succeeds. The offset is
// applied by then, so 10:00:00+02:00 is held as 08:00:00 UTC.
Result read_date_time(JsonReader& r, const Node& node, UtcTime& out) {
  if (node.kind != Node::Kind::String) return r.invalid_type(node, kDateTimeExpecting);
  auto t = UtcTime::parse_rfc3339(node.text);
  if (!t) return r.invalid_value(node, kDateTimeExpecting);
  out = *t;
  return std::nullopt;
}

Result read_repo(JsonReader& r, const Node& node, Repo200ResponseRepo& out) {
  // A name's position is the field number handed to the lambda below, and its place when a record
  // arrives as an array. Names, flags and switch cases must therefore change together.
  static constexpr std::array<std::string_view, 8> kFields = {
      "id", "org", "name", "default_bookmark", "head_change_id", "upstream", "created_at", "tags"};
  // The one false is index 5, upstream. It lets an object omit the key; the array form still needs
  // every position filled.
  static constexpr std::array<bool, 8> kRequired = {true, true,  true, true,
                                                    true, false, true, true};
  static constexpr RecordShape kShape{"struct Repo200ResponseRepo",
                                      "struct Repo200ResponseRepo with 8 elements", kFields,
                                      kRequired};
  return r.record(node, kShape, [&](size_t field, const Node& v) -> Result {
    switch (field) {
      case 0:
        return r.string(v, out.id);
      case 1:
        return r.string(v, out.org);
      case 2:
        return r.string(v, out.name);
      case 3:
        return r.string(v, out.default_bookmark);
      case 4:
        return r.string(v, out.head_change_id);
      case 5:
        return r.optional_value(v, out.upstream);
      case 6:
        return read_date_time(r, v, out.created_at);
      default:
        return r.string_map(v, out.tags);
    }
  });
}

Result read_page(JsonReader& r, const Node& node, Repo200Response& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"next_cursor", "has_more", "repos"};
  static constexpr std::array<bool, 3> kRequired = {false, true, true};
  static constexpr RecordShape kShape{"struct Repo200Response",
                                      "struct Repo200Response with 3 elements", kFields, kRequired};
  return r.record(node, kShape, [&](size_t field, const Node& v) -> Result {
    switch (field) {
      case 0:
        return r.optional_string(v, out.next_cursor);
      case 1:
        return r.boolean(v, out.has_more);
      default:
        out.repos.clear();
        return r.sequence(v, [&](size_t, const Node& item) -> Result {
          // The element is appended first and filled in place. A failure leaves it half filled,
          // but decode then drops the whole page.
          return read_repo(r, item, out.repos.emplace_back());
        });
    }
  });
}

Result read_mp(JsonReader& r, const Node& node, Mp200Response& out) {
  static constexpr std::array<std::string_view, 2> kFields = {"session_uri", "token"};
  static constexpr std::array<bool, 2> kRequired = {true, true};
  // The first text names the record when the value has the wrong kind, the second when an array is
  // too short, as in "invalid length 1, expected struct Mp200Response with 2 elements". The count
  // is literal text and must follow kFields.
  static constexpr RecordShape kShape{"struct Mp200Response",
                                      "struct Mp200Response with 2 elements", kFields, kRequired};
  return r.record(node, kShape, [&](size_t field, const Node& v) -> Result {
    if (field == 0) return r.string(v, out.session_uri);
    // The token goes into a SecretString, so the kind check is done by hand here, with the same
    // expected text that r.string reports.
    if (v.kind != Node::Kind::String) return r.invalid_type(v, "a string");
    out.token = base::SecretString(v.text);
    return std::nullopt;
  });
}

Result read_error_item(JsonReader& r, const Node& node, ErrorResponseItem& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"code", "message", "details"};
  static constexpr std::array<bool, 3> kRequired = {true, true, false};
  static constexpr RecordShape kShape{
      "struct ErrorResponseItem", "struct ErrorResponseItem with 3 elements", kFields, kRequired};
  return r.record(node, kShape, [&](size_t field, const Node& v) -> Result {
    switch (field) {
      case 0:
        return r.string(v, out.code);
      case 1:
        return r.string(v, out.message);
      default:
        return r.optional_value_map(v, out.details);
    }
  });
}

Result read_error_response(JsonReader& r, const Node& node, ErrorResponse& out) {
  static constexpr std::array<std::string_view, 1> kFields = {"error"};
  static constexpr std::array<bool, 1> kRequired = {true};
  static constexpr RecordShape kShape{"struct ErrorResponse", "struct ErrorResponse with 1 element",
                                      kFields, kRequired};
  // With a single field the index can only be 0, so it is ignored. A failure inside the item keeps
  // the outer key in its path, as in "error".
  return r.record(node, kShape, [&](size_t, const Node& v) -> Result {
    return read_error_item(r, v, out.error);
  });
}

template <class T, class Read>
std::expected<T, JsonDecodeError> decode(std::string_view body, Read read) {
  JsonReader r(body);
  auto root = r.parse();
  if (!root) return std::unexpected(std::move(root.error()));
  // The record is filled from the parsed tree, and a Result that holds a value means failure.
  // Since out is returned only after read succeeds, a caller gets a complete record or an error,
  // not a partial one.
  T out{};
  if (auto e = read(r, **root, out)) return std::unexpected(std::move(*e));
  return out;
}

// Joins the entries in the map's key order, so b and a come out as {"a":2,"b":1}, and an empty map
// gives {}. Keys pass through compact as JSON strings, which escapes quotes and control characters
// in them.
std::string details_text(const std::map<std::string, nlohmann::json>& details) {
  std::string s = "{";
  bool first = true;
  for (const auto& [k, v] : details) {
    if (!first) s += ',';
    first = false;
    s += compact(nlohmann::json(k));
    s += ':';
    s += compact(v);
  }
  s += '}';
  return s;
}

}  // namespace

std::expected<Repo200ResponseRepo, JsonDecodeError> Repo200ResponseRepo::from_json(
    std::string_view body) {
  return decode<Repo200ResponseRepo>(body, read_repo);
}

std::expected<Repo200Response, JsonDecodeError> Repo200Response::from_json(std::string_view body) {
  return decode<Repo200Response>(body, read_page);
}

std::expected<Mp200Response, JsonDecodeError> Mp200Response::from_json(std::string_view body) {
  return decode<Mp200Response>(body, read_mp);
}

std::expected<ErrorResponse, JsonDecodeError> ErrorResponse::from_json(std::string_view body) {
  return decode<ErrorResponse>(body, read_error_response);
}

// Assembled by hand to keep the key order: a nlohmann::json object sorts its keys and would put
// details before message. The code and message still go through compact for quoting and escaping.
std::string ErrorResponse::to_compact_json() const {
  std::string s = "{\"error\":{\"code\":";
  s += compact(nlohmann::json(error.code));
  s += ",\"message\":";
  s += compact(nlohmann::json(error.message));
  s += ",\"details\":";
  // An empty map and an absent one stay distinct, {} against null.
  s += error.details ? details_text(*error.details) : "null";
  s += "}}";
  return s;
}

// The upstream value and the tags are rendered to text first and passed as RawDebug. Tags appear
// in key order with ": " and ", " between the parts, unlike the compact form of details_text.
void Repo200ResponseRepo::debug_fmt(base::DebugWriter& w) const {
  std::optional<RawDebug> up;
  if (upstream) up = RawDebug{compact(*upstream)};
  std::string tag_text = "{";
  bool first = true;
  for (const auto& [k, v] : tags) {
    if (!first) tag_text += ", ";
    first = false;
    base::append_quoted(tag_text, k);
    tag_text += ": ";
    base::append_quoted(tag_text, v);
  }
  tag_text += "}";
  w.record("Repo200ResponseRepo")
      .field("id", id)
      .field("org", org)
      .field("name", name)
      .field("default_bookmark", default_bookmark)
      .field("head_change_id", head_change_id)
      .field("upstream", up)
      .field("created_at", created_at)
      .field("tags", RawDebug{std::move(tag_text)})
      .finish();
}

void Repo200Response::debug_fmt(base::DebugWriter& w) const {
  w.record("Repo200Response")
      .field("next_cursor", next_cursor)
      .field("has_more", has_more)
      .field("repos", repos)
      .finish();
}

void Mp200Response::debug_fmt(base::DebugWriter& w) const {
  // The token is passed as the SecretString itself, which prints as [REDACTED]; passing its
  // exposed text would print the secret.
  w.record("Mp200Response").field("session_uri", session_uri).field("token", token).finish();
}

void ErrorResponseItem::debug_fmt(base::DebugWriter& w) const {
  std::optional<RawDebug> d;
  if (details) d = RawDebug{details_text(*details)};
  w.record("ErrorResponseItem")
      .field("code", code)
      .field("message", message)
      .field("details", d)
      .finish();
}

void ErrorResponse::debug_fmt(base::DebugWriter& w) const {
  w.record("ErrorResponse").field("error", error).finish();
}

}  // namespace tolv::sdk

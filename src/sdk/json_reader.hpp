// Reading JSON answers into records, with the failing path and position in every error.
//
// nlohmann/json does the lexing and parsing (through its SAX interface); this file adds what it
// cannot give: the line and column of every value, the keys of an object in document order
// with duplicates kept (so that a record can refuse a duplicate field), and error texts that
// name the path of the failing value. Records are decoded from the resulting tree with the
// `JsonReader` helpers: unknown keys are skipped, a record may also arrive as an array of its
// field values in declaration order, and failures read like
//   missing field `has_more` at line 1 column 25
//   invalid type: null, expected a string at line 1 column 30
// inside "JSON deserialization error at path '{path}': {message}". Paths are written
// "repos[0].created_at"; the document itself is ".".
//
// Syntax error texts never quote the input (an answer may carry a session token).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/debug_form.hpp"
#include "sdk/json_decode_error.hpp"

namespace tolv::sdk::json {

// One parsed JSON value with its place in the text.
struct Member;
struct Node {
  enum class Kind : uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;
  std::vector<Node> items;      // Array
  std::vector<Member> members;  // Object, in document order, duplicates kept
  // Byte offsets: just after the value's first byte, and just after its last byte.
  size_t start = 0;
  size_t end = 0;
};
struct Member {
  std::string key;
  size_t key_end = 0;  // just after the key's closing quote
  Node value;
};

// The shape of a record: its expecting texts and its fields in declaration order.
struct RecordShape {
  std::string_view expecting;    // "struct Mp200Response"
  std::string_view length_text;  // "struct Mp200Response with 2 elements"
  std::span<const std::string_view> fields;
  std::span<const bool> required;  // one per field
};

class JsonReader {
 public:
  using Result = std::optional<JsonDecodeError>;  // nothing on success

  explicit JsonReader(std::string_view body) : body_(body) {}

  // Parses the whole body. REQUIRES: called once, before the other members.
  std::expected<const Node*, JsonDecodeError> parse();

  // Decodes `node` as a record: for an object, `field(index, value)` is called for each known
  // key in document order (unknown keys are skipped, a repeated key fails); for an array, for
  // each element, which must number exactly as many as the fields. A missing required field
  // fails; `field` is not called for a missing optional one.
  template <class F>
  Result record(const Node& node, const RecordShape& shape, F&& field);
  // Decodes `node` as an array, calling `element(index, value)` for each element.
  template <class F>
  Result sequence(const Node& node, F&& element);

  Result string(const Node& node, std::string& out);
  // null means absent.
  Result optional_string(const Node& node, std::optional<std::string>& out);
  Result boolean(const Node& node, bool& out);
  // An object whose values are strings; a repeated key keeps its last value.
  template <class Map>
  Result string_map(const Node& node, Map& out);
  // An object of any values (null means absent); a repeated key keeps its last value.
  template <class Map>
  Result optional_value_map(const Node& node, std::optional<Map>& out);
  // Any value; null means absent.
  Result optional_value(const Node& node, std::optional<nlohmann::json>& out);

  // Failures at the current path.
  JsonDecodeError invalid_type(const Node& node, std::string_view expected) const;
  JsonDecodeError invalid_value(const Node& node, std::string_view expected) const;
  JsonDecodeError error_at(std::string message, size_t offset) const;

  // The node as a JSON value; a repeated key keeps its last value.
  static nlohmann::json to_value(const Node& node);

 private:
  using Segment = std::variant<std::string, size_t>;
  class PathGuard {
   public:
    PathGuard(JsonReader& r, Segment s) : r_(r) { r_.path_.push_back(std::move(s)); }
    ~PathGuard() { r_.path_.pop_back(); }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

   private:
    JsonReader& r_;
  };

  static std::string found_text(const Node& node);

  std::string_view body_;
  Node root_;
  std::vector<Segment> path_;
};

template <class F>
JsonReader::Result JsonReader::record(const Node& node, const RecordShape& shape, F&& field) {
  const size_t n = shape.fields.size();
  if (node.kind == Node::Kind::Object) {
    std::vector<bool> seen(n, false);
    for (const Member& m : node.members) {
      size_t i = 0;
      while (i < n && shape.fields[i] != m.key) ++i;
      if (i == n) continue;
      if (seen[i]) return error_at("duplicate field `" + m.key + "`", m.key_end);
      seen[i] = true;
      PathGuard g(*this, m.key);
      if (auto e = field(i, m.value)) return e;
    }
    for (size_t i = 0; i < n; ++i) {
      if (!seen[i] && shape.required[i]) {
        return error_at("missing field `" + std::string(shape.fields[i]) + "`", node.end);
      }
    }
    return std::nullopt;
  }
  if (node.kind == Node::Kind::Array) {
    for (size_t i = 0; i < n; ++i) {
      if (i >= node.items.size()) {
        return error_at(
            "invalid length " + std::to_string(i) + ", expected " + std::string(shape.length_text),
            node.end);
      }
      PathGuard g(*this, i);
      if (auto e = field(i, node.items[i])) return e;
    }
    if (node.items.size() > n) return error_at("trailing characters", node.items[n].start);
    return std::nullopt;
  }
  return invalid_type(node, shape.expecting);
}

template <class F>
JsonReader::Result JsonReader::sequence(const Node& node, F&& element) {
  if (node.kind != Node::Kind::Array) return invalid_type(node, "a sequence");
  for (size_t i = 0; i < node.items.size(); ++i) {
    PathGuard g(*this, i);
    if (auto e = element(i, node.items[i])) return e;
  }
  return std::nullopt;
}

template <class Map>
JsonReader::Result JsonReader::string_map(const Node& node, Map& out) {
  if (node.kind != Node::Kind::Object) return invalid_type(node, "a map");
  for (const Member& m : node.members) {
    PathGuard g(*this, m.key);
    std::string v;
    if (auto e = string(m.value, v)) return e;
    out.insert_or_assign(m.key, std::move(v));
  }
  return std::nullopt;
}

template <class Map>
JsonReader::Result JsonReader::optional_value_map(const Node& node, std::optional<Map>& out) {
  if (node.kind == Node::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  if (node.kind != Node::Kind::Object) return invalid_type(node, "a map");
  Map m;
  for (const Member& member : node.members) m.insert_or_assign(member.key, to_value(member.value));
  out = std::move(m);
  return std::nullopt;
}

}  // namespace tolv::sdk::json

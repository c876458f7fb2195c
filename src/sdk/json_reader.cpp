// The position-tracking JSON tree and the texts of decoding failures.
#include "sdk/json_reader.hpp"

#include <iterator>

#include "base/debug_form.hpp"

namespace tolv::sdk {

std::string JsonDecodeError::to_string() const {
  return "JSON deserialization error at path '" + path_ + "': " + message_;
}

void JsonDecodeError::debug_fmt(base::DebugWriter& w) const {
  w.record("JsonDecodeError").field("path", path_).field("message", message_).finish();
}

namespace json {
namespace {

// Nesting deeper than this is refused, so that no later walk of the tree can exhaust the stack.
constexpr size_t kMaxDepth = 128;

// Walks the body for nlohmann's lexer and records how far it has read, which is where the
// value just reported ends (numbers excepted: the lexer reads one byte past them).
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The next byte to hand out. After `++` it is also one past the last byte the lexer has
  // consumed.
  const char* p = nullptr;
  // Points at a variable owned by `parse`. nlohmann copies and moves its iterators, so progress is
  // written through this shared pointer; a count kept inside the iterator would be lost with the
  // copy.
  const char** read_up_to = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *read_up_to = p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
};

// One open array or object. `node` points into a vector of the parent node, which stays valid
// because a parent gains elements only while it is on top of the stack, that is, once its open
// child has been closed.
struct Frame {
  Node* node;
  bool value_pending = false;  // an object whose last key still waits for its value
};

// Builds the tree from nlohmann's SAX events.
class TreeBuilder {
 public:
  using json_t = nlohmann::json;

  // `read_up_to` must point into the same buffer as `body`, since offsets are taken as the
  // distance between the two, and all three arguments must outlive the builder.
  TreeBuilder(std::string_view body, const char** read_up_to, Node& root)
      : body_(body), read_up_to_(read_up_to), root_(root) {}

  bool null() { return scalar(Node::Kind::Null, false); }
  bool boolean(bool v) {
    Node* n = place(Node::Kind::Bool, false);
    n->boolean = v;
    return true;
  }
  // nlohmann reports a number here when its text starts with a minus and as unsigned otherwise: -5
  // becomes Integer, 5 becomes Unsigned. A whole number too large for 64 bits arrives as a float.
  bool number_integer(json_t::number_integer_t v) {
    Node* n = place(Node::Kind::Integer, true);
    n->integer = v;
    return true;
  }
  bool number_unsigned(json_t::number_unsigned_t v) {
    Node* n = place(Node::Kind::Unsigned, true);
    n->unsigned_integer = v;
    return true;
  }
  bool number_float(json_t::number_float_t v, const json_t::string_t&) {
    Node* n = place(Node::Kind::Float, true);
    n->floating = v;
    return true;
  }
  // The string is the lexer's own buffer, which SAX handlers may move from, so long texts are not
  // copied.
  bool string(json_t::string_t& v) {
    Node* n = place(Node::Kind::String, false);
    n->text = std::move(v);
    return true;
  }
  bool binary(json_t::binary_t&) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(json_t::string_t& k) {
    Frame& f = stack_.back();
    // The member is added with an empty value that `place` fills at the next event. A repeated key
    // simply adds another member; `record` depends on seeing both to refuse duplicates.
    f.node->members.push_back(Member{std::move(k), offset(), Node{}});
    f.value_pending = true;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while
    // parsing value - invalid literal; last read: 'tru'": keep the reason, drop the quoted input.
    std::string what = ex.what();
    // The token is matched together with its surrounding words, so the same characters elsewhere
    // in the reason are left alone.
    const std::string quoted = "; last read: '" + last_token + "'";
    if (const size_t q = what.find(quoted); q != std::string::npos) what.erase(q, quoted.size());
    if (const size_t p = what.find("parse error"); p != std::string::npos) {
      if (const size_t colon = what.find(": ", p); colon != std::string::npos) {
        what.erase(0, colon + 2);
      }
    }
    fail(std::move(what), position);
    return false;
  }

  std::optional<std::pair<std::string, size_t>> failure;  // message and offset
  std::vector<std::variant<std::string, size_t>> failure_path;

 private:
  size_t offset() const { return static_cast<size_t>(*read_up_to_ - body_.data()); }

  // The end of the number just read: the lexer has read one byte past it unless it hit the end.
  size_t number_end() const {
    // A JSON number ends in a digit, so a last byte that is no digit is the one read past it. In
    // `12,` the offset is 3 and the end becomes 2; for a body of just `12` the offset is already 2
    // and stays.
    size_t end = offset();
    if (end > 0 && (body_[end - 1] < '0' || body_[end - 1] > '9')) --end;
    return end;
  }

  // Finds the slot for the next value: the root when nothing is open, a new element in an array,
  // or the value of the last key in an object. Filling that value clears `value_pending`, so a
  // later failure in the object is no longer blamed on that key.
  Node* place(Node::Kind kind, bool number) {
    Node* n;
    if (stack_.empty()) {
      n = &root_;
    } else if (Frame& f = stack_.back(); f.node->kind == Node::Kind::Array) {
      n = &f.node->items.emplace_back();
    } else {
      n = &f.node->members.back().value;
      f.value_pending = false;
    }
    n->kind = kind;
    n->end = number ? number_end() : offset();
    n->start = n->end;  // scalars: only their end is used
    return n;
  }
  bool scalar(Node::Kind kind, bool number) {
    place(kind, number);
    return true;
  }
  bool open(Node::Kind kind) {
    // Checked before the node is placed: 128 nested containers are accepted, and the 129th fails
    // with the path of the container around it.
    if (stack_.size() >= kMaxDepth) {
      fail("recursion limit exceeded", offset());
      return false;
    }
    Node* n = place(kind, false);
    n->start = offset();
    stack_.push_back(Frame{n});
    return true;
  }
  bool close() {
    stack_.back().node->end = offset();
    stack_.pop_back();
    return true;
  }
  // Derives the path from the open containers. An outer array adds the index of its last element,
  // which is the one still open; the innermost array adds none, as the failing element has no node
  // yet. For `{"repos":[{"a":1},{"b":x` the path is repos[1].b, because `b` still waits for its
  // value.
  void fail(std::string message, size_t at) {
    failure.emplace(std::move(message), at);
    for (size_t i = 0; i < stack_.size(); ++i) {
      const Node* n = stack_[i].node;
      const bool last = i + 1 == stack_.size();
      if (n->kind == Node::Kind::Array) {
        if (!last) failure_path.emplace_back(n->items.size() - 1);
      } else if (!n->members.empty() && (!last || stack_[i].value_pending)) {
        failure_path.emplace_back(n->members.back().key);
      }
    }
  }

  std::string_view body_;
  const char** read_up_to_;
  Node& root_;
  std::vector<Frame> stack_;
};

// A dot goes only before a key that is not first, and never before an index: the segments `repos`,
// 0, `created_at` give repos[0].created_at, and a root array gives [0].created_at.
std::string path_text(const std::vector<std::variant<std::string, size_t>>& path) {
  if (path.empty()) return ".";
  std::string s;
  bool first = true;
  for (const auto& seg : path) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      if (!first) s += '.';
      s += *key;
    } else {
      s += '[' + std::to_string(std::get<size_t>(seg)) + ']';
    }
    first = false;
  }
  return s;
}

std::string with_position(std::string message, std::string_view body, size_t offset) {
  // nlohmann counts the end of input as one more character read, so its position can lie one past
  // the body.
  if (offset > body.size()) offset = body.size();
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (body[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return message + " at line " + std::to_string(line) + " column " +
         std::to_string(offset - line_start);
}

}  // namespace

// The returned pointer refers to `root_` and lives only as long as the reader. On failure the tree
// may be partly built and is not handed out.
std::expected<const Node*, JsonDecodeError> JsonReader::parse() {
  const char* read_up_to = body_.data();
  TreeBuilder builder(body_, &read_up_to, root_);
  CountingIterator first{body_.data(), &read_up_to};
  CountingIterator last{body_.data() + body_.size(), &read_up_to};
  // Strict by default: anything but whitespace after the first value is a syntax error.
  const bool ok = nlohmann::json::sax_parse(first, last, &builder);
  if (!ok || builder.failure) {
    // The fallback covers a handler that returned false without recording a failure, as `binary`
    // does.
    auto [message, at] =
        builder.failure.value_or(std::make_pair(std::string("invalid JSON"), size_t{0}));
    return std::unexpected(JsonDecodeError(path_text(builder.failure_path),
                                           with_position(std::move(message), body_, at)));
  }
  return &root_;
}

// Uses the path of the decoding under way, kept by the `PathGuard` objects, so it must be called
// while the guards of the failing value are still alive.
JsonDecodeError JsonReader::error_at(std::string message, size_t offset) const {
  return JsonDecodeError(path_text(path_), with_position(std::move(message), body_, offset));
}

// Scalars are shown with their value, containers only by kind, which keeps the message short
// however large they are.
std::string JsonReader::found_text(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Integer:
      return "integer `" + std::to_string(node.integer) + "`";
    case Node::Kind::Unsigned:
      return "integer `" + std::to_string(node.unsigned_integer) + "`";
    case Node::Kind::Float:
      return "floating point `" + base::float_text(node.floating) + "`";
    case Node::Kind::String: {
      std::string s = "string ";
      base::append_quoted(s, node.text);
      return s;
    }
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

// A container is already of the wrong type at its opening bracket, a scalar only once read whole.
// Where a string is expected, `{"a": [1]}` fails at column 7 and `{"a": null}` at column 10.
JsonDecodeError JsonReader::invalid_type(const Node& node, std::string_view expected) const {
  const bool container = node.kind == Node::Kind::Array || node.kind == Node::Kind::Object;
  return error_at("invalid type: " + found_text(node) + ", expected " + std::string(expected),
                  container ? node.start : node.end);
}

JsonDecodeError JsonReader::invalid_value(const Node& node, std::string_view expected) const {
  return error_at("invalid value: " + found_text(node) + ", expected " + std::string(expected),
                  node.end);
}

JsonReader::Result JsonReader::string(const Node& node, std::string& out) {
  if (node.kind != Node::Kind::String) return invalid_type(node, "a string");
  out = node.text;
  return std::nullopt;
}

JsonReader::Result JsonReader::optional_string(const Node& node, std::optional<std::string>& out) {
  if (node.kind == Node::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  // Decoded into a local first, so `out` keeps its old value when the node has the wrong type.
  std::string s;
  if (auto e = string(node, s)) return e;
  out = std::move(s);
  return std::nullopt;
}

JsonReader::Result JsonReader::boolean(const Node& node, bool& out) {
  if (node.kind != Node::Kind::Bool) return invalid_type(node, "a boolean");
  out = node.boolean;
  return std::nullopt;
}

JsonReader::Result JsonReader::optional_value(const Node& node,
                                              std::optional<nlohmann::json>& out) {
  if (node.kind == Node::Kind::Null) {
    out.reset();
  } else {
    // Only a null at the top means absent; nulls nested inside the value are kept as JSON nulls.
    out = to_value(node);
  }
  return std::nullopt;
}

// Recursive; the depth limit applied while parsing bounds it.
nlohmann::json JsonReader::to_value(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return nullptr;
    case Node::Kind::Bool:
      return node.boolean;
    case Node::Kind::Integer:
      return node.integer;
    case Node::Kind::Unsigned:
      return node.unsigned_integer;
    case Node::Kind::Float:
      return node.floating;
    case Node::Kind::String:
      return node.text;
    case Node::Kind::Array: {
      // Created explicitly as an array, since a default-constructed value would turn an empty `[]`
      // into null. The same holds for the object below.
      nlohmann::json a = nlohmann::json::array();
      for (const Node& item : node.items) a.push_back(to_value(item));
      return a;
    }
    case Node::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      // Assignment lets a later duplicate overwrite an earlier one. nlohmann's default object
      // sorts its keys, so document order is not carried over.
      for (const Member& m : node.members) o[m.key] = to_value(m.value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace json
}  // namespace tolv::sdk

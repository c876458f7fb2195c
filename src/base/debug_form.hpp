// The debug form of values: what log fields record.
//
// One writer for every type's diagnostic text, in one style:
//   Name            a variant without fields
//   Name(a, b)      unnamed fields
//   Name { f: v }   named fields
//   [1, 2]          lists
//   "te\"xt"        texts, quoted with escapes
//   Some(v) / None  optional values
//   100ms, 1.5s     durations
// and an alternate multi-line form in which every nested value sits on its own line, indented
// by four spaces and followed by a comma, the closing bracket back at the outer indentation.
//
// A type takes part by defining `void debug_fmt(DebugWriter&) const` (or a free function
// `debug_fmt(DebugWriter&, const T&)` found by argument-dependent lookup).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

namespace tolv::base {

class DebugWriter;

template <class T>
concept HasDebugMember = requires(const T& v, DebugWriter& w) { v.debug_fmt(w); };

// Appends `text` quoted, with quotes, backslashes and control characters escaped. Bytes that
// are not valid UTF-8 are written as \xNN.
void append_quoted(std::string& out, std::string_view text);

// Durations written with their unit: "100ms", "10s", "103.25ms", "1.5µs", "0ns".
std::string duration_text(std::chrono::nanoseconds d);

// A 64-bit float as a debug form: shortest round-trip digits, always with a fraction or an
// exponent ("2.0", "0.25", "1e20"), "NaN", "inf", "-inf".
std::string float_text(double v);

class DebugWriter {
 public:
  DebugWriter(std::string& out, bool alternate) : out_(out), alternate_(alternate) {}

  bool alternate() const { return alternate_; }
  std::string& out() { return out_; }
  void raw(std::string_view s) { out_.append(s); }

  template <class T>
  void value(const T& v);

  class Tuple;
  class Record;
  class List;
  Tuple tuple(std::string_view name);
  Record record(std::string_view name);
  List list();

  // Renders one nested value with this writer's style; in the alternate style its lines after
  // the first are indented by four more spaces.
  template <class T>
  std::string nested(const T& v) {
    std::string s;
    DebugWriter inner(s, alternate_);
    inner.value(v);
    if (alternate_) indent(s);
    return s;
  }

 private:
  static void indent(std::string& s);

  std::string& out_;
  bool alternate_;
};

class DebugWriter::Tuple {
 public:
  Tuple(DebugWriter& w, std::string_view name) : w_(w) { w_.raw(name); }
  template <class T>
  Tuple& field(const T& v) {
    entry(w_.nested(v));
    return *this;
  }
  void finish();

 private:
  void entry(const std::string& rendered);
  DebugWriter& w_;
  bool any_ = false;
};

class DebugWriter::Record {
 public:
  Record(DebugWriter& w, std::string_view name) : w_(w) { w_.raw(name); }
  template <class T>
  Record& field(std::string_view name, const T& v) {
    entry(name, w_.nested(v));
    return *this;
  }
  void finish();

 private:
  void entry(std::string_view name, const std::string& rendered);
  DebugWriter& w_;
  bool any_ = false;
};

class DebugWriter::List {
 public:
  explicit List(DebugWriter& w) : w_(w) { w_.raw("["); }
  template <class T>
  List& entry(const T& v) {
    add(w_.nested(v));
    return *this;
  }
  void finish();

 private:
  void add(const std::string& rendered);
  DebugWriter& w_;
  bool any_ = false;
};

inline DebugWriter::Tuple DebugWriter::tuple(std::string_view name) { return Tuple(*this, name); }
inline DebugWriter::Record DebugWriter::record(std::string_view name) {
  return Record(*this, name);
}
inline DebugWriter::List DebugWriter::list() { return List(*this); }

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace detail

template <class T>
void DebugWriter::value(const T& v) {
  if constexpr (HasDebugMember<T>) {
    v.debug_fmt(*this);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_quoted(out_, std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    raw(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, char>) {
    // A single character prints quoted with single quotes, like 'Z'.
    out_ += '\'';
    std::string tmp;
    append_quoted(tmp, std::string_view(&v, 1));
    out_.append(tmp, 1, tmp.size() - 2);
    out_ += '\'';
  } else if constexpr (std::is_integral_v<T>) {
    out_ += std::to_string(+v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out_ += float_text(static_cast<double>(v));
  } else if constexpr (detail::IsDuration<T>::value) {
    out_ += duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      tuple("Some").field(*v).finish();
    } else {
      raw("None");
    }
  } else if constexpr (std::ranges::input_range<T>) {
    auto l = list();
    for (const auto& e : v) l.entry(e);
    l.finish();
  } else {
    debug_fmt(*this, v);
  }
}

// The debug form of `v` as a string.
template <class T>
std::string debug_string(const T& v, bool alternate = false) {
  std::string s;
  DebugWriter w(s, alternate);
  w.value(v);
  return s;
}

}  // namespace tolv::base

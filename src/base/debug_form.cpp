// The debug-form writer: quoting, numbers, durations and the two layouts.
#include "base/debug_form.hpp"

#include "base/text.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace tolv::base {
namespace {

// Writes integer.fraction with trailing zeros of the fraction dropped; `divisor` is the value of
// the fraction's first digit.
void append_decimal(std::string& out, uint64_t integer, uint64_t fraction, uint64_t divisor) {
  // Needs fraction < 10 * divisor, so that each quotient is a single digit. For 103.25ms the call
  // gets 103, 250000 and 100000: it writes "2", keeps 50000, writes "5" and stops at zero. Zeros
  // in front survive: 50000 with the same divisor gives "05".
  out += std::to_string(integer);
  if (fraction == 0) return;
  out += '.';
  while (fraction > 0 && divisor > 0) {
    out += static_cast<char>('0' + fraction / divisor);
    fraction %= divisor;
    divisor /= 10;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      // Only one byte is consumed, so decoding resumes at the next byte and valid text after a bad
      // one is kept.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_unprintable(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
}

std::string duration_text(std::chrono::nanoseconds d) {
  // Negative durations are clamped and print as "0ns".
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  std::string out;
  // The largest unit that gives a nonzero integer part wins, and nothing is rounded: 999999 ns
  // stays "999.999µs", 1500 ns is "1.5µs".
  if (ns >= 1'000'000'000) {
    append_decimal(out, ns / 1'000'000'000, ns % 1'000'000'000, 100'000'000);
    out += "s";
  } else if (ns >= 1'000'000) {
    append_decimal(out, ns / 1'000'000, ns % 1'000'000, 100'000);
    out += "ms";
  } else if (ns >= 1'000) {
    append_decimal(out, ns / 1'000, ns % 1'000, 100);
    out += "µs";
  } else {
    out += std::to_string(ns);
    out += "ns";
  }
  return out;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const double mag = std::fabs(v);
  // Zero is kept out of the exponent form and ends up as "0.0".
  if (mag != 0.0 && (mag < 1e-4 || mag >= 1e16)) {
    // Shortest round-trip digits in exponent form, written 1e20 / 1.5e-7.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view text(buf, r.ptr - buf);
    const size_t e = text.find('e');
    // to_chars writes a sign and at least two exponent digits; the trip through stoi turns "+20"
    // into "20" and "-07" into "-7".
    return std::string(text.substr(0, e)) + "e" +
           std::to_string(std::stoi(std::string(text.substr(e + 1))));
  }
  std::string s = fmt::format("{}", v);
  // Whole numbers come out of fmt without a point, so 2.0 would read like an integer "2".
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Runs once per nesting level, so the indentation adds up with depth. Line breaks inside quoted
// texts are already escaped and are not touched.
void DebugWriter::indent(std::string& s) {
  std::string r;
  r.reserve(s.size() + 16);
  for (char c : s) {
    r += c;
    if (c == '\n') r += "    ";
  }
  s = std::move(r);
}

// The opening bracket waits for the first field, so a tuple without fields stays a bare name;
// `finish` relies on the same flag.
void DebugWriter::Tuple::entry(const std::string& rendered) {
  if (w_.alternate()) {
    if (!any_) w_.raw("(\n");
    w_.raw("    ");
    w_.raw(rendered);
    w_.raw(",\n");
  } else {
    w_.raw(any_ ? ", " : "(");
    w_.raw(rendered);
  }
  any_ = true;
}

void DebugWriter::Tuple::finish() {
  if (any_) w_.raw(")");
}

void DebugWriter::Record::entry(std::string_view name, const std::string& rendered) {
  if (w_.alternate()) {
    if (!any_) w_.raw(" {\n");
    w_.raw("    ");
    w_.raw(name);
    w_.raw(": ");
    w_.raw(rendered);
    w_.raw(",\n");
  } else {
    w_.raw(any_ ? ", " : " { ");
    w_.raw(name);
    w_.raw(": ");
    w_.raw(rendered);
  }
  any_ = true;
}

void DebugWriter::Record::finish() {
  // In the alternate layout the last entry already ended its line, so the brace needs no space
  // before it.
  if (any_) w_.raw(w_.alternate() ? "}" : " }");
}

// The constructor has already written "[", so the first entry adds only a line break, or nothing
// in the one-line layout.
void DebugWriter::List::add(const std::string& rendered) {
  if (w_.alternate()) {
    if (!any_) w_.raw("\n");
    w_.raw("    ");
    w_.raw(rendered);
    w_.raw(",\n");
  } else {
    if (any_) w_.raw(", ");
    w_.raw(rendered);
  }
  any_ = true;
}

// Unconditional, unlike the tuple and the record: an empty list must still close as "[]".
void DebugWriter::List::finish() { w_.raw("]"); }

}  // namespace tolv::base

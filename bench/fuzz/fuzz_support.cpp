/*
 * Turns raw fuzzer bytes into records and gathers seed material from the source tree. Targets cut
 * their input with split_records, while their seeds are glued by join_records with the same
 * separator, so a seed splits back into its parts as long as no part contains the separator. Seed
 * text comes through read_source_file, either as hex for from_hex or as test code that
 * string_literals scans. A broken property ends in fail, which aborts the process.
 */
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tolv::fuzz {

// The views point into data and are valid only as long as it is. N separators give N + 1 records,
// so empty input still yields one empty record and callers never get an empty list.
std::vector<std::string_view> split_records(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = rest.find(kRecordSeparator);
    if (at == std::string_view::npos) break;
    out.push_back(rest.substr(0, at));
    rest.remove_prefix(at + kRecordSeparator.size());
  }
  out.push_back(rest);
  return out;
}

std::string join_records(const std::vector<std::string>& records) {
  std::string out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.append(kRecordSeparator);
    out.append(records[i]);
  }
  return out;
}

// A file that cannot be opened reads as an empty string.
std::string read_source_file(std::string_view relative_path) {
  std::ifstream in(std::string(TOLV_SOURCE_DIR) + "/" + std::string(relative_path),
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the escape at text[i] (just after the backslash); advances i past it.
void append_escape(std::string_view text, std::size_t& i, std::string& out) {
  const char c = text[i++];
  switch (c) {
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case '0':
      out += '\0';
      return;
    // Takes every hex digit that follows, as C++ does: \x41 gives 4 * 16 + 1 = 65.
    case 'x': {
      int v = 0;
      while (i < text.size() && hex_digit(text[i]) >= 0) v = v * 16 + hex_digit(text[i++]);
      out += static_cast<char>(v);
      return;
    }
    default:
      out += c;
      return;
  }
}

}  // namespace

std::vector<std::string> string_literals(std::string_view relative_path) {
  const std::string text = read_source_file(relative_path);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Skipped first, since a quote inside a comment would otherwise open a literal.
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (c == '\'') {  // a character literal, which may hold a quote
      // The search starts beyond the character itself, so in '\'' the escaped quote at i + 2 is
      // not taken for the closing one at i + 3.
      i = text.find('\'', i + (text[i + 1] == '\\' ? 3 : 2));
      if (i == std::string::npos) break;
      ++i;
      continue;
    }
    if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"') {
      const std::size_t open = text.find('(', i + 2);
      if (open == std::string::npos) break;
      // For R"x(a"b)x" the terminator is )x" and the inner quote stays in the text.
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = text.find(close, open + 1);
      if (end == std::string::npos) break;
      out.push_back(text.substr(open + 1, end - open - 1));
      i = end + close.size();
      continue;
    }
    if (c == '"') {
      std::string lit;
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) {
          ++i;
          append_escape(text, i, lit);
        } else {
          lit += text[i++];
        }
      }
      ++i;
      out.push_back(std::move(lit));
      continue;
    }
    ++i;
  }
  return out;
}

// Stops at the first pair that is not hex and drops an odd last digit: 4a0 gives the single byte
// 0x4a.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

void fail(std::string_view what) {
  std::fprintf(stderr, "==FUZZ== property broken: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tolv::fuzz

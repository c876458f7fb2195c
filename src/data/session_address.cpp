// Session URLs, their checks, the shown form of session URIs, and that of refusals' bodies.
#include "data/session_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ids.hpp"
#include "base/text.hpp"

namespace tolv::data {

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The length of the scheme that `uri` begins with (letters, digits, "+", "-" and "." after a
// first letter, then ":"); 0 when it begins with none.
size_t scheme_length(std::string_view uri) {
  if (uri.empty() || !std::isalpha(static_cast<unsigned char>(uri[0]))) return 0;
  size_t i = 1;
  while (i < uri.size() && is_scheme_char(uri[i])) ++i;
  return i < uri.size() && uri[i] == ':' ? i : 0;
}

bool ipv4_literal(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool ipv6_literal(const std::string& s) {
  in6_addr a;
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// A label that URL parsers and resolvers read as a number ("1", "0x7f"): a host that ends in one
// is an IPv4 address in their eyes, whatever else it holds.
bool numeric_label(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (char c : label.substr(2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  for (char c : label) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return !label.empty();
}

bool valid_host_name_or_ipv4(const std::string& host) {
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !numeric_label(last) || ipv4_literal(std::string(name));
}

// The port as written, when it is a number from 1 to 65535 (leading zeros allowed).
std::optional<unsigned> port_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// ---- The forms of the session token in a refusal's body ----
//
// A body is read as its reader could read it: as it stands, and with its percent-escapes, JSON
// string escapes or HTML character references undone, one escaping after another in every
// order, up to `kDecodingRounds` deep. Each reading leaves out blanks (line breaks and invisible
// characters included), which no escape holds, so an escape split by a line break is read
// whole. The token's forms are looked for in every reading: as text ignoring letter case and
// "+" (which form encoding writes for a blank), and the base64 forms exactly. Every byte of a
// reading knows the range of the body it came from, so a form found in any reading hides the
// range of the body it was read from.

// How many escapings nested in one another are undone. A body with deeper ones (but in what is
// hidden) could hide the token where it cannot be told, and is not shown.
constexpr int kDecodingRounds = 4;

// A range of the body.
struct Span {
  size_t from;
  size_t to;
};

// Text read in some decoding, each byte with the range of the body it came from.
struct Decoded {
  std::string text;
  std::vector<Span> spans;  // per byte

  void reserve(size_t n) {
    text.reserve(n);
    spans.reserve(n);
  }
  void add(char c, Span s) {
    text.push_back(c);
    spans.push_back(s);
  }
  // Every byte of `bytes`, each read from `s`.
  void add(std::string_view bytes, Span s) {
    for (char c : bytes) add(c, s);
  }
  // The range that the bytes `first` to `last` (included) were read from.
  Span range(size_t first, size_t last) const { return {spans[first].from, spans[last].to}; }
  void resize(size_t n) {
    text.resize(n);
    spans.resize(n);
  }
};

Decoded as_it_stands(std::string_view text) {
  Decoded d;
  d.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) d.add(text[i], {i, i + 1});
  return d;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex(char c) { return hex_value(c) >= 0; }
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The token as `session_url` sends it.
std::string percent_encoded(std::string_view token) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(token.size() * 3);
  for (char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The percent-escape at s[i] ("%2F", either case): its length (0 when there is none there), its
// value appended to `value`.
size_t percent_escape(std::string_view s, size_t i, std::string& value) {
  if (s[i] != '%' || i + 2 >= s.size()) return 0;
  const int high = hex_value(s[i + 1]);
  const int low = hex_value(s[i + 2]);
  if (high < 0 || low < 0) return 0;
  value.push_back(static_cast<char>(high * 16 + low));
  return 3;
}

// The JSON string escape at s[i] ("\n", "\/", "\u00e9", a surrogate pair "\ud83d\udd11"), its
// letters in either case (a body upper-cased whole writes "\U0026"): its length, its value
// appended to `value`.
size_t json_escape(std::string_view s, size_t i, std::string& value) {
  if (s[i] != '\\' || i + 1 >= s.size()) return 0;
  // The code unit of the "\uXXXX" at `at`.
  auto unit = [s](size_t at) -> std::optional<char32_t> {
    if (at + 6 > s.size() || s[at] != '\\' || (s[at + 1] != 'u' && s[at + 1] != 'U')) {
      return std::nullopt;
    }
    char32_t v = 0;
    for (size_t k = 2; k < 6; ++k) {
      const int d = hex_value(s[at + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  };
  char c = 0;
  switch (s[i + 1]) {
    case '"':
    case '\\':
    case '/':
      c = s[i + 1];
      break;
    case 'b':
    case 'B':
      c = '\b';
      break;
    case 'f':
    case 'F':
      c = '\f';
      break;
    case 'n':
    case 'N':
      c = '\n';
      break;
    case 'r':
    case 'R':
      c = '\r';
      break;
    case 't':
    case 'T':
      c = '\t';
      break;
    case 'u':
    case 'U': {
      const auto first = unit(i);
      if (!first) return 0;
      if (*first >= 0xD800 && *first < 0xDC00) {
        if (const auto second = unit(i + 6); second && *second >= 0xDC00 && *second < 0xE000) {
          base::append_utf8(value, 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00));
          return 12;
        }
      }
      base::append_utf8(value, *first);
      return 6;
    }
    default:
      return 0;
  }
  value.push_back(c);
  return 2;
}

// The named character references of HTML that a token's characters may be written as: those of
// ASCII punctuation and those of Latin-1 (with its letters in lower case: the comparisons fold
// case anyway). `bare`: read also without the closing ";", as browsers read it.
struct Entity {
  std::string_view name;
  char32_t cp;
  bool bare;
};
constexpr Entity kEntities[] = {
    {"tab", '\t', false},         {"newline", '\n', false},
    {"excl", '!', false},         {"quot", '"', true},
    {"num", '#', false},          {"dollar", '$', false},
    {"percnt", '%', false},       {"amp", '&', true},
    {"apos", '\'', false},        {"lpar", '(', false},
    {"rpar", ')', false},         {"ast", '*', false},
    {"midast", '*', false},       {"plus", '+', false},
    {"comma", ',', false},        {"period", '.', false},
    {"sol", '/', false},          {"colon", ':', false},
    {"semi", ';', false},         {"lt", '<', true},
    {"equals", '=', false},       {"gt", '>', true},
    {"quest", '?', false},        {"commat", '@', false},
    {"lsqb", '[', false},         {"lbrack", '[', false},
    {"bsol", '\\', false},        {"rsqb", ']', false},
    {"rbrack", ']', false},       {"hat", '^', false},
    {"lowbar", '_', false},       {"underbar", '_', false},
    {"grave", '`', false},        {"diacriticalgrave", '`', false},
    {"lcub", '{', false},         {"lbrace", '{', false},
    {"verbar", '|', false},       {"vert", '|', false},
    {"verticalline", '|', false}, {"rcub", '}', false},
    {"rbrace", '}', false},       {"nbsp", 0xA0, true},
    {"iexcl", 0xA1, true},        {"cent", 0xA2, true},
    {"pound", 0xA3, true},        {"curren", 0xA4, true},
    {"yen", 0xA5, true},          {"brvbar", 0xA6, true},
    {"sect", 0xA7, true},         {"uml", 0xA8, true},
    {"copy", 0xA9, true},         {"ordf", 0xAA, true},
    {"laquo", 0xAB, true},        {"not", 0xAC, true},
    {"shy", 0xAD, true},          {"reg", 0xAE, true},
    {"macr", 0xAF, true},         {"deg", 0xB0, true},
    {"plusmn", 0xB1, true},       {"sup2", 0xB2, true},
    {"sup3", 0xB3, true},         {"acute", 0xB4, true},
    {"micro", 0xB5, true},        {"para", 0xB6, true},
    {"middot", 0xB7, true},       {"cedil", 0xB8, true},
    {"sup1", 0xB9, true},         {"ordm", 0xBA, true},
    {"raquo", 0xBB, true},        {"frac14", 0xBC, true},
    {"frac12", 0xBD, true},       {"frac34", 0xBE, true},
    {"iquest", 0xBF, true},       {"times", 0xD7, true},
    {"szlig", 0xDF, true},        {"agrave", 0xE0, true},
    {"aacute", 0xE1, true},       {"acirc", 0xE2, true},
    {"atilde", 0xE3, true},       {"auml", 0xE4, true},
    {"aring", 0xE5, true},        {"aelig", 0xE6, true},
    {"ccedil", 0xE7, true},       {"egrave", 0xE8, true},
    {"eacute", 0xE9, true},       {"ecirc", 0xEA, true},
    {"euml", 0xEB, true},         {"igrave", 0xEC, true},
    {"iacute", 0xED, true},       {"icirc", 0xEE, true},
    {"iuml", 0xEF, true},         {"eth", 0xF0, true},
    {"ntilde", 0xF1, true},       {"ograve", 0xF2, true},
    {"oacute", 0xF3, true},       {"ocirc", 0xF4, true},
    {"otilde", 0xF5, true},       {"ouml", 0xF6, true},
    {"divide", 0xF7, true},       {"oslash", 0xF8, true},
    {"ugrave", 0xF9, true},       {"uacute", 0xFA, true},
    {"ucirc", 0xFB, true},        {"uuml", 0xFC, true},
    {"yacute", 0xFD, true},       {"thorn", 0xFE, true},
    {"yuml", 0xFF, true},
};
constexpr size_t kLongestEntityName = 16;  // "diacriticalgrave"

const Entity* entity_named(std::string_view lower_case_name) {
  static const auto* const by_name = [] {
    auto* m = new std::unordered_map<std::string_view, const Entity*>();
    for (const Entity& e : kEntities) m->emplace(e.name, &e);
    return m;
  }();
  const auto it = by_name->find(lower_case_name);
  return it == by_name->end() ? nullptr : it->second;
}

// The HTML character reference at s[i] ("&#47;", "&#x2F;", "&sol;", "&AMP;", "&eacute"): its
// length, its value appended to `value`. A name is the longest known one that the letters and
// digits after "&" begin with, as browsers read it.
size_t html_reference(std::string_view s, size_t i, std::string& value) {
  if (s[i] != '&') return 0;
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    const size_t digits = j;
    uint32_t v = 0;
    for (; j < s.size(); ++j) {
      const int d = hex ? hex_value(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
      if (d < 0) break;
      v = std::min<uint32_t>(v * (hex ? 16 : 10) + static_cast<uint32_t>(d), 0x110000);
    }
    if (j == digits) return 0;
    if (j < s.size() && s[j] == ';') ++j;
    const bool valid = v != 0 && v <= 0x10FFFF && (v < 0xD800 || v >= 0xE000);
    base::append_utf8(value, valid ? v : 0xFFFD);
    return j - i;
  }
  char name[kLongestEntityName];
  size_t run = 0;
  while (run < kLongestEntityName && j + run < s.size() && is_alnum(s[j + run])) {
    name[run] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[j + run])));
    ++run;
  }
  for (size_t len = run; len >= 2; --len) {
    const Entity* e = entity_named(std::string_view(name, len));
    if (e == nullptr) continue;
    const bool closed = j + len < s.size() && s[j + len] == ';';
    if (!closed && !e->bare) continue;
    base::append_utf8(value, e->cp);
    return 1 + len + (closed ? 1 : 0);
  }
  return 0;
}

// The escapings a body is read through, and the character each of their escapes begins with.
enum class Escaping { kPercent, kJson, kHtml };
constexpr std::pair<Escaping, char> kEscapings[] = {
    {Escaping::kPercent, '%'}, {Escaping::kJson, '\\'}, {Escaping::kHtml, '&'}};

// `in` with every escape of `kind` undone; the ranges of the body that the escapes were read from
// are added to `escapes`.
Decoded decoded(const Decoded& in, Escaping kind, std::vector<Span>& escapes) {
  Decoded out;
  out.reserve(in.text.size());
  const std::string_view s = in.text;
  std::string value;
  for (size_t i = 0; i < s.size();) {
    value.clear();
    size_t n = 0;
    switch (kind) {
      case Escaping::kPercent:
        n = percent_escape(s, i, value);
        break;
      case Escaping::kJson:
        n = json_escape(s, i, value);
        break;
      case Escaping::kHtml:
        n = html_reference(s, i, value);
        break;
    }
    if (n == 0) {
      out.add(s[i], in.spans[i]);
      ++i;
      continue;
    }
    out.add(value, in.range(i, i + n - 1));
    escapes.push_back(in.range(i, i + n - 1));
    i += n;
  }
  return out;
}

// A character that a reader does not see as one, or where a line may be broken: blanks, line
// breaks, controls and the invisible format characters. The token's forms are compared without
// them, so that one broken over lines, or with a blank as "+" or "%20", is one still.
bool is_blank(char32_t cp) {
  return cp == ' ' || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000 || base::is_unprintable(cp);
}

// Leaves out the blanks of `d`. Bytes that are no part of a character are kept.
void drop_blanks(Decoded& d) {
  size_t kept = 0;
  auto keep = [&](size_t i) {
    d.text[kept] = d.text[i];
    d.spans[kept] = d.spans[i];
    ++kept;
  };
  for (size_t i = 0; i < d.text.size();) {
    if (const auto c = static_cast<unsigned char>(d.text[i]); c < 0x80) {
      if (c > ' ' && c != 0x7F) keep(i);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = base::decode_utf8(d.text, i, cp);
    if (len != 0 && is_blank(cp)) {
      i += len;
      continue;
    }
    const size_t end = i + std::max<size_t>(len, 1);
    for (; i < end; ++i) keep(i);
  }
  d.resize(kept);
}

// The lower-case form of a letter, for comparing ignoring case: ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic, as an upper-casing of the body may have changed them ("ß"
// compares as "ss", Turkish dotted and dotless "i" as "i").
void append_folded(std::string& out, char32_t cp) {
  if (cp == 0xDF || cp == 0x1E9E) {
    out += "ss";
    return;
  }
  if (cp >= 'A' && cp <= 'Z') {
    cp += 0x20;
  } else if (cp == 0x130 || cp == 0x131) {
    cp = 'i';
  } else if (cp == 0x17F) {
    cp = 's';
  } else if (cp == 0x178) {
    cp = 0xFF;
  } else if (cp == 0x212A) {
    cp = 'k';
  } else if (cp == 0x212B) {
    cp = 0xE5;
  } else if (cp == 0x3C2) {
    cp = 0x3C3;
  } else if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB) ||
             (cp >= 0x410 && cp <= 0x42F)) {
    cp += 0x20;
  } else if (cp >= 0x400 && cp <= 0x40F) {
    cp += 0x50;
  } else if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) {
    cp |= 1;
  } else if (((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) && (cp & 1) != 0) {
    cp += 1;
  }
  base::append_utf8(out, cp);
}

// `d` as its text forms are compared: letters in lower case, without "+". No letter's lower-case
// form is longer than the letter, so `d` is folded where it stands.
Decoded folded(Decoded d) {
  size_t kept = 0;
  std::string one;
  for (size_t i = 0; i < d.text.size();) {
    const char c = d.text[i];
    char32_t cp = 0;
    const size_t len = static_cast<unsigned char>(c) < 0x80 ? 1 : base::decode_utf8(d.text, i, cp);
    if (len <= 1) {  // ASCII, or a byte that is no part of a character
      if (c != '+') {
        d.text[kept] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c;
        d.spans[kept++] = d.spans[i];
      }
      ++i;
      continue;
    }
    one.clear();
    append_folded(one, cp);
    if (one.size() > len) one.assign(d.text, i, len);
    const Span from = d.range(i, i + len - 1);
    for (const char b : one) {
      d.text[kept] = b;
      d.spans[kept++] = from;
    }
    i += len;
  }
  d.resize(kept);
  return d;
}

std::string folded_form(std::string_view text) {
  Decoded d = as_it_stands(text);
  drop_blanks(d);
  return folded(d).text;
}

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// `bytes` in base64 with `alphabet`, without padding.
std::string base64(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    auto byte = [&](size_t k) {
      return k < bytes.size() ? static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])) : 0u;
    };
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    const size_t chars = std::min<size_t>(bytes.size() - i, 3) + 1;
    for (size_t k = 0; k < chars; ++k) out.push_back(alphabet[(v >> (18 - 6 * k)) & 63]);
  }
  return out;
}

bool is_base64_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '-' || c == '_'; }

// Where an escape that the end of `s` cuts short begins ("%" or "%4"; "\", "\u00", or a high
// surrogate's "\uD83D" with what follows of its pair; "&", "&#x4" or "&eac"), so that a body
// read in part is not taken to end where such an escape began; npos when `s` ends in none.
size_t cut_escape(std::string_view s) {
  auto all = [](std::string_view t, bool (*pred)(char)) {
    return std::all_of(t.begin(), t.end(), pred);
  };
  size_t at = std::string_view::npos;
  if (const size_t p = s.rfind('%');
      p != std::string_view::npos && s.size() - p <= 2 && all(s.substr(p + 1), is_hex)) {
    at = std::min(at, p);
  }
  if (const size_t p = s.rfind('&');
      p != std::string_view::npos &&
      all(s.substr(p + 1), [](char c) { return is_alnum(c) || c == '#'; })) {
    at = std::min(at, p);
  }
  auto high_surrogate = [s](size_t q) {
    return q + 6 <= s.size() && s[q] == '\\' && (s[q + 1] == 'u' || s[q + 1] == 'U') &&
           (s[q + 2] == 'd' || s[q + 2] == 'D') && hex_value(s[q + 3]) >= 8 &&
           hex_value(s[q + 3]) <= 11 && is_hex(s[q + 4]) && is_hex(s[q + 5]);
  };
  if (const size_t p = s.rfind('\\'); p != std::string_view::npos) {
    const std::string_view rest = s.substr(p);
    const bool open = rest.size() == 1 || ((rest[1] == 'u' || rest[1] == 'U') && rest.size() < 6 &&
                                           all(rest.substr(2), is_hex));
    if (open) {
      at = std::min(at, p >= 6 && high_surrogate(p - 6) ? p - 6 : p);
    } else if (rest.size() == 6 && high_surrogate(p)) {
      at = std::min(at, p);
    }
  }
  return at;
}

// `d` with an escape that its end cuts short read as one character, so that what came before
// the escape counts as the end.
void end_before_cut_escape(Decoded& d) {
  const size_t p = cut_escape(d.text);
  if (p == std::string_view::npos || p + 1 >= d.text.size()) return;
  d.spans[p].to = d.spans.back().to;
  d.resize(p + 1);
}

// What of a body holds a form of the token: the ranges to hide, and, for a body read in part,
// where the part that could be the beginning of one begins.
class TokenForms {
 public:
  explicit TokenForms(std::string_view token) {
    const std::string sent = percent_encoded(token);
    folded_token_size_ = folded_form(token).size();
    texts_ = {folded_form(token), folded_form(sent), folded_form(base::hex_encode(token))};
    // In a longer base64 text the token's bytes may begin at any of three offsets of a group
    // of three; only the characters that hold nothing but bits of the token's bytes are the
    // same whatever comes before and after. One character on either side may hold some of
    // their bits too: it is hidden with them when it is there.
    for (const std::string_view form : {token, std::string_view(sent)}) {
      for (const std::string_view alphabet : {kBase64, kBase64Url}) {
        for (size_t offset = 0; offset < 3; ++offset) {
          std::string framed(offset, '\0');
          framed.append(form);
          framed.append(2, '\0');
          const size_t first = (8 * offset + 5) / 6;
          const size_t last = 8 * (offset + form.size()) / 6;
          if (last <= first) continue;
          base64_.push_back({base64(framed, alphabet).substr(first, last - first),
                             8 * offset % 6 != 0, 8 * (offset + form.size()) % 6 != 0});
        }
      }
    }
    std::erase(texts_, std::string());
    std::sort(texts_.begin(), texts_.end());
    texts_.erase(std::unique(texts_.begin(), texts_.end()), texts_.end());
    std::sort(base64_.begin(), base64_.end());
    base64_.erase(std::unique(base64_.begin(), base64_.end()), base64_.end());
    for (const auto& t : texts_) longest_ = std::max(longest_, t.size());
    for (const auto& b : base64_) longest_ = std::max(longest_, b.chars.size() + 2);
  }

  // Whether the token, without its blanks, is too short to tell its forms from other text.
  bool too_short() const { return folded_token_size_ < kShortestHiddenToken; }

  // Looks for the token's forms in `body` (`read_in_part`: only the first part of the body).
  // False when escapes nested deeper than are read would show: where the token is could not be
  // told.
  bool search(std::string_view body, bool read_in_part) {
    read_in_part_ = read_in_part;
    tail_ = body.size();
    cover_.assign(body.size() + 1, 0);
    unread_.assign(body.size() + 1, 0);
    Decoded d = as_it_stands(body);
    drop_blanks(d);
    read(std::move(d), 0);
    int64_t hidden = 0;
    int64_t unread = 0;
    for (size_t i = 0; i < tail_; ++i) {
      hidden += cover_[i];
      unread += unread_[i];
      if (unread > 0 && hidden == 0) return false;
    }
    return true;
  }

  // The ranges of the body that hold a form of the token, in order; overlapping and adjacent
  // ones joined.
  std::vector<std::pair<size_t, size_t>> ranges() const {
    std::vector<std::pair<size_t, size_t>> out;
    int64_t depth = 0;
    for (size_t i = 0; i + 1 < cover_.size(); ++i) {
      const bool was = depth > 0;
      depth += cover_[i];
      if (depth > 0 && !was) out.emplace_back(i, i + 1);
      if (depth > 0) out.back().second = i + 1;
    }
    return out;
  }

  // For a body read in part: where the bytes begin that could be the first part of a form.
  size_t tail() const { return tail_; }

 private:
  struct Base64Form {
    std::string chars;
    bool open_before = false;  // the character before may hold bits of the token's first byte
    bool open_after = false;   // the character after may hold bits of its last byte
    auto operator<=>(const Base64Form&) const = default;
  };

  void hide(Span s) {
    ++cover_[s.from];
    --cover_[s.to];
  }

  // One reading, then those that undo one more escaping of it; in the last round, the escapes
  // left are noted as unread.
  void read(Decoded d, int round) {
    if (read_in_part_) end_before_cut_escape(d);
    look(d);
    std::vector<Span> escapes;
    for (const auto& [kind, first] : kEscapings) {
      if (d.text.find(first) == std::string::npos) continue;
      escapes.clear();
      Decoded next = decoded(d, kind, escapes);
      if (escapes.empty()) continue;
      if (round < kDecodingRounds) {
        drop_blanks(next);
        read(std::move(next), round + 1);
        continue;
      }
      for (const Span& e : escapes) {
        ++unread_[e.from];
        --unread_[e.to];
      }
    }
  }

  void look(const Decoded& d) {
    const Decoded f = folded(d);
    for (const std::string& form : texts_) {
      const std::boyer_moore_horspool_searcher searcher(form.begin(), form.end());
      for (auto at = f.text.begin();; ++at) {
        at = std::search(at, f.text.end(), searcher);
        if (at == f.text.end()) break;
        const auto i = static_cast<size_t>(at - f.text.begin());
        hide(f.range(i, i + form.size() - 1));
      }
    }
    for (const Base64Form& form : base64_) {
      const std::boyer_moore_horspool_searcher searcher(form.chars.begin(), form.chars.end());
      for (auto at = d.text.begin();; ++at) {
        at = std::search(at, d.text.end(), searcher);
        if (at == d.text.end()) break;
        size_t begin = static_cast<size_t>(at - d.text.begin());
        size_t end = begin + form.chars.size();
        if (form.open_before && begin > 0 && is_base64_char(d.text[begin - 1])) --begin;
        if (form.open_after && end < d.text.size() && is_base64_char(d.text[end])) ++end;
        hide(d.range(begin, end - 1));
      }
    }
    // What could begin the longest form: that many characters back from the end, not counting
    // blanks or "+", nor an escape cut short at the end.
    if (read_in_part_ && !f.text.empty()) {
      tail_ = std::min(tail_, f.spans[f.text.size() - std::min(f.text.size(), longest_)].from);
    }
  }

  std::vector<std::string> texts_;  // folded: the token, as sent, in hex
  std::vector<Base64Form> base64_;
  size_t folded_token_size_ = 0;
  size_t longest_ = 0;  // the longest form, in characters
  bool read_in_part_ = false;
  size_t tail_ = 0;
  // Per body byte: how many more of the ranges to hide, and of those of escapes left unread,
  // begin there than end.
  std::vector<int64_t> cover_;
  std::vector<int64_t> unread_;
};

}  // namespace

std::string session_url(std::string_view session_uri, std::string_view token) {
  const size_t hash = session_uri.find('#');
  const std::string_view before = session_uri.substr(0, hash);
  std::string url(before);
  url += before.find('?') == std::string_view::npos ? "?token=" : "&token=";
  url += percent_encoded(token);
  if (hash != std::string_view::npos) url.append(session_uri.substr(hash));
  return url;
}

std::expected<SessionEndpoint, std::string> parse_session_url(std::string_view url) {
  using Result = std::expected<SessionEndpoint, std::string>;
  const size_t scheme_len = scheme_length(url);
  if (scheme_len == 0) return Result(std::unexpect, "invalid URL: no scheme");
  std::string scheme(url.substr(0, scheme_len));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "ws" && scheme != "wss") {
    // A scheme is letters and digits, and this one is not a secret; a long one is not shown.
    if (scheme.size() > 16) return Result(std::unexpect, "unsupported URL scheme");
    return Result(std::unexpect, "unsupported URL scheme \"" + scheme + "\"");
  }
  if (url.substr(scheme_len + 1, 2) != "//") {
    return Result(std::unexpect, "invalid URL: the scheme must be followed by \"//\"");
  }
  SessionEndpoint u;
  u.tls = scheme == "wss";
  std::string_view rest = url.substr(scheme_len + 3);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  if (authority.find('@') != std::string_view::npos) {
    return Result(std::unexpect, "invalid URL: user information is not supported");
  }

  std::string_view host = authority;
  std::optional<std::string_view> port;
  bool bracketed = false;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Result(std::unexpect, "invalid URL: the IPv6 address has no closing \"]\"");
    }
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return Result(std::unexpect, "invalid URL: only a port may follow an IPv6 address");
      }
      port = after.substr(1);
    }
    bracketed = true;
  } else if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return Result(std::unexpect, "invalid URL: empty host");
  u.host = std::string(host);
  if (bracketed ? !ipv6_literal(u.host) : !valid_host_name_or_ipv4(u.host)) {
    return Result(std::unexpect,
                  "invalid URL: the host is not a host name, an IPv4 address or an IPv6 address "
                  "in brackets");
  }
  // "host:" with nothing after the colon names the default port, as URL parsers read it.
  std::optional<unsigned> number;
  if (port && !port->empty()) {
    number = port_number(*port);
    if (!number) {
      return Result(std::unexpect, "invalid URL: the port is not a number from 1 to 65535");
    }
  }
  u.port = number ? std::to_string(*number) : (u.tls ? "443" : "80");
  u.host_header = bracketed ? "[" + u.host + "]" : u.host;
  if (number) u.host_header += ":" + u.port;
  std::string target;
  target.reserve(rest.size() + 1);
  if (rest.empty() || rest.front() == '?') target.push_back('/');
  target.append(rest.data(), rest.size());
  u.target = std::move(target);
  for (char c : u.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return Result(std::unexpect, "invalid URL: character not allowed in a request target");
    }
  }
  return u;
}

std::string shown_session_uri(std::string_view session_uri) {
  // Where user information would be: after "scheme:" and any run of "/" or "\", up to the last
  // "@" before the first "/", "?" or "#" (the widest reading any URL parser takes).
  std::string_view kept = session_uri;
  std::string joined;
  if (const size_t scheme_len = scheme_length(session_uri); scheme_len != 0) {
    size_t start = scheme_len + 1;
    while (start < session_uri.size() &&
           (session_uri[start] == '/' || session_uri[start] == '\\')) {
      ++start;
    }
    const size_t end = std::min(session_uri.find_first_of("/?#", start), session_uri.size());
    const size_t at = session_uri.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos) {
      joined.assign(session_uri.substr(0, start));
      joined.append(session_uri.substr(start + at + 1));
      kept = joined;
    }
  }
  std::string shown;
  for (size_t i = 0; i < kept.size(); ++i) {
    const auto c = static_cast<unsigned char>(kept[i]);
    // The cut falls between characters, never inside a UTF-8 sequence.
    if (shown.size() >= kShownUriLimit && (c & 0xC0) != 0x80) {
      shown += "\xE2\x80\xA6 (" + std::to_string(kept.size()) + " bytes in all)";
      break;
    }
    if (c < 0x20 || c == 0x7f) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      shown += esc;
    } else {
      shown.push_back(static_cast<char>(c));
    }
  }
  return shown;
}

std::string shown_refused_body(std::string_view body, std::optional<uint64_t> length,
                               std::string_view token) {
  static constexpr std::string_view kHidden = "[REDACTED]";
  const bool whole = length && *length == body.size();
  // A body read only in part may end in the first part of a token: those of its bytes that
  // could be one are not shown. That is five bytes for each of the token's at least (its
  // longest percent-encoded form, "%2541"), and as far back as the token's longest form reaches
  // in any reading of the body.
  size_t shown_end = body.size();
  if (!whole) shown_end -= std::min(body.size(), token.size() * 5);
  std::vector<std::pair<size_t, size_t>> hidden;
  if (!token.empty() && !body.empty()) {
    TokenForms forms(token);
    if (forms.too_short() || !forms.search(body, !whole)) {
      return "(a body of " +
             (length ? std::to_string(*length) : "more than " + std::to_string(body.size())) +
             " bytes, not shown)";
    }
    hidden = forms.ranges();
    if (!whole) shown_end = std::min(shown_end, forms.tail());
  }
  auto next_hidden = hidden.begin();
  std::string shown;
  std::string one;
  size_t i = 0;
  while (i < shown_end) {
    while (next_hidden != hidden.end() && next_hidden->second <= i) ++next_hidden;
    const bool in_hidden = next_hidden != hidden.end() && next_hidden->first <= i;
    if (in_hidden) {
      if (shown.size() + kHidden.size() > kShownBodyLimit) break;
      shown += kHidden;
      i = next_hidden->second;
      continue;
    }
    char32_t cp = 0;
    size_t len = base::decode_utf8(body, i, cp);
    if (len == 0) len = 1;  // a byte that is no part of a character: written \xHH
    if (i + len > shown_end) break;
    // A character that a hidden range begins inside is written byte by byte.
    if (next_hidden != hidden.end() && next_hidden->first < i + len) len = 1;
    one.clear();
    base::append_escaped(one, body.substr(i, len));
    if (shown.size() + one.size() > kShownBodyLimit) break;
    shown += one;
    i += len;
  }
  if (i < body.size() || !whole) {
    shown += "\xE2\x80\xA6 (";
    shown += length ? std::to_string(*length) + " bytes in all"
                    : "more than " + std::to_string(body.size()) + " bytes";
    shown += ")";
  }
  return shown;
}

}  // namespace tolv::data

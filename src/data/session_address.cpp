// Session URLs, their checks, and the shown form of session URIs.
#include "data/session_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <optional>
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

// Text read in some decoding, each byte with the range of the original text it came from.
struct Decoded {
  std::string text;
  std::vector<size_t> from;  // per byte: where its range of the original begins
  std::vector<size_t> to;    // per byte: where it ends
};

Decoded as_it_stands(std::string_view text) {
  Decoded d;
  d.text.assign(text);
  d.from.resize(text.size());
  d.to.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    d.from[i] = i;
    d.to[i] = i + 1;
  }
  return d;
}

// `in` with every "%HH" decoded (and every "+" read as a blank when `plus_is_blank`).
Decoded percent_decoded(const Decoded& in, bool plus_is_blank) {
  Decoded d;
  d.text.reserve(in.text.size());
  d.from.reserve(in.text.size());
  d.to.reserve(in.text.size());
  for (size_t i = 0; i < in.text.size();) {
    const char c = in.text[i];
    if (c == '%' && i + 2 < in.text.size()) {
      if (auto byte = base::hex_decode(std::string_view(in.text).substr(i + 1, 2))) {
        d.text += *byte;
        d.from.push_back(in.from[i]);
        d.to.push_back(in.to[i + 2]);
        i += 3;
        continue;
      }
    }
    d.text.push_back(c == '+' && plus_is_blank ? ' ' : c);
    d.from.push_back(in.from[i]);
    d.to.push_back(in.to[i]);
    ++i;
  }
  return d;
}

// The ranges of `body` that hold the token in one of its forms, in order, overlapping ones
// merged.
std::vector<std::pair<size_t, size_t>> token_ranges(std::string_view body, std::string_view token) {
  std::vector<std::pair<size_t, size_t>> found;
  if (token.empty() || body.empty()) return found;
  const std::boyer_moore_horspool_searcher searcher(token.begin(), token.end());
  auto look = [&](const Decoded& d) {
    for (auto at = d.text.begin();;) {
      at = std::search(at, d.text.end(), searcher);
      if (at == d.text.end()) return;
      const size_t i = static_cast<size_t>(at - d.text.begin());
      found.emplace_back(d.from[i], d.to[i + token.size() - 1]);
      ++at;
    }
  };
  const Decoded plain = as_it_stands(body);
  look(plain);
  for (const bool plus_is_blank : {false, true}) {
    const Decoded once = percent_decoded(plain, plus_is_blank);
    look(once);
    look(percent_decoded(once, plus_is_blank));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& r : found) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

}  // namespace

std::string session_url(std::string_view session_uri, std::string_view token) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t hash = session_uri.find('#');
  const std::string_view before = session_uri.substr(0, hash);
  std::string url(before);
  url += before.find('?') == std::string_view::npos ? "?token=" : "&token=";
  for (char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      url.push_back(ch);
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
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
  // could be one are not shown. The longest form of a token byte is 5 bytes ("%2541").
  size_t shown_end = body.size();
  if (!whole) shown_end -= std::min(body.size(), token.size() * 5);
  const auto hidden = token_ranges(body, token);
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

// The URL a session connect opens, the form messages show of a session URI, and of the body of
// a refusal.
#include "data/session_address.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.hpp"
#include "base/text.hpp"

namespace tolv::data {
namespace {

TEST(SessionAddress, TheTokenGoesIntoTheQueryAheadOfAnyFragment) {
  const struct {
    const char* uri;
    const char* token;
    const char* url;
  } cases[] = {
      {"ws://h/s", "t", "ws://h/s?token=t"},
      {"ws://h/s?room=1", "t-._~", "ws://h/s?room=1&token=t-._~"},
      {"ws://h/s", "a b&c=d/é", "ws://h/s?token=a%20b%26c%3Dd%2F%C3%A9"},
      {"ws://h/s#part", "t", "ws://h/s?token=t#part"},
      {"ws://h/s?room=1#part?x", "t", "ws://h/s?room=1&token=t#part?x"},
      {"wss://h:8443#", "t", "wss://h:8443?token=t#"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_url(c.uri, c.token), c.url) << c.uri;
}

// Where a session URL leads: only a host a client could connect to as written, and a port it
// could use, get through; nothing of a refused URL is resolved or sent.
TEST(SessionAddress, OnlyHostsAndPortsAsWrittenAreAccepted) {
  using namespace std::string_literals;
  // Each row gives the parts as they come out, not as written: ":00080" becomes port "80" and is
  // written ":80" in `host_header`, while a ":" with no digits counts as no port, so the default
  // is used and the header has none. The letter case of the host is kept. A label of 63 letters is
  // the longest that passes.
  const struct {
    std::string url;
    std::string host, port, host_header, target;
  } accepted[] = {
      {"ws://127.0.0.1:4000/v1/mp/s?token=t", "127.0.0.1", "4000", "127.0.0.1:4000",
       "/v1/mp/s?token=t"},
      {"wss://Session.Example.com/s", "Session.Example.com", "443", "Session.Example.com", "/s"},
      {"ws://host", "host", "80", "host", "/"},
      {"ws://host:?token=t", "host", "80", "host", "/?token=t"},
      {"ws://my_service-2.internal.:00080#frag", "my_service-2.internal.", "80",
       "my_service-2.internal.:80", "/"},
      {"WS://[::1]:65535/s", "::1", "65535", "[::1]:65535", "/s"},
      {"wss://[2001:db8::7]/s", "2001:db8::7", "443", "[2001:db8::7]", "/s"},
      {"ws://" + std::string(63, 'a') + ".b:1/", std::string(63, 'a') + ".b", "1",
       std::string(63, 'a') + ".b:1", "/"},
  };
  for (const auto& c : accepted) {
    auto u = parse_session_url(c.url);
    // An ASSERT, not an EXPECT, as the lines below read through `u`, which is undefined when it
    // holds an error.
    ASSERT_TRUE(u) << c.url << ": " << u.error();
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->host_header, c.host_header) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }

  // The error texts are compared whole, so a refusal that repeated any of the URL, the token or
  // "alice:PW" included, would fail the test. A scheme is named only when short: the one of 1000
  // letters gives "unsupported URL scheme" alone.
  const std::string kHostError =
      "invalid URL: the host is not a host name, an IPv4 address or an IPv6 address in brackets";
  // Two of the ports below catch a number that wraps: 69536 is 65536 + 4000 and
  // 18446744073709555616 is 2^64 + 4000, so cut to 16 or 64 bits both would read as the valid port
  // 4000.
  const std::string kPortError = "invalid URL: the port is not a number from 1 to 65535";
  const struct {
    std::string url;
    std::string error;
  } refused[] = {
      {"ws://127.0.0.1\0\r\nX-Injected: yes\r\nX-Other:4000/v1"s, kHostError},
      {"ws://127.0.0.1\r\nX-Injected: yes:4000/v1", kHostError},
      {"ws://127.0.0.1\nX-Injected: yes:4000/v1", kHostError},
      {"ws://127.0.0.1\rX-Injected: yes:4000/v1", kHostError},
      {"ws://127.0.0.1\0evil:4000/v1"s, kHostError},
      {"ws://127.0.0.1 :4000/", kHostError},
      {"ws://127.0.0.1\t:4000/", kHostError},
      {"ws://127.0.0.1%0d%0a:4000/", kHostError},
      {"ws://h\xc3\xa9te:4000/", kHostError},
      {"ws://127.1:4000/", kHostError},
      {"ws://0x7f.1:4000/", kHostError},
      {"ws://256.0.0.1:4000/", kHostError},
      {"ws://a..b:4000/", kHostError},
      {"ws://" + std::string(64, 'a') + ":4000/", kHostError},
      {"ws://" + std::string(4 << 20, 'a') + ":4000/", kHostError},
      {"ws://host\\path:4000/", kHostError},
      {"ws://[127.0.0.1]:4000/", kHostError},
      {"ws://[::1%eth0]:4000/", kHostError},
      {"ws://[::1]x:4000/", "invalid URL: only a port may follow an IPv6 address"},
      {"ws://[::1:4000/", "invalid URL: the IPv6 address has no closing \"]\""},
      {"ws://:4000/", "invalid URL: empty host"},
      {"ws://127.0.0.1:0/", kPortError},
      {"ws://127.0.0.1:65536/", kPortError},
      {"ws://127.0.0.1:69536/", kPortError},
      {"ws://127.0.0.1:18446744073709555616/", kPortError},
      {"ws://127.0.0.1:-1/", kPortError},
      {"ws://127.0.0.1:+80/", kPortError},
      {"ws://127.0.0.1: 80/", kPortError},
      {"ws://alice:PW@127.0.0.1:4000/", "invalid URL: user information is not supported"},
      {"ws:/alice:PW@127.0.0.1:4000/", "invalid URL: the scheme must be followed by \"//\""},
      {"ws:\\\\alice:PW@127.0.0.1:4000/", "invalid URL: the scheme must be followed by \"//\""},
      {"http://127.0.0.1:4000/", "unsupported URL scheme \"http\""},
      {std::string(1000, 'a') + "://h/", "unsupported URL scheme"},
      {"127.0.0.1:4000/", "invalid URL: no scheme"},
      {"//127.0.0.1:4000/", "invalid URL: no scheme"},
      {"ws://h/a b", "invalid URL: character not allowed in a request target"},
      {"ws://h/?t=\r\nX: y", "invalid URL: character not allowed in a request target"},
  };
  for (const auto& c : refused) {
    auto u = parse_session_url(c.url);
    // Only the first 80 bytes go into the failure message, as one of the URLs has a host of 4 MiB.
    ASSERT_FALSE(u) << c.url.substr(0, 80);
    EXPECT_EQ(u.error(), c.error) << c.url.substr(0, 80);
  }
}

TEST(SessionAddress, UserInformationIsNeverShown) {
  using namespace std::string_literals;
  const struct {
    std::string uri;
    std::string shown;
  } cases[] = {
      {"ws://alice:pw@host:80/v1/mp/s", "ws://host:80/v1/mp/s"},
      {"wss://alice@host/s?x=1", "wss://host/s?x=1"},
      {"ws://a:b@c@host/s", "ws://host/s"},
      {"ws://host/s?mail=a@b#c@d", "ws://host/s?mail=a@b#c@d"},
      {"ws://host/s", "ws://host/s"},
      {"no scheme@all", "no scheme@all"},
      // Forms that URL parsers read as user information too.
      {"ws:/alice:PW@host/v1/mp/s", "ws:/host/v1/mp/s"},
      {"ws:\\\\alice:PW@host/v1/mp/s", "ws:\\\\host/v1/mp/s"},
      {"wss:\\/alice:PW@host\\v1", "wss:\\/host\\v1"},
      {"ws:alice:PW@host/s", "ws:host/s"},
      {"ws://alice:PW@host\\x@y/s", "ws://y/s"},
      // Control characters are shown, not sent to the reader's terminal or log.
      {"ws://127.0.0.1\0\r\nX-Injected: yes:1/v1"s,
       "ws://127.0.0.1\\x00\\x0d\\x0aX-Injected: yes:1/v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_session_uri(c.uri), c.shown) << c.uri;
}

TEST(SessionAddress, ALongAddressIsShownCut) {
  const std::string path(4 << 20, 'p');
  const std::string shown = shown_session_uri("ws://alice:PW@host/" + path);
  const std::string head = "ws://host/" + std::string(kShownUriLimit - 10, 'p');
  // The length in the mark is that of the address without its user information: 10 + 4194304
  // bytes, not counting "alice:PW@".
  EXPECT_EQ(shown, head + "\xE2\x80\xA6 (" + std::to_string(10 + path.size()) + " bytes in all)");
  EXPECT_EQ(shown_session_uri(head), head);  // exactly at the limit: whole

  // The cut never splits a character.
  const std::string accents = "ws://h/" + std::string(kShownUriLimit - 8, 'a') + "\xC3\xA9\xC3\xA9";
  // The text before the accents is 7 + 192 = 199 bytes, so the first "é" takes the 200th and
  // 201st. The limit falls inside it and the whole character is kept, which is why 201 bytes are
  // expected; the second "é" is dropped.
  EXPECT_EQ(shown_session_uri(accents), accents.substr(0, kShownUriLimit + 1) + "\xE2\x80\xA6 (" +
                                            std::to_string(accents.size()) + " bytes in all)");
}

// A refusal's body may repeat the request or name the token: no form of the token shows, and
// nothing of the body can break the message's line or the reader's terminal.
TEST(SessionAddress, ARefusedBodyIsShownWithoutTheTokenAndEscaped) {
  using namespace std::string_literals;
  // The token mixes characters that encoders treat differently: a blank, the URL delimiters "/",
  // "&" and "=", a two-byte "é", and "+" and "%", which themselves mean something in encoded text.
  const std::string token = "tok en/&=\xC3\xA9+%~";
  // The encoded form is taken from `session_url` itself, so the bodies below repeat what a connect
  // would really send; the assertion after it fixes that form, so a change of the encoding shows
  // up here first.
  const std::string sent =
      session_url("ws://h/s", token).substr(std::string("ws://h/s?token=").size());
  ASSERT_EQ(sent, "tok%20en%2F%26%3D%C3%A9%2B%25~");
  const struct {
    const char* what;
    std::string body;
    std::string shown;
  } cases[] = {
      {"as sent", "GET /s?token=" + sent + " HTTP/1.1\r\n",
       "GET /s?token=[REDACTED] HTTP/1.1\\r\\n"},
      {"decoded", "token " + token + " revoked", "token [REDACTED] revoked"},
      {"lower-case hex", "tok%20en%2f%26%3d%c3%a9%2b%25~", "[REDACTED]"},
      {"a blank as +, ~ encoded", "tok+en%2F%26%3D%C3%A9%2B%25%7E", "[REDACTED]"},
      {"mixed", "tok en%2F&%3D\xC3%A9+%25~", "[REDACTED]"},
      {"encoded twice", "tok%2520en%252F%2526%253D%25C3%25A9%252B%2525~", "[REDACTED]"},
      {"the query decoded", "room=7&token=" + token + "&x=1", "room=7&token=[REDACTED]&x=1"},
      {"twice", token + token.substr(0, 3) + token, "[REDACTED]tok[REDACTED]"},
      {"a part of it", "tok en/&", "tok en/&"},
      {"controls", "a\0b\x1b[31m\x07\r\nforged\t\xE2\x80\xAE\xC2\x85\\\""s,
       "a\\0b\\u{1b}[31m\\u{7}\\r\\nforged\\t\\u{202e}\\u{85}\\\""},
      {"invalid UTF-8", "ok \xFF \xC3( \xED\xA0\x80 \xC3", "ok \\xFF \\xC3( \\xED\\xA0\\x80 \\xC3"},
      {"empty", "", ""},
  };
  // The length passed is the size of the body, so each counts as read whole: no cut mark is added,
  // and a part of the token at the end ("tok en/&") is shown, not held back.
  for (const auto& c : cases) {
    EXPECT_EQ(shown_refused_body(c.body, c.body.size(), token), c.shown) << c.what;
  }
  // No token: nothing to hide.
  EXPECT_EQ(shown_refused_body("a b", 3, ""), "a b");
}

TEST(SessionAddress, ALongRefusedBodyIsShownCutWithItsLength) {
  const std::string token = "secret";
  // Cut between characters.
  std::string e;
  for (int i = 0; i < 3000; ++i) e += "\xC3\xA9";
  const std::string body = "a" + e;
  std::string want = "a";
  // "a" and 2047 times "é" make 1 + 4094 = 4095 bytes. One more "é" would end at 4097, past the
  // limit of 4096, so the text stops one byte short.
  for (int i = 0; i < 2047; ++i) want += "\xC3\xA9";
  EXPECT_EQ(shown_refused_body(body, body.size(), token),
            want + "\xE2\x80\xA6 (6001 bytes in all)");
  // Escapes count as what they show.
  const std::string controls(3000, '\x1b');
  std::string escaped;
  for (int i = 0; i < 682; ++i) escaped += "\\u{1b}";
  EXPECT_EQ(shown_refused_body(controls, controls.size(), token),
            escaped + "\xE2\x80\xA6 (3000 bytes in all)");
  // A token across the cut is hidden whole or not shown at all.
  const std::string filler(kShownBodyLimit - 6, 'x');
  // The filler is 4090 bytes and "[REDACTED]" 10, together 4100, so the replacement does not fit.
  // It is then left out whole: neither a piece of it nor a piece of the token appears before the
  // mark.
  EXPECT_EQ(shown_refused_body(filler + token, filler.size() + 6, token),
            filler + "\xE2\x80\xA6 (" + std::to_string(filler.size() + 6) + " bytes in all)");
  // With ten bytes less of filler, 4080 + 10 + 1 = 4091 bytes fit, although the replacement is
  // longer than the token. The length passed is 4080 + 6 + 1 = 4087, the size of this body.
  EXPECT_EQ(shown_refused_body(filler.substr(10) + token + "y", filler.size() - 3, token),
            filler.substr(10) + "[REDACTED]y");
  // Read in part: the tail that could begin a token is left out, and the length said.
  const std::string read = std::string(100, 'x') + "secr";
  // Of the 104 bytes read, the last 30 are left out: "secr" and the 26 "x" before it. The "x" go
  // too because they are base64 characters, so a base64 form of the token could have begun among
  // them.
  EXPECT_EQ(shown_refused_body(read, 10000, token),
            std::string(74, 'x') + "\xE2\x80\xA6 (10000 bytes in all)");
  // Without a stated length only the number of bytes read is known, so the mark gives that as a
  // lower bound.
  EXPECT_EQ(shown_refused_body(read, std::nullopt, token),
            std::string(74, 'x') + "\xE2\x80\xA6 (more than 104 bytes)");
  // Nothing was read, but 12 bytes were announced, so the mark stands alone; an empty result would
  // look like an empty body.
  EXPECT_EQ(shown_refused_body("", 12, token), "\xE2\x80\xA6 (12 bytes in all)");
}

// ---- A token's forms in a body, and what a reader can make of a shown one ----

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  // Indexed by the length of the sequence, which is 2 to 4 here; the two zeros only keep index and
  // length equal.
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  const int n = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  // The lead byte holds the top bits and each byte after it six more. U+00E9 has n = 2: 0xC0 |
  // 0xE9 >> 6 gives 0xC3, then 0x80 | 0x29 gives 0xA9.
  out.push_back(static_cast<char>(kLead[n] | (cp >> (6 * (n - 1)))));
  for (int k = n - 2; k >= 0; --k) {
    out.push_back(static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F)));
  }
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = base::decode_utf8(s, i, cp);
    // When the decoder returns 0 the byte stands for itself, and the step below is then one byte,
    // without which the loop would never end.
    out.push_back(n == 0 ? static_cast<unsigned char>(s[i]) : cp);
    i += std::max<size_t>(n, 1);
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed as `toupper` is undefined for the negative values that
  // bytes of 0x80 and more have where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Every byte "%hh" (`lower`) or "%HH".
std::string percent_every(std::string_view s, bool lower = false) {
  std::string out;
  // The format string is chosen at run time, so it needs `fmt::runtime`; fmt checks plain format
  // strings while compiling and takes only constants there.
  for (unsigned char c : s) out += fmt::format(fmt::runtime(lower ? "%{:02x}" : "%{:02X}"), c);
  return out;
}

// As a form encoder writes it: "+" for a blank, letters, digits and "*-._" plain.
std::string form_encoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) ||
        std::string_view("*-._").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      // A "+" of the text itself becomes "%2B", so each "+" in the result stands for a blank.
      out += c == ' ' ? std::string("+") : fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A JSON string's content: `"` and `\` escaped, and the characters of `as_unit` as "\u00XX",
// or "/" as "\/" when `as_unit` holds it; every character as "\uxxxx" when `every`.
std::string json_escaped(std::string_view s, std::string_view as_unit, bool every = false) {
  std::string out;
  for (const char32_t cp : code_points(s)) {
    auto unit = [&](uint32_t u) { out += fmt::format("\\u{:04x}", u); };
    if (every && cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else if (every ||
               (cp < 0x80 && as_unit.find(static_cast<char>(cp)) != std::string_view::npos &&
                cp != '/')) {
      // The condition tests for less than 0x80 before it narrows to char. Without that, U+0126
      // would be cut to 0x26 and taken for "&".
      unit(cp);
    } else if (cp == '/' && as_unit.find('/') != std::string_view::npos) {
      out += "\\/";
    } else if (cp == '"' || cp == '\\') {
      out += {'\\', static_cast<char>(cp)};
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

// `kNamed` escapes only the characters that have a name in the table and leaves the rest plain;
// the other three turn every character into a reference. `kZeroPadded` writes ten digits and no
// ";", "&#0000000047" for "/". That stays readable, as the next character of the text starts with
// "&" again.
enum class Refs { kNamed, kDecimal, kZeroPadded, kHex };
std::string html_escaped(std::string_view s, Refs refs) {
  static const std::map<char32_t, std::string_view> kNames = {
      {'&', "amp"},    {'<', "lt"},    {'>', "gt"},     {'"', "quot"},
      {'\'', "apos"},  {'/', "sol"},   {'+', "plus"},   {'=', "equals"},
      {'%', "percnt"}, {'\\', "bsol"}, {0xE9, "eacute"}};
  std::string out;
  for (const char32_t cp : code_points(s)) {
    const auto name = kNames.find(cp);
    if (refs == Refs::kNamed && name != kNames.end()) {
      out += fmt::format("&{};", name->second);
    } else if (refs == Refs::kNamed) {
      append_utf8(out, cp);
    } else {
      out += fmt::format(fmt::runtime(refs == Refs::kHex          ? "&#x{:X};"
                                      : refs == Refs::kZeroPadded ? "&#{:010}"
                                                                  : "&#{};"),
                         static_cast<uint32_t>(cp));
    }
  }
  return out;
}

std::string base64_of(std::string_view bytes, bool url = false) {
  const std::string_view alphabet =
      url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) {
      // Bytes missing from the last group count as zero, so its bits still fill whole characters.
      v = v << 8 | (i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    // A group of n bytes gives n + 1 characters, and "=" fills it up to four in the plain alphabet
    // only. The single byte 0xFF makes v = 0xFF0000, whose first two groups of six bits are 63 and
    // 48: "/w==", or "_w" in base64url.
    const size_t chars = std::min<size_t>(bytes.size() - i, 3) + 1;
    for (size_t k = 0; k < chars; ++k) out.push_back(alphabet[(v >> (18 - 6 * k)) & 63]);
    if (!url) out.append(4 - chars, '=');
  }
  return out;
}

// The number that `digits` (all of them digits in `base`) write, at most one past the last code
// point.
uint32_t number(std::string_view digits, int base) {
  uint32_t v = 0;
  for (char c : digits) {
    const int d =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    // The value is capped at each digit, so digits of any length cannot overflow: the largest step
    // is 0x110000 * 16 + 15, which fits in 32 bits. Once capped it stays capped, as more digits
    // can only raise it again.
    v = std::min<uint32_t>(v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d), 0x110000);
  }
  return v;
}

// True for an empty text as well, so callers make sure themselves that there are digits.
bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The decodings a reader may apply to a shown text: each undoes what it can read anywhere in
// the text, leniently, and leaves the rest. Texts read from different places are kept apart by
// a "\x01".
std::string undo_json(std::string_view s) {
  std::string out;
  auto unit = [s](size_t at) -> std::optional<uint32_t> {
    if (at + 6 > s.size() || s.substr(at, 2) != "\\u" || !all_hex(s.substr(at + 2, 4))) {
      return std::nullopt;
    }
    return number(s.substr(at + 2, 4), 16);
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (const auto u = unit(i)) {
      const auto low = unit(i + 6);
      if (*u >= 0xD800 && *u < 0xDC00 && low && *low >= 0xDC00) {
        append_utf8(out, 0x10000 + ((*u - 0xD800) << 10) + (*low - 0xDC00));
        // 11, and the loop's own step makes 12, the length of two units; below, 5 + 1 skips one.
        i += 11;
      } else {
        append_utf8(out, *u);
        i += 5;
      }
      continue;
    }
    // The last character is looked up with "\0", which the list does not hold, so a backslash at
    // the very end is copied as it is.
    const size_t k = std::string_view("\"\\/bfnrt").find(i + 1 < s.size() ? s[i + 1] : '\0');
    if (s[i] == '\\' && k != std::string_view::npos) {
      // The two strings run in parallel: the position of the letter in the first is that of its
      // character in the second.
      out.push_back("\"\\/\b\f\n\r\t"[k]);
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string undo_html(std::string_view s) {
  // `std::less<>` lets `find` take a string_view without building a string for it.
  static const std::map<std::string, char32_t, std::less<>> kNames = {
      {"amp", '&'},    {"lt", '<'},    {"gt", '>'},    {"quot", '"'},
      {"apos", '\''},  {"sol", '/'},   {"plus", '+'},  {"equals", '='},
      {"percnt", '%'}, {"bsol", '\\'}, {"nbsp", 0xA0}, {"eacute", 0xE9}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    // The reference runs to the first character that is neither a letter, a digit nor "#", so it
    // is read with or without its ";".
    size_t j = i + 1;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '#')) ++j;
    const std::string_view ref = s.substr(i + 1, j - i - 1);
    std::optional<char32_t> cp;
    if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      const bool valid =
          hex ? all_hex(digits) : std::all_of(digits.begin(), digits.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
          });
      // The number counts only when there is at least one digit and all of them are valid. For
      // "&#;" or "&#x" `cp` stays empty and the "&" is copied as plain text.
      if (const uint32_t v = number(digits, hex ? 16 : 10); !digits.empty() && valid) {
        cp = v > 0x10FFFF ? 0xFFFD : v;
      }
    } else if (const auto named = kNames.find(ref); named != kNames.end()) {
      cp = named->second;
    }
    if (!cp) {
      out.push_back('&');
      continue;
    }
    append_utf8(out, *cp);
    // Left on the last character used, the ";" or the one before `j`, as the loop steps on from
    // there. What was written is not read again, so "&amp;lt;" gives "&lt;": one call undoes one
    // level.
    i = j < s.size() && s[j] == ';' ? j : j - 1;
  }
  return out;
}

std::string undo_percent(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there; a "%" without them is kept. As the result is not read again,
    // "%2520" becomes "%20" and needs a second call to become a blank.
    if (s[i] == '%' && i + 2 < s.size() && all_hex(s.substr(i + 1, 2))) {
      out.push_back(static_cast<char>(number(s.substr(i + 1, 2), 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// Every run of base64 or base64url characters (line breaks left out), read from each of its
// first four characters on.
std::string undo_base64(std::string_view text) {
  // Takes both alphabets at once, so one pass reads base64 and base64url. "=" gives -1 and ends a
  // run like any other character.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  // Blanks go first, so that a text broken over lines is read as one run.
  std::string s;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) s.push_back(c);
  }
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && value(s[j]) >= 0) ++j;
    // Four characters carry three bytes, so where a group starts within the run decides what it
    // decodes to. One of the four starts fits a base64 text wherever it begins in the run.
    for (size_t start = i; start < std::min(j, i + 4); ++start) {
      uint32_t bits = 0;
      int n = 0;
      for (size_t k = start; k < j; ++k) {
        // At most 12 bits are waiting at a time (6 left over and 6 new), so keeping 16 loses none.
        bits = (bits << 6 | static_cast<uint32_t>(value(s[k]))) & 0xFFFF;
        // A byte is written once 8 bits are there, and the cast drops those already written. For
        // "/w" the bits are 63 << 6 | 48 = 0xFF0 with n = 12; n becomes 4, and 0xFF0 >> 4 is 0xFF.
        if ((n += 6) >= 8) out.push_back(static_cast<char>(bits >> (n -= 8)));
      }
      out.push_back('\x01');
    }
    // When no run starts here `j` equals `i`, and the `i + 1` moves past the character.
    i = std::max(j, i + 1);
  }
  return out;
}

// Every run of hex digits, read from each of its first two on.
std::string undo_hex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
    // Two starts are enough, as the pairs can begin only at an even or an odd place. An odd digit
    // left at the end is ignored.
    for (size_t start = i; start < std::min(j, i + 2); ++start) {
      for (size_t k = start; k + 1 < j; k += 2) {
        out.push_back(static_cast<char>(number(s.substr(k, 2), 16)));
      }
      out.push_back('\x01');
    }
    i = std::max(j, i + 1);
  }
  return out;
}

std::string lower_without_blanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    // "+" goes with the blanks because form encoding writes one for the other. Both sides of the
    // comparison pass through here, so a token that has a "+" of its own is still found.
    if (c == '+' || std::isspace(static_cast<unsigned char>(c))) continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// The first decoding (or two in a row) by which a reader gets `secret` out of `shown`, ignoring
// letter case, blanks, line breaks and "+"; empty when there is none.
std::string recovered_by(std::string_view shown, std::string_view secret) {
  using Decoding = std::string (*)(std::string_view);
  static const std::pair<const char*, Decoding> kDecodings[] = {{"JSON", undo_json},
                                                                {"HTML", undo_html},
                                                                {"percent", undo_percent},
                                                                {"base64", undo_base64},
                                                                {"hex", undo_hex}};
  // Must not come out empty, since an empty text is found in any other and every call would report
  // a leak.
  const std::string wanted = lower_without_blanks(secret);
  auto holds = [&](std::string_view text) {
    return lower_without_blanks(text).find(wanted) != std::string::npos;
  };
  if (holds(shown)) return "as shown";
  // Tries the five decodings alone and then each followed by each, the same one twice included,
  // which covers a token that was percent-encoded two times. The name returned tells in the
  // failure message which way led to the token.
  for (const auto& [first, undo_first] : kDecodings) {
    const std::string once = undo_first(shown);
    if (holds(once)) return first;
    for (const auto& [second, undo_second] : kDecodings) {
      if (holds(undo_second(once))) return std::string(first) + ", then " + second;
    }
  }
  return {};
}

// Looking for `secret` too catches a form hidden only in part: the whole token could no longer be
// found then, though its middle might still be readable.
struct TokenCase {
  std::string token;
  std::string secret;  // a part of it that must not show either
};
const TokenCase kTokens[] = {
    {"tOk3n/SECRET+a b&c<d>=", "SECRET"},
    {"q7PCWNLN/Xm+4cS4h==", "SECRET"},
    {"9f86d081884c7d659a2feaa0c55ad015", "884c7d659a2f"},
    // What looks like escapes stands for itself; outside the Basic Multilingual Plane.
    {"\xC3\xA9\xF0\x9F\x94\x91/SECRET%41&amp;\\u0041", "SECRET"},
};

// The forms a token takes in bodies.
struct Form {
  const char* name;
  std::function<std::string(const std::string&)> of;
  // The kind decides what a test can demand: the exact text for `kWhole`; for the others only that
  // "[REDACTED]" and the text around the form are there, since some base64 characters may remain.
  enum Kind {
    kWhole,   // hidden whole: shown as "[REDACTED]"
    kPadded,  // the token's base64 form: its padding may show
    kFramed,  // in base64 with other bytes, whose characters may show
  } kind;
};
// The address has no query and no fragment, so the encoded token is all that follows "?token=".
std::string sent(const std::string& token) {
  return session_url("ws://h/s", token).substr(std::string("ws://h/s?token=").size());
}
const std::vector<Form>& forms() {
  // The base64 rows move the token against the groups of three bytes: "id=" is 3 bytes long
  // (offset 0), "x" is 1 (offset 1) and "user:" is 5 (offset 2). The token's base64 characters
  // differ at each offset. For some tokens a form changes nothing, as "\/" for the hex token,
  // which has no "/"; the row then repeats the plain case.
  static const std::vector<Form> kForms = {
      {"as it stands", [](const std::string& t) { return t; }, Form::kWhole},
      {"as sent", sent, Form::kWhole},
      {"percent-encoded, every byte, lower-case hex",
       [](const std::string& t) { return percent_every(t, true); }, Form::kWhole},
      {"form-encoded", form_encoded, Form::kWhole},
      {"percent-encoded twice", [](const std::string& t) { return percent_every(sent(t)); },
       Form::kWhole},
      {"upper-cased", upper, Form::kWhole},
      {"the URL upper-cased", [](const std::string& t) { return upper(sent(t)); }, Form::kWhole},
      {"split by CR LF",
       [](const std::string& t) {
         return t.substr(0, t.size() / 2) + "\r\n" + t.substr(t.size() / 2);
       },
       Form::kWhole},
      {"JSON, \\/ for /", [](const std::string& t) { return json_escaped(t, "/"); }, Form::kWhole},
      {"JSON, \\u0026 \\u003c \\u003e", [](const std::string& t) { return json_escaped(t, "&<>"); },
       Form::kWhole},
      {"JSON, every character \\uXXXX",
       [](const std::string& t) { return json_escaped(t, "", true); }, Form::kWhole},
      {"HTML, named", [](const std::string& t) { return html_escaped(t, Refs::kNamed); },
       Form::kWhole},
      {"HTML, decimal", [](const std::string& t) { return html_escaped(t, Refs::kDecimal); },
       Form::kWhole},
      {"HTML, decimal zero-padded without \";\"",
       [](const std::string& t) { return html_escaped(t, Refs::kZeroPadded); }, Form::kWhole},
      {"HTML, hexadecimal", [](const std::string& t) { return html_escaped(t, Refs::kHex); },
       Form::kWhole},
      {"HTML-escaped JSON",
       [](const std::string& t) { return html_escaped(json_escaped(t, "/"), Refs::kNamed); },
       Form::kWhole},
      {"percent-encoded JSON",
       [](const std::string& t) { return percent_every(json_escaped(t, "", true)); }, Form::kWhole},
      {"hex", [](const std::string& t) { return base::hex_encode(t); }, Form::kWhole},
      {"base64", [](const std::string& t) { return base64_of(t); }, Form::kPadded},
      {"base64url", [](const std::string& t) { return base64_of(t, true); }, Form::kPadded},
      {"base64 in JSON, \\/ for /",
       [](const std::string& t) { return json_escaped(base64_of("\xFF" + t), "/"); },
       Form::kFramed},
      {"base64 of the URL", [](const std::string& t) { return base64_of("/s?token=" + sent(t)); },
       Form::kFramed},
      {"base64 from offset 0", [](const std::string& t) { return base64_of("id=" + t + ";"); },
       Form::kFramed},
      {"base64 from offset 1", [](const std::string& t) { return base64_of("x" + t, true); },
       Form::kFramed},
      {"base64 from offset 2", [](const std::string& t) { return base64_of("user:" + t); },
       Form::kFramed},
      {"base64 over lines",
       [](const std::string& t) {
         std::string b = base64_of(t);
         // Lines of 8 characters: each step of 10 passes the "\r\n" just inserted and the next 8.
         for (size_t at = 8; at < b.size(); at += 10) b.insert(at, "\r\n");
         return b;
       },
       Form::kPadded},
  };
  return kForms;
}

// However a body escapes the token, a reader can get neither it nor its secret part back from
// what is shown, by undoing any of those escapings, or two of them in a row; the rest of the
// body shows.
TEST(SessionAddress, NoEscapingOfTheTokenShowsIt) {
  for (const auto& [token, secret] : kTokens) {
    for (const Form& form : forms()) {
      // The ":" before and the "(" after the form are not base64 characters, so once blanks are
      // ignored they still end the run, and the words around the form should be shown whole.
      const std::string body = "refused: " + form.of(token) + " (see logs)";
      const std::string shown = shown_refused_body(body, body.size(), token);
      const std::string what = std::string(form.name) + " of " + token + ": " + shown;
      if (form.kind == Form::kWhole) {
        EXPECT_EQ(shown, "refused: [REDACTED] (see logs)") << what;
      } else {
        EXPECT_TRUE(shown.starts_with("refused: ") && shown.ends_with(" (see logs)")) << what;
        EXPECT_NE(shown.find("[REDACTED]"), std::string::npos) << what;
      }
      for (const std::string& part : {token, secret}) {
        // An empty result means that no decoding, single or double, gave the text back; otherwise
        // the way that did is printed.
        EXPECT_EQ(recovered_by(shown, part), "") << what;
      }
    }
  }
}

// A body read in part that ends inside a form of the token shows nothing of that form, wherever
// it was cut (inside an escape included).
TEST(SessionAddress, ABodyReadInPartShowsNothingOfAFormItEndsIn) {
  // "." is not a base64 character, not a hex digit and not in any of the tokens, so it cannot
  // belong to a form, and whatever else shows before the mark must come from the token.
  const std::string filler(400, '.');
  for (const auto& [token, secret] : kTokens) {
    for (const Form& form : forms()) {
      // The bytes put around the token in these forms may show, so the check below would not hold
      // for them.
      if (form.kind == Form::kFramed) continue;
      const std::string whole = form.of(token);
      // From one character to all but the last, so the form is never complete and each possible
      // cut inside an escape is tried.
      for (size_t cut = 1; cut < whole.size(); ++cut) {
        const std::string read = filler + whole.substr(0, cut);
        const std::string shown = shown_refused_body(read, 100000, token);
        ASSERT_TRUE(shown.ends_with("\xE2\x80\xA6 (100000 bytes in all)")) << shown;
        // The first character that is not a dot must be the mark itself, so no character of the
        // form stands between them. How many dots are kept is left open.
        ASSERT_EQ(shown.find_first_not_of('.'), shown.find("\xE2\x80\xA6"))
            << form.name << " of " << token << " cut after " << cut << ": " << shown;
      }
    }
  }
}

// A body that cannot be shown safely is left out, its length said: one whose escapes are nested
// deeper than are read, or any when the token is too short to tell from other text.
TEST(SessionAddress, ABodyThatCannotBeShownSafelyIsLeftOut) {
  auto left_out = [](std::string_view body) {
    return "(a body of " + std::to_string(body.size()) + " bytes, not shown)";
  };
  const std::string token = kTokens[0].token;
  std::string nested = token;
  // Each round encodes every byte, "%" included, and triples the length: the 22 bytes of the token
  // become 22 * 81 = 1782 after four rounds. The fifth, for `deeper`, is one more than is undone.
  for (int i = 0; i < 4; ++i) nested = percent_every(nested);
  const std::string deeper = "[" + percent_every(nested) + "]";
  const std::string kept(kShortestHiddenToken, 'k');
  // In "a + b\r\nc" the "+" counts as a blank too: "abc" is left, 3 bytes, under the limit of 4,
  // where "a+bc" would just have reached it. `kept` has exactly 4 bytes and is hidden, in capitals
  // as well, while the rest of its body shows.
  const struct {
    const char* what;
    std::string token;
    std::string body;
    std::string shown;
  } cases[] = {
      {"nested four deep", token, "[" + nested + "]", "[[REDACTED]]"},
      {"nested five deep", token, deeper, left_out(deeper)},
      {"a short token", "a3", "token a3 refused", left_out("token a3 refused")},
      {"a short token without its blanks", "a + b\r\nc", "a + b\r\nc refused",
       left_out("a + b\r\nc refused")},
      {"the shortest token shown", kept, "token " + upper(kept) + " refused",
       "token [REDACTED] refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_refused_body(c.body, c.body.size(), c.token), c.shown) << c.what;
  }
  // The number is the stated length of the whole body, not the size of the part passed in.
  EXPECT_EQ(shown_refused_body(deeper, 1 << 20, token), "(a body of 1048576 bytes, not shown)");
  // With no stated length, the 8 bytes of "token a3" are what was read, so the text can only say
  // that there are more.
  EXPECT_EQ(shown_refused_body("token a3", std::nullopt, "a3"),
            "(a body of more than 8 bytes, not shown)");
  // Nothing to show: the status's reason phrase stands instead.
  EXPECT_EQ(shown_refused_body("", 0, "a3"), "");
}

}  // namespace
}  // namespace tolv::data

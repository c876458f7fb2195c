// The URL a session connect opens, the form messages show of a session URI, and of the body of
// a refusal.
#include "data/session_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
    ASSERT_TRUE(u) << c.url << ": " << u.error();
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->host_header, c.host_header) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }

  const std::string kHostError =
      "invalid URL: the host is not a host name, an IPv4 address or an IPv6 address in brackets";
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
  EXPECT_EQ(shown, head + "\xE2\x80\xA6 (" + std::to_string(10 + path.size()) + " bytes in all)");
  EXPECT_EQ(shown_session_uri(head), head);  // exactly at the limit: whole

  // The cut never splits a character.
  const std::string accents = "ws://h/" + std::string(kShownUriLimit - 8, 'a') + "\xC3\xA9\xC3\xA9";
  EXPECT_EQ(shown_session_uri(accents), accents.substr(0, kShownUriLimit + 1) + "\xE2\x80\xA6 (" +
                                            std::to_string(accents.size()) + " bytes in all)");
}

// A refusal's body may repeat the request or name the token: no form of the token shows, and
// nothing of the body can break the message's line or the reader's terminal.
TEST(SessionAddress, ARefusedBodyIsShownWithoutTheTokenAndEscaped) {
  using namespace std::string_literals;
  const std::string token = "tok en/&=\xC3\xA9+%~";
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
  EXPECT_EQ(shown_refused_body(filler + token, filler.size() + 6, token),
            filler + "\xE2\x80\xA6 (" + std::to_string(filler.size() + 6) + " bytes in all)");
  EXPECT_EQ(shown_refused_body(filler.substr(10) + token + "y", filler.size() - 3, token),
            filler.substr(10) + "[REDACTED]y");
  // Read in part: the tail that could begin a token is left out, and the length said.
  const std::string read = std::string(100, 'x') + "secr";
  EXPECT_EQ(shown_refused_body(read, 10000, token),
            std::string(74, 'x') + "\xE2\x80\xA6 (10000 bytes in all)");
  EXPECT_EQ(shown_refused_body(read, std::nullopt, token),
            std::string(74, 'x') + "\xE2\x80\xA6 (more than 104 bytes)");
  EXPECT_EQ(shown_refused_body("", 12, token), "\xE2\x80\xA6 (12 bytes in all)");
}

}  // namespace
}  // namespace tolv::data

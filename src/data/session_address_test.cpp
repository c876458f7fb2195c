// The URL a session connect opens and the form messages show of a session URI.
#include "data/session_address.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tolv::data

// The URL a session connect opens and the form messages show of a session URI.
#include "data/session_address.hpp"

#include <gtest/gtest.h>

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

TEST(SessionAddress, UserInformationIsNeverShown) {
  const struct {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"ws://alice:pw@host:80/v1/mp/s", "ws://host:80/v1/mp/s"},
      {"wss://alice@host/s?x=1", "wss://host/s?x=1"},
      {"ws://a:b@c@host/s", "ws://host/s"},
      {"ws://host/s?mail=a@b#c@d", "ws://host/s?mail=a@b#c@d"},
      {"ws://host/s", "ws://host/s"},
      {"no scheme@all", "no scheme@all"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_session_uri(c.uri), c.shown) << c.uri;
}

}  // namespace
}  // namespace tolv::data

// ApiClient construction (header checks, URLs, TLS roots) and its HTTP transport against the
// emulator's REST API.
#include "sdk/api_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "emulator_suite.hpp"
#include "run_coroutine.hpp"
#include "test_emulator.hpp"

namespace tolv::sdk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::Emulator;

using test_support::run;

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string at once, because the pointer from getenv may dangle
    // after the setenv on the next line.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      // A variable that did not exist before is removed, not left set to an empty value, which
      // readers of the environment can tell apart.
      unsetenv(name_);
    }
  }

 private:
  // Borrowed, not copied: the name has to outlive the object, as the string literals passed in
  // these tests do.
  const char* name_;
  std::optional<std::string> old_;
};

// A `key` of nullopt leaves `api_key` unset, while "" sets a key that is present but empty. The
// URLs are well formed, so a test can spoil one field and know which one the failure comes from.
ApiClientConfig config(std::optional<std::string> key, std::string vcs_url = "http://127.0.0.1:1") {
  ApiClientConfig c;
  c.base_url = "http://127.0.0.1:1/v1";
  if (key) c.api_key = base::SecretString(*key);
  c.vcs_url = std::move(vcs_url);
  return c;
}

TEST(ApiClient, RefusesHeaderValuesWithControlBytes) {
  struct Case {
    std::string key;
    bool ok;
  };
  // Tab and bytes from 0x80 up pass; line feed, 0x7f and NUL do not. The last key gives its
  // length, 5, because a string built from the bare literal would end at the NUL and become the
  // acceptable "nul".
  const Case cases[] = {{"plain", true},
                        {"with\ttab", true},
                        {"caf\xc3\xa9", true},
                        {"", true},
                        {"line\nfeed", false},
                        {"del\x7f", false},
                        {std::string("nul\0x", 5), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(base::debug_string(c.key));
    auto api = ApiClient::create(config(c.key));
    EXPECT_EQ(api.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(api.error().kind(), ApiClientError::Kind::InvalidHeader);
      // The key is a secret, so a refusal must not repeat it in the error's debug text.
      EXPECT_EQ(base::debug_string(api.error()).find(c.key), std::string::npos);
    }
  }
  // Without a key, the user agent is the one header value left that can be refused.
  auto ua = config(std::nullopt);
  ua.user_agent = "agent\r\n";
  auto api = ApiClient::create(std::move(ua));
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().kind(), ApiClientError::Kind::InvalidHeader);
}

TEST(ApiClient, ParsesItsUrlsWithoutConnecting) {
  // Names under .invalid never resolve, so a client that comes back for them was built without
  // reaching either host.
  auto plain =
      ApiClient::for_org(base::SecretString("k"), "http://api.invalid:9", "http://vcs.invalid:9");
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->base_url(), "http://api.invalid:9/v1");
  EXPECT_EQ(plain->retry().initial_interval, 100ms);
  EXPECT_EQ(plain->retry().max_elapsed_time, std::optional<std::chrono::nanoseconds>(30s));
  auto slash =
      ApiClient::for_org(base::SecretString("k"), "http://api.invalid:9/", "http://vcs.invalid:9");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->base_url(), "http://api.invalid:9//v1");
  // Upper-case HTTPS gets TLS (from the platform's roots), an unknown scheme needs a port.
  EXPECT_TRUE(ApiClient::create(config("k", "HTTPS://vcs.invalid")));
  EXPECT_TRUE(ApiClient::create(config("k", "grpc://vcs.invalid:5")));

  auto bad_vcs = ApiClient::create(config("k", "not a uri"));
  ASSERT_FALSE(bad_vcs);
  EXPECT_EQ(bad_vcs.error().kind(), ApiClientError::Kind::InvalidUri);
  auto bad_base = config("k");
  bad_base.base_url = "no scheme here";
  auto api = ApiClient::create(std::move(bad_base));
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().kind(), ApiClientError::Kind::BaseUrl);
  EXPECT_EQ(api.error().to_string(), "parsing base url");
}

TEST(ApiClient, HttpsWithoutPlatformRootsFailsWithTransport) {
  // An existing directory from an earlier run is fine for create_directories. Nothing here creates
  // none.pem, so the two variables below name a missing file and a directory without certificates.
  const auto empty = std::filesystem::temp_directory_path() / "tolv-no-roots";
  std::filesystem::create_directories(empty);
  ScopedEnv file("SSL_CERT_FILE", (empty / "none.pem").c_str());
  ScopedEnv dir("SSL_CERT_DIR", empty.c_str());
  auto tls = ApiClient::create(config("k", "https://vcs.invalid"));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind(), ApiClientError::Kind::Transport);
  // Plain text needs no roots.
  EXPECT_TRUE(ApiClient::create(config("k", "http://vcs.invalid")));
}

// Runs the client against one emulator shared by the suite. The base's suite setup is called
// explicitly, since the static function here hides it, and comes before `emu_` is used to add the
// org, its key and the repo that the requests ask for. Each test then starts with an empty request
// log.
class ApiClientRestTest : public test_support::EmulatorSuite {
 protected:
  static void SetUpTestSuite() {
    EmulatorSuite::SetUpTestSuite();
    emu_->add_org("acme", {"k-acme"});
    emu_->add_repo({{"org", "acme"}, {"name", "site"}});
  }
  void SetUp() override { emu_->control("DELETE", "/log"); }

  static HttpRequest get_repo(const ApiClient& api) {
    HttpRequest r;
    // base_url() already ends in the version path, so the request goes to ".../v1/acme/site".
    r.url = api.base_url() + "/acme/site";
    return r;
  }
};

TEST_F(ApiClientRestTest, SendsTheDefaultHeadersAndReadsTheWholeAnswer) {
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> sent;  // the authorization header the service saw
    long status;
  };
  // An empty key still sends an authorization header, whereas no key sends none; the service
  // answers 401 to both.
  const Case cases[] = {{"k-acme", "Bearer k-acme", 200},
                        {"", "Bearer", 401},  // "Bearer " arrives with its blank trimmed
                        {std::nullopt, std::nullopt, 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("(none)"));
    // Cleared for each case as well as each test, so that exactly one GetRepo entry is expected
    // below.
    emu_->control("DELETE", "/log");
    std::optional<base::SecretString> key;
    if (c.key) key.emplace(*c.key);
    ApiClientConfig cfg;
    cfg.base_url = emu_->api_base_url() + "/v1";
    cfg.api_key = key;
    cfg.vcs_url = emu_->vcs_url();
    auto api = ApiClient::create(std::move(cfg));
    ASSERT_TRUE(api);
    auto r = run(api->send(get_repo(*api)));
    // A 401 is still an answer: send() gives a value with that status, and its error side is not
    // used for it.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    const auto log = emu_->request_log("GetRepo");
    ASSERT_EQ(log.size(), 1u);
    const auto& headers = log[0].at("metadata");
    EXPECT_EQ(headers.at("user-agent"), default_user_agent());
    if (c.sent) {
      EXPECT_EQ(headers.at("authorization"), *c.sent);
    } else {
      EXPECT_FALSE(headers.contains("authorization"));
    }
    if (c.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(r->body).at("name"), "site");
      bool json_type = false;
      // The comparison is exact, so the header name has to come out in lower case.
      for (const auto& [k, v] : r->headers) json_type |= k == "content-type";
      EXPECT_TRUE(json_type);
    }
  }
}

TEST_F(ApiClientRestTest, ClonesShareOneTransportAndCancelledRequestsEnd) {
  using namespace asio::experimental::awaitable_operators;
  auto api =
      ApiClient::for_org(base::SecretString("k-acme"), emu_->api_base_url(), emu_->vcs_url());
  ASSERT_TRUE(api);
  const ApiClient clone = *api;
  // Copying a client copies handles: both calls must give the same transport and the same channel
  // as the original.
  EXPECT_EQ(clone.http(), api->http());
  EXPECT_EQ(clone.channel(), api->channel());

  // The 5 s delay far exceeds the 50 ms timer, so the timer wins; ending under 4 s then shows that
  // the cancelled request did not sit out the delay.
  emu_->add_fault({{"method", "GetRepo"}, {"delay_ms", 5000}});
  const auto start = std::chrono::steady_clock::now();
  // The coroutine reaches `clone` through the closure, a temporary that lives until the full
  // expression ends, after run() has returned the result.
  const bool timer_won = run([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 50ms);
    // The operator cancels the loser and waits for it to finish too, so a send() that ignored
    // cancellation would hold this line up. Index 1 is the timer, the right-hand operand.
    auto r = co_await (clone.send(get_repo(clone)) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(timer_won);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The transport is still usable afterwards.
  auto r = run(api->send(get_repo(*api)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ApiClientRestTest, ProxiesComeFromTheEnvironmentUpperCaseIncluded) {
  // The emulator's REST port stands in for a proxy: a request that reaches it for a host that
  // does not resolve went through the proxy (the emulator answers 404 for the absolute URL).
  ScopedEnv lower("http_proxy", "");
  ScopedEnv upper("HTTP_PROXY", emu_->api_base_url().c_str());
  struct Case {
    const char* no_proxy;
    bool proxied;
  };
  // "other.invalid" does not match the requested host, so the proxy is still used; "api.invalid"
  // does, so the request goes direct and fails because the name cannot resolve.
  for (const Case c : {Case{"", true}, Case{"other.invalid", true}, Case{"api.invalid", false}}) {
    SCOPED_TRACE(c.no_proxy);
    ScopedEnv no_proxy("NO_PROXY", c.no_proxy);
    // A new client per case, created once the variables are in place, so none carries over proxy
    // settings from the case before.
    auto api =
        ApiClient::for_org(base::SecretString("k-acme"), "http://api.invalid", emu_->vcs_url());
    ASSERT_TRUE(api);
    auto r = run(api->send(get_repo(*api)));
    EXPECT_EQ(r.has_value(), c.proxied);
    if (r) {
      EXPECT_EQ(r->status, 404);
    }
  }
}

TEST_F(ApiClientRestTest, AConnectionFailureIsTheClientsOwnError) {
  ApiClientConfig cfg;
  // Nothing is expected to listen on port 1 of the loopback address, so there is no HTTP status to
  // report and the failure has to arrive as an error with a message.
  cfg.base_url = "http://127.0.0.1:1/v1";
  auto api = ApiClient::create(std::move(cfg));
  ASSERT_TRUE(api);
  auto r = run(api->send(get_repo(*api)));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
}

}  // namespace
}  // namespace tolv::sdk

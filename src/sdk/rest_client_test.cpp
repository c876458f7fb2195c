// The REST calls (repository lookup, listing, multiplayer session) against the local service
// emulator over real HTTP: status dispatch with and without retry, the listing's paging and end
// conditions, path encoding as seen on the server's request line, parameter checks, transport
// failures and the calls' trace output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "emulator_suite.hpp"
#include "run_coroutine.hpp"
#include "runtime/trace_capture.hpp"
#include "sdk/api_client.hpp"
#include "sdk/repo.hpp"
#include "sdk/repos.hpp"
#include "sdk/rest_call.hpp"
#include "test_emulator.hpp"

namespace tolv::sdk {
namespace {

namespace asio = boost::asio;
namespace trace = runtime::trace;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::Emulator;

using test_support::run;

// A zero randomization factor makes the waits repeatable, and the 4 ms ceiling keeps them so short
// that a test's length depends on the budget alone. The default of 2 s leaves room for many
// attempts where a test expects the call to succeed in the end.
RetryConfig fast_retry(std::chrono::milliseconds budget = 2s) {
  RetryConfig c;
  c.initial_interval = 1ms;
  c.max_interval = 4ms;
  c.randomization_factor = 0;
  c.max_elapsed_time = budget;
  return c;
}

// The caller passes the bare address and the version prefix is added here, which is why request
// paths in the tests start with "/v1/". The default key must stay equal to the one SetUp registers
// for "acme", or the calls that rely on it are refused with 401.
ApiClient make_client(const std::string& api_base_url, const std::string& vcs_url,
                      RetryConfig retry = fast_retry(), std::string key = "k-acme") {
  ApiClientConfig config;
  config.base_url = api_base_url + "/v1";
  config.api_key = base::SecretString(key);
  config.vcs_url = vcs_url;
  config.retry = retry;
  auto api = ApiClient::create(std::move(config));
  // The function returns a value, so a fatal gtest assertion cannot be used in it. The exception
  // ends the test as a failure instead.
  if (!api) throw std::runtime_error("ApiClient: " + api.error().to_string());
  return std::move(*api);
}

// Well-formed, so it passes the client's parameter check and the request is sent, but it names no
// change that exists. Tests that need a session to succeed take head_change_id from site_ instead.
constexpr const char* kChangeId = "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk";

std::string debug_of(const RestError& e) { return base::debug_string(e); }

class RestClientTest : public test_support::EmulatorSuite {
 protected:
  // The emulator and the trace capture outlive a single test, so both are emptied before anything
  // is counted. The reset has to come first, because the page size, organisation and repository
  // are set up on the emptied emulator. The page size of 2 is what the request counts of the
  // listing tests are worked out from.
  void SetUp() override {
    emu_->reset();
    emu_->control("POST", "/config", {{"page_size", 2}});
    emu_->add_org("acme", {"k-acme"});
    site_ = emu_->add_repo({{"org", "acme"}, {"name", "site"}, {"files", {{"a.txt", "alpha\n"}}}});
    api_ = std::make_unique<ApiClient>(make_client(emu_->api_base_url(), emu_->vcs_url()));
    capture_ = trace::global_capture();
    capture_->clear();
  }

  json rest_log(std::string_view method) { return emu_->request_log(method); }
  // Counts the warnings of whichever clients ran since the last clear of the capture, because the
  // events are found by message text and not by client. A test that loops over cases must clear
  // the capture for each one to get a count per case.
  size_t retry_warnings() {
    return capture_->events_with_message("retrying REST call after transient error").size();
  }

  // One call by name, its result reduced to the error (or none).
  std::optional<RestError> call(const std::string& which) {
    // A name that is neither of the first two falls through to the session request, so a misspelt
    // name would silently test that call. Success gives an empty optional, which callers turn into
    // a test failure with has_value().
    if (which == "GetRepo") {
      auto r = run(RepoClient(*api_, "acme", "site").get());
      return r ? std::nullopt : std::optional(r.error());
    }
    if (which == "ListRepos") {
      auto r = run(list_repos(*api_, "acme").collect());
      return r ? std::nullopt : std::optional(r.error());
    }
    auto r = run(RepoClient(*api_, "acme", "site").create_mp_session(kChangeId));
    return r ? std::nullopt : std::optional(r.error());
  }

  // The emulator's answer on creating "site". Tests take the repository id, default bookmark, head
  // change and commit from it, so no generated value is written into an expectation.
  json site_;
  std::unique_ptr<ApiClient> api_;
  std::shared_ptr<trace::CaptureLayer> capture_;
};

// ---- status dispatch ----

TEST_F(RestClientTest, StatusTableOfEveryCall) {
  // The body sent has no "details", yet the expected text below ends in "details":null. The error
  // therefore holds the decoded body written out again, not the bytes received. The line break, a
  // real one here, comes back as the two-character JSON escape.
  const json error_body = {{"error", {{"code", "nope"}, {"message", "line\nbreak"}}}};
  const std::string written_back =
      R"({"error":{"code":"nope","message":"line\nbreak","details":null}})";
  struct Case {
    int status;
    std::string expect;  // "client", "server", "unexpected"
  };
  // The expected kind depends on the status alone. For example 405 and 418 carry the same
  // well-formed error body as 404 but are still "unexpected", and of the 5xx values only 500
  // counts as a server error. A success status other than 200 is not accepted either.
  const std::vector<Case> cases = {
      {400, "client"},     {401, "client"},     {403, "client"},     {404, "client"},
      {406, "client"},     {409, "client"},     {500, "server"},     {201, "unexpected"},
      {204, "unexpected"}, {302, "unexpected"}, {405, "unexpected"}, {418, "unexpected"},
      {429, "unexpected"}, {502, "unexpected"}, {504, "unexpected"},
  };
  for (const std::string method : {"GetRepo", "ListRepos", "CreateMpSession"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(method + " " + std::to_string(c.status));
      // One call uses up at most one of the five faults when nothing is retried, so the rest must
      // go before the next case or it would meet the previous status. The reset removes the
      // organisation too, hence the new registration after it.
      emu_->reset();
      emu_->add_org("acme", {"k-acme"});
      capture_->clear();
      // Five repeats mean that a wrongly retried call would meet the same status again and show up
      // in the request count, rather than being hidden by a normal answer on the second attempt.
      json fault = {{"method", method}, {"status", c.status}, {"times", 5}};
      if (c.status >= 400) fault["body"] = error_body;
      if (c.status == 302) fault["body"] = "";
      emu_->add_fault(fault);
      auto err = call(method);
      ASSERT_TRUE(err.has_value());
      if (c.expect == "client") {
        auto* e = err->get_if<RestError::ClientError>();
        ASSERT_NE(e, nullptr) << debug_of(*err);
        EXPECT_EQ(e->status, c.status);
        EXPECT_EQ(e->body, written_back);
        EXPECT_EQ(err->to_string(), "http " + std::to_string(c.status) + ": " + written_back);
      } else if (c.expect == "server") {
        auto* e = err->get_if<RestError::ServerError>();
        ASSERT_NE(e, nullptr) << debug_of(*err);
        EXPECT_EQ(e->status, 500);
        EXPECT_EQ(e->body, written_back);
      } else {
        EXPECT_NE(err->get_if<RestError::UnexpectedResponse>(), nullptr) << debug_of(*err);
        EXPECT_EQ(err->to_string(), "unexpected REST response status");
      }
      // None of these is retried.
      EXPECT_EQ(rest_log(method).size(), 1u);
      // The request count and the warning count are checked together: the first shows that nothing
      // was sent again, the second that no repeat was even announced.
      EXPECT_EQ(retry_warnings(), 0u);
    }
  }
}

TEST_F(RestClientTest, ServiceUnavailableIsRetriedOnlyForTheSessionRequest) {
  for (const std::string method : {"GetRepo", "ListRepos"}) {
    SCOPED_TRACE(method);
    // Three faults are queued but a single one is used, so the leftovers are deleted at the end of
    // the pass. The request log needs no clearing, because each pass counts a different method.
    emu_->add_fault({{"method", method}, {"status", 503}, {"times", 3}});
    auto err = call(method);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->get_if<RestError::UnexpectedResponse>(), nullptr) << debug_of(*err);
    EXPECT_EQ(rest_log(method).size(), 1u);
    emu_->control("DELETE", "/faults");
  }
  EXPECT_EQ(retry_warnings(), 0u);

  // Two 503s, then the real answer: three requests, a warning before each repeat.
  emu_->add_fault({{"method", "CreateMpSession"}, {"status", 503}, {"times", 2}});
  // After the two faults the emulator handles the request itself, so this call needs a change that
  // exists. With kChangeId the third attempt would end in an error.
  auto session = run(RepoClient(*api_, "acme", "site")
                         .create_mp_session(site_["head_change_id"].get<std::string>()));
  ASSERT_TRUE(session.has_value()) << debug_of(session.error());
  EXPECT_TRUE(session->session_uri.find("/v1/mp/") != std::string::npos);
  EXPECT_FALSE(session->token.empty());
  EXPECT_EQ(rest_log("CreateMpSession").size(), 3u);
  auto warnings = capture_->events_with_message("retrying REST call after transient error");
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.level, trace::Level::Warn);
    EXPECT_EQ(w.target, "tolv_dev::client::retry");
    ASSERT_NE(w.field("error"), nullptr);
    // The field holds the debug form of the error, with kind, status and body, and not its
    // to_string() text. The body is empty because the fault was given none.
    EXPECT_EQ(trace::field_value_text(*w.field("error")),
              R"(ServerError { status: 503, body: "" })");
    ASSERT_NE(w.field("retry_after"), nullptr);
    // Only the last letter is checked, since the wait is printed with a unit and both "ms" and "s"
    // end in it. The exact length is left open.
    EXPECT_EQ(trace::field_value_text(*w.field("retry_after")).back(), 's');
  }
}

// With waits of at most 4 ms, a budget of 400 ms has room for repeats, and the persistent fault
// never runs out, so the budget is what ends the call. The caller then gets the service's own last
// error and not a separate time-out error.
TEST_F(RestClientTest, SessionUnavailableUntilTheBudgetEndsGivesTheLastError) {
  api_ = std::make_unique<ApiClient>(
      make_client(emu_->api_base_url(), emu_->vcs_url(), fast_retry(400ms)));
  emu_->add_fault({{"method", "CreateMpSession"}, {"status", 503}, {"persistent", true}});
  auto err = call("CreateMpSession");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->to_string(), "http 503: ");
  const size_t requests = rest_log("CreateMpSession").size();
  EXPECT_GE(requests, 2u);
  // A warning announces a repeat, so the last attempt, after which the call gives up, has none:
  // with 5 requests there would be 4 warnings.
  EXPECT_EQ(retry_warnings(), requests - 1);
}

TEST_F(RestClientTest, UndecodableBodiesAreClientErrorsAndNotRetried) {
  struct Case {
    std::string method;
    int status;
    json body;
  };
  // Several bodies are valid JSON with a required member left out: the listing has no "has_more",
  // the session no "token", the 500 error no "message". The last two rows show that error statuses
  // decode their body too, so a 404 with plain text ends as a decoding error and not as a
  // ClientError.
  const std::vector<Case> cases = {
      {"GetRepo", 200, "not json"},
      {"GetRepo", 200, {{"id", "x"}}},
      {"ListRepos", 200, {{"repos", json::array()}}},
      {"CreateMpSession", 200, {{"session_uri", "ws://x"}}},
      {"GetRepo", 404, "plain text"},
      {"CreateMpSession", 500, {{"error", {{"code", "x"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + " " + c.body.dump());
    emu_->control("DELETE", "/log");
    capture_->clear();
    // Without "times" the fault serves one request. A retry would therefore reach the real service
    // and might succeed, which the checks below would notice. It also means that no fault is left
    // over for the next case.
    emu_->add_fault({{"method", c.method}, {"status", c.status}, {"body", c.body}});
    auto err = call(c.method);
    ASSERT_TRUE(err.has_value());
    ASSERT_NE(err->get_if<RestError::Client>(), nullptr) << debug_of(*err);
    EXPECT_TRUE(err->to_string().starts_with("JSON deserialization error at path '"))
        << err->to_string();
    EXPECT_EQ(rest_log(c.method).size(), 1u);
    EXPECT_EQ(retry_warnings(), 0u);
  }
}

TEST_F(RestClientTest, ServiceRefusalsCarryTheServiceErrorBody) {
  // An unknown repository, and a key the service does not know.
  auto missing = run(RepoClient(*api_, "acme", "nope").get());
  ASSERT_FALSE(missing.has_value());
  auto* e = missing.error().get_if<RestError::ClientError>();
  ASSERT_NE(e, nullptr) << debug_of(missing.error());
  EXPECT_EQ(e->status, 404);
  EXPECT_EQ(
      e->body,
      R"({"error":{"code":"not_found","message":"repository acme/nope not found","details":null}})");

  // Same address and organisation as the fixture's client, with a key that was never registered,
  // so the key alone accounts for the 401.
  ApiClient stranger = make_client(emu_->api_base_url(), emu_->vcs_url(), fast_retry(), "k-x");
  auto denied = run(list_repos(stranger, "acme").collect());
  ASSERT_FALSE(denied.has_value());
  ASSERT_NE(denied.error().get_if<RestError::ClientError>(), nullptr);
  EXPECT_EQ(denied.error().get_if<RestError::ClientError>()->status, 401);
}

// ---- repository lookup ----

TEST_F(RestClientTest, GetOpensTheRepositoryVcsClientInsideItsSpan) {
  auto vcs = run(RepoClient(*api_, "acme", "site").get());
  ASSERT_TRUE(vcs.has_value()) << debug_of(vcs.error());
  EXPECT_EQ(vcs->repo_id(), site_["id"].get<std::string>());
  // The client works over the organisation's channel with its key.
  auto ref = run(vcs->resolve_ref("refs/heads/" + site_["default_bookmark"].get<std::string>()));
  ASSERT_TRUE(ref.has_value()) << ref.error().to_string();
  // Comparing the resolved commit with the one the emulator reported shows that the returned
  // client is bound to this repository and can be used at once, beyond merely holding the right
  // id.
  EXPECT_EQ(base::hex_encode(ref->target_oid().id()), site_["commit"].get<std::string>());

  auto log = rest_log("GetRepo");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["http_method"], "GET");
  EXPECT_EQ(log[0]["path"], "/v1/acme/site");
  EXPECT_EQ(log[0]["metadata"]["authorization"], "Bearer k-acme");

  auto spans = capture_->spans();
  // The capture also holds spans of other components, so the span is picked by name and target
  // together. Its fields are then read by position, which makes their order, organisation before
  // repository, part of what is tested.
  auto get_span = std::find_if(spans.begin(), spans.end(), [](const trace::CapturedSpan& s) {
    return s.name == "get" && s.target == "tolv_dev::client::repo";
  });
  ASSERT_NE(get_span, spans.end());
  EXPECT_EQ(get_span->level, trace::Level::Debug);
  ASSERT_EQ(get_span->fields.size(), 2u);
  EXPECT_EQ(get_span->fields[0].first, "org");
  EXPECT_EQ(std::get<std::string>(get_span->fields[0].second), "acme");
  EXPECT_EQ(std::get<std::string>(get_span->fields[1].second), "site");
  // A successful lookup leaves its span but no event under this target. The next test relies on
  // the same filter to find the single event of a failed one.
  for (const auto& ev : capture_->events()) EXPECT_NE(ev.target, "tolv_dev::client::repo");
}

TEST_F(RestClientTest, FailedGetEmitsOneDebugEventInItsSpan) {
  // An empty name is refused before anything is sent, so the failure needs no fault and the log
  // stays empty. It still happens inside the span, which is why the event can be tied to "get"
  // below.
  auto r = run(RepoClient(*api_, "acme", "").get());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "parameter validation");
  EXPECT_EQ(rest_log("GetRepo").size(), 0u);
  EXPECT_EQ(retry_warnings(), 0u);
  std::vector<trace::CapturedEvent> failures;
  for (const auto& ev : capture_->events()) {
    if (ev.target == "tolv_dev::client::repo") failures.push_back(ev);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, trace::Level::Debug);
  ASSERT_EQ(failures[0].fields.size(), 1u);
  EXPECT_EQ(failures[0].fields[0].first, "error");
  // The event carries the debug form of the error, which starts with its kind, while to_string()
  // above gives only "parameter validation".
  EXPECT_TRUE(trace::field_value_text(failures[0].fields[0].second).starts_with("Client("));
  ASSERT_FALSE(failures[0].spans.empty());
  EXPECT_EQ(failures[0].spans[0], "get");
}

// ---- parameters and paths ----

TEST_F(RestClientTest, NamesAreOneEncodedSegmentOnTheRequestLine) {
  // The characters are chosen because each would change the URL if left as it is: "/" would split
  // the segment, "?" would start a query, "#" a fragment. "%" has to become %25 so that it is not
  // read as an escape, and "é" turns into its two UTF-8 bytes, %C3%A9.
  const std::string name = "a/b c?#%é\"<>`{}";
  emu_->add_repo({{"org", "acme"}, {"name", name}});
  // Success here shows the round trip: the server decodes the segment back to exactly the name
  // under which the repository was added.
  auto vcs = run(RepoClient(*api_, "acme", name).get());
  ASSERT_TRUE(vcs.has_value()) << debug_of(vcs.error());
  auto log = rest_log("GetRepo");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/v1/acme/a%2Fb%20c%3F%23%25%C3%A9%22%3C%3E%60%7B%7D");

  auto session = run(RepoClient(*api_, "acme", name).create_mp_session(kChangeId));
  // The change does not exist there; what matters is the line the server saw.
  auto post = rest_log("CreateMpSession");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0]["http_method"], "POST");
  EXPECT_EQ(post[0]["path"], "/v1/acme/a%2Fb%20c%3F%23%25%C3%A9%22%3C%3E%60%7B%7D/changes/" +
                                 std::string(kChangeId) + "/mp");
  EXPECT_TRUE(post[0]["request"].is_null());  // empty body
}

TEST_F(RestClientTest, RefusedParametersSendNothing) {
  struct Case {
    std::string what;
    std::function<std::optional<RestError>()> call;
  };
  // Each factory returns a closure, so building the table sends nothing and every call runs under
  // its own trace message. The arguments are captured by value because the closures outlive the
  // factory's parameters.
  auto get = [this](std::string org, std::string repo) {
    return [this, org, repo]() -> std::optional<RestError> {
      auto r = run(RepoClient(*api_, org, repo).get());
      return r ? std::nullopt : std::optional(r.error());
    };
  };
  auto session = [this](std::string repo, std::string change) {
    return [this, repo, change]() -> std::optional<RestError> {
      auto r = run(RepoClient(*api_, "acme", repo).create_mp_session(change));
      return r ? std::nullopt : std::optional(r.error());
    };
  };
  auto listing = [this](std::string org, std::optional<int32_t> limit) {
    return [this, org, limit]() -> std::optional<RestError> {
      auto r = run(list_repos(*api_, org, limit).collect());
      return r ? std::nullopt : std::optional(r.error());
    };
  };
  // The dot names matter because the URL builder drops "." and ".." segments, as the next test
  // shows. Without the check a lookup of "." would go to /v1/acme, which is a different resource.
  // The limits 0 and 101 are refused, while the listing test further down uses 3 with success.
  const std::vector<Case> cases = {
      {"empty org", get("", "site")},
      {"dot repo", get("acme", ".")},
      {"dot-dot repo", get("acme", "..")},
      {"dot-dot org", get("..", "site")},
      {"upper-case change", session("site", "KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK")},
      {"short change", session("site", "kkkk")},
      {"dot repo session", session(".", kChangeId)},
      {"limit 0", listing("acme", 0)},
      {"limit 101", listing("acme", 101)},
      {"empty org listing", listing("", std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto err = c.call();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->to_string(), "parameter validation");
  }
  // Checked once after the loop because the log is not cleared between cases, so a request sent by
  // any one of them would show here.
  EXPECT_TRUE(emu_->request_log().empty());
  EXPECT_EQ(retry_warnings(), 0u);
}

TEST(RestUrlTest, SegmentsAndQueryPairs) {
  struct Case {
    std::string base;
    std::vector<std::string> segments;
    QueryPairs query;
    std::string expect;
  };
  // Joining adds one slash and does not double a trailing one, while a double slash inside the
  // base stays. Dot segments vanish but "..." is an ordinary name. Paths and queries are encoded
  // differently: a space is %20 in a path but "+" in a query, so a literal "+" in a query has to
  // be %2B.
  const std::vector<Case> cases = {
      {"http://h:1/v1", {"acme", "repos"}, {}, "http://h:1/v1/acme/repos"},
      {"http://h/api//v1", {"acme"}, {}, "http://h/api//v1/acme"},
      {"http://h/", {"acme"}, {}, "http://h/acme"},
      {"http://h/v1", {"a", ".", "..", "b"}, {}, "http://h/v1/a/b"},
      {"http://h/v1", {"..."}, {}, "http://h/v1/..."},
      {"http://h/v1", {"!$&'()*+,;=:@~"}, {}, "http://h/v1/!$&'()*+,;=:@~"},
      {"http://h/v1", {std::string("\x01\x7f", 2)}, {}, "http://h/v1/%01%7F"},
      {"http://h/v1",
       {"o", "repos"},
       {{"cursor", "a b+c/=&"}, {"limit", "-5"}, {"tags", "k:v,x=é"}},
       "http://h/v1/o/repos?cursor=a+b%2Bc%2F%3D%26&limit=-5&tags=k%3Av%2Cx%3D%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    std::expected<std::string, RestError> url;
    // The segments are passed as a braced list, whose length is fixed where it is written, so each
    // length has its own branch. The default branch reads four elements: a new row must have one,
    // two or four segments, or bring its own case.
    switch (c.segments.size()) {
      case 1:
        url = build_rest_url(c.base, {c.segments[0]}, c.query);
        break;
      case 2:
        url = build_rest_url(c.base, {c.segments[0], c.segments[1]}, c.query);
        break;
      default:
        url = build_rest_url(c.base, {c.segments[0], c.segments[1], c.segments[2], c.segments[3]},
                             c.query);
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(*url, c.expect);
  }
  // A mailto address has no hierarchical path to which segments could be added, so the builder
  // reports an error instead of gluing text together.
  auto opaque = build_rest_url("mailto:someone", {"x"});
  ASSERT_FALSE(opaque.has_value());
  EXPECT_EQ(opaque.error().to_string(), "URL cannot be a base");
}

// ---- listing ----

TEST_F(RestClientTest, ListingWalksPagesLazilyWithOnlyTheCursor) {
  // With "site" from SetUp there are five repositories, which at a page size of 2 makes pages of
  // 2, 2 and 1, hence the three requests expected below.
  for (const char* name : {"b", "c", "d", "e"}) emu_->add_repo({{"org", "acme"}, {"name", name}});
  // Creating the stream already logs its event but sends nothing. The first request waits for the
  // first next().
  auto stream = list_repos(*api_, "acme");
  auto events = capture_->events_with_message("listing repos");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, trace::Level::Debug);
  EXPECT_EQ(events[0].target, "tolv_dev::client::repos");
  ASSERT_EQ(events[0].fields.size(), 1u);  // no limit field without a limit
  EXPECT_EQ(events[0].fields[0].first, "org");
  EXPECT_TRUE(rest_log("ListRepos").empty());

  // The lambda captures by reference and its coroutine uses those captures while it runs. The
  // lambda object lives until the end of the full expression, which includes run(), so they stay
  // valid. Fatal assertions cannot be used inside, because they contain a plain return.
  auto names = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // Two items come from the first page alone.
    for (int i = 0; i < 2; ++i) {
      auto item = co_await stream.next();
      out.push_back((*item)->name);
    }
    EXPECT_EQ(rest_log("ListRepos").size(), 1u);
    while (auto item = co_await stream.next()) out.push_back((*item)->name);
    // Asking again after the end must give the end again, and the log count below shows that it
    // costs no further request.
    EXPECT_FALSE((co_await stream.next()).has_value());
    co_return out;
  }());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "d", "e", "site"}));
  auto log = rest_log("ListRepos");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["path"], "/v1/acme/repos");
  // Later requests consist of the cursor alone. The missing "&" proves that there is just one
  // query pair, so no limit has been slipped in.
  for (size_t i = 1; i < log.size(); ++i) {
    const std::string path = log[i]["path"];
    EXPECT_TRUE(path.starts_with("/v1/acme/repos?cursor=")) << path;
    EXPECT_EQ(path.find('&'), std::string::npos) << path;
  }
}

// The limit sets the size of a page and not the total: four repositories with a limit of 3 arrive
// as 3 and 1, so all four are returned from two requests. It also takes precedence over the
// emulator's page size of 2, which would show as three items in the first two pages at most four.
TEST_F(RestClientTest, ListingLimitGoesOnEveryRequest) {
  for (const char* name : {"b", "c", "d"}) emu_->add_repo({{"org", "acme"}, {"name", name}});
  auto stream = list_repos(*api_, "acme", 3);
  auto events = capture_->events_with_message("listing repos");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_NE(events[0].field("limit"), nullptr);
  EXPECT_EQ(std::get<int64_t>(*events[0].field("limit")), 3);
  auto all = run(stream.collect());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 4u);
  auto log = rest_log("ListRepos");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/v1/acme/repos?limit=3");
  EXPECT_TRUE(log[1]["path"].get<std::string>().starts_with("/v1/acme/repos?cursor="));
  EXPECT_TRUE(log[1]["path"].get<std::string>().ends_with("&limit=3"));
}

TEST_F(RestClientTest, ListingEndConditions) {
  const json repo = {{"id", "r1"},
                     {"org", "acme"},
                     {"name", "one"},
                     {"default_bookmark", "main"},
                     {"head_change_id", "k"},
                     {"created_at", "2024-05-01T10:00:00Z"},
                     {"tags", json::object()}};
  // Builds a fault that answers one listing request with the given page. A null cursor leaves
  // "next_cursor" out of the body altogether instead of sending it as null.
  auto page = [&](json repos, bool more, json cursor) {
    json body = {{"repos", repos}, {"has_more", more}};
    if (!cursor.is_null()) body["next_cursor"] = cursor;
    return json{{"method", "ListRepos"}, {"status", 200}, {"body", body}};
  };
  struct Case {
    std::string what;
    std::vector<json> faults;
    size_t items;
    size_t requests;
    bool fails;
  };
  // Paging goes on only when a page has both "has_more" and a cursor, and its number of items does
  // not matter. In the last row both pages are delivered, giving 2 items from 2 requests. The
  // second page then names c1 again, and the stream fails instead of sending a third request.
  const std::vector<Case> cases = {
      {"more without a cursor ends", {page({repo}, true, nullptr)}, 1, 1, false},
      {"a cursor without more ends", {page({repo}, false, "c1")}, 1, 1, false},
      {"an empty page with more goes on",
       {page(json::array(), true, "c1"), page({repo, repo}, false, nullptr)},
       2,
       2,
       false},
      {"a failed page ends the stream after its error",
       {page({repo}, true, "c1"),
        {{"method", "ListRepos"},
         {"status", 500},
         {"body", {{"error", {{"code", "x"}, {"message", "y"}}}}}}},
       1,
       2,
       true},
      {"a repeated cursor ends the stream with an error instead of paging forever",
       {page({repo}, true, "c1"), page({repo}, true, "c1")},
       2,
       2,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    emu_->control("DELETE", "/log");
    // The faults are served in the order they were added, one per request, so the list reads as
    // the sequence of pages.
    for (const auto& f : c.faults) emu_->add_fault(f);
    auto stream = list_repos(*api_, "acme");
    auto [items, failed, after] = run([&]() -> asio::awaitable<std::tuple<size_t, bool, bool>> {
      size_t n = 0;
      bool err = false;
      // Two layers are told apart here: an empty optional is the end of the stream, while an item
      // that holds an error is a failed page. The loop carries on after an error on purpose, to
      // show that the stream then ends by itself.
      while (auto item = co_await stream.next()) {
        if (!*item) {
          err = true;
          const std::string text = item->error().to_string();
          EXPECT_TRUE(text.starts_with("http 500: ") ||
                      text == "repository listing repeated cursor c1")
              << text;
          continue;
        }
        ++n;
      }
      const bool more_after_end = (co_await stream.next()).has_value();
      co_return std::tuple{n, err, more_after_end};
    }());
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(failed, c.fails);
    EXPECT_FALSE(after);
    EXPECT_EQ(rest_log("ListRepos").size(), c.requests);
    auto log = rest_log("ListRepos");
    if (log.size() > 1) {
      EXPECT_EQ(log[1]["path"], "/v1/acme/repos?cursor=c1");
    }
    emu_->control("DELETE", "/faults");
  }
}

TEST_F(RestClientTest, AListingThatNeverEndsFailsPastItsBound) {
  // Every page has more, under a new cursor; its repositories are the organisation's over and
  // over ("empty" has none, so its pages are empty).
  emu_->add_org("empty", {"k-empty"});
  struct Case {
    std::string what;
    std::string org;
    ListingBound bound;
    size_t yielded;
    size_t requests;
    std::string message;
  };
  // The bound is written as entries, then pages. In the first row pages of 2 give 2 + 2 + 1
  // entries, and the one after the fifth, already on page 3, breaks the bound. In the second row
  // four empty pages use up the page bound, and the error comes without a fifth request.
  const std::vector<Case> cases = {
      {"repositories",
       "acme",
       {5, 1000},
       5,
       3,
       "repository listing goes on past 5 entries (in 3 pages): the service keeps announcing more"},
      {"empty pages",
       "empty",
       {1000, 4},
       0,
       4,
       "repository listing goes on past 4 pages (with 0 entries): the service keeps announcing "
       "more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emu_->control("DELETE", "/log");
    emu_->add_fault({{"method", "ListRepos"}, {"endless_pages", true}, {"persistent", true}});
    // Each organisation accepts its own key only, so the fixture's client cannot list "empty". The
    // keys follow the pattern "k-" plus the organisation's name, which a new row has to keep.
    ApiClient api = make_client(emu_->api_base_url(), emu_->vcs_url(), fast_retry(), "k-" + c.org);
    auto stream = list_repos(api, c.org);
    stream.set_bound(c.bound);
    auto [items, error] =
        run([&]() -> asio::awaitable<std::pair<size_t, std::optional<std::string>>> {
          size_t n = 0;
          while (auto item = co_await stream.next()) {
            // The loop stops at the first error, so the count holds exactly what was delivered
            // before the bound was hit.
            if (!*item) co_return std::pair{n, std::optional(item->error().to_string())};
            ++n;
          }
          co_return std::pair{n, std::optional<std::string>()};
        }());
    EXPECT_EQ(items, c.yielded);
    EXPECT_EQ(error, std::optional(c.message));
    EXPECT_EQ(rest_log("ListRepos").size(), c.requests);
    emu_->control("DELETE", "/faults");
  }
}

// ---- transport ----

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the system for a free one. getsockname then reads back the
  // number that was chosen, in network byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // nothing listens there now
  return ntohs(a.sin_port);
}

// A lookup is not repeated after a 503, but it is after a refused connection, because then no
// request has reached a service. At least two warnings mean at least three attempts within the
// budget of 1 s.
TEST(RestTransportTest, RefusedConnectionIsRetriedUntilTheBudgetEnds) {
  auto capture = trace::global_capture();
  capture->clear();
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  RetryConfig retry = fast_retry(1s);
  retry.initial_interval = 5ms;
  retry.max_interval = 10ms;
  ApiClient api = make_client(base, base, retry);
  const auto started = std::chrono::steady_clock::now();
  auto r = run(RepoClient(api, "acme", "site").get());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  const auto* general = r.error().get_if<RestError::Client>();
  ASSERT_NE(general, nullptr) << debug_of(r.error());
  // The transport failure is looked up as a cause inside the general error. Its message is also
  // the whole text of the outer error, so nothing is put in front of it.
  const auto* transport = general->find<HttpTransportError>();
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->connect_or_timeout) << transport->message;
  EXPECT_EQ(r.error().to_string(), transport->message);
  auto warnings = capture->events_with_message("retrying REST call after transient error");
  EXPECT_GE(warnings.size(), 2u);
  for (const auto& w : warnings) {
    EXPECT_TRUE(trace::field_value_text(*w.field("error")).starts_with("Client("));
  }
  // The budget bounds the call (a sanity bound, not a speed goal).
  EXPECT_LT(took, 10s);
}

// A loopback server that reads each request and then breaks the connection in one way.
class BreakingServer {
 public:
  enum class Break { Close, Reset, CutBody };

  // The socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns: the connection waits in the queue until accept takes it. The thread is
  // started in the body, after all members, including the counter declared behind it, have been
  // initialised.
  explicit BreakingServer(Break how) : how_(how) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++connections_;
        std::string in;
        char buf[4096];
        // The request is read up to the blank line that ends its headers before the connection is
        // broken. Closing a socket with unread input can itself cause a reset, which would blur
        // the difference between Close and Reset.
        while (in.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        if (how_ == Break::Reset) {
          linger l{1, 0};  // closing sends a reset
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else if (how_ == Break::CutBody) {
          // The headers promise 100 bytes and only 6 follow, so the client has a status of 200 in
          // hand and the failure falls in the middle of the body.
          const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"id\":";
          (void)::write(c, out.data(), out.size());
        }
        ::close(c);
      }
    });
  }
  // Shutting down the listening socket makes the blocked accept return an error, which ends the
  // thread's loop. The descriptor is closed only after the join, so the thread never works on a
  // number that has since been reused.
  ~BreakingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& url() const { return url_; }
  int connections() const { return connections_; }

 private:
  Break how_;
  int fd_ = -1;
  std::string url_;
  std::thread thread_;
  std::atomic<int> connections_{0};
};

// The kind of a transport failure comes from libcurl's result code: only a connection that
// could not be made (or a time-out) is worth another attempt; one that broke after it was
// made is not, whatever the wording of the message.
TEST(RestTransportTest, TransportFailuresAreClassifiedByTheirResultCode) {
  struct Case {
    std::string name;
    std::optional<BreakingServer::Break> server;  // none: a host name that never resolves
    HttpError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"nothing answered", BreakingServer::Break::Close, HttpError::Kind::Broken},
      {"connection reset", BreakingServer::Break::Reset, HttpError::Kind::Broken},
      {"body cut short", BreakingServer::Break::CutBody, HttpError::Kind::Broken},
      {"host not resolved", std::nullopt, HttpError::Kind::Connect},
  };
  auto capture = trace::global_capture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    std::optional<BreakingServer> server;
    if (c.server) server.emplace(*c.server);
    // The top-level domain "invalid" is reserved and never resolves, so this case fails before a
    // connection exists.
    const std::string base = server ? server->url() : "http://tolv-transport-test.invalid";
    // One lookup of the name is enough (the refused connection above shows the retries).
    ApiClient api = make_client(base, base, fast_retry(server ? 200ms : 0ms));
    auto r = run(RepoClient(api, "acme", "site").get());
    ASSERT_FALSE(r.has_value());
    const auto* general = r.error().get_if<RestError::Client>();
    ASSERT_NE(general, nullptr) << debug_of(r.error());
    const auto* transport = general->find<HttpTransportError>();
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->kind, c.kind) << transport->message;
    const bool transient = c.kind == HttpError::Kind::Connect;
    EXPECT_EQ(transport->connect_or_timeout, transient);
    // A single connection and no warning together show that a broken connection is not tried
    // again, although 200 ms would have left time for it.
    if (server) {
      EXPECT_TRUE(capture->events_with_message("retrying REST call after transient error").empty());
      EXPECT_EQ(server->connections(), 1);
    }
  }
}

// A one-shot HTTP server that records the request line it receives and answers a repository
// record: stands in for a proxy.
class RecordingProxy {
 public:
  RecordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] {
      // Exactly one connection is accepted, so each client under test needs its own proxy object.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      {
        // The thread writes the line while the test may be reading it, so both sides take the
        // mutex.
        std::lock_guard lock(mu_);
        request_line_ = in.substr(0, in.find("\r\n"));
      }
      // The record has to be complete or the lookup would end in a decoding error. Its id, "rid",
      // appears nowhere else, so a test that gets it back knows that the answer came from here.
      const std::string body =
          R"({"id":"rid","org":"acme","name":"site","default_bookmark":"main",)"
          R"("head_change_id":"k","created_at":"2024-05-01T10:00:00Z","tags":{}})";
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
      (void)::write(c, out.data(), out.size());
      ::close(c);
    });
  }
  // The shutdown also covers a proxy that was never contacted, as in the NO_PROXY part below: the
  // thread is then still waiting in accept, and the join would not return without it.
  ~RecordingProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& url() const { return url_; }
  // Empty until a request was received.
  std::string request_line() const {
    std::lock_guard lock(mu_);
    return request_line_;
  }

 private:
  int fd_ = -1;
  std::string url_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string request_line_;
};

TEST(RestTransportTest, ProxiesComeFromEitherCaseOfTheEnvironment) {
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(name);
    RecordingProxy proxy;
    ::setenv(name, proxy.url().c_str(), 1);
    // A host that cannot resolve: only the proxy can answer.
    ApiClient api = make_client("http://tolv-proxy-test.invalid", "http://127.0.0.1:1");
    ::unsetenv(name);
    // The variable has been removed again by now, so the request can reach the proxy only if the
    // setting was taken over while the client was created.
    auto vcs = run(RepoClient(api, "acme", "site").get());
    ASSERT_TRUE(vcs.has_value()) << debug_of(vcs.error());
    EXPECT_EQ(vcs->repo_id(), "rid");
    // A proxy receives the full URL in the request line where an ordinary server gets just the
    // path. This confirms that the client really spoke to it as a proxy.
    EXPECT_EQ(proxy.request_line(), "GET http://tolv-proxy-test.invalid/v1/acme/site HTTP/1.1");
  }
  // NO_PROXY sends the request direct, where the host does not resolve.
  RecordingProxy proxy;
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  ::setenv("NO_PROXY", "tolv-proxy-test.invalid", 1);
  // An unresolved host counts as a failed connection, which is retried, so the small budget keeps
  // this expected failure short.
  ApiClient api =
      make_client("http://tolv-proxy-test.invalid", "http://127.0.0.1:1", fast_retry(50ms));
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
  auto vcs = run(RepoClient(api, "acme", "site").get());
  ASSERT_FALSE(vcs.has_value());
  EXPECT_TRUE(proxy.request_line().empty());
}

// ---- abandoning a client ----

// An owner that goes abandons its client: the gRPC call and the REST request waiting on a
// service that never answers end with an error at once (neither is retried into another wait),
// later ones fail as they start, and a client with its own channel goes on.
TEST_F(RestClientTest, AbandonEndsTheCallsOfThatClientOnly) {
  // The VCS client must be opened before the faults are set, because the lookup behind it would
  // otherwise hang on the delayed GetRepo.
  auto vcs = run(RepoClient(*api_, "acme", "site").get());
  ASSERT_TRUE(vcs.has_value()) << debug_of(vcs.error());
  const std::string ref = "refs/heads/" + site_["default_bookmark"].get<std::string>();
  for (const char* method : {"ResolveRef", "GetRepo"}) {
    // The delay is a billion milliseconds, more than eleven days, so a call that ends within the
    // test's limits was ended by the abandoning and not by an answer.
    emu_->add_fault({{"method", method}, {"delay_ms", 1'000'000'000}, {"persistent", true}});
  }
  auto grpc_call = std::async(std::launch::async, [&] { return run(vcs->resolve_ref(ref)); });
  auto rest_call = std::async(std::launch::async,
                              [&] { return run(RepoClient(*api_, "acme", "site").get()); });
  // Reads how many delayed requests the emulator has taken up for a method. A method without an
  // entry counts as 0, so the function can be polled from the start.
  auto taken = [&](const char* method) {
    return emu_->control("GET", "/faults")["taken"].value(method, json::object()).value("delay", 0);
  };
  // Both calls must be waiting at the service before the client is abandoned. Otherwise the test
  // might only see calls that fail as they start, which is checked separately further down.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       taken("ResolveRef") < 1 || taken("GetRepo") < 1;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the calls never reached the service";
    std::this_thread::sleep_for(10ms);
  }

  api_->abandon();
  // Waiting with a limit before get() turns a call that does not end into a failed assertion here,
  // instead of a block inside get().
  ASSERT_EQ(grpc_call.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(rest_call.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(grpc_call.get().has_value());
  EXPECT_FALSE(rest_call.get().has_value());

  // Without the faults the service would answer: the abandoned client still refuses.
  emu_->control("DELETE", "/faults");
  // The log covers gRPC and REST methods alike, so one sum serves for both. That it stays the same
  // after two more calls shows that they were refused in the client and never reached the service.
  const size_t reached = rest_log("ResolveRef").size() + rest_log("GetRepo").size();
  EXPECT_FALSE(run(vcs->resolve_ref(ref)).has_value());
  EXPECT_FALSE(run(RepoClient(*api_, "acme", "site").get()).has_value());
  EXPECT_EQ(rest_log("ResolveRef").size() + rest_log("GetRepo").size(), reached);

  // Address and key are the same as for the abandoned client, so its success shows that the
  // refusal belongs to that one client and not to the service or the key.
  ApiClient other = make_client(emu_->api_base_url(), emu_->vcs_url());
  auto vcs2 = run(RepoClient(other, "acme", "site").get());
  ASSERT_TRUE(vcs2.has_value()) << debug_of(vcs2.error());
  auto resolved = run(vcs2->resolve_ref(ref));
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
}

}  // namespace
}  // namespace tolv::sdk

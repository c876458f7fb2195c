// RepoClient: repository lookup and multiplayer-session request.
#include "sdk/repo.hpp"

#include "runtime/span_executor.hpp"
#include "runtime/trace.hpp"
#include "sdk/rest_call.hpp"
#include "sdk/validation.hpp"

namespace tolv::sdk {

namespace asio = boost::asio;
namespace trace = runtime::trace;

// Makes the two per-repository REST calls, each in two layers: a `_once` coroutine runs one
// complete attempt, and a closure around it goes to with_retry. An attempt checks its names,
// builds the URL, sends the request and converts the typed answer, returning at the first step
// that fails. RepoClient's methods copy its members before the first request, and each attempt
// takes fresh copies from the closure, so a retry starts from unchanged values.
asio::awaitable<std::expected<Repo200ResponseRepo, RestError>> get_repo_once(ApiClient api,
                                                                             std::string org,
                                                                             std::string repo) {
  if (auto ok = check_get_repo(org, repo); !ok) co_return std::unexpected(std::move(ok.error()));
  auto url = build_rest_url(api.base_url(), {org, repo});
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto response = co_await send_rest(api, rest_request("GET", std::move(*url)));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto typed = GetRepoResponse::from_http(*response);
  if (!typed) co_return std::unexpected(std::move(typed.error()));
  co_return std::move(*typed).into_error();
}

asio::awaitable<std::expected<Mp200Response, RestError>> create_mp_session_once(
    ApiClient api, std::string org, std::string repo, std::string change_id) {
  if (auto ok = check_create_mp_session(org, repo, change_id); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto url = build_rest_url(api.base_url(), {org, repo, "changes", change_id, "mp"});
  if (!url) co_return std::unexpected(std::move(url.error()));
  // The body is present but empty, unlike the GET above, which passes none.
  auto response = co_await send_rest(api, rest_request("POST", std::move(*url), std::string()));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // This answer type lists 503, so that status becomes a ServerError, which is_transient accepts.
  // For get_repo_once a 503 is an UnexpectedResponse, which ends the retries.
  auto typed = CreateMpSessionResponse::from_http(*response);
  if (!typed) co_return std::unexpected(std::move(typed.error()));
  co_return std::move(*typed).into_error();
}

namespace {

asio::awaitable<std::expected<Repo200ResponseRepo, RestError>> get_repo_retried(ApiClient api,
                                                                                std::string org,
                                                                                std::string repo) {
  // Read before `api` is moved into the closure.
  const RetryConfig retry = api.retry();
  // Named, not a temporary in the co_await expression (g++ 12 destroys those twice).
  RestAttempt<Repo200ResponseRepo> attempt = [api = std::move(api), org = std::move(org),
                                              repo = std::move(repo)] {
    // Copied, not moved: the closure may run again and needs its captures intact.
    return get_repo_once(api, org, repo);
  };
  co_return co_await with_retry<Repo200ResponseRepo>(retry, std::move(attempt));
}

}  // namespace

// Boost.Asio coroutines start when first awaited, so the view must still exist at that moment.
asio::awaitable<std::expected<VcsClient, RestError>> RepoClient::get() const {
  // Copies: the view may go while the call runs.
  ApiClient api = api_;
  std::string org = org_;
  std::string repo = repo_;
  auto span = trace::span(trace::Level::Debug, kRepoTarget, "get",
                          {trace::field("org", org), trace::field("repo", repo)});
  auto record = co_await trace::instrument(span, get_repo_retried(api, org, repo));
  if (!record) {
    trace::event_in(span, trace::Level::Debug, kRepoTarget, "",
                    {trace::field("error", trace::debug(record.error()))});
    co_return std::unexpected(std::move(record.error()));
  }
  // `api` is not moved, because api_key() and retry() read it in the same argument list, whose
  // evaluation order is unspecified.
  co_return VcsClient(api, api.api_key(), std::move(record->id), api.retry());
}

// A `change_id` that fails its check costs no request: the first attempt returns the error, and
// with_retry does not repeat it.
asio::awaitable<std::expected<Mp200Response, RestError>> RepoClient::create_mp_session(
    std::string change_id) const {
  ApiClient api = api_;
  const RetryConfig retry = api.retry();
  RestAttempt<Mp200Response> attempt = [api = std::move(api), org = org_, repo = repo_,
                                        change_id = std::move(change_id)] {
    return create_mp_session_once(api, org, repo, change_id);
  };
  co_return co_await with_retry<Mp200Response>(retry, std::move(attempt));
}

// Leaves out the ApiClient, and with it the API key.
void RepoClient::debug_fmt(base::DebugWriter& w) const {
  w.record("RepoClient").field("org", org_).field("repo", repo_).finish();
}

}  // namespace tolv::sdk

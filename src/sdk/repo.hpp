// `RepoClient`: the organisation's REST client seen for one repository.
//
// A short-lived view (a copy of the ApiClient, the organisation and the repository name) for
// the two per-repository REST calls:
//   get                 GET  {base}/{org}/{repo}                       -> the repository's
//                       VcsClient, built from the record's id with the ApiClient's channel,
//                       key and retry settings (the other fields are dropped)
//   create_mp_session   POST {base}/{org}/{repo}/changes/{change_id}/mp, empty body ->
//                       Mp200Response (the session's WebSocket address and token)
// Both validate their parameters before sending, retry transient failures (rest_call.hpp; for
// the session request 503 is listed and transient) and never block a thread.
//
// `get` runs in a DEBUG span "get" (target tolv_dev::client::repo, fields org and repo) and, on
// failure, emits one DEBUG event in it with the field `error` (the RestError's debug form).
// create_mp_session logs only retry warnings.
//
// The view may be dropped while a call runs: calls copy what they use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "base/debug_form.hpp"
#include "sdk/api_client.hpp"
#include "sdk/rest_types.hpp"
#include "sdk/sdk_error.hpp"
#include "sdk/vcs_client.hpp"

namespace tolv::sdk {

inline constexpr std::string_view kRepoTarget = "tolv_dev::client::repo";

class RepoClient {
 public:
  RepoClient(ApiClient api, std::string org, std::string repo)
      : api_(std::move(api)), org_(std::move(org)), repo_(std::move(repo)) {}

  const std::string& org() const { return org_; }
  const std::string& repo() const { return repo_; }

  // The repository's record turned into its VcsClient.
  boost::asio::awaitable<std::expected<VcsClient, RestError>> get() const;

  // A multiplayer session on the change whose 32-letter text id is `change_id`.
  boost::asio::awaitable<std::expected<Mp200Response, RestError>> create_mp_session(
      std::string change_id) const;

  // RepoClient { org: "…", repo: "…" }
  void debug_fmt(base::DebugWriter& w) const;

 private:
  ApiClient api_;
  std::string org_;
  std::string repo_;
};

// One attempt of each call, without retry (tests and tools; the client's calls retry them).
boost::asio::awaitable<std::expected<Repo200ResponseRepo, RestError>> get_repo_once(
    ApiClient api, std::string org, std::string repo);
boost::asio::awaitable<std::expected<Mp200Response, RestError>> create_mp_session_once(
    ApiClient api, std::string org, std::string repo, std::string change_id);

}  // namespace tolv::sdk

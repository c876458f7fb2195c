// TolvFs: change, bookmark, multiplayer and metadata operations, forwarded to the inode layer.
#include "ll/tolv_fs.hpp"

namespace tolv::ll {

namespace {

// Carries a result of the inode layer over to the type this class returns: a success keeps its
// value, and an error is wrapped in an FsError. It takes the result by value, so callers move
// theirs in and must not use it afterwards.
template <class T>
FsResult<T> lift(LlResult<T> r) {
  if (!r) return std::unexpected(FsError(std::move(r.error())));
  // A void result has no value to move out, so the other branch must not even be compiled for it.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

// The arguments are taken by value and so live in the coroutine's frame across the suspension.
// They can be moved on because nothing here reads them again, a pattern the other forwarding
// methods share.
asio::awaitable<FsResult<base::ChangeId>> TolvFs::new_change(std::string org, std::string repo,
                                                             base::RevTarget rev,
                                                             std::optional<std::string> message) {
  auto result =
      co_await ll_->new_change(std::move(org), std::move(repo), std::move(rev), std::move(message));
  co_return lift(std::move(result));
}

asio::awaitable<FsResult<std::pair<base::ChangeId, base::CommitId>>> TolvFs::current_change(
    std::string org, std::string repo) {
  auto result = co_await ll_->current_change(std::move(org), std::move(repo));
  co_return lift(std::move(result));
}

asio::awaitable<FsResult<std::vector<data::ChangeSummary>>> TolvFs::list_changes(std::string org,
                                                                                 std::string repo,
                                                                                 uint64_t limit) {
  auto result = co_await ll_->list_changes(std::move(org), std::move(repo), limit);
  co_return lift(std::move(result));
}

// Works in two steps: it asks for the repository's current revision, then places the new bookmark
// on it. If the first step fails, its error is returned and no bookmark is attempted.
asio::awaitable<FsResult<void>> TolvFs::create_bookmark(std::string org, std::string repo,
                                                        std::string name) {
  // org and repo are passed without a move because the second call still needs them.
  auto rev = co_await ll_->current_rev(org, repo);
  if (!rev) co_return std::unexpected(FsError(std::move(rev.error())));
  auto result =
      co_await ll_->create_bookmark(std::move(org), std::move(repo), std::move(name), *rev);
  co_return lift(std::move(result));
}

// Unlike create_bookmark, this takes the revision from the caller, so no lookup comes first.
asio::awaitable<FsResult<void>> TolvFs::move_bookmark(std::string org, std::string repo,
                                                      std::string name, base::RevTarget rev) {
  auto result =
      co_await ll_->move_bookmark(std::move(org), std::move(repo), std::move(name), std::move(rev));
  co_return lift(std::move(result));
}

asio::awaitable<FsResult<std::vector<std::string>>> TolvFs::list_bookmarks(std::string org,
                                                                           std::string repo) {
  auto result = co_await ll_->list_bookmarks(std::move(org), std::move(repo));
  co_return lift(std::move(result));
}

asio::awaitable<FsResult<base::ChangeId>> TolvFs::edit_change(std::string org, std::string repo,
                                                              base::RevTarget rev,
                                                              bool multiplayer) {
  auto result =
      co_await ll_->edit_change(std::move(org), std::move(repo), std::move(rev), multiplayer);
  co_return lift(std::move(result));
}

// There is no error to convert here: the optional is handed on as it is, and callers must check it
// before use.
asio::awaitable<std::optional<runtime::BroadcastReceiver<data::MpEvent>>> TolvFs::mp_subscribe(
    std::string org, std::string repo) {
  co_return co_await ll_->mp_subscribe(std::move(org), std::move(repo));
}

asio::awaitable<uint32_t> TolvFs::mp_peer_count(std::string org, std::string repo) {
  co_return co_await ll_->mp_peer_count(std::move(org), std::move(repo));
}

asio::awaitable<FsResult<void>> TolvFs::set_metadata_once(
    std::string path, std::map<std::string, std::optional<std::string>> entries) {
  // The whole map is checked before the path is resolved, so one reserved key refuses the entire
  // call. For example, {"k": "v", "repo": "x"} fails without setting k.
  for (const auto& [key, value] : entries) {
    if (key == "org" || key == "repo") {
      co_return std::unexpected(
          FsError(FsError::InvalidArgument{"'" + key + "' is a reserved, read-only metadata key"}));
    }
  }
  // The resolved entry is a local and so outlives the awaited call below, which is given its
  // guard's address.
  auto resolved = co_await resolve(std::move(path));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  std::vector<sdk::XattrEntry> list;
  for (auto& [key, value] : entries) {
    // An empty value removes the key, as no value does.
    std::optional<std::string> v;
    // From {"a": "1", "b": "", "c": no value}, a keeps "1" while b and c both go out without a
    // value.
    if (value && !value->empty()) v = std::move(*value);
    // Map keys are const, so the key is copied while the value is moved. The map also ensures one
    // entry per key.
    list.push_back(sdk::XattrEntry{key, std::move(v), 0});
  }
  auto result = co_await ll_->set_metadata(resolved->guard.addr(), std::move(list));
  co_return lift(std::move(result));
}

// Passes marks on to resolve, which the setting and clearing methods call without it.
asio::awaitable<FsResult<data::XattrMap>> TolvFs::get_metadata_once(std::string path,
                                                                    ViewMarks* marks) {
  auto resolved = co_await resolve(std::move(path), marks);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto result = co_await ll_->get_metadata(resolved->guard.addr());
  co_return lift(std::move(result));
}

asio::awaitable<FsResult<void>> TolvFs::clear_metadata_once(std::string path) {
  auto resolved = co_await resolve(std::move(path));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auto cleared = co_await ll_->clear_metadata(resolved->guard.addr());
  // The error is wrapped by hand and anything a success might carry is dropped, since callers get
  // a void result.
  if (!cleared) co_return std::unexpected(FsError(std::move(cleared.error())));
  co_return FsResult<void>();
}

}  // namespace tolv::ll

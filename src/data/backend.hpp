// `Backend`: a repository's storage as the data layer and the inode layer reach it.
//
// One object per open repository, shared by reference count: `SpBackend` talks to the service
// directly; the multiplayer backend serves the working tree from a shared document and forwards
// the rest to an `SpBackend` of its own. Every operation may be called from several threads at
// once; each asynchronous one returns its own coroutine, which may resume on any worker.
//
// Failures carry the operation and the resource they acted on (`ErrorWithContext`), except the
// three extended-attribute operations, which answer the client's bare status: their callers
// turn the status code into an error number themselves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/debug_form.hpp"
#include "base/fault.hpp"
#include "base/ids.hpp"
#include "base/secret.hpp"
#include "base/shared_bytes.hpp"
#include "errors/data_error.hpp"
#include "errors/sdk_context.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/watch.hpp"
#include "sdk/sp_listings.hpp"
#include "sdk/vcs_client.hpp"

namespace tolv::data {

namespace asio = boost::asio;

// One entry of a tree listing: the element of `list_tree` and of the "trees" cache.
using TreeItem = sdk::TreeEntryRecord;

// Whether a name the service (or a peer) gave can stand as one path component: not empty, not
// "." or "..", no "/" and no NUL. Any other name would make a path lead somewhere else.
inline bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}
using EntryKind = sdk::TreeEntryRecord::Kind;

// The first entry of `listing` named `name`, moved out of it; none when it lists no such name.
inline std::optional<TreeItem> take_named(std::vector<TreeItem>& listing, std::string_view name) {
  for (TreeItem& item : listing) {
    if (item.name == name) return std::move(item);
  }
  return std::nullopt;
}

// One change of a change log, in text forms: the change id's 32 letters and the commit id's
// 40 hex digits.
struct ChangeSummary {
  std::string change_id;
  std::string commit_oid;
  bool operator==(const ChangeSummary&) const = default;
};

// What the change-creating operations answer.
struct CreatedChange {
  base::ChangeId change_id;
  uint64_t last_op_id = 0;
  base::CommitId commit_id;
};

// A path that a remote update of a shared document changed.
struct ChangedPath {
  enum class Kind : uint8_t { Added, Modified, Deleted };
  std::string path;
  Kind kind = Kind::Modified;
  bool operator==(const ChangedPath&) const = default;
};

// An event of a multiplayer session: a remote change (with the document generation after it)
// or a new number of other peers.
struct MpEvent {
  // SessionError: the session failed and ended (`message` says why); nothing more is shared.
  enum class Kind : uint8_t { RemoteChange, PeersChanged, SessionError };
  Kind kind = Kind::RemoteChange;
  uint64_t generation = 0;
  uint32_t count = 0;
  std::string message;  // SessionError only
  bool operator==(const MpEvent&) const = default;
};

template <class T>
using BackendResult = std::expected<T, errors::ErrorWithContext>;
template <class T>
using XattrResult = std::expected<T, sdk::VcsError>;
using XattrMap = std::unordered_map<std::string, std::string>;

class Backend {
 public:
  virtual ~Backend() = default;

  virtual void debug_fmt(base::DebugWriter& w) const = 0;

  // The root tree id of a commit (not the commit record).
  virtual asio::awaitable<BackendResult<base::CommitId>> get_commit(base::CommitId commit) = 0;
  virtual asio::awaitable<BackendResult<std::vector<TreeItem>>> list_tree(base::CommitId tree) = 0;
  // The entry `name` of tree `tree`, the directory at `dir_path` (repository-relative, empty
  // for the root), as `list_tree(tree)` lists it (the first so named); none when it lists no
  // such name. A backend that finds one name without listing the whole directory answers here.
  virtual asio::awaitable<BackendResult<std::optional<TreeItem>>> find_entry(
      base::CommitId tree, std::string dir_path, std::string name) {
    (void)dir_path;
    auto listing = co_await list_tree(tree);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    co_return take_named(*listing, name);
  }
  // Offset 0 and length 0 ask for the whole content. `expected_size`: the length the answer
  // should have when the caller knows it (a tree entry's size), so that it can be received
  // into one buffer of that length, and an answer longer than that fails
  // (sdk::VcsClient::get_blob).
  virtual asio::awaitable<BackendResult<std::string>> get_blob(
      base::CommitId blob, uint64_t offset, uint64_t length,
      std::optional<uint64_t> expected_size) = 0;
  // The change and commit a revision stands for; EmptyRoot is two all-zero ids.
  virtual asio::awaitable<BackendResult<std::pair<base::ChangeId, base::CommitId>>> resolve_rev(
      base::RevTarget rev) = 0;
  virtual asio::awaitable<BackendResult<std::vector<std::string>>> list_refs(
      std::string prefix) = 0;
  virtual asio::awaitable<BackendResult<std::vector<std::string>>> list_bookmarks() = 0;
  // At most `take` changes from `from` on.
  virtual asio::awaitable<BackendResult<std::vector<ChangeSummary>>> list_changes(
      base::CommitId from, uint64_t take) = 0;
  virtual asio::awaitable<BackendResult<sdk::ChangeWithConflicts>> get_change(
      base::ChangeId change) = 0;
  virtual asio::awaitable<BackendResult<vcs::RefInfo>> resolve_ref(std::string ref_name) = 0;
  virtual asio::awaitable<BackendResult<CreatedChange>> create_from_commit(base::CommitId base) = 0;
  virtual asio::awaitable<BackendResult<CreatedChange>> create_from_rev(
      base::RevTarget rev, std::optional<std::string> message) = 0;

  // Working-tree operations on a change (the backend does not check that it is the active one).
  virtual asio::awaitable<BackendResult<void>> create_file(base::ChangeId change, std::string path,
                                                           std::string content,
                                                           std::optional<uint32_t> mode) = 0;
  // `content` is shared, not copied: a file's bytes reach the wire without another copy.
  virtual asio::awaitable<BackendResult<void>> modify_file(base::ChangeId change, std::string path,
                                                           base::SharedBytes content) = 0;
  virtual asio::awaitable<BackendResult<void>> delete_path(base::ChangeId change,
                                                           std::string path) = 0;
  virtual asio::awaitable<BackendResult<void>> move_path(base::ChangeId change,
                                                         std::string from_path,
                                                         std::string to_path) = 0;
  virtual asio::awaitable<BackendResult<void>> set_symlink(base::ChangeId change, std::string path,
                                                           std::string target) = 0;
  virtual asio::awaitable<BackendResult<void>> set_mode(base::ChangeId change, std::string path,
                                                        uint32_t mode) = 0;
  // The new commit id.
  virtual asio::awaitable<BackendResult<base::CommitId>> snapshot(base::ChangeId change,
                                                                  std::string message) = 0;
  virtual asio::awaitable<BackendResult<base::CommitId>> update_change_metadata(
      base::ChangeId change, std::string message) = 0;

  virtual asio::awaitable<BackendResult<void>> create_bookmark(std::string name,
                                                               base::CommitId target) = 0;
  virtual asio::awaitable<BackendResult<void>> move_bookmark(std::string name,
                                                             base::CommitId target,
                                                             uint64_t expected_update_seq) = 0;

  // Extended attributes: the client's own result, without context.
  virtual asio::awaitable<XattrResult<std::vector<std::string>>> set_xattrs(
      std::string path, std::vector<sdk::XattrEntry> entries) = 0;
  virtual asio::awaitable<XattrResult<XattrMap>> get_xattrs(std::string path) = 0;
  virtual asio::awaitable<XattrResult<bool>> clear_xattrs(std::string path) = 0;

  // Records the service's last operation id for the next ApplyOps and SnapshotChange.
  virtual void set_last_op_id(uint64_t op_id) = 0;
  // False: the data layer neither reads nor fills the "trees" cache for this repository.
  virtual bool is_cacheable() const = 0;
  // The document generation of a multiplayer session; none without one.
  virtual std::optional<runtime::WatchReceiver<uint64_t>> remote_updates() = 0;
  // The session's events; none without a session.
  virtual std::optional<runtime::BroadcastReceiver<MpEvent>> subscribe() = 0;

  // Other peers in the session.
  virtual uint32_t peer_count() const { return 0; }
  // The paths remote updates changed since the last call; the list is handed over.
  virtual std::vector<ChangedPath> take_changed_paths() { return {}; }
  // The content the backend holds itself for a file; none: read the blob of its tree entry.
  virtual asio::awaitable<std::optional<std::string>> read_content(std::string path,
                                                                   uint64_t offset,
                                                                   uint64_t length) {
    (void)path, (void)offset, (void)length;
    co_return std::nullopt;
  }
  virtual asio::awaitable<std::optional<uint64_t>> content_size(std::string path) {
    (void)path;
    co_return std::nullopt;
  }
  // Whether the file at `path` is as the backend got it from the service: true, except for a
  // session, whose document's entry for the path may have been written, replaced or removed
  // since the document was made (then, and for a path it does not hold, false).
  virtual asio::awaitable<bool> entry_untouched(std::string path) {
    (void)path;
    co_return true;
  }
  // A session's backend: the single-player backend it forwards to, which serves the repository
  // again once the session is left; none for a backend that is no session.
  virtual std::shared_ptr<Backend> outside_session() const { return nullptr; }
  // A session whose connection has ended: it takes no more writes.
  virtual bool session_closed() const { return false; }
  // Whether a file at `path` holding `bytes` bytes could be written now: the refusal a write of
  // it would meet (a session that is closed, or whose frames cannot carry it), or success.
  virtual BackendResult<void> admits_content(const std::string& path, uint64_t bytes) const {
    (void)path, (void)bytes;
    return {};
  }
  // Whether the caller, having joined the backend's session, is to start following its remote
  // updates. A session that keeps its document, and so its follower, across joins answers
  // true to the first caller only.
  virtual bool claim_follower() { return true; }
  // A session's: ends its connection once what it has pending is sent, and leaves the session:
  // what of its document no server has confirmed stays, for `rejoin`.
  virtual void end_session() {}
  // A session's: whether its document holds local updates that no server has confirmed (no
  // sync exchange since they were made showed a server state vector that covers them).
  virtual bool has_unconfirmed_updates() const { return false; }
  // A session's: connects its document again with a new session URI and token.
  virtual asio::awaitable<std::expected<void, errors::DataError>> rejoin(std::string session_uri,
                                                                         base::SecretString token) {
    (void)session_uri;
    (void)token;
    co_return std::unexpected(base::Fault::internal("not a multiplayer session"));
  }
};

}  // namespace tolv::data

// `MpBackend`: the backend of a repository whose change is edited in a multiplayer session.
//
// The working tree lives in a shared CRDT document synchronised over a WebSocket; the backend
// answers tree, blob and content reads from an `FsIndex` of that document and turns every file
// operation into one local document transaction, which the session's loop sends to the server.
// Revisions, bookmarks, changes, change metadata and extended attributes go to the single-player
// backend it keeps (`inner`).
//
// The document outlives its connection. A connection that ends (the server closes it, the
// network fails) is reported once, as a `SessionError` event, and the peers are forgotten; file
// operations then fail until `rejoin` opens a new connection for the same document, whose sync
// exchange gives the server whatever it lacks (local updates sent just before the end
// included). `end_session` ends the connection on purpose, after sending what is pending, and
// leaves the session: once the connection has ended, the document and its index go, and only
// what no server has confirmed stays (the session's own updates past the clocks a server last
// showed, as one update). A `rejoin` of a left session synchronises a new document that holds
// that update, so the server gets it in the exchange. The backend itself (its events, its
// remote-update generation, its follower) stays the same across documents.
//
// Background work of a connection, on its own strand:
//   reader    reads frames off the socket into a channel;
//   sync loop applies remote frames and answers them, and sends local updates in commit order;
// and of the backend:
//   watcher   catches the index up after document updates, records changed paths and publishes
//             the generation and `RemoteChange` events.
// Updates the loop applies carry the session's own transaction origin, so only local ones are
// sent back. Local updates wait in the session's outbox as the document holds them (a bounded
// token channel only wakes the loop), so none is dropped and none is kept twice: what waits
// is bounded by the document, however many writes made it. What a connection left unsent is
// sent by the next one (the server ignores what it already has).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/secret.hpp"
#include "crdt/doc.hpp"
#include "crdt/sync.hpp"
#include "data/backend.hpp"
#include "data/mp_index.hpp"
#include "data/mp_outbox.hpp"
#include "data/tolv_data.hpp"
#include "runtime/notify.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/semaphore.hpp"

namespace tolv::data {

class MpSocket;
struct MpConnection;
struct MpDocument;
struct MpFeed;
struct MpOpening;
namespace detail {
struct MpConnectImpl;
}

// Time limits of a session; tests shrink them.
struct MpOptions {
  // How long connect waits for the server's first binary frame. Once one has come, the join goes
  // on, with no overall limit, until the server's answer to its SyncStep1 (the whole document)
  // is in: a connection that stays silent for `silence_limit` meanwhile fails it.
  std::chrono::milliseconds initial_sync_timeout{15000};
  // The watcher's delay after an update, so that a burst is read in one build.
  std::chrono::milliseconds index_delay{16};
  // How often the instance's awareness entry is renewed: stock servers and clients drop an entry
  // that stays silent for 30 s, and renew their own every 15 s.
  std::chrono::milliseconds awareness_renewal{15000};
  // How long a connection may stay silent before it counts as dead and is ended like any other
  // end (the socket pings after half of it, so a live server always has something to answer).
  // Stock clients give up on a silent server after 30 s too. Zero: no limit.
  std::chrono::milliseconds silence_limit{30000};
};

// How long a connection ended on purpose may take to send what it holds and close before it is
// dropped: a server that reads nothing more does not keep it open for ever.
inline constexpr std::chrono::seconds kLeaveGrace{5};

// Blocks the calling thread until every connection of the process that was ended on purpose
// (its session left, its backend dropped) has sent what it held and closed, or until `deadline`;
// answers whether none is left. A thread that ends normally waits so, after leaving its
// instances' sessions, and the writes they acknowledged reach the server.
// REQUIRES: not called from a thread that the sessions' runtime needs.
bool wait_for_leaving_sessions(std::chrono::steady_clock::time_point deadline);

// What a session's parts share, besides the document and the index.
struct MpSessionState {
  // Committed document updates so far; bumped inside each commit.
  std::atomic<uint64_t> doc_version{0};
  // Set while the session has no live connection: file operations fail.
  std::atomic<bool> closed{false};
  // The clients whose updates are the session's own: the document's client first, then those
  // of the earlier documents whose unconfirmed updates it took in. Fixed at creation.
  std::vector<crdt::ClientId> authors;
  // Per author, how many of its updates a server is known to have (under `mu`): the most its
  // state vector covered in any sync exchange so far. Yjs has no acknowledgement; the server's
  // SyncStep1 of a later exchange is what confirms.
  crdt::StateVector confirmed;
  // Set when the backend goes; the watcher ends at its next wake-up.
  std::atomic<bool> stopping{false};
  // Signalled after every committed update (and once more when the backend goes).
  runtime::Notify index_notify;
  // Malformed keys of the document already warned about.
  WarnedKeys warned_keys;
  // The keys of "fs" that committed updates changed since the index last read them, each with
  // whether a peer's update changed it (only those go on the changed paths). Filled inside each
  // commit; taken under the document's lock, so an index that takes them agrees with the
  // document once it has read them again.
  std::mutex stale_mu;
  std::unordered_map<std::string, bool> stale;
  // What the loop has not sent yet of the session's own: see `MpOutbox`.
  MpOutbox outbox;
  // The connection that sends it (the last one, also once it has ended).
  std::mutex mu;
  std::shared_ptr<MpConnection> connection;
};

// What a left session keeps: its own updates that no server has confirmed, as one update
// (empty: none), and the clients that made them.
struct MpLeftBehind {
  crdt::Bytes update;
  std::vector<crdt::ClientId> authors;
};

struct ChangedPathList {
  std::mutex mu;
  std::vector<ChangedPath> paths;
};

// Whether `error` is a session's refusal of a write: closed, or too large for its frames. Such
// a write is never sent; nothing of it may stay behind.
bool refused_by_session(const DataError& error);

class MpBackend final : public Backend {
 public:
  // Opens the session "{session_uri}?token=..." and synchronises a new document with it. A
  // failure of the connection or of the service (refused, silent, closed, reset) is the
  // call's error on the session URI ("mp_connect"), as the data layer then names the repository;
  // only a fault of ours (a frame the protocol cannot handle, say) is an internal fault. No
  // message holds the token.
  static asio::awaitable<DataResult<std::shared_ptr<MpBackend>>> connect(
      std::string session_uri, base::SecretString token, std::shared_ptr<Backend> inner,
      MpOptions options = {});

  ~MpBackend() override;
  MpBackend(const MpBackend&) = delete;
  MpBackend& operator=(const MpBackend&) = delete;

  // MpBackend { .. }
  void debug_fmt(base::DebugWriter& w) const override;

  asio::awaitable<BackendResult<base::CommitId>> get_commit(base::CommitId commit) override;
  asio::awaitable<BackendResult<std::vector<TreeItem>>> list_tree(base::CommitId tree) override;
  // By the index's maps, without a walk of the directory's files.
  asio::awaitable<BackendResult<std::optional<TreeItem>>> find_entry(base::CommitId tree,
                                                                     std::string dir_path,
                                                                     std::string name) override;
  asio::awaitable<BackendResult<std::string>> get_blob(
      base::CommitId blob, uint64_t offset, uint64_t length,
      std::optional<uint64_t> expected_size) override;
  asio::awaitable<BackendResult<std::pair<base::ChangeId, base::CommitId>>> resolve_rev(
      base::RevTarget rev) override;
  asio::awaitable<BackendResult<std::vector<std::string>>> list_refs(std::string prefix) override;
  asio::awaitable<BackendResult<std::vector<std::string>>> list_bookmarks() override;
  asio::awaitable<BackendResult<std::vector<ChangeSummary>>> list_changes(base::CommitId from,
                                                                          uint64_t take) override;
  asio::awaitable<BackendResult<sdk::ChangeWithConflicts>> get_change(
      base::ChangeId change) override;
  asio::awaitable<BackendResult<vcs::RefInfo>> resolve_ref(std::string ref_name) override;
  asio::awaitable<BackendResult<CreatedChange>> create_from_commit(base::CommitId base) override;
  asio::awaitable<BackendResult<CreatedChange>> create_from_rev(
      base::RevTarget rev, std::optional<std::string> message) override;
  asio::awaitable<BackendResult<void>> create_file(base::ChangeId change, std::string path,
                                                   std::string content,
                                                   std::optional<uint32_t> mode) override;
  asio::awaitable<BackendResult<void>> modify_file(base::ChangeId change, std::string path,
                                                   base::SharedBytes content) override;
  // Removes the path and everything below it.
  asio::awaitable<BackendResult<void>> delete_path(base::ChangeId change,
                                                   std::string path) override;
  // Moves the path and everything below it.
  asio::awaitable<BackendResult<void>> move_path(base::ChangeId change, std::string from_path,
                                                 std::string to_path) override;
  asio::awaitable<BackendResult<void>> set_symlink(base::ChangeId change, std::string path,
                                                   std::string target) override;
  asio::awaitable<BackendResult<void>> set_mode(base::ChangeId change, std::string path,
                                                uint32_t mode) override;
  // A digest of every file (path, content id, mode), independent of their order and kept up to
  // date with the index: see `FsIndex::digest`.
  asio::awaitable<BackendResult<base::CommitId>> snapshot(base::ChangeId change,
                                                          std::string message) override;
  asio::awaitable<BackendResult<base::CommitId>> update_change_metadata(
      base::ChangeId change, std::string message) override;
  asio::awaitable<BackendResult<void>> create_bookmark(std::string name,
                                                       base::CommitId target) override;
  asio::awaitable<BackendResult<void>> move_bookmark(std::string name, base::CommitId target,
                                                     uint64_t expected_update_seq) override;
  asio::awaitable<XattrResult<std::vector<std::string>>> set_xattrs(
      std::string path, std::vector<sdk::XattrEntry> entries) override;
  asio::awaitable<XattrResult<XattrMap>> get_xattrs(std::string path) override;
  asio::awaitable<XattrResult<bool>> clear_xattrs(std::string path) override;

  void set_last_op_id(uint64_t) override {}
  bool is_cacheable() const override { return false; }
  std::optional<runtime::WatchReceiver<uint64_t>> remote_updates() override;
  std::optional<runtime::BroadcastReceiver<MpEvent>> subscribe() override;
  uint32_t peer_count() const override;
  std::vector<ChangedPath> take_changed_paths() override;
  asio::awaitable<std::optional<std::string>> read_content(std::string path, uint64_t offset,
                                                           uint64_t length) override;
  asio::awaitable<std::optional<uint64_t>> content_size(std::string path) override;
  asio::awaitable<bool> entry_untouched(std::string path) override;

  std::shared_ptr<Backend> outside_session() const override { return inner_; }
  bool session_closed() const override;
  BackendResult<void> admits_content(const std::string& path, uint64_t bytes) const override;
  bool claim_follower() override { return !followed_.exchange(true); }
  // Ends the connection after sending what is pending, and leaves the session: once the
  // connection has ended, only what no server has confirmed is kept for `rejoin`.
  void end_session() override;
  bool has_unconfirmed_updates() const override;
  // Connects the document again ("{session_uri}?token=..."), once the previous connection has
  // ended (it is ended first when it has not), and synchronises it with the server's; a left
  // session's document is made anew, holding what the session kept. Fails with connect's
  // messages; the session stays as it was.
  asio::awaitable<std::expected<void, DataError>> rejoin(std::string session_uri,
                                                         base::SecretString token) override;

  // For tests and diagnostics: the current document (a new, empty one once left), and the
  // size of what a left session keeps.
  crdt::Doc doc() const;
  size_t kept_bytes() const;

 private:
  friend struct detail::MpConnectImpl;
  struct Parts;
  explicit MpBackend(Parts parts);

  // The current document; none once the session was left.
  std::shared_ptr<MpDocument> document() const;
  // Makes the opened document the session's: its first index, observers, watcher and loop.
  asio::awaitable<void> serve(MpOpening opened, asio::any_io_executor strand);
  // Once the connection of a left session has ended, drops its document and index, keeping
  // what no server has confirmed.
  static asio::awaitable<void> release_when_left(std::weak_ptr<MpBackend> weak);
  // Runs `change` in one write transaction on "fs" (given the index, up to date with the
  // document inside that transaction), then brings the index up to date. `payload`: the
  // content bytes the change writes; a change whose update could not travel in one frame of
  // the session is refused before anything is applied.
  template <class F>
  asio::awaitable<BackendResult<void>> mutate(const char* op, std::string resource,
                                              uint64_t payload, F change);

  MpOptions options_;
  asio::any_io_executor pool_;
  // One rejoin (or release of a left document) at a time.
  runtime::Semaphore rejoining_{1};
  std::atomic<bool> followed_{false};
  runtime::RwLock<FsIndex> index_;
  std::shared_ptr<Backend> inner_;
  runtime::WatchReceiver<uint64_t> remote_updates_;
  runtime::BroadcastSender<MpEvent> events_;
  std::shared_ptr<ChangedPathList> changed_paths_;
  std::shared_ptr<MpFeed> feed_;
  std::weak_ptr<MpBackend> self_;
  mutable std::mutex mu_;
  std::shared_ptr<MpDocument> document_;  // under `mu_`
  MpLeftBehind kept_;                     // under `mu_`
  bool left_ = false;                     // under `mu_`: `end_session` ran since the last join
};

// The connector the data layer calls from `edit_change`.
MpConnector mp_connector(MpOptions options = {});

}  // namespace tolv::data

// `TolvData`: the repository data layer of one file-system instance.
//
// The only road from the inode layer to the service. It keeps the organisations' REST clients,
// one `RepoState` per open repository (its `Backend` and its `WriteState`), the read-only set
// and mount modes, the "trees" and "blobs" caches, each organisation's repository listing (kept
// 300 s), the conflicts of each repository's current change, and the per-repository ignore
// trackers.
//
// Every mutation of a repository goes through a `WriteHandle` (write_handle.hpp): the handle
// holds the upgradable read mode of the repository's `WriteState` lock for the whole mutation,
// so the mutations of one repository run one after the other while readers go on.
//
// Tables are maps behind short mutexes, never held across a suspension point. Spans and events
// use the target "tolv_core::tolv_data".
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/config.hpp"
#include "base/ids.hpp"
#include "cache/bundle.hpp"
#include "cache/kv_cache.hpp"
#include "cache/metrics_store.hpp"
#include "cache/registry.hpp"
#include "data/backend.hpp"
#include "errors/data_error.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/single_flight.hpp"
#include "sdk/api_client.hpp"
#include "storage/ignore_matcher.hpp"

namespace tolv::data {

inline constexpr std::string_view kDataTarget = "tolv_core::tolv_data";

// The id of a tree without entries: listing it needs no request.
inline constexpr base::CommitId kEmptyTree(base::CommitId::Bytes{
    0x4b, 0x82, 0x5d, 0xc6, 0x42, 0xcb, 0x6e, 0xb9, 0xa0, 0x60,
    0xe5, 0x4b, 0xf8, 0xd6, 0x92, 0x88, 0xfb, 0xee, 0x49, 0x04});

using errors::DataError;
template <class T>
using DataResult = std::expected<T, DataError>;

class IgnoreTracker;
class WriteHandle;
class SpBackend;

// The active change (the one mutations go to) and the commit the working tree stands on, with
// the change that commit belongs to: the one the repository was opened on, switched to or
// created, all zero for none. A read-only repository or a freshly opened one stands on a change
// without making it active, so its first mutation creates a change of its own.
struct WriteState {
  std::optional<base::ChangeId> active_change;
  base::CommitId commit;
  base::ChangeId change;
  // Whether the inode layer's view holds everything in the active change: true once this
  // instance created the change or caught its view up; false after a switch to an existing
  // change (which may hold operations that no snapshot took yet, a killed process's) and after
  // a mutation or snapshot whose outcome is unknown (the service may have carried it out and
  // the answer been lost). The next snapshot then holds what the view lacks, and the inode
  // layer is told (`TolvData::set_view_behind_hook`).
  bool view_current = false;
};
using WriteStateLock = runtime::RwLock<WriteState>;

// One open repository. Copies share the backend and the lock.
struct RepoState {
  std::shared_ptr<Backend> backend;
  WriteStateLock write_state{WriteState{}};
  // The change whose shared document `backend` serves, while it is a multiplayer session.
  std::optional<base::ChangeId> session_change;
  // Sessions left (their connections ended, their documents kept), by change: the next
  // multiplayer join of a change connects its document again, so the sync exchange gives the
  // server whatever of it the server lacks. Kept: every document holding updates no server has
  // confirmed, whatever is joined meanwhile, and the one left last.
  std::map<base::ChangeId, std::shared_ptr<Backend>> parked_sessions;
  // Counts the times `backend` was replaced (or its document joined again): ids one backend
  // handed out mean nothing to the next, so what was read across a change of it is suspect.
  uint64_t view_epoch = 0;
};

// Which repositories of an organisation are mounted: all, or the listed names.
struct MountMode {
  std::optional<std::set<std::string>> explicit_names;  // none: all
  static MountMode all() { return {}; }
  static MountMode only(std::set<std::string> names) { return {std::move(names)}; }
};

// What the listing keeps of a repository record.
struct RepoSummary {
  std::string name;
  std::string default_bookmark;
  bool operator==(const RepoSummary&) const = default;
};
using RepoListing = std::vector<RepoSummary>;

// The sides (adds) and bases (removes) of one conflicted path.
struct ConflictSides {
  std::vector<base::CommitId> adds;
  std::vector<base::CommitId> removes;
  bool operator==(const ConflictSides&) const = default;
};
using ConflictMap = std::map<std::string, ConflictSides>;
// The conflicts of a change as the service lists them; a path listed twice keeps its last.
ConflictMap conflict_map(const std::vector<vcs::ConflictInfo>& conflicts);

// The failure of `RepoRevision::from_config`.
struct RevisionConfigError {
  enum class Kind { BothGiven, InvalidChangeId };
  Kind kind = Kind::BothGiven;
  std::string change_id;                          // InvalidChangeId: the text passed in
  std::optional<base::IdParseError> parse_error;  // InvalidChangeId: why it failed
};

struct RepoRevision {
  // The start revision of a configured repository: a bookmark, a change (parsed), or none.
  static std::expected<std::optional<base::RevTarget>, RevisionConfigError> from_config(
      std::optional<std::string> bookmark, std::optional<std::string> change_id);
};

// Connects a multiplayer session: the session URI, its token and the single-player backend the
// multiplayer backend keeps for what it forwards.
using MpConnector = std::function<asio::awaitable<DataResult<std::shared_ptr<Backend>>>(
    std::string session_uri, base::SecretString token, std::shared_ptr<Backend> sp_backend)>;

// Construction settings beyond the cache configuration; tests replace the defaults.
struct DataOptions {
  // Where the caches' disk reads run (the binding's runtime).
  asio::any_io_executor executor;
  cache::CacheRegistry* registry = nullptr;  // null: the process-wide registry
  // The listing cache's clock.
  cache::KvCache<RepoListing>::Clock clock = [] { return std::chrono::steady_clock::now(); };
  // Where to look for the global ignore file; none: the process's environment.
  std::optional<std::vector<std::filesystem::path>> ignore_candidates;
};

class TolvData : public std::enable_shared_from_this<TolvData> {
 public:
  static asio::awaitable<DataResult<std::shared_ptr<TolvData>>> create(base::CacheConfig config,
                                                                       DataOptions options);
  ~TolvData();
  TolvData(const TolvData&) = delete;
  TolvData& operator=(const TolvData&) = delete;

  // ---- organisations (construction only) ----
  void add_org_sync(std::string name, sdk::ApiClient client, MountMode mount,
                    std::set<std::string> read_only);
  // Ends every organisation's requests and calls in flight with an error, and every later one as
  // it starts: for an owner that goes while they may wait on a service that never answers.
  void abandon_io() const;
  bool is_read_only(std::string_view org, std::string_view repo) const;
  // The repository's `RepoState::view_epoch`; 0 while it has no state.
  uint64_t view_epoch(std::string_view org, std::string_view repo) const;
  // True when the organisation mounts every repository, has no entry, or lists the name.
  bool is_mounted(std::string_view org, std::string_view repo) const;
  // The explicit mount list, as (name, "") pairs; none in "mount all" mode or without entry.
  std::optional<std::vector<RepoSummary>> mounted_repo_names(std::string_view org) const;

  // ---- repository state ----
  asio::awaitable<bool> has_repo_state(std::string org, std::string repo) const;
  asio::awaitable<DataResult<void>> ensure_repo_state(std::string org, std::string repo,
                                                      base::RevTarget rev);
  asio::awaitable<DataResult<RepoState>> repo_state(std::string org, std::string repo) const;
  asio::awaitable<DataResult<base::CommitId>> resolve_root_tree(std::string org,
                                                                std::string repo) const;
  // The root tree of `commit`, a commit `backend` made (a mutation that answered only its
  // commit); asked of the service once per commit for a cacheable backend.
  asio::awaitable<DataResult<base::CommitId>> root_tree_of(std::string org, std::string repo,
                                                           std::shared_ptr<Backend> backend,
                                                           base::CommitId commit) const;

  // ---- content reads (content-addressed caches) ----
  asio::awaitable<DataResult<std::vector<TreeItem>>> list_tree(std::string org, std::string repo,
                                                               base::CommitId oid) const;
  // The entry `name` of tree `oid`, the directory at `dir_path`, as `list_tree` lists it; none
  // when it lists no such name (or the name cannot stand as a path component). Where listings
  // are cached the directory is listed (also for such a name, so that the lookups that follow
  // find it cached); a session's backend finds the one name, whatever the size of the directory.
  asio::awaitable<DataResult<std::optional<TreeItem>>> find_entry(std::string org,
                                                                  std::string repo,
                                                                  base::CommitId oid,
                                                                  std::string dir_path,
                                                                  std::string name) const;
  // `blob_size`, for each of these: the blob's whole length when the caller knows it (its tree
  // entry's size), so that a fetch receives it into one buffer of that length (see
  // sdk::VcsClient::get_blob), and a blob longer than that fails.
  asio::awaitable<DataResult<std::string>> read_blob(
      std::string org, std::string repo, base::CommitId oid, uint64_t offset, uint64_t length,
      std::optional<uint64_t> blob_size = std::nullopt) const;
  // The whole blob `oid` as the service holds it, through the "blobs" cache, also while a
  // session's document serves the repository: a conflict's sides and bases are the service's
  // objects, which no document holds.
  asio::awaitable<DataResult<std::string>> read_service_blob(std::string org, std::string repo,
                                                             base::CommitId oid) const;
  // The whole blob, shared with the "blobs" cache (fetched and inserted on a miss). For a reader
  // of several ranges, which keeps it instead of asking again: a blob the cache does not keep
  // (larger than a shard of its memory tier) would otherwise be fetched once per range.
  asio::awaitable<DataResult<cache::BlobValue>> shared_blob(
      std::string org, std::string repo, base::CommitId oid,
      std::optional<uint64_t> blob_size = std::nullopt) const;
  // Fetches a whole blob into the "blobs" cache unless it is there; answers its length when it
  // was fetched now (for the prefetcher's budget), 0 on a hit.
  asio::awaitable<DataResult<uint64_t>> prefetch_blob(
      std::string org, std::string repo, base::CommitId oid,
      std::optional<uint64_t> blob_size = std::nullopt) const;
  // The blobs cache's memory usage over its capacity (0 when it has none).
  double blob_fill_ratio() const;
  // The heaviest blob the blobs cache's memory tier keeps (one shard's part of its capacity).
  uint64_t blob_memory_entry_limit() const;

  // ---- queries ----
  asio::awaitable<DataResult<std::vector<ChangeSummary>>> list_changes(std::string org,
                                                                       std::string repo,
                                                                       base::CommitId from,
                                                                       uint64_t take) const;
  asio::awaitable<DataResult<std::vector<std::string>>> list_bookmarks(std::string org,
                                                                       std::string repo) const;
  // The outer result fails only when the repository has no state; the service's own answer
  // (the map, or its status) is the inner value.
  asio::awaitable<DataResult<XattrResult<XattrMap>>> get_xattrs(std::string org, std::string repo,
                                                                std::string path) const;

  // ---- mutations ----
  asio::awaitable<DataResult<WriteHandle>> writeable(std::string org, std::string repo) const;
  // Told that a repository's current commit holds changes its inode view may lack (a snapshot
  // after a mutation of unknown outcome, or after a switch to an existing change: `CatchUp`),
  // or that the service may hold changes no snapshot took yet (a mutation or snapshot of
  // unknown outcome with none after it so far: `Settle`). Called while the repository's write
  // handle is held: it must not wait for the next mutation.
  enum class ViewNeed { CatchUp, Settle };
  using ViewBehindHook =
      std::function<void(const std::string& org, const std::string& repo, ViewNeed need)>;
  void set_view_behind_hook(ViewBehindHook hook);
  // Switches the repository to `rev`; with `multiplayer`, opens a session on its change.
  asio::awaitable<DataResult<base::ChangeId>> edit_change(std::string org, std::string repo,
                                                          base::RevTarget rev, bool multiplayer);
  // Records `conflicts` as those of the change the repository now stands on, in place of
  // whatever was recorded before.
  void set_change_conflicts(std::string_view org, std::string_view repo, ConflictMap conflicts);
  // The conflict recorded for a path of the repository's current change.
  std::optional<ConflictSides> path_conflict(std::string_view org, std::string_view repo,
                                             std::string_view path) const;
  // The conflict the path shows: the recorded one while the backend serving the repository
  // holds the file as it got it from the service. A session's document that has written,
  // replaced or removed the path's entry since it was made ends the conflict for every member.
  asio::awaitable<std::optional<ConflictSides>> shown_conflict(std::string org, std::string repo,
                                                               std::string path) const;
  // Drops the recorded conflict of a path that was written (the service resolves it).
  void forget_path_conflict(std::string_view org, std::string_view repo, std::string_view path);
  void set_mp_connector(MpConnector connector);
  // Ends the repository's multiplayer session, if it has one: its single-player backend serves
  // the repository again, and the session's document is kept for a later join of its change.
  // True when a session was left. REQUIRES: the caller holds the repository's write handle,
  // unless the session's connection has ended.
  asio::awaitable<bool> leave_session(std::string org, std::string repo);
  // Leaves every repository's live multiplayer session, its connection ending once what it
  // holds is sent (`wait_for_leaving_sessions` waits for that): for an owner that goes, while
  // the runtime goes on. The repositories keep their backends; nothing is written after it.
  void end_sessions();
  // Whether the repository's multiplayer session has lost its connection.
  asio::awaitable<bool> session_closed(std::string org, std::string repo) const;

  // ---- multiplayer queries (neutral answers without a state) ----
  asio::awaitable<std::vector<ChangedPath>> take_changed_paths(std::string org,
                                                               std::string repo) const;
  asio::awaitable<std::optional<runtime::BroadcastReceiver<MpEvent>>> mp_subscribe(
      std::string org, std::string repo) const;
  asio::awaitable<uint32_t> mp_peer_count(std::string org, std::string repo) const;

  // ---- repository listings ----
  asio::awaitable<DataResult<std::shared_ptr<const RepoListing>>> ls_repos(std::string org) const;
  asio::awaitable<DataResult<RepoSummary>> get_repo(std::string org, std::string name) const;
  asio::awaitable<DataResult<std::shared_ptr<const RepoListing>>> list_repos_paged(
      std::string org) const;

  // ---- ignore rules ----
  asio::awaitable<std::shared_ptr<IgnoreTracker>> get_or_create_ignore_tracker(std::string org,
                                                                               std::string repo);
  // Where the count of rule changes (trackers dropped or refreshed) stands: read before a
  // directory is listed for `load_dir_ignore_rules`.
  uint64_t ignore_generation() const;
  // Loads a directory's ".gitignore" and ".tolvignore" rules, from its entries as listed at
  // `listed_at` (`ignore_generation` before the listing), once per tracker and refresh.
  asio::awaitable<void> load_dir_ignore_rules(std::string org, std::string repo,
                                              std::string dir_path,
                                              const std::vector<TreeItem>& entries,
                                              uint64_t listed_at);
  // The same, for a directory not listed by the caller: its ignore files are found by name
  // (tree `oid`, the directory at `dir_path`), and only while its rules are not loaded.
  asio::awaitable<void> load_dir_ignore_rules_of(std::string org, std::string repo,
                                                 std::string dir_path, base::CommitId oid,
                                                 uint64_t listed_at);
  asio::awaitable<bool> is_ignored(std::string org, std::string repo, std::string path,
                                   bool is_dir) const;
  // A switch to another change: the repository's rules are forgotten.
  void clear_ignore_tracker(std::string_view org, std::string_view repo);
  // The tree changed under the same change: every directory's rules are read again at its next
  // load, and answer as last read until then.
  void refresh_ignore_tracker(std::string_view org, std::string_view repo);
  const std::shared_ptr<const storage::IgnoreMatcher>& global_ignore() const { return global_; }

  // ---- caches ----
  std::expected<std::shared_ptr<cache::ConflictCache>, DataError> build_conflict_cache(
      uint64_t memory_capacity, std::optional<std::filesystem::path> disk_dir,
      uint64_t disk_capacity) const;
  const cache::CacheBundle& caches() const { return *caches_; }
  const std::shared_ptr<cache::CacheMetricsStore>& metrics() const { return metrics_; }
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  friend struct TolvDataImpl;
  friend struct EditChangeImpl;
  TolvData() = default;
  using RepoKey = std::pair<std::string, std::string>;

  std::optional<sdk::ApiClient> org_client(std::string_view org) const;
  // Under `mu_`: ends `session`'s connection and keeps it as `entry`'s left session of
  // `change`. Answers the documents no longer kept (left sessions whose updates a server has
  // confirmed), for the caller to release after the lock.
  static std::vector<std::shared_ptr<Backend>> park_session(RepoState& entry,
                                                            std::shared_ptr<Backend> session,
                                                            base::ChangeId change);
  // Leaves the repository's session unless it is live and serves `change` (any session when
  // none is given); true when one was left. REQUIRES: no mutation under way in a live session
  // left (the caller holds its state's lock in write mode, or the repository's write handle),
  // so that ending its connection sends all it took.
  bool leave_session_unless(const std::string& org, const std::string& repo,
                            std::optional<base::ChangeId> change);
  bool has_state(const RepoKey& key) const;
  asio::awaitable<DataResult<std::shared_ptr<SpBackend>>> open_sp_backend(std::string org,
                                                                          std::string repo) const;

  mutable std::mutex mu_;  // guards the tables below; never held across a suspension
  std::map<std::string, sdk::ApiClient, std::less<>> orgs_;
  std::set<RepoKey> read_only_;
  std::map<std::string, MountMode, std::less<>> mounts_;
  std::map<RepoKey, RepoState> repos_;
  std::map<RepoKey, std::shared_ptr<IgnoreTracker>> trackers_;
  // Trackers dropped or refreshed so far; changed under `mu_`, read without it.
  std::atomic<uint64_t> ignore_generation_{0};
  std::map<std::string, std::shared_ptr<const ConflictMap>, std::less<>> conflicts_;
  mutable std::map<base::CommitId, base::CommitId> root_trees_;  // commit → its root tree
  // Keeps a commit's root tree for `resolve_root_tree` (only for cacheable repositories).
  void remember_root_tree(const base::CommitId& commit, const base::CommitId& tree) const;
  MpConnector mp_connector_;
  ViewBehindHook view_behind_;

  std::unique_ptr<cache::KvCache<RepoListing>> listings_;
  // Concurrent first uses share one request: of an organisation's listing, of a repository's
  // opening (its record and its revision), of a commit's root tree, of a tree's listing.
  mutable runtime::SingleFlight<std::string, DataResult<std::shared_ptr<const RepoListing>>>
      listing_runs_;
  runtime::SingleFlight<RepoKey, DataResult<void>> opening_runs_;
  using TreeKey = std::tuple<std::string, std::string, base::CommitId>;
  mutable runtime::SingleFlight<TreeKey, DataResult<base::CommitId>> root_tree_runs_;
  mutable runtime::SingleFlight<TreeKey, DataResult<std::vector<TreeItem>>> tree_runs_;
  std::shared_ptr<const storage::IgnoreMatcher> global_;
  std::shared_ptr<cache::CacheMetricsStore> metrics_;
  std::unique_ptr<cache::CacheBundle> caches_;
  asio::any_io_executor executor_;
};

}  // namespace tolv::data

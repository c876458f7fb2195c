// `TolvLL`: the inode layer. It presents the organisations, repositories and repository
// contents of the service as a tree of numbered inodes and carries out every operation of the
// file system on inode numbers: lookup, attributes, listings, reads, writes, truncation,
// flushes, namespace changes, links, metadata, change and bookmark operations and repository
// resets. The path API (`TolvFs`, tolv_fs.hpp) turns paths into inodes on top of it.
//
// The table. `itable` maps inode numbers to `InodeEntry`; `dentries` maps (parent, name) to the
// number that pair keeps for the layer's life (eviction leaves the binding; detach, unlink and
// reset remove it, and a removed pair gets a fresh number). The root is 1, the organisations
// follow in configuration order, and every other number comes from `child_addr`. Entries are
// counted by `InodeGuard`s (storage/wal_backend.hpp): a guard holds a weak reference to this
// layer, counts one on creation and, when the last one of an inode goes, evicts the entry
// together with its local write buffer, its rendered conflict text and its write-log entry —
// except the root and the organisations, which stay. Guards may be released on any thread.
//
// Ownership. The layer lives in a `std::shared_ptr`: the path API holds it, and so does each
// remote-update watcher of a multiplayer repository. Everything else that refers to it — guards,
// the write log's backend, background tasks — holds a weak reference and upgrades it for one
// step at a time. The layer owns the `TolvData`, the "conflicts" cache, the ephemeral store and
// the write log.
//
// Concurrency. Every operation may run on any number of tasks at once. The maps lock per shard
// (concurrent_map.hpp) for one short step and never across a suspension; operations copy what
// they need out of an entry and work on the copy. No guard is ever destroyed while a shard lock
// or a write-log entry is held: values that leave a map are dropped after the shard is free.
// The invalidation hook is called with no lock held.
//
// Errors are `LlError` values; a broken invariant is `LlError::internal` with a fixed message
// and the position of the check. Events and spans use the target "tolv_core::tolv_ll".
//
// Naming: the operations carry the names of the system's vocabulary (`TolvLL::lookup`,
// `TolvLL::update_path_oids`); construction is `create` (the system's `TolvLL::new`).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/config.hpp"
#include "base/ids.hpp"
#include "base/shared_bytes.hpp"
#include "cache/bundle.hpp"
#include "data/backend.hpp"
#include "data/prefetch.hpp"
#include "data/tolv_data.hpp"
#include "errors/ll_error.hpp"
#include "ll/concurrent_map.hpp"
#include "ll/inode.hpp"
#include "ll/keyed_locks.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/watch.hpp"
#include "sdk/vcs_client.hpp"
#include "storage/ephemeral_heap.hpp"
#include "storage/leaky_bucket.hpp"
#include "storage/wal_backend.hpp"
#include "storage/write_wal.hpp"

namespace tolv::ll {

namespace asio = boost::asio;
using errors::LlError;
template <class T>
using LlResult = std::expected<T, LlError>;

// The longest parent chain one location walk reads.
inline constexpr uint64_t kMaxParentWalkDepth = 4096;
// Chunk size of the ephemeral store's heap.
inline constexpr uint64_t kEphemeralChunkSize = 2ull << 30;

// Construction settings beyond the configuration record; tests replace the defaults.
struct LlOptions {
  // `data.executor` is the background runtime: cache fetches (and the conflict renderings they
  // start), disk reads and the write log's sweeper run there.
  data::DataOptions data;
  // Where prefetch walks run (the method runtime); none: `data.executor`.
  asio::any_io_executor method_executor;
  // The write log's monotonic clock; none: the steady clock.
  storage::WalClock wal_clock;
  // How long the files of the write log stay when it is dropped with unstored writes
  // (write_wal.hpp); none: until the process ends.
  std::shared_ptr<storage::WalKeepScope> wal_keep_scope;
  // What drives the sweeper; none: a periodic timer of the configured sweep period.
  std::unique_ptr<storage::SweepTicker> sweep_ticker;
  // How long a multiplayer connection may stay silent before it is ended; none: the session's
  // default (30 s).
  std::optional<std::chrono::milliseconds> mp_silence_limit;
};

// The attributes of a guarded inode, with the guard.
struct GuardedAttr {
  InodeGuard guard = InodeGuard::from_weak({}, 0);  // default: counts nothing
  InodeAttr attr;
};

// What `create` answers: the new file's attributes, a guard on it and an open handle.
struct CreatedFile {
  InodeAttr attr;
  InodeGuard guard = InodeGuard::from_weak({}, 0);  // default: counts nothing
  FileHandle handle;
};

class TolvLL : public std::enable_shared_from_this<TolvLL> {
 public:
  ~TolvLL();
  TolvLL(const TolvLL&) = delete;
  TolvLL& operator=(const TolvLL&) = delete;

  // ---- construction ------------------------------------------------------------------------

  // Builds the layer: the data layer, the root (1) and one directory per organisation whose
  // client can be built (a failing one is logged at ERROR and skipped, its number used up),
  // the prefetcher when enabled, the "conflicts" cache, the ephemeral store, the write log and
  // its sweeper. Makes no network request. `invalidator` may be null.
  static asio::awaitable<LlResult<std::shared_ptr<TolvLL>>> create(
      base::FsConfig config, std::shared_ptr<KernelCacheInvalidator> invalidator,
      LlOptions options);
  // Fills the once-set write-log slot; a second call drops `wal` and fails with the internal
  // fault "file_wal already initialized".
  LlResult<void> set_file_wal(std::shared_ptr<storage::WriteWal> wal);

  // ---- inode table and guards --------------------------------------------------------------

  // A new counted reference to `addr` (counts nothing when the table has no entry).
  InodeGuard guard(uint64_t addr);
  // The stable number of (parent, name): the bound one, or a fresh one bound now. Concurrent
  // calls for one pair draw one number.
  uint64_t child_addr(uint64_t parent, std::string_view name);
  // Moves the binding of (old_parent, old_name) to (new_parent, new_name) unless the
  // destination is bound (the moved number is then bound under no name). Entries unchanged.
  void rebind_child(uint64_t old_parent, std::string_view old_name, uint64_t new_parent,
                    std::string_view new_name);
  // Removes the binding of (parent, name), tells the hook (`inode_detached`), then removes the
  // entry when unreferenced or marks it stale. An unbound pair: nothing at all.
  void detach_inode(uint64_t parent, std::string_view name);
  // Sets the entry's mtime to now; nothing when it has no entry.
  void touch(uint64_t addr);
  // The first-lookup time of the repository's root, or now (not stored) before it.
  WallTime repo_time(std::string_view org, std::string_view repo) const;
  // Records the first-lookup time of a repository root (an existing time stays).
  void record_repo_time(std::string_view org, std::string_view repo, WallTime t);
  // Inserts `entry` under `entry.ino` unless the table holds that number (the present entry
  // wins and `entry` is dropped); answers a guard on the number and the attributes the table
  // holds afterwards. The single road by which lookup, create, mkdir and symlink add inodes.
  // `inserted`, when given, tells whether `entry` went in.
  GuardedAttr insert_child_inode(InodeEntry entry, bool* inserted = nullptr);
  // A copy of the entry, or the internal fault "itable lookup failed on active inode".
  LlResult<InodeEntry> entry_copy(uint64_t addr) const;
  // `Stale` for an inode that left the name space (`by_reset` when a repository reset took it
  // out), or nothing while it stands for its path (or has no entry).
  std::optional<LlError> stale_error(uint64_t addr) const;
  // True when `addr` has a table entry.
  bool has_entry(uint64_t addr) const;
  // The organisation name of organisation inode `addr`, or nothing.
  std::optional<std::string> org_name_of_inode(uint64_t addr) const;
  // The organisation inode of `org`, or nothing.
  std::optional<uint64_t> org_ino(std::string_view org) const;
  // Why `org` is not open when its configuration was refused at construction (its client
  // could not be built), or "" (it is open, or was never configured).
  std::string org_refusal(std::string_view org) const;
  // Every (organisation, number) pair in configuration order.
  std::vector<std::pair<std::string, uint64_t>> org_inodes() const;
  // The root and the organisation directories, which are never evicted.
  bool is_protected(uint64_t addr) const;
  // Whether `repo` of `org` is in multiplayer mode: `mark_multiplayer` adds it when a switch asks
  // for a session, `unmark_multiplayer` removes it when the session is left.
  bool is_multiplayer(std::string_view org, std::string_view repo) const;
  void mark_multiplayer(std::string_view org, std::string_view repo);
  void unmark_multiplayer(std::string_view org, std::string_view repo);
  // Sends `what` to the hook, if any. REQUIRES: no lock held.
  void invalidate(Invalidation what) const;

  // ---- writes a session refuses ------------------------------------------------------------

  // Whether a file `name` of `bytes` bytes in the directory `parent` could be stored now: the
  // refusal of the repository's backend (a closed session, or content its frames cannot carry)
  // comes before the file is created, so that a refused write leaves no empty file behind.
  // `ignored`: the caller's decision for the file (`new_file_ignored`), else the rules' now.
  asio::awaitable<LlResult<void>> admits_new_file(const InodeGuard& parent, std::string_view name,
                                                  uint64_t bytes,
                                                  std::optional<bool> ignored = std::nullopt);
  // The write log's count of the file's writes when all of them are stored (`WriteWal::
  // stored_generation`), noted before a write that a session may refuse outright.
  asio::awaitable<std::optional<uint64_t>> stored_generation(const InodeGuard& inode);
  // After such a refusal (`data::refused_by_session`): the write's buffered bytes go when they
  // are all the file holds unstored, and reads take what is stored again.
  asio::awaitable<void> take_back_refused(const InodeGuard& inode, uint64_t stored);

  // ---- repository location -----------------------------------------------------------------

  // Organisation, repository and repository-relative path of `addr`, by walking the parent
  // chain up to the repository root (at most 4096 entries). Root and organisations fail with
  // the internal fault "walk-up reached None parent on repo-interior inode".
  asio::awaitable<LlResult<RepoLocation>> walk_to_repo(uint64_t addr) const;
  // `walk_to_repo` without the path.
  asio::awaitable<LlResult<std::pair<std::string, std::string>>> repo_location(uint64_t addr) const;
  // `walk_to_repo`'s path alone.
  asio::awaitable<LlResult<std::string>> try_repo_location(uint64_t addr) const;
  // The location, or nothing when the inode lies outside every repository or the walk fails
  // (logged at DEBUG "repo_relative_path: failed to resolve"). Never fails.
  asio::awaitable<std::optional<RepoLocation>> repo_relative_path(uint64_t addr) const;
  // The repository name of `addr` by a quick walk; nothing outside repositories.
  std::optional<std::string> repo_name_of(uint64_t addr) const;
  // A guard on the organisation's directory; `Data(OrgNotFound)` for an unknown one.
  LlResult<InodeGuard> org_inode(std::string_view org);

  // ---- lookup and listing ------------------------------------------------------------------

  // The child `name` of directory `parent`: a new guard and its attributes (a conflicted file
  // reports its rendered length). Root: organisations; organisation: repositories (opened in
  // the data layer); inside a repository: the tree listing, then the ephemeral store.
  // `PathNotFound` when the name is in neither.
  asio::awaitable<LlResult<GuardedAttr>> lookup(const InodeGuard& parent, std::string name);
  // Lists a directory: every name with the attributes lookup would give it (tree entries,
  // then ephemeral-only names). Binds numbers, makes no entries. REQUIRES: a directory.
  asio::awaitable<LlResult<DirHandle>> readdir(const InodeGuard& dir);
  // A copy of the listing's entries, in order.
  asio::awaitable<std::vector<DirEntry>> dir_entries(const DirHandle& handle) const;

  // ---- file content ------------------------------------------------------------------------

  // Opens an inode: renders a tracked conflicted file (its size becomes the rendered length
  // and the hook hears `Inode`), truncates to 0 when `flags` has O_TRUNC (0x200).
  asio::awaitable<LlResult<FileHandle>> open(const InodeGuard& inode, uint32_t flags);
  // Up to `size` bytes from `offset` (empty at or past the end): the write log's buffer, the
  // multiplayer backend (by path, for a file of a session's repository), the blob, the rendered
  // conflict, the ephemeral node or the local write buffer, by the backing.
  asio::awaitable<LlResult<std::string>> read(const FileHandle& handle, uint64_t offset,
                                              uint32_t size);
  // The whole content as one version of it, from where `read` would take it: the bytes and the
  // length of one write, append or truncation, never parts of two. A read waits for a write of
  // the file at most while that write copies its bytes into memory, never for the service.
  asio::awaitable<LlResult<std::string>> read_whole(const FileHandle& handle);
  // Writes `data` at `offset` into the write log (tracked), the ephemeral store (ignored and
  // ephemeral; an ignored committed file is copied there first) or the local write buffer
  // (synthetic); updates size and mtime. Answers the count taken. Uploads nothing.
  asio::awaitable<LlResult<uint32_t>> write(const InodeGuard& inode, uint64_t offset,
                                            std::string data);
  // The report of an overflowing end: ERROR "write offset + length overflow", then
  // `InvalidArgument("write offset overflow")`.
  static LlError write_overflow_error(uint64_t offset, uint64_t data_len);
  // Sets the file's length (extending with zeros) where write would put bytes.
  asio::awaitable<LlResult<void>> truncate(const InodeGuard& inode, uint64_t size);
  // `truncate` to 0 and `write` at 0 as one step: no other write, truncation or append of the
  // file lands between the two, so concurrent whole-file writers leave one writer's content.
  // Answers the bytes written, as the file's write-log buffer now holds them where it does (so
  // that a caller keeping them for a second attempt holds no copy of its own), else `data`.
  // A refusal (no room for the bytes on disk) leaves the file's content as it was.
  // `to_repository`: the caller created the file in the repository's change and its bytes go
  // there too, also when the rules have come to ignore the path since (the file's entry, still
  // without a local copy, takes them as a tracked file would); a file this instance keeps for
  // itself stays so.
  asio::awaitable<LlResult<base::SharedBytes>> replace_content(const InodeGuard& inode,
                                                               base::SharedBytes data,
                                                               bool to_repository = false);
  // `write` at the file's current end, taken in the same step as the write, so concurrent
  // appends each land whole and none overwrites another. `to_repository` as for
  // `replace_content`.
  asio::awaitable<LlResult<uint32_t>> append(const InodeGuard& inode, base::SharedBytes data,
                                             bool to_repository = false);
  // The whole content apart from the write log: blob, rendered conflict, ephemeral file or
  // local write buffer; nothing for an ephemeral non-file or an unwritten synthetic inode.
  asio::awaitable<LlResult<std::optional<std::vector<uint8_t>>>> read_full_blob(uint64_t addr);
  // The bytes [offset, offset + size) (size 0: to the end) of the file inode `addr` as its
  // repository's backend holds them at the file's path (a session's document, read whole from
  // one state of it); none when the backend keeps no contents itself or holds no file there.
  asio::awaitable<LlResult<std::optional<std::string>>> content_at_path(uint64_t addr,
                                                                        uint64_t offset,
                                                                        uint64_t size);
  // Uploads the inode's buffered content if dirty (waiting behind a running flush, which the
  // write log then repeats if still dirty) and waits for the outcome.
  asio::awaitable<LlResult<void>> flush_wal(const InodeGuard& inode);
  // Stores `content` as the whole new content of file `ino` (writeable, ensure change,
  // modify_file, snapshot, then `update_path_oids`); answers the new blob's id. Called by the
  // write log through its backend. Where the new root tree takes a request to learn, it
  // answers once the snapshot is taken, with an all-zero id, and the ids are recorded by a task
  // of their own that keeps the inode in the table meanwhile; should that fail, the buffer
  // turns dirty again and is stored anew.
  asio::awaitable<LlResult<base::CommitId>> flush_stored_content(base::SharedBytes content,
                                                                 uint64_t ino);
  // The bytes the write log holds for `ino`, whole, or nothing when it holds no entry.
  asio::awaitable<std::optional<std::string>> logged_text(uint64_t ino);
  // Completes when no stored content is waiting to have its ids recorded.
  asio::awaitable<void> stored_content_recorded();
  // The same for the content stored in one repository until the call (later stores aside).
  asio::awaitable<void> stored_content_recorded(std::string org, std::string repo);
  // Brings every directory inode from `parent` up to the repository root to the tree of
  // `commit` (a snapshot's commit id); answers the object id of entry `name` in the new tree,
  // if it is listed.
  asio::awaitable<LlResult<std::optional<base::CommitId>>> update_path_oids(
      uint64_t parent, std::optional<std::string> name, base::CommitId commit);
  // The rendered text of the conflicted file `addr` with sides `adds` and bases `removes`:
  // rendered once (side blobs fetched in parallel) and kept in the "conflicts" cache under a
  // key made of the terms, so concurrent readers share one rendering and a failed side is
  // tried again on the next request.
  asio::awaitable<LlResult<cache::ConflictText>> conflict_text(uint64_t addr,
                                                               std::vector<base::CommitId> adds,
                                                               std::vector<base::CommitId> removes);
  // The size a tracked conflicted file reports: its buffered length while the write log holds
  // an entry for it, else the rendered text's length, which is remembered by the conflict's
  // terms apart from the text (so that it is rendered for its size once, however large).
  asio::awaitable<LlResult<uint64_t>> conflict_file_size(uint64_t addr, TreeConflict conflict);
  // Holds the content lock of inode `addr` (see file_io.cpp) until the result is dropped: of a
  // file, no write, truncation or append of it runs meanwhile; of a directory, it serialises
  // whoever agrees to take it (the path API's creations of files that appends need).
  asio::awaitable<std::shared_ptr<void>> hold_content(uint64_t addr);

  // ---- attributes --------------------------------------------------------------------------

  // The inode's attributes; a stale multiplayer file reports its backend's content size, a
  // tracked conflicted file its buffered or rendered length (the table is corrected and the
  // hook hears `Inode` when that differs).
  asio::awaitable<LlResult<InodeAttr>> getattr(const InodeGuard& inode);
  // Applies the present changes (size by `truncate`; mode: 100755/100644 sent for tracked
  // files, local elsewhere; times local) and answers the attributes.
  asio::awaitable<LlResult<InodeAttr>> setattr(const InodeGuard& inode, SetAttrRequest changes);

  // ---- namespace ---------------------------------------------------------------------------

  // Creates an empty file `name` in `parent` (tracked: uploaded and snapshotted; ignored: in
  // the ephemeral store) and opens it. `ignored`: the caller's decision (`new_file_ignored`),
  // else the rules' now.
  asio::awaitable<LlResult<CreatedFile>> create(const InodeGuard& parent, std::string name,
                                                uint32_t mode,
                                                std::optional<bool> ignored = std::nullopt);
  // Whether the rules ignore a new file `name` in `parent` now; none when `parent` is no
  // directory inside a repository (or was taken out), which `create` then reports.
  asio::awaitable<std::optional<bool>> new_file_ignored(const InodeGuard& parent,
                                                        std::string_view name);
  // Creates directory `name` locally (ephemeral node; synthetic inode when not ignored).
  asio::awaitable<LlResult<GuardedAttr>> mkdir(const InodeGuard& parent, std::string name,
                                               uint32_t mode);
  // `mkdir` of `names[0]` in `parent`, of `names[1]` in that, and so on, in one pass: the
  // parent's location and ephemeral directory are found once, not once per level. Answers a
  // guard on every directory of the chain, in order; the ones made before a failure stay.
  asio::awaitable<LlResult<std::vector<GuardedAttr>>> mkdir_chain(const InodeGuard& parent,
                                                                  std::vector<std::string> names,
                                                                  uint32_t mode);
  // Removes the empty directory `name`; `NotEmpty` otherwise. `emptied`: the caller removed what
  // the directory held, so an own entry of another kind that the directory hid, and that the
  // name shows once the directory went with its last entry, is removed too.
  asio::awaitable<LlResult<void>> rmdir(const InodeGuard& parent, std::string name,
                                        bool emptied = false);
  // Removes the file or link `name` (its write-log entry is discarded).
  asio::awaitable<LlResult<void>> unlink(const InodeGuard& parent, std::string name);
  // Moves `name` of `parent` to `new_name` of `new_parent`, flushing a buffered source first.
  asio::awaitable<LlResult<void>> rename(const InodeGuard& parent, std::string name,
                                         const InodeGuard& new_parent, std::string new_name);
  // Creates symbolic link `name` in `parent` pointing at `target`.
  asio::awaitable<LlResult<GuardedAttr>> symlink(const InodeGuard& parent, std::string name,
                                                 std::string target);
  // The target of a link; `InvalidArgument("inode is not a symlink")` for other kinds.
  asio::awaitable<LlResult<std::vector<uint8_t>>> readlink(const InodeGuard& inode);

  // ---- ephemeral store and ignore rules ----------------------------------------------------

  // The ephemeral directory node of directory inode `addr` (backing Ephemeral), or nothing.
  std::optional<storage::EphemeralNode> ephemeral_dir_node(uint64_t addr) const;
  // The ephemeral directory in which entries of `parent` are placed: its own node, else the
  // node at `parent_path` in the repository's tree, created with its missing ancestors.
  // `Posix(ENOTDIR)` when a component of that path is an ephemeral file or link.
  LlResult<storage::EphemeralNode> ensure_ephemeral_parent(uint64_t parent,
                                                           const RepoLocation& parent_location);
  // The repository's ephemeral directory at `dir_path`, made with its missing ancestors (mode
  // 0755). All or nothing: `Posix(ENOTDIR)` when a component is not a directory.
  LlResult<storage::EphemeralNode> add_ephemeral_parents(std::string_view org,
                                                         std::string_view repo,
                                                         std::string_view dir_path);
  // Loads the ".gitignore" and ".tolvignore" rules of directory `dir` (a tracked or ignored
  // tree) into the repository's tracker; anything else, or a failed listing, loads nothing.
  asio::awaitable<void> load_dir_ignore_rules(const InodeGuard& dir, std::string org,
                                              std::string repo, std::string dir_path);
  // Loads the parent's rules, then asks whether `path` (a directory when `is_dir`) is ignored.
  asio::awaitable<bool> entry_is_ignored(const InodeGuard& parent, const RepoLocation& parent_loc,
                                         std::string path, bool is_dir);
  // The shared start of namespace operations on entry `name` of `parent`: the root and the
  // organisations fail with `OutsideRepoInterior`, a stale parent with `Stale`; answers the
  // parent's location.
  asio::awaitable<LlResult<RepoLocation>> namespace_parent(const InodeGuard& parent);

  // ---- changes, bookmarks, remote updates, reset -------------------------------------------

  // Opens the repository's state in the data layer (configured revision, else the default
  // bookmark) unless it is open.
  asio::awaitable<LlResult<void>> ensure_repo(std::string org, std::string repo);
  // Creates a change on `rev`, makes it active and resets the repository's inodes.
  asio::awaitable<LlResult<base::ChangeId>> new_change(std::string org, std::string repo,
                                                       base::RevTarget rev,
                                                       std::optional<std::string> message);
  // The current revision: the active change, or EmptyRoot (never a bookmark).
  asio::awaitable<LlResult<base::RevTarget>> current_rev(std::string org, std::string repo);
  asio::awaitable<LlResult<std::pair<base::ChangeId, base::CommitId>>> current_change(
      std::string org, std::string repo);
  asio::awaitable<LlResult<base::CommitId>> current_commit_oid(std::string org, std::string repo);
  // At most `limit` changes from the current commit on.
  asio::awaitable<LlResult<std::vector<data::ChangeSummary>>> list_changes(std::string org,
                                                                           std::string repo,
                                                                           uint64_t limit);
  asio::awaitable<LlResult<void>> create_bookmark(std::string org, std::string repo,
                                                  std::string name, base::RevTarget rev);
  asio::awaitable<LlResult<void>> move_bookmark(std::string org, std::string repo, std::string name,
                                                base::RevTarget rev);
  asio::awaitable<LlResult<std::vector<std::string>>> list_bookmarks(std::string org,
                                                                     std::string repo);
  // Holds off switches of the repository's change (`edit_change`, `new_change`) until the result
  // is dropped, after waiting for one that runs or waits. The path API holds it across a whole
  // mutation, from the path's resolution to its last store (of every entry of a tree it removes
  // or copies): what the mutation changes then goes into one change, and no step of it meets
  // the repository between a switch of its backend and the reset that follows. A task holding
  // it must not ask again; one holding several took them in the order of the repositories.
  asio::awaitable<std::shared_ptr<void>> hold_off_switches(std::string org, std::string repo);
  // The view a switch leaves behind: once a switch replaced the repository's backend, the ids
  // its inodes hold mean nothing to the new one until the switch's reset has taken them out.
  // An operation notes `view_mark` before it starts; `view_moved` then tells whether the
  // backend changed since, or was changed by a switch that has not ended yet: what the
  // operation read may belong to neither view, and it waits for `view_settled` (the end of the
  // switch under way, never of one still waiting for the repository's gate, which may wait for
  // a mutation's calls to the service) and runs again.
  uint64_t view_mark(std::string_view org, std::string_view repo) const;
  bool view_moved(std::string_view org, std::string_view repo, uint64_t mark) const;
  asio::awaitable<void> view_settled(std::string org, std::string repo);
  // Switches the repository to `rev` (with `multiplayer`, onto a shared-document session whose
  // remote updates reset the repository), then resets it.
  asio::awaitable<LlResult<base::ChangeId>> edit_change(std::string org, std::string repo,
                                                        base::RevTarget rev, bool multiplayer);
  // The detached task that resets `repo` after every remote update until `updates` closes;
  // holds `self` for its life.
  static void watch_remote_updates(std::shared_ptr<TolvLL> self, std::string org, std::string repo,
                                   runtime::WatchReceiver<uint64_t> updates);
  asio::awaitable<std::optional<runtime::BroadcastReceiver<data::MpEvent>>> mp_subscribe(
      std::string org, std::string repo);
  asio::awaitable<uint32_t> mp_peer_count(std::string org, std::string repo);
  // Re-resolves the repository's root trees, takes every descendant out of the name space
  // (removed when unreferenced, else stale with its location kept), tells the hook, drops the
  // repository's ephemeral tree and its ignore tracker. Buffered bytes of a file are stored
  // before its inode goes; bytes that cannot be stored stay buffered and are stored at the
  // file's path later. Runs beside any other operation.
  asio::awaitable<LlResult<void>> reset_repo_state(std::string org, std::string repo);
  // The reset; `drop_local` false (the tree changed under the same change, as at an update of a
  // session's document) keeps the repository's local-only and ignored content and has its ignore
  // rules read again instead of forgetting them.
  asio::awaitable<LlResult<void>> reset_repo(std::string org, std::string repo, bool drop_local);
  // Brings the view of a repository whose change turned out to hold more than it shows up to the
  // current commit: directories whose trees changed take the new ones, entries that differ from
  // the commit leave the name space; files with buffered bytes and local entries stay.
  asio::awaitable<LlResult<void>> catch_up_view(std::string org, std::string repo);
  // Where an inode hangs: its parent, its name and, for one a reset took out, its location.
  struct BoundLink {
    std::optional<uint64_t> parent;
    std::string name;
    std::optional<RepoLocation> reset_location;
  };
  // Returns once the reset of the repository that is running, if any, has ended: an operation
  // that met one waits here before it resolves its path again.
  asio::awaitable<void> reset_settled(std::string org, std::string repo);
  // Stores every dirty write-log buffer of the repository's inodes (before its change is
  // replaced, so no acknowledged write is lost to the reset).
  asio::awaitable<LlResult<void>> flush_repo(std::string org, std::string repo);
  // Before a switch: stores the buffered writes, leaving a session whose connection ended to
  // store them in its change. A live session is left by the switch itself, under the handle that
  // orders switches: `new_change` always (a new change is never shared), `edit_change` in the
  // data layer unless the session serves the change switched to.
  asio::awaitable<LlResult<void>> leave_for_switch(std::string org, std::string repo);
  // The change the repository stands on (the zero id for the empty root), or none when it has no
  // state. REQUIRES: the repository's switches held off, or the answer may be gone at once.
  asio::awaitable<std::optional<base::ChangeId>> standing_change(std::string org, std::string repo);
  // Tells the hook about a multiplayer repository's remotely changed paths.
  void repo_changed(std::string org, std::string repo, std::vector<data::ChangedPath> paths) const;
  // The repository's root inodes in the table or, when it holds none (the root was evicted
  // while entries below it stayed), the number its name is bound to; none when it is unbound.
  std::vector<uint64_t> repo_roots(uint64_t org_ino, const std::string& repo) const;
  // (name, number, parent) of every table entry below the given roots.
  std::vector<Descendant> collect_descendants(std::span<const uint64_t> roots) const;
  // The entries not marked out whose parents are in `out` (entries taken out, by number) and
  // which are not themselves: placed below a directory after it was chosen to go.
  std::vector<Descendant> unmarked_children(
      const std::unordered_map<uint64_t, RepoLocation>& out) const;

  // ---- metadata ----------------------------------------------------------------------------

  // Sets or removes (value absent) keys on the inode's repository path; "org" and "repo" are
  // refused. Backend status codes become `Posix` errnos.
  asio::awaitable<LlResult<void>> set_metadata(uint64_t ino, std::vector<sdk::XattrEntry> entries);
  // The path's metadata plus the read-only keys "org" and "repo".
  asio::awaitable<LlResult<data::XattrMap>> get_metadata(uint64_t ino);
  // True when the backend cleared something.
  asio::awaitable<LlResult<bool>> clear_metadata(uint64_t ino);
  // The organisation `ino` lies in, by a quick walk; nothing for the root.
  std::optional<std::string> org_name_of(uint64_t ino) const;

  // ---- parts -------------------------------------------------------------------------------

  const base::FsConfig& config() const { return config_; }
  const std::shared_ptr<data::TolvData>& data() const { return data_; }
  const std::shared_ptr<cache::ConflictCache>& conflicts() const { return conflicts_; }
  storage::EphemeralHeap& ephemeral() const { return *ephemeral_; }
  // The write log; null only before construction sets it.
  std::shared_ptr<storage::WriteWal> file_wal() const;
  // The write log, or the internal fault "file_wal must be initialized in TolvLL::new".
  LlResult<std::shared_ptr<storage::WriteWal>> wal() const;
  const std::shared_ptr<data::Prefetcher>& prefetcher() const { return prefetcher_; }
  // The next handle number (shared by open, create and readdir).
  uint64_t next_fh() { return next_fh_.fetch_add(1, std::memory_order_relaxed); }
  // The executor of background work (cache fetches, renderings, sweeper).
  const asio::any_io_executor& background_executor() const { return data_->executor(); }
  // The executor of tasks started by method calls (prefetch walks, remote-update watchers).
  const asio::any_io_executor& method_executor() const { return method_executor_; }

 private:
  TolvLL() = default;

  // The write log's view of this layer (storage/wal_backend.hpp). A member, reached through a
  // shared_ptr that aliases the layer's own, so the weak references of guards and of the write
  // log's backend expire with the layer.
  class WalSeam final : public storage::WalInodeLayer {
   public:
    explicit WalSeam(TolvLL& ll) : ll_(ll) {}
    asio::awaitable<std::expected<base::CommitId, LlError>> stored_oid(uint64_t addr) override;
    asio::awaitable<std::expected<std::vector<uint8_t>, LlError>> read_full_blob(
        uint64_t addr) override;
    asio::awaitable<std::expected<base::CommitId, LlError>> flush_stored_content(
        uint64_t addr, base::SharedBytes bytes) override;
    void acquire_inode(uint64_t addr) override;
    void release_inode(uint64_t addr) override;

   private:
    TolvLL& ll_;
  };
  std::weak_ptr<storage::WalInodeLayer> weak_seam() const;

  // Release of one guard (runs on any thread, never suspends): at zero the entry goes unless
  // protected; then its buffers, rendering and write-log entry.
  void release_inode(uint64_t addr);
  void acquire_inode(uint64_t addr);
  // Drops what an entry that left the table held besides itself: its local write buffer; with
  // `with_wal`, the write-log entry too (in a task of its own, which first checks that the
  // number has not come back). A conflict's rendering stays: it is kept by the conflict's
  // terms, which another inode, or the same path looked up again, shows the same way.
  void drop_inode_state(uint64_t addr, bool with_wal);
  // The rendering task of `conflict_text` (the cache's fetch).
  struct RenderRequest;
  static asio::awaitable<std::expected<cache::ConflictText, cache::CacheError>> render_conflict(
      RenderRequest request);
  // One side's blob: (index, bytes).
  static asio::awaitable<data::DataResult<std::pair<size_t, std::string>>> fetch_side_blob(
      std::weak_ptr<data::TolvData> data, std::string org, std::string repo, size_t index,
      base::CommitId oid);

  // The helpers of file content (file_io.cpp).
  struct FileIo;
  // `read` of a range of any length: the bytes from `offset` up to `size` of them.
  asio::awaitable<LlResult<std::string>> read_range(const FileHandle& handle, uint64_t offset,
                                                    uint64_t size);
  // What recording the ids of a named entry does when a directory on its path is no longer a
  // directory of the new tree. A multiplayer backend lists its document as it stands, not as
  // the snapshot left it, so a remote removal or rename, or a rejoin, can take the path out
  // between a mutation and the recording of its ids. The mutation is done by then: `Leave`
  // answers none and leaves the directories below to the reset that follows the change.
  enum class OnPathGone { Fault, Leave };
  // `update_path_oids` with the snapshot sequence `seq` of `tree`: an entry takes a tree or blob
  // id only from a snapshot later than the one it holds (`InodeEntry::tree_seq`). Mutations draw
  // `seq` while they hold the write handle, so sequences follow the order of their snapshots.
  asio::awaitable<LlResult<std::optional<base::CommitId>>> update_path_oids_at(
      uint64_t parent, std::optional<std::string> name, base::CommitId tree, uint64_t seq,
      OnPathGone gone = OnPathGone::Leave);
  // The same for the directory at `dir`: the inodes that stand for the directories on its path
  // now are found from the repository root down, so inodes a reset took out, or an evicted
  // parent, change nothing.
  asio::awaitable<LlResult<std::optional<base::CommitId>>> update_path_oids_in(
      RepoLocation dir, std::optional<std::string> name, base::CommitId tree, uint64_t seq,
      OnPathGone gone = OnPathGone::Leave);
  // The entry the service holds at `path` (a directory of `parent`, at `loc`) by the active
  // change's last snapshot (taken now when the view may lack what a call whose outcome is
  // unknown did); nothing without an active change, or for an ignored or read-only path. With
  // it, that snapshot's root tree and a sequence drawn while no other snapshot could be taken,
  // for placing its trees (`update_path_oids_in`).
  struct ServiceEntry {
    std::optional<data::TreeItem> item;
    base::CommitId tree;
    uint64_t seq = 0;
  };
  asio::awaitable<LlResult<ServiceEntry>> service_entry(const InodeGuard& parent, RepoLocation loc,
                                                        std::string path);
  // After inode `ino`, retired from the name `key` and its writes discarded, has left the name
  // space: unbinds it where the name still names it, tells the hook, and drops it when nothing
  // holds it.
  void unbind_retired(const std::pair<uint64_t, std::string>& key, uint64_t ino);
  // A rename whose source, entry `name` of directory `from_dir`, is this instance's own file
  // `file` (in ephemeral directory `from_node`), which the path shows over whatever the tree holds
  // there. It moves that file alone: the tree's entry at the source stays and shows from then on.
  // At an ignored destination the file stays this instance's own; elsewhere its bytes become the
  // tree's file at the destination (made, or replacing the entry there), as a new file written
  // there would. `to` is the destination directory's location, `to_local` the ephemeral entry
  // of the destination name and `to_node` its directory, if any.
  asio::awaitable<LlResult<void>> move_own_file(uint64_t from_dir, std::string name,
                                                uint64_t to_dir, std::string new_name,
                                                RepoLocation to, bool to_ignored,
                                                storage::EphemeralNode from_node,
                                                storage::EphemeralNode file,
                                                std::optional<storage::EphemeralNode> to_node,
                                                std::optional<storage::EphemeralEntry> to_local);
  // After a directory moved at the service into `dir` (a directory inode already brought up to
  // the move's snapshot of sequence `seq`) as `name`: inode `moved` and the directories bound
  // below it take the trees their new paths hold. Where tree ids name content they are the
  // ones held already; where they name a path (a multiplayer document) the old ones list the
  // source, which is gone.
  asio::awaitable<LlResult<void>> retree_moved(uint64_t dir, uint64_t moved, std::string name,
                                               uint64_t seq);
  // Brings the directories on `loc` (a file's path) up to `tree`, the root tree of the
  // snapshot of sequence `seq` that stored the file, and sets file `ino` to its new blob id.
  // `file_seq` is the sequence of the snapshot that stored the file, `seq` that of `tree`.
  // A file the tree no longer lists (see `OnPathGone`) keeps its inode as it is, for the next
  // reset; the answer is then the all-zero id.
  asio::awaitable<LlResult<base::CommitId>> record_stored_content(RepoLocation loc,
                                                                  base::CommitId tree, uint64_t seq,
                                                                  uint64_t file_seq, uint64_t ino);
  // Stored content whose ids are learnt later (path_oids.cpp).
  struct PendingIds;
  // Keeps file `ino`, stored at `loc` by snapshot `commit` (sequence `seq`) of `backend`, in the
  // table until its ids are recorded, shortly, with those of the files stored after it.
  // The child `name` of `parent` when the table holds it (not taken out, not conflicted),
  // guarded: whatever changes what a name stands for places it in the name's entry, so a
  // lookup answers the entry as it is, without reading the directory's listing again.
  std::optional<GuardedAttr> held_child(uint64_t parent, std::string_view name);
  void defer_recording(RepoLocation loc, std::shared_ptr<data::Backend> backend,
                       base::CommitId commit, uint64_t seq, uint64_t ino);
  asio::awaitable<void> record_pending(std::string org, std::string repo, PendingIds pending);
  // The data layer's word that a snapshot of the repository holds changes the view lacks (an
  // operation of unknown outcome, another process's): the view is rebuilt from it, in a task
  // of its own, tried again a while when the service fails it. Or (`Settle`) that the service
  // may hold what a failed mutation did with no snapshot after it yet: unless a mutation comes
  // first, a task snapshots the change itself, so that the view catches up.
  void view_behind(const std::string& org, const std::string& repo, data::TolvData::ViewNeed need);
  // The task of `Settle`, one per repository at a time.
  static asio::awaitable<void> settle_view(std::weak_ptr<TolvLL> weak, std::string org,
                                           std::string repo);
  // The repository reset's marking of one descendant at `where` as taken out (reset.cpp),
  // storing a file's buffered bytes first under its content lock when `store_first`; false when
  // it was already out. Its name stays bound until `unbind_taken`.
  // A file whose bytes it stored is added to `stored`. With `unless_after` (a catch-up's
  // sequence), an entry a mutation placed or stored after that sequence stays in.
  asio::awaitable<bool> take_out(const Descendant& d, RepoLocation where, bool multiplayer,
                                 bool store_first, std::vector<uint64_t>& stored,
                                 std::optional<uint64_t> unless_after = std::nullopt);
  // Stores the buffered bytes of `ino`; false when there is no write log or they cannot be
  // stored (they stay, logged at WARN).
  asio::awaitable<bool> store_buffered(uint64_t ino);
  // Drops the write-log entries of `inos` whose bytes are all stored, once their ids are
  // recorded (the caller has waited for that).
  asio::awaitable<void> discard_stored(std::vector<uint64_t> inos);
  // The binding of `addr` in the directory-entry map, found by a scan (for an evicted directory
  // whose entry is gone); nothing when it is unbound.
  std::optional<BoundLink> bound_link(uint64_t addr) const;
  // `walk_to_repo`, which never waits, for callers that cannot.
  LlResult<RepoLocation> location_now(uint64_t addr) const;
  // One walk of `location_now`; nothing when it met a number neither in the table nor bound.
  std::optional<LlResult<RepoLocation>> walk_up_once(uint64_t addr) const;
  // Unbinds a descendant the reset marked and removes its entry when nothing holds it.
  void unbind_taken(const Descendant& d);
  uint64_t draw_tree_seq() { return next_tree_seq_.fetch_add(1, std::memory_order_relaxed); }
  // The change clock's reading, for a lookup about to copy a directory's backing.
  uint64_t change_clock() const { return change_clock_.load(); }
  // A tick of the change clock, for `InodeEntry::children_changed`.
  uint64_t tick_change_clock() { return change_clock_.fetch_add(1) + 1; }
  // Records that a listing of directory `dir` read before now may be out of date.
  void note_children_changed(uint64_t dir);
  // Whether something changed below directory `dir` after the change clock read `since`.
  bool children_changed_since(uint64_t dir, uint64_t since) const;
  // Whether `item`, found in `dir`'s listing after the change clock read `since`, is still what
  // the directory holds: listed again (moving `since` on) for as long as something changed
  // below the directory in the meantime; false when it differs, or keeps changing.
  asio::awaitable<bool> listing_still_holds(uint64_t dir, const RepoLocation& loc,
                                            const data::TreeItem& item, uint64_t& since);
  // When `parent` is out of the name space: where its child `name` lies (none when the parent
  // kept no location). Nothing while the parent stands for its path.
  std::optional<std::optional<RepoLocation>> out_with_parent(uint64_t parent,
                                                             std::string_view name) const;
  // Where the child `name` of `parent` lies now, or nothing when the walk up fails.
  std::optional<RepoLocation> child_location_now(uint64_t parent, std::string_view name) const;
  // Marks `ino` out of the name space at `where`, as a reset would; nothing when it is out.
  void mark_out(uint64_t ino, std::optional<RepoLocation> where);
  // Takes an entry a lookup has just made out of the name space, as a reset would, so that
  // its path is resolved again; false, and the entry stays, once anyone but the lookup holds it.
  bool withdraw_child(uint64_t parent, const std::string& name, uint64_t ino);

  struct DentryHash {
    size_t operator()(const std::pair<uint64_t, std::string>& k) const;
  };
  struct PairHash {
    size_t operator()(const std::pair<std::string, std::string>& k) const;
  };

  base::FsConfig config_;
  std::unique_ptr<storage::EphemeralHeap> ephemeral_;
  std::shared_ptr<data::TolvData> data_;
  std::shared_ptr<cache::ConflictCache> conflicts_;
  std::shared_ptr<cache::ConflictSizes> conflict_sizes_;
  ShardedMap<uint64_t, InodeEntry> itable_;
  ShardedMap<std::pair<uint64_t, std::string>, uint64_t, DentryHash> dentries_;
  // Filled during construction, read-only afterwards (so read without a lock).
  std::map<std::string, uint64_t, std::less<>> org_by_name_;
  std::map<uint64_t, std::string> org_by_ino_;
  std::vector<std::pair<std::string, uint64_t>> org_order_;
  // The organisations left out because their configuration was refused, with the reason.
  std::map<std::string, std::string, std::less<>> refused_orgs_;
  std::atomic<uint64_t> next_addr_{1};
  std::atomic<uint64_t> next_fh_{0};
  std::atomic<uint64_t> next_tree_seq_{1};
  std::atomic<uint64_t> change_clock_{0};
  // How many stored contents still have their ids to record (`stored_content_recorded`).
  std::mutex recording_mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<PendingIds>> pending_ids_;
  int64_t recording_count_ = 0;
  // The batches of each repository whose ids are not recorded yet, by number.
  std::map<std::pair<std::string, std::string>, std::set<uint64_t>> recording_by_repo_;
  uint64_t recording_batches_ = 0;
  runtime::WatchSender<int64_t> recording_ = runtime::make_watch<int64_t>(0).first;
  // One lock per file inode being written, truncated or appended to; an entry lives while a
  // holder or waiter keeps its semaphore.
  ShardedMap<uint64_t, std::weak_ptr<runtime::Semaphore>> content_locks_;
  ShardedMap<uint64_t, std::vector<uint8_t>> local_write_buffers_;
  ShardedMap<std::string, WallTime> repo_times_;
  mutable std::mutex multiplayer_mu_;
  std::set<std::pair<std::string, std::string>, std::less<>> multiplayer_repos_;
  // Switches of a repository's change (exclusive) and the writes that must each go into one
  // change (shared); see `hold_off_switches`.
  KeyedGates<std::pair<std::string, std::string>> switching_;
  // Held for the whole of a switch: on its end, the backend the switch left the repository on
  // is the one its view stands on (`view_moved`).
  struct SwitchHeld {
    std::shared_ptr<void> gate;
    std::function<void()> on_end;
    SwitchHeld(std::shared_ptr<void> g, std::function<void()> end)
        : gate(std::move(g)), on_end(std::move(end)) {}
    SwitchHeld(const SwitchHeld&) = delete;
    SwitchHeld& operator=(const SwitchHeld&) = delete;
    ~SwitchHeld() {
      if (on_end) on_end();
    }
  };
  asio::awaitable<std::unique_ptr<SwitchHeld>> hold_switch(std::string org, std::string repo);
  // By repository, the backend (`TolvData::view_epoch`) the last switch ended on.
  mutable std::mutex views_mu_;
  std::map<std::pair<std::string, std::string>, uint64_t, std::less<>> settled_views_;
  // By repository, the switches that hold its gate (at most one); `switch_ends_` counts the
  // switches that ended, for `view_settled` to wait on.
  std::map<std::pair<std::string, std::string>, int, std::less<>> running_switches_;
  runtime::WatchSender<uint64_t> switch_ends_ = runtime::make_watch<uint64_t>(0).first;
  uint64_t switches_ended_ = 0;
  // Resets of one repository run one after the other: each holds the content locks of the
  // repository's files while it takes them out, and two taking them at once could each wait
  // for one the other holds.
  KeyedLocks<std::pair<std::string, std::string>> resetting_;
  // The repositories a `settle_view` task runs for, each with the count of the failures it was
  // asked to settle: one that comes while the task runs gives it its whole budget again.
  std::mutex settling_mu_;
  std::map<std::pair<std::string, std::string>, uint64_t> settling_;
  mutable std::shared_mutex wal_mu_;
  std::shared_ptr<storage::WriteWal> file_wal_;
  std::shared_ptr<data::Prefetcher> prefetcher_;
  std::shared_ptr<KernelCacheInvalidator> invalidator_;
  asio::any_io_executor method_executor_;
  WalSeam seam_{*this};
  std::weak_ptr<storage::WalInodeLayer> weak_seam_;  // aliases the layer's own count
};

}  // namespace tolv::ll

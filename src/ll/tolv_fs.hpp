// `TolvFs`: the path API over the inode layer, the face the JavaScript binding calls.
//
// Paths are absolute, "/"-separated byte strings: organisation, repository, then the path
// inside the repository. Every resolution starts at the root and looks each component up in
// the inode layer, follows symbolic links by rewriting the path and starting again (at most
// 39 per resolution; the 40th fails with `SymlinkLoop`), and pins every directory it passes
// through in `PinnedInodes`, so later resolutions reuse the same inodes. The inode layer lets
// pins go through the invalidation hook (`PinnedInvalidator`) when it detaches or resets them.
//
// Every operation may run on any number of tasks at once; the path API holds no lock of its
// own, except that appends which must create one path take turns at it, and that a mutation
// (a whole-file write, a removal, copy, move, directory, link, mode, time or metadata change)
// holds off switches of the change of each repository it lands in until it ends. Reads take no
// lock: one that a switch overtook runs again. Errors are `FsError`; inode-layer failures
// arrive as `FsError::Ll`.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/config.hpp"
#include "base/ids.hpp"
#include "base/shared_bytes.hpp"
#include "data/backend.hpp"
#include "errors/fs_error.hpp"
#include "ll/concurrent_map.hpp"
#include "ll/inode.hpp"
#include "ll/keyed_locks.hpp"
#include "ll/tolv_ll.hpp"
#include "runtime/broadcast.hpp"

namespace tolv::ll {

using errors::FsError;
template <class T>
using FsResult = std::expected<T, FsError>;

// Symbolic links one resolution follows.
inline constexpr int kMaxSymlinkHops = 39;
// Attempts of an operation whose path a repository reset keeps taking out from under it.
inline constexpr int kResetRetries = 32;

// True for the `Stale` of an inode a repository reset took out: its path still names the file,
// so the operation resolves it again.
bool reset_met(const FsError& error);
// The longest target `symlink` accepts.
inline constexpr size_t kMaxSymlinkTarget = 4096;

namespace tolv_fs {

// The components of an absolute path, as views into it: "//" and a trailing "/" add nothing,
// "." is dropped, ".." removes the last kept component. Fails with `InvalidArgument`: "path
// must be absolute, got '{path}'", "cannot navigate above root directory", "invalid UTF-8 in
// path component", and "path is nested too deeply: {n} components, at most 4096" for a path
// deeper than the inode layer walks.
FsResult<std::vector<std::string_view>> split_absolute_path(std::string_view path);
// The same, except that ".." at the root stays at the root and any depth is taken (the
// binding's `resolvePath`, which only joins texts).
FsResult<std::vector<std::string_view>> normalize_path(std::string_view path);
// `InvalidArgument` "{what} contains a NUL byte: '{text}'" when `text` holds a NUL (shown as
// "\0"). Both splits refuse such a path before anything is looked up.
FsResult<void> refuse_nul(std::string_view text, std::string_view what);
// `text` for an error message: bytes that are not UTF-8 become U+FFFD, a NUL becomes "\0".
std::string escape_for_message(std::string_view text);

}  // namespace tolv_fs

// One guard per pinned inode number; a pin keeps the inode in the table until the hook lets it
// go. Shared by `TolvFs` and `PinnedInvalidator`.
using PinnedInodes = ShardedMap<uint64_t, InodeGuard>;

// The inode layer's hook over the pinned map: `Inode` invalidations and detaches release the
// pin; entry invalidations and remote changes are ignored.
class PinnedInvalidator final : public KernelCacheInvalidator {
 public:
  explicit PinnedInvalidator(std::shared_ptr<PinnedInodes> pinned) : pinned_(std::move(pinned)) {}
  void invalidate(Invalidation what) override;
  void inode_detached(uint64_t ino) override;
  void repo_changed(std::string org, std::string repo,
                    std::vector<data::ChangedPath> paths) override;

 private:
  std::shared_ptr<PinnedInodes> pinned_;
};

// What a walk reached: attributes, the caller's guard, and the canonical path ("/" and the
// components actually looked up after every substitution).
struct ResolvedPath {
  InodeAttr attr;
  InodeGuard guard = InodeGuard::from_weak({}, 0);  // default: counts nothing
  std::string canonical;
};

// A resolved parent directory, the last component's name and the parent's canonical path.
struct ResolvedParent {
  InodeGuard guard = InodeGuard::from_weak({}, 0);  // default: counts nothing
  InodeAttr attr;
  std::string name;
  std::string canonical;
};

// One name of a directory listing with its kind.
struct ListedName {
  std::string name;
  InodeType kind = InodeType::File;
  bool operator==(const ListedName&) const = default;
};

// A repository by organisation and name.
using RepoKey = std::pair<std::string, std::string>;
// The repositories one call goes into: nearly always one, two through a link.
using RepoKeys = boost::container::small_vector<RepoKey, 2>;

// The repositories a read went into, each with its view mark (`TolvLL::view_mark`) taken before
// the read looked anything up in it: a walk notes each repository it enters, through whatever
// links lead it there.
struct ViewMarks {
  // The mark of a repository noted while a switch of it was under way: moved, whatever follows.
  static constexpr uint64_t kUnsettledView = UINT64_MAX;
  boost::container::small_vector<std::pair<RepoKey, uint64_t>, 2> seen;
  void note(const TolvLL& ll, std::string_view org, std::string_view repo);
  // The repositories whose view moved since they were noted.
  std::vector<RepoKey> moved(const TolvLL& ll) const;
  // Whether a repository was noted while a switch of it was under way.
  bool unsettled() const {
    return std::any_of(seen.begin(), seen.end(),
                       [](const auto& s) { return s.second == kUnsettledView; });
  }
};

class TolvFs {
 public:
  // The pinned map, its hook, the inode layer (`TolvLL::create`) and a guard on the root.
  static asio::awaitable<FsResult<std::unique_ptr<TolvFs>>> create(base::FsConfig config,
                                                                   LlOptions options);
  TolvFs(const TolvFs&) = delete;
  TolvFs& operator=(const TolvFs&) = delete;

  const std::shared_ptr<TolvLL>& ll() const { return ll_; }
  // One operation of the caller under way until the handle goes: the prefetch walks its lookups
  // request wait for it, or shortly after its first content fetch at most (data/prefetch.hpp),
  // when its work runs on executors carrying the handle's tag. None without a prefetcher.
  std::optional<data::Prefetcher::Operation> begin_operation() const {
    if (!ll_->prefetcher()) return std::nullopt;
    return ll_->prefetcher()->begin_operation();
  }
  const std::shared_ptr<PinnedInodes>& pinned() const { return pinned_; }

  // ---- resolution --------------------------------------------------------------------------

  // Keeps the guard in the pinned map unless the inode is pinned already (then it is released).
  void pin(InodeGuard guard);
  // Resolves `path` from the root, pinning the directories passed through; with `follow`, a
  // link in the last component is followed too. `NotFound` names the path of the failing pass.
  asio::awaitable<FsResult<ResolvedPath>> walk(std::string path, bool follow,
                                               ViewMarks* marks = nullptr);
  // One walk; a reset met on the way fails it with `Stale` (`by_reset`). `entered`: the
  // repositories its passes went into, in order.
  asio::awaitable<FsResult<ResolvedPath>> walk_once(std::string path, bool follow,
                                                    ViewMarks* marks = nullptr,
                                                    RepoKeys* entered = nullptr);
  // Waits for a reset of the path's repository that an operation met to end, so that the next
  // attempt finds the inodes it left rather than meeting it again.
  asio::awaitable<void> reset_settled(const std::string& path);
  // `walk` following a final link.
  asio::awaitable<FsResult<GuardedAttr>> resolve(std::string path, ViewMarks* marks = nullptr);
  // `walk` returning a final link itself.
  asio::awaitable<FsResult<GuardedAttr>> resolve_no_follow(std::string path,
                                                           ViewMarks* marks = nullptr);
  // The lexical parent, resolved, and the last component: "path has no parent directory" for
  // "/", "path has no file name component" for a final "..".
  asio::awaitable<FsResult<ResolvedParent>> resolve_parent(std::string path);
  static std::string root_path() { return "/"; }

  // Runs `step` (an operation on `path` that resolves it afresh) again after a reset of the
  // path's repository took the inodes it held out before it changed anything.
  asio::awaitable<FsResult<void>> through_resets(
      const std::string& path, std::function<asio::awaitable<FsResult<void>>()> step);

  // ---- whole files -------------------------------------------------------------------------

  // The file's bytes, one version of it whole (`IsDirectory` for a directory).
  asio::awaitable<FsResult<std::string>> read_inode(std::string path, ViewMarks* marks = nullptr);
  // `read_inode` into a buffer of exactly the content's length.
  asio::awaitable<FsResult<std::string>> read_file(std::string path);
  // Replaces the content (creating the file and its missing parents), then flushes.
  asio::awaitable<FsResult<void>> write_file(std::string path, base::SharedBytes data);
  // Appends (creating as `write_file` does), then flushes.
  asio::awaitable<FsResult<void>> append_file(std::string path, base::SharedBytes data);

  // ---- directories -------------------------------------------------------------------------

  asio::awaitable<FsResult<void>> mkdir(std::string path, bool recursive);
  // One directory; `AlreadyExists` when the name exists.
  asio::awaitable<FsResult<void>> mkdir_one(std::string path);
  // Every missing directory on the path.
  asio::awaitable<FsResult<void>> mkdir_all(std::string path);
  // Names and kinds in the inode layer's order (`NotDirectory` for a non-directory).
  asio::awaitable<FsResult<std::vector<ListedName>>> readdir(std::string path);
  asio::awaitable<FsResult<std::vector<std::string>>> readdir_names(std::string path);

  // ---- removing, copying, moving -----------------------------------------------------------

  asio::awaitable<FsResult<void>> rm(std::string path, bool recursive, bool force);
  asio::awaitable<FsResult<void>> cp(std::string from, std::string to, bool recursive);
  asio::awaitable<FsResult<void>> mv(std::string from, std::string to);

  // ---- attributes and links ----------------------------------------------------------------

  // False on any failure.
  asio::awaitable<bool> exists(std::string path);
  asio::awaitable<FsResult<InodeAttr>> stat(std::string path);
  asio::awaitable<FsResult<InodeAttr>> lstat(std::string path);
  asio::awaitable<FsResult<std::string>> realpath(std::string path);
  asio::awaitable<FsResult<void>> chmod(std::string path, uint32_t mode);
  asio::awaitable<FsResult<void>> utimes(std::string path, WallTime atime, WallTime mtime);
  // `NameTooLong` for a target over 4096 bytes.
  asio::awaitable<FsResult<void>> symlink(std::string target, std::string path);
  // Always `Unsupported("hard links")`.
  asio::awaitable<FsResult<void>> link(std::string existing, std::string new_path);
  asio::awaitable<FsResult<std::string>> readlink(std::string path);

  // ---- changes, bookmarks, multiplayer -----------------------------------------------------

  asio::awaitable<FsResult<base::ChangeId>> new_change(std::string org, std::string repo,
                                                       base::RevTarget rev,
                                                       std::optional<std::string> message);
  asio::awaitable<FsResult<std::pair<base::ChangeId, base::CommitId>>> current_change(
      std::string org, std::string repo);
  asio::awaitable<FsResult<std::vector<data::ChangeSummary>>> list_changes(std::string org,
                                                                           std::string repo,
                                                                           uint64_t limit);
  // A bookmark on the current revision.
  asio::awaitable<FsResult<void>> create_bookmark(std::string org, std::string repo,
                                                  std::string name);
  asio::awaitable<FsResult<void>> move_bookmark(std::string org, std::string repo, std::string name,
                                                base::RevTarget rev);
  asio::awaitable<FsResult<std::vector<std::string>>> list_bookmarks(std::string org,
                                                                     std::string repo);
  asio::awaitable<FsResult<base::ChangeId>> edit_change(std::string org, std::string repo,
                                                        base::RevTarget rev, bool multiplayer);
  asio::awaitable<std::optional<runtime::BroadcastReceiver<data::MpEvent>>> mp_subscribe(
      std::string org, std::string repo);
  asio::awaitable<uint32_t> mp_peer_count(std::string org, std::string repo);

  // ---- metadata ----------------------------------------------------------------------------

  // Sets (value) or removes (no value) keys; "org" and "repo" are refused with
  // `InvalidArgument` ("'{key}' is a reserved, read-only metadata key").
  asio::awaitable<FsResult<void>> set_metadata(
      std::string path, std::map<std::string, std::optional<std::string>> entries);
  asio::awaitable<FsResult<data::XattrMap>> get_metadata(std::string path);
  asio::awaitable<FsResult<void>> clear_metadata(std::string path);

 private:
  // Runs `op`, a read of `path`, until it has run wholly on one view of every repository it went
  // into: a switch that replaced a repository's backend meanwhile leaves the read with ids of
  // the view left, which the backend now serving cannot answer or answers with other entries.
  // It runs again once that switch has ended (and only waits for a switch that runs, never for
  // one waiting behind a mutation).
  template <class T>
  asio::awaitable<T> on_one_view(std::string path,
                                 std::function<asio::awaitable<T>(ViewMarks*)> op);
  // The places a mutation goes to: a path, and whether a link in its last component is followed
  // to find where the mutation lands.
  struct Landing {
    std::string path;
    bool follow = true;
  };
  // Runs `op`, a mutation of the places `lands`, holding off the switches of every repository
  // they lie in (`TolvLL::hold_off_switches`) from before it resolves anything until it ends:
  // all it changes goes into one change of each, and all it reads comes from one view (a switch
  // that comes meanwhile waits for it; one under way, it waits for). The repositories are found
  // through the links on the way, again once their gates are held; gates are taken in the order
  // of the repositories' names, all at once, so that two calls crossing links in opposite ways
  // never each hold one the other waits for behind a switch. `op` gets the repositories held.
  template <class T>
  asio::awaitable<T> on_one_change(std::vector<Landing> lands,
                                   std::function<asio::awaitable<T>(const std::set<RepoKey>&)> op);
  // The repository the place lies in: where the path resolves (through its links), or where its
  // nearest existing ancestor does; by its own name when nothing on it resolves. None above the
  // repositories.
  asio::awaitable<std::optional<RepoKey>> landing_repo(std::string path, bool follow);

  // The operations of the same names, run once (see `on_one_view`).
  asio::awaitable<FsResult<std::string>> read_file_once(std::string path, ViewMarks* marks);
  asio::awaitable<FsResult<void>> mkdir_once(std::string path, bool recursive);
  asio::awaitable<FsResult<std::vector<ListedName>>> readdir_once(std::string path,
                                                                  ViewMarks* marks = nullptr);
  asio::awaitable<FsResult<std::vector<std::string>>> readdir_names_once(std::string path,
                                                                         ViewMarks* marks);
  asio::awaitable<FsResult<void>> rm_once(std::string path, bool recursive, bool force);
  asio::awaitable<FsResult<void>> cp_once(std::string from, std::string to, bool recursive,
                                          std::set<RepoKey> held);
  asio::awaitable<FsResult<void>> mv_once(std::string from, std::string to);
  asio::awaitable<bool> exists_once(std::string path, ViewMarks* marks);
  asio::awaitable<FsResult<InodeAttr>> stat_once(std::string path, ViewMarks* marks);
  asio::awaitable<FsResult<InodeAttr>> lstat_once(std::string path, ViewMarks* marks);
  asio::awaitable<FsResult<std::string>> realpath_once(std::string path, ViewMarks* marks);
  asio::awaitable<FsResult<void>> chmod_once(std::string path, uint32_t mode);
  asio::awaitable<FsResult<void>> utimes_once(std::string path, WallTime atime, WallTime mtime);
  asio::awaitable<FsResult<void>> symlink_once(std::string target, std::string path);
  asio::awaitable<FsResult<std::string>> readlink_once(std::string path,
                                                       ViewMarks* marks = nullptr);
  asio::awaitable<FsResult<void>> set_metadata_once(
      std::string path, std::map<std::string, std::optional<std::string>> entries);
  asio::awaitable<FsResult<data::XattrMap>> get_metadata_once(std::string path, ViewMarks* marks);
  asio::awaitable<FsResult<void>> clear_metadata_once(std::string path);

  // The repository whose switches a write holds off (`TolvLL::hold_off_switches`): at first the
  // one its path names; none above the repositories. A link on the way may lead the write into
  // another repository: the attempt that finds so changes nothing and notes it in `elsewhere`,
  // and the write lets go and holds that repository's switches off instead (never two at once:
  // two writes crossing links in opposite ways would each wait for a switch behind the other).
  struct WriteGate {
    std::optional<std::pair<std::string, std::string>> held;
    std::optional<std::pair<std::string, std::string>> elsewhere;
    // The repositories whose gates the call the write is part of holds already (a copy's).
    const std::set<RepoKey>* within = nullptr;
    // Whether the file this write created is ignored (kept here) or goes to the change, as the
    // rules said when it was created: decided once, the later attempts of the write (after a
    // reset, when the rules may say otherwise) put the bytes where the file was made, and make
    // it again there if it went meanwhile.
    std::optional<bool> created_ignored;
    // The file was created by this write in the change: its bytes go there.
    bool to_repository() const { return created_ignored.has_value() && !*created_ignored; }
    // Whether what a walk reached at `canonical` lies in `held` (or `within`); when not, notes
    // where it lies.
    bool admits(std::string_view canonical);
  };
  // `write_file` as a step of a call that holds the gates of `within` already: it takes no gate
  // of its own, and one that would land outside them fails with nothing written.
  asio::awaitable<FsResult<void>> write_within(std::string path, base::SharedBytes data,
                                               const std::set<RepoKey>* within);
  // `write_file` (`append`: `append_file`) attempted under the gate of the repository the write
  // lands in, again after a reset took what it held out or when it lands elsewhere.
  asio::awaitable<FsResult<void>> gated_write(std::string path, base::SharedBytes data,
                                              bool append);
  // One attempt of each under `gate`; a reset that takes the file or a parent out before
  // anything was written fails it with `Stale` (`by_reset`), and the operation is attempted
  // again. One that finds the write lands outside the held repository returns, having changed
  // nothing, with `gate.elsewhere` set.
  // `append`: a file that has to be created is appended to, not replaced, so that what another
  // appender gave it in the meantime stays. Once a replacing attempt has handed `data` to the
  // file, `data` is the file's buffer of those bytes (the next attempt's bytes, held once).
  asio::awaitable<FsResult<void>> write_file_once(const std::string& path, base::SharedBytes& data,
                                                  WriteGate& gate, bool append = false);
  asio::awaitable<FsResult<void>> append_file_once(const std::string& path,
                                                   const base::SharedBytes& data, WriteGate& gate);
  // Creates the file `parent.name` in `parent` and gives it `data` (appended with `append`;
  // replacing, `data` is then as `write_file_once` leaves it).
  asio::awaitable<FsResult<void>> create_with(ResolvedParent parent, base::SharedBytes& data,
                                              bool append, WriteGate& gate);
  // Stores the bytes a write just buffered in `file`; when the session refuses them outright,
  // they are taken back (`stored`: the file's `TolvLL::stored_generation` before the write).
  asio::awaitable<FsResult<void>> store_or_take_back(const InodeGuard& file,
                                                     std::optional<uint64_t> stored);
  // Held by a write to `file` in a repository that `gate` holds in a session, from before it
  // notes `stored_generation` until its bytes are stored or taken back; nothing outside one.
  // A session refuses a write whole, and only this write's bytes may be taken back: another
  // write of the file landing between them (before, or during its store) would leave the
  // refused bytes in the write log for the next flush, which a left session makes through the
  // service, or take the other write's bytes back with them.
  asio::awaitable<std::shared_ptr<void>> hold_storing(const WriteGate& gate,
                                                      const InodeGuard& file);
  // Appends to a file the path resolved to, which lands in the repository `gate` holds.
  asio::awaitable<FsResult<void>> append_resolved(const std::string& path, GuardedAttr file,
                                                  const base::SharedBytes& data,
                                                  const WriteGate& gate);
  // An append to a path that did not resolve: under the path's creation lock it looks again and
  // appends to what is there, or creates the file. A creation stores an empty file over
  // whatever the path holds, so appenders that all found the path missing must not each create
  // it: every one after the first would wipe what the earlier ones stored.
  asio::awaitable<FsResult<void>> append_to_missing(const std::string& path,
                                                    base::SharedBytes data, WriteGate& gate);
  // For a path that does not resolve: when its last component is a symbolic link whose target
  // is missing, that target (through further such links); nothing when the path names nothing.
  // `NotFound` for a target outside the link's repository, `SymlinkLoop` past 39 links.
  asio::awaitable<FsResult<std::optional<std::string>>> dangling_link_target(std::string path);
  // Whether `parent`, resolved from a dangling link's `target`, lies in the repository the
  // target's path names.
  asio::awaitable<FsResult<bool>> in_link_repository(const ResolvedParent& parent,
                                                     const std::string& target);

  TolvFs(std::shared_ptr<TolvLL> ll, InodeGuard root, std::shared_ptr<PinnedInodes> pinned)
      : ll_(std::move(ll)), root_(std::move(root)), pinned_(std::move(pinned)) {}

  std::shared_ptr<TolvLL> ll_;
  InodeGuard root_;
  std::shared_ptr<PinnedInodes> pinned_;
  // Creation locks of the paths appends are creating, by the paths' lexical form.
  KeyedLocks<std::string> creating_;
  // Per file inode, in a session: a write from buffering to stored (`hold_storing`).
  KeyedLocks<uint64_t> storing_;
};

}  // namespace tolv::ll

// `WriteHandle`: the road every mutation of a repository takes.
//
//   TolvData::writeable   refuses read-only repositories, takes the upgradable read mode of the
//                         repository's WriteState lock (one handle per repository at a time)
//   ensure_change         creates a change on the current commit when none is active (under the
//                         write mode, across the call to the service)
//   one backend call      on the active change
//   snapshot              stores the new commit (write mode only for the store) and answers
//                         its root tree id
//
// A handle lives for one operation; dropping it lets the next mutation of the repository in.
// It keeps the backend it was made with, so a backend swapped in meanwhile serves the next one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "data/backend.hpp"
#include "data/tolv_data.hpp"
#include "runtime/rwlock.hpp"

namespace tolv::data {

class WriteHandle {
 public:
  using Guard = runtime::UpgradableGuard<WriteState>;

  // Told each commit a snapshot made and that commit's root tree.
  using RootTreeSeen =
      std::function<void(const base::CommitId& commit, const base::CommitId& tree)>;

  // Told, while the handle is still held, that the commit a snapshot just stored holds changes
  // the inode layer's view may lack (`CatchUp`, see `WriteState::view_current`), or that the
  // service may hold changes of a failed mutation or snapshot that no snapshot took yet
  // (`Settle`).
  using ViewNeed = TolvData::ViewNeed;
  using ViewBehind = std::function<void(ViewNeed)>;

  // An empty handle that holds nothing (a moved-from state).
  WriteHandle() = default;
  WriteHandle(std::shared_ptr<Backend> backend, Guard guard, RootTreeSeen seen = {},
              ViewBehind behind = {})
      : backend_(std::move(backend)),
        guard_(std::move(guard)),
        seen_(std::move(seen)),
        behind_(std::move(behind)) {}
  WriteHandle(WriteHandle&&) noexcept = default;
  WriteHandle& operator=(WriteHandle&&) noexcept = default;
  WriteHandle(const WriteHandle&) = delete;
  WriteHandle& operator=(const WriteHandle&) = delete;

  const std::shared_ptr<Backend>& backend() const { return backend_; }
  // Set on the handle that `ensure_change` returned.
  const std::optional<base::ChangeId>& change_id() const { return change_; }
  // The state as this handle sees it (the handle excludes other writers).
  const WriteState* state() const { return guard_ ? &**guard_ : nullptr; }

  // The handle with the active change, created on the current commit when none is active.
  static asio::awaitable<DataResult<WriteHandle>> ensure_change(WriteHandle handle);

  // What a mutation answers: the new commit's root tree, or only the commit, whose tree the
  // caller learns later (`TolvData::root_tree_of`) without holding up the next mutation.
  enum class Answer { RootTree, Commit };

  // Working-tree mutations: one backend call on the active change, then `snapshot`. Each
  // answers the root tree id of the new commit. REQUIRES: a handle from `ensure_change`.
  asio::awaitable<DataResult<base::CommitId>> create_file(std::string path, std::string content,
                                                          std::optional<uint32_t> mode,
                                                          Answer answer = Answer::RootTree);
  asio::awaitable<DataResult<base::CommitId>> modify_file(std::string path,
                                                          base::SharedBytes content,
                                                          Answer answer = Answer::RootTree);
  asio::awaitable<DataResult<base::CommitId>> delete_path(std::string path);
  asio::awaitable<DataResult<base::CommitId>> move_path(std::string from, std::string to);
  asio::awaitable<DataResult<base::CommitId>> set_symlink(std::string path, std::string target);
  asio::awaitable<DataResult<base::CommitId>> set_mode(std::string path, uint32_t mode);
  // Snapshots the active change; answers the new commit's root tree id.
  asio::awaitable<DataResult<base::CommitId>> snapshot();

  // Need no change and take no snapshot.
  asio::awaitable<XattrResult<std::vector<std::string>>> set_xattrs(
      std::string path, std::vector<sdk::XattrEntry> entries);
  asio::awaitable<XattrResult<bool>> clear_xattrs(std::string path);
  // A refusal because the bookmark exists is a success when it stands at the revision's commit
  // (the retry of a create whose answer was lost).
  asio::awaitable<DataResult<void>> create_bookmark(std::string name, base::RevTarget rev);
  // Passes the bookmark's current update sequence, so a concurrent move makes the service
  // refuse this one.
  asio::awaitable<DataResult<void>> move_bookmark(std::string name, base::RevTarget rev);

  // A change that `new_change` made, with the conflicts the service records for it, or the
  // failure to learn them (the change is made and active all the same).
  struct NewChange {
    base::ChangeId id;
    DataResult<ConflictMap> conflicts;
  };
  // Creates a change on `rev` and makes it the active one; the handle is consumed. A change
  // made on a conflicted revision may hold conflicts of its own: they are asked of the service
  // while the write lock still holds readers back.
  static asio::awaitable<DataResult<NewChange>> new_change(WriteHandle handle, base::RevTarget rev,
                                                           std::optional<std::string> message);
  // Marks the view as lacking what the active change holds (a catch-up that kept failing), so
  // that the next snapshot catches it up.
  asio::awaitable<void> mark_view_behind();

 private:
  asio::awaitable<DataResult<base::CommitId>> snapshot_after(BackendResult<void> done,
                                                             Answer answer = Answer::RootTree);
  // Snapshots the active change and records the new commit; answers its id.
  asio::awaitable<DataResult<base::CommitId>> snapshot_commit();
  // After a refusal for a stale operation id: learns the change's current one.
  asio::awaitable<void> relearn_op_id();
  // After a mutation or snapshot whose outcome is unknown: the view may lack what the service
  // did. With `snapshot_failed`, a snapshot the service took though its answer was lost is
  // learnt now (the change's commit moved on) and the view told at once.
  asio::awaitable<void> outcome_unknown(bool snapshot_failed);

  std::shared_ptr<Backend> backend_;
  std::optional<Guard> guard_;
  std::optional<base::ChangeId> change_;
  RootTreeSeen seen_;
  ViewBehind behind_;
};

}  // namespace tolv::data

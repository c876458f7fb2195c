// `SpBackend`: the backend that talks to the service directly.
//
// Each service operation is one call of the repository's `VcsClient` (which retries transient
// failures), its answer converted into the backend's records and a failure wrapped with the
// operation's name and resource ("get_commit" on the commit id, "move_path" on "a -> b", ...);
// `open_on` makes the few calls an opening needs.
// Answers that lack a part the operation needs fail with INTERNAL and a fixed text. No state of
// its own: no cache, no retry, no argument checks.
#pragma once

#include <memory>

#include "data/backend.hpp"
#include "sdk/vcs_client.hpp"

namespace tolv::data {

class SpBackend final : public Backend {
 public:
  explicit SpBackend(std::shared_ptr<const sdk::VcsClient> vcs) : vcs_(std::move(vcs)) {}

  const std::shared_ptr<const sdk::VcsClient>& vcs() const { return vcs_; }

  // SpBackend { vcs: VcsClient { ... } }
  void debug_fmt(base::DebugWriter& w) const override;

  asio::awaitable<BackendResult<base::CommitId>> get_commit(base::CommitId commit) override;
  asio::awaitable<BackendResult<std::vector<TreeItem>>> list_tree(base::CommitId tree) override;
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
  asio::awaitable<BackendResult<void>> delete_path(base::ChangeId change,
                                                   std::string path) override;
  asio::awaitable<BackendResult<void>> move_path(base::ChangeId change, std::string from_path,
                                                 std::string to_path) override;
  asio::awaitable<BackendResult<void>> set_symlink(base::ChangeId change, std::string path,
                                                   std::string target) override;
  asio::awaitable<BackendResult<void>> set_mode(base::ChangeId change, std::string path,
                                                uint32_t mode) override;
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

  // What a repository opened on a revision stands on: the revision's change and commit, the
  // commit's root tree when the answers on the way carried it, and the change's conflicts.
  struct Opening {
    base::ChangeId change;
    base::CommitId commit;
    std::optional<base::CommitId> tree;
    std::vector<vcs::ConflictInfo> conflicts;
  };
  // Reads the change's record (which lists every file the change touched) only where it is the
  // way to the commit (a change id) or where the commit says it has conflicts; a bookmark on a
  // commit without any costs its ref and its commit. Failures name the step that failed, as
  // `resolve_rev`, `get_commit` and `get_change` name theirs.
  asio::awaitable<BackendResult<Opening>> open_on(base::RevTarget rev);

  void set_last_op_id(uint64_t op_id) override { vcs_->set_last_op_id(op_id); }
  bool is_cacheable() const override { return true; }
  std::optional<runtime::WatchReceiver<uint64_t>> remote_updates() override { return std::nullopt; }
  std::optional<runtime::BroadcastReceiver<MpEvent>> subscribe() override { return std::nullopt; }

 private:
  // The commit's record, which carries its root tree.
  asio::awaitable<BackendResult<vcs::Commit>> read_commit(base::CommitId commit);

  std::shared_ptr<const sdk::VcsClient> vcs_;
};

}  // namespace tolv::data

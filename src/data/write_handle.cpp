// WriteHandle: the mutation road of one repository.
#include "data/write_handle.hpp"

#include "base/fault.hpp"
#include "sdk/wire_check.hpp"

namespace tolv::data {

namespace {

DataError guard_missing(std::source_location loc = std::source_location::current()) {
  return DataError(base::Fault::internal("guard missing", loc));
}

// A working-tree mutation on a handle that did not come from ensure_change.
DataError no_change(std::source_location loc = std::source_location::current()) {
  return DataError(base::Fault::internal("mutation without an active change", loc));
}

// The service refused the call as stale (ABORTED): for a mutation, its operation id (the change
// moved on without this client learning the new id: an answer lost after the service applied a
// call, or another writer; the cell is never corrected by a later call, so every mutation after
// it would be refused the same way); for a bookmark move, its expected update sequence (the
// bookmark moved since that sequence was read).
bool refused_as_stale(const errors::ErrorWithContext& e) {
  const auto* vcs = e.source.vcs();
  return vcs && vcs->status().code() == sdk::GrpcCode::Aborted;
}

// The service refused to create a bookmark because one of that name exists.
bool refused_as_existing(const errors::ErrorWithContext& e) {
  const auto* vcs = e.source.vcs();
  return vcs && vcs->status().code() == sdk::GrpcCode::AlreadyExists;
}

// Whether a bookmark's ref, read after a refusal, names the commit the call asked for (a failed
// read says no: the refusal stands).
bool stands_at(const BackendResult<vcs::RefInfo>& ref, const base::CommitId& commit) {
  return ref && ref->has_target_oid() && sdk::from_wire(ref->target_oid()) == commit;
}

}  // namespace

// The refused mutation stays failed (whether an earlier attempt took effect is unknown to us),
// but the next one, and the sweeper's retry of a file's bytes, go out with the change's current
// operation id. A failed look-up leaves the cell alone: the next refusal tries again.
asio::awaitable<void> WriteHandle::relearn_op_id() {
  if (!change_) co_return;
  auto fetched = co_await backend_->get_change(*change_);
  if (fetched) backend_->set_last_op_id(fetched->change.last_op_id());
}

asio::awaitable<void> WriteHandle::outcome_unknown(bool snapshot_failed) {
  if (!guard_) co_return;
  std::optional<base::CommitId> taken;
  if (snapshot_failed && change_) {
    auto fetched = co_await backend_->get_change(*change_);
    if (fetched) {
      auto commit = sdk::current_commit_id(fetched->change);
      if (commit) taken = *commit;
    }
  }
  bool moved = false;
  {
    Guard guard = std::move(*guard_);
    guard_.reset();
    auto write = co_await Guard::upgrade(std::move(guard));
    write->view_current = false;
    if (taken && *taken != write->commit && write->active_change == change_) {
      write->commit = *taken;
      moved = true;
    }
    guard_ = runtime::WriteGuard<WriteState>::downgrade(std::move(write));
  }
  // The flag stays down: operations the service carried out after that snapshot come with the
  // next one, which the inode layer takes itself when no mutation comes soon.
  if (behind_) behind_(moved ? ViewNeed::CatchUp : ViewNeed::Settle);
}

asio::awaitable<void> WriteHandle::mark_view_behind() {
  if (!guard_) co_return;
  Guard guard = std::move(*guard_);
  guard_.reset();
  auto write = co_await Guard::upgrade(std::move(guard));
  write->view_current = false;
  guard_ = runtime::WriteGuard<WriteState>::downgrade(std::move(write));
}

asio::awaitable<DataResult<WriteHandle>> WriteHandle::ensure_change(WriteHandle handle) {
  if (!handle.guard_) co_return std::unexpected(guard_missing());
  Guard guard = std::move(*handle.guard_);
  handle.guard_.reset();
  if (guard->active_change) {
    handle.change_ = guard->active_change;
    handle.guard_ = std::move(guard);
    co_return std::move(handle);
  }
  // Readers wait while the change is created, so none sees a state without it afterwards.
  auto write = co_await Guard::upgrade(std::move(guard));
  auto created = co_await handle.backend_->create_from_commit(write->commit);
  if (!created) co_return std::unexpected(DataError(std::move(created.error())));
  handle.backend_->set_last_op_id(created->last_op_id);
  *write = WriteState{created->change_id, created->commit_id, created->change_id, true};
  handle.change_ = created->change_id;
  handle.guard_ = runtime::WriteGuard<WriteState>::downgrade(std::move(write));
  co_return std::move(handle);
}

asio::awaitable<DataResult<base::CommitId>> WriteHandle::snapshot() {
  auto commit = co_await snapshot_commit();
  if (!commit) co_return std::unexpected(std::move(commit.error()));
  auto tree = co_await backend_->get_commit(*commit);
  if (!tree) co_return std::unexpected(DataError(std::move(tree.error())));
  // The next lookup of the repository root asks for this commit's tree: it need not ask again.
  if (seen_) seen_(*commit, *tree);
  co_return *tree;
}

asio::awaitable<DataResult<base::CommitId>> WriteHandle::snapshot_commit() {
  if (!change_) co_return std::unexpected(no_change());
  auto commit = co_await backend_->snapshot(*change_, std::string());
  if (!commit) {
    if (refused_as_stale(commit.error())) co_await relearn_op_id();
    co_await outcome_unknown(true);
    co_return std::unexpected(DataError(std::move(commit.error())));
  }
  if (!guard_) {
    co_return std::unexpected(DataError(base::Fault::internal("guard missing during snapshot")));
  }
  bool behind = false;
  {
    Guard guard = std::move(*guard_);
    guard_.reset();
    auto write = co_await Guard::upgrade(std::move(guard));
    write->commit = *commit;
    behind = !write->view_current;
    write->view_current = true;
    guard_ = runtime::WriteGuard<WriteState>::downgrade(std::move(write));
  }
  if (behind && behind_) behind_(ViewNeed::CatchUp);
  co_return *commit;
}

asio::awaitable<DataResult<base::CommitId>> WriteHandle::snapshot_after(BackendResult<void> done,
                                                                        Answer answer) {
  if (!done) {
    if (refused_as_stale(done.error())) co_await relearn_op_id();
    co_await outcome_unknown(false);
    co_return std::unexpected(DataError(std::move(done.error())));
  }
  if (answer == Answer::Commit) co_return co_await snapshot_commit();
  co_return co_await snapshot();
}

asio::awaitable<DataResult<base::CommitId>> WriteHandle::create_file(std::string path,
                                                                     std::string content,
                                                                     std::optional<uint32_t> mode,
                                                                     Answer answer) {
  if (!change_) co_return std::unexpected(no_change());
  auto done = co_await backend_->create_file(*change_, std::move(path), std::move(content), mode);
  co_return co_await snapshot_after(std::move(done), answer);
}

asio::awaitable<DataResult<base::CommitId>> WriteHandle::modify_file(std::string path,
                                                                     base::SharedBytes content,
                                                                     Answer answer) {
  if (!change_) co_return std::unexpected(no_change());
  auto done = co_await backend_->modify_file(*change_, std::move(path), std::move(content));
  co_return co_await snapshot_after(std::move(done), answer);
}

asio::awaitable<DataResult<base::CommitId>> WriteHandle::delete_path(std::string path) {
  if (!change_) co_return std::unexpected(no_change());
  auto done = co_await backend_->delete_path(*change_, std::move(path));
  co_return co_await snapshot_after(std::move(done));
}

asio::awaitable<DataResult<base::CommitId>> WriteHandle::move_path(std::string from,
                                                                   std::string to) {
  if (!change_) co_return std::unexpected(no_change());
  auto done = co_await backend_->move_path(*change_, std::move(from), std::move(to));
  co_return co_await snapshot_after(std::move(done));
}

asio::awaitable<DataResult<base::CommitId>> WriteHandle::set_symlink(std::string path,
                                                                     std::string target) {
  if (!change_) co_return std::unexpected(no_change());
  auto done = co_await backend_->set_symlink(*change_, std::move(path), std::move(target));
  co_return co_await snapshot_after(std::move(done));
}

asio::awaitable<DataResult<base::CommitId>> WriteHandle::set_mode(std::string path, uint32_t mode) {
  if (!change_) co_return std::unexpected(no_change());
  auto done = co_await backend_->set_mode(*change_, std::move(path), mode);
  co_return co_await snapshot_after(std::move(done));
}

asio::awaitable<XattrResult<std::vector<std::string>>> WriteHandle::set_xattrs(
    std::string path, std::vector<sdk::XattrEntry> entries) {
  co_return co_await backend_->set_xattrs(std::move(path), std::move(entries));
}

asio::awaitable<XattrResult<bool>> WriteHandle::clear_xattrs(std::string path) {
  co_return co_await backend_->clear_xattrs(std::move(path));
}

asio::awaitable<DataResult<void>> WriteHandle::create_bookmark(std::string name,
                                                               base::RevTarget rev) {
  auto target = co_await backend_->resolve_rev(std::move(rev));
  if (!target) co_return std::unexpected(DataError(std::move(target.error())));
  const std::string ref = "refs/heads/" + name;
  auto done = co_await backend_->create_bookmark(std::move(name), target->second);
  if (!done && refused_as_existing(done.error())) {
    // A create whose answer was lost is sent again and refused for the bookmark it made itself.
    // The client retries within one call, so a retry cannot be told from a first attempt here: a
    // bookmark that stands where it was asked to be counts as made, whoever made it. One that
    // stands elsewhere is someone else's, and the refusal stands.
    auto now = co_await backend_->resolve_ref(ref);
    if (stands_at(now, target->second)) co_return DataResult<void>();
  }
  if (!done) co_return std::unexpected(DataError(std::move(done.error())));
  co_return DataResult<void>();
}

asio::awaitable<DataResult<void>> WriteHandle::move_bookmark(std::string name,
                                                             base::RevTarget rev) {
  auto target = co_await backend_->resolve_rev(std::move(rev));
  if (!target) co_return std::unexpected(DataError(std::move(target.error())));
  const std::string ref = "refs/heads/" + name;
  auto current = co_await backend_->resolve_ref(ref);
  if (!current) co_return std::unexpected(DataError(std::move(current.error())));
  const uint64_t expected = current->update_seq();
  auto done = co_await backend_->move_bookmark(std::move(name), target->second, expected);
  if (!done && refused_as_stale(done.error())) {
    // A move whose answer was lost is sent again with the sequence it moved past, and refused:
    // the bookmark moved since it was read and stands where it was asked to go, so the move is
    // made. One that stands elsewhere was moved by someone else, and the refusal stands.
    auto now = co_await backend_->resolve_ref(ref);
    if (now && now->update_seq() != expected && stands_at(now, target->second)) {
      co_return DataResult<void>();
    }
  }
  if (!done) co_return std::unexpected(DataError(std::move(done.error())));
  co_return DataResult<void>();
}

asio::awaitable<DataResult<WriteHandle::NewChange>> WriteHandle::new_change(
    WriteHandle handle, base::RevTarget rev, std::optional<std::string> message) {
  if (!handle.guard_) co_return std::unexpected(guard_missing());
  Guard guard = std::move(*handle.guard_);
  handle.guard_.reset();
  auto write = co_await Guard::upgrade(std::move(guard));
  // A new change is no session's: it is made, and then written, through the single-player
  // backend, which is the one to learn its operation id (a session's backend ignores it).
  if (auto outside = handle.backend_->outside_session()) handle.backend_ = std::move(outside);
  auto created = co_await handle.backend_->create_from_rev(std::move(rev), std::move(message));
  if (!created) co_return std::unexpected(DataError(std::move(created.error())));
  handle.backend_->set_last_op_id(created->last_op_id);
  NewChange made{created->change_id, ConflictMap()};
  auto fetched = co_await handle.backend_->get_change(created->change_id);
  if (fetched) {
    made.conflicts = conflict_map(fetched->conflicts);
  } else {
    made.conflicts = std::unexpected(DataError(std::move(fetched.error())));
  }
  *write = WriteState{created->change_id, created->commit_id, created->change_id, true};
  co_return made;
}

}  // namespace tolv::data

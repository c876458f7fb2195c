// The single-player backend: one VcsClient call per operation, its answer converted and its
// failure put in context.
#include "data/sp_backend.hpp"

#include "sdk/sp_listings.hpp"
#include "sdk/wire_check.hpp"

namespace tolv::data {

namespace {

using errors::ErrorWithContext;
using errors::SdkContext;

// The parts are taken by value and moved on, so a caller may give up its own path string here. The
// code and message in `error` stay as the client gave them; the context only adds what stands in
// front, as in `modify_file on missing.txt: ...`.
ErrorWithContext with_context(std::string op, std::string resource, sdk::VcsError error) {
  return ErrorWithContext{SdkContext(std::move(op), std::move(resource)),
                          sdk::SdkError(std::move(error))};
}

// An answer that lacks a part the operation promises: INTERNAL with a fixed text, made here
// rather than by the service.
ErrorWithContext missing_part(std::string op, std::string resource, std::string message) {
  // Goes through the same wrapping as a refused call, so callers handle one error shape and can
  // read a status code from it in both cases.
  return with_context(
      std::move(op), std::move(resource),
      sdk::VcsError::grpc(sdk::GrpcStatus(sdk::GrpcCode::Internal, std::move(message))));
}

// Unlike the single calls, a listing names its own operation and resource. It knows which step
// failed: `list_changes` reports `from=<commit>` for a refused call but `missing id` for an
// incomplete entry.
ErrorWithContext from_listing(sdk::ListingFailure f) {
  return ErrorWithContext{SdkContext(std::move(f.op), std::move(f.resource)), std::move(f.error)};
}

// A revision as the resource of a failure: its debug form, with a change id in its text form
// (the bytes of a debug form say nothing to whoever reads the error).
std::string debug_text(const base::RevTarget& rev) {
  // Other targets keep their debug form, such as `Bookmark("nope")` or `EmptyRoot`.
  if (rev.is_change()) return "Change(" + rev.change_id().to_string() + ")";
  return base::debug_string(rev);
}

// The created change's id, last operation id and current commit. Both failures name the
// creation as a whole ("create_change"), whichever call created the change.
BackendResult<CreatedChange> created_change(const vcs::Change& change) {
  // The id is checked before the commit, so an answer lacking both is reported as `missing id`.
  if (!change.has_id()) {
    return std::unexpected(missing_part("create_change", "missing id", "change has no id"));
  }
  // The commit the change stands on, read the way every change answer is read; the client's own
  // text for its absence is replaced by the backend's.
  auto commit = sdk::current_commit_id(change);
  if (!commit) {
    return std::unexpected(
        missing_part("create_change", "missing commit", "missing field in server response"));
  }
  // Only the id and the commit can fail the conversion; the operation id is passed on as the
  // accessor gives it.
  return CreatedChange{sdk::from_wire(change.id()), change.last_op_id(), *commit};
}

}  // namespace

// Dereferences the pointer so that the client's own fields are printed, not an address; `vcs_`
// must therefore not be null.
void SpBackend::debug_fmt(base::DebugWriter& w) const {
  w.record("SpBackend").field("vcs", *vcs_).finish();
}

// The answer is the id of the commit's root tree, not of the commit, and is what `list_tree`
// takes. `read_commit` has already refused a record without a tree, so the field is read unchecked
// here.
asio::awaitable<BackendResult<base::CommitId>> SpBackend::get_commit(base::CommitId commit) {
  auto r = co_await read_commit(commit);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return sdk::from_wire(r->tree_oid());
}

// Serves both `get_commit` and `open_on`. Both of its failures are named `get_commit`, whichever
// of the two asked.
asio::awaitable<BackendResult<vcs::Commit>> SpBackend::read_commit(base::CommitId commit) {
  auto r = co_await vcs_->get_commit(commit);
  if (!r) co_return std::unexpected(with_context("get_commit", commit.to_string(), r.error()));
  // Reading an unset protobuf message field yields an empty default and no error, so presence has
  // to be tested before anyone converts the id.
  if (!r->has_tree_oid()) {
    co_return std::unexpected(
        missing_part("get_commit", commit.to_string(), "commit has no tree OID"));
  }
  co_return std::move(*r);
}

// Two routes fill the same record. A change id takes one `get_change` call. Anything else is
// resolved first, then its commit is read, and the change is fetched only if that commit reports
// conflicts. A bookmark on a clean commit thus never loads the change record.
asio::awaitable<BackendResult<SpBackend::Opening>> SpBackend::open_on(base::RevTarget rev) {
  Opening out;
  if (rev.is_change()) {
    // One answer names the change's commit and lists its conflicts.
    auto r = co_await vcs_->get_change(rev.change_id());
    // Named `resolve_rev` although the call is `get_change`: to the caller the revision failed to
    // resolve, and the name matches what the other route reports.
    if (!r) co_return std::unexpected(with_context("resolve_rev", debug_text(rev), r.error()));
    auto commit = sdk::current_commit_id(r->change);
    // Here the client's own status for an absent commit is kept and only given context, whereas
    // `created_change` replaces it with a fixed text.
    if (!commit) {
      co_return std::unexpected(
          with_context("resolve_rev", debug_text(rev), sdk::VcsError::grpc(commit.error())));
    }
    out.change = rev.change_id();
    out.commit = *commit;
    // The commit it names is the record's own when the record carries one.
    if (const auto& record = r->change; record.has_current_commit() &&
                                        record.current_commit().has_oid() &&
                                        record.current_commit().has_tree_oid()) {
      // The tree is optional: without it the opening still succeeds. A record holding a tree but
      // no commit id also leaves it unset, since nothing then ties that tree to `out.commit`.
      out.tree = sdk::from_wire(record.current_commit().tree_oid());
    }
    out.conflicts = std::move(r->conflicts);
    co_return out;
  }
  auto resolved = co_await resolve_rev(rev);
  // Already carries its context from `resolve_rev`, so it is passed on unwrapped; the same holds
  // for the two calls below.
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  out.change = resolved->first;
  out.commit = resolved->second;
  // The empty root has no commit to read. It returns with the tree unset and no conflicts, which
  // is why this test must come before `read_commit`.
  if (rev.is_empty_root()) co_return out;
  auto commit = co_await read_commit(out.commit);
  if (!commit) co_return std::unexpected(std::move(commit.error()));
  out.tree = sdk::from_wire(commit->tree_oid());
  // The commit only says that conflicts exist; the change record lists them. A default change id
  // means that the revision belongs to no change, so there is no record to ask for.
  if (commit->has_conflicts() && out.change != base::ChangeId()) {
    auto change = co_await get_change(out.change);
    if (!change) co_return std::unexpected(std::move(change.error()));
    // Only the conflicts are taken from this later answer. The change and commit stay as first
    // resolved, so the tree read above still belongs to `out.commit`.
    out.conflicts = std::move(change->conflicts);
  }
  co_return out;
}

// Tree, blob and commit ids share the type `CommitId`, so the compiler accepts a commit's id here
// by mistake. Pass a tree id, such as the one `get_commit` answers.
asio::awaitable<BackendResult<std::vector<TreeItem>>> SpBackend::list_tree(base::CommitId tree) {
  auto listing = sdk::sp_list_tree(*vcs_, tree);
  auto r = co_await std::move(listing);
  if (!r) co_return std::unexpected(from_listing(std::move(r.error())));
  co_return std::move(*r);
}

// Offset, length and expected size go to the client unchanged, and nothing here checks them
// against each other.
asio::awaitable<BackendResult<std::string>> SpBackend::get_blob(
    base::CommitId blob, uint64_t offset, uint64_t length, std::optional<uint64_t> expected_size) {
  auto r = co_await vcs_->get_blob(blob, offset, length, expected_size);
  if (!r) co_return std::unexpected(with_context("get_blob", blob.to_string(), r.error()));
  co_return std::move(*r);
}

// The pair holds the change first and the commit second. The empty root gives default ids for
// both.
asio::awaitable<BackendResult<std::pair<base::ChangeId, base::CommitId>>> SpBackend::resolve_rev(
    base::RevTarget rev) {
  auto r = co_await vcs_->resolve_rev(rev);
  if (!r) co_return std::unexpected(with_context("resolve_rev", debug_text(rev), r.error()));
  co_return *r;
}

asio::awaitable<BackendResult<std::vector<std::string>>> SpBackend::list_refs(std::string prefix) {
  auto listing = sdk::sp_list_refs(*vcs_, std::move(prefix));
  auto r = co_await std::move(listing);
  if (!r) co_return std::unexpected(from_listing(std::move(r.error())));
  co_return std::move(*r);
}

// Answers bare names, while `list_refs` keeps the full form: `refs/heads/feature/x` is listed here
// as `feature/x`.
asio::awaitable<BackendResult<std::vector<std::string>>> SpBackend::list_bookmarks() {
  auto listing = sdk::sp_list_bookmarks(*vcs_);
  auto r = co_await std::move(listing);
  if (!r) co_return std::unexpected(from_listing(std::move(r.error())));
  co_return std::move(*r);
}

asio::awaitable<BackendResult<std::vector<ChangeSummary>>> SpBackend::list_changes(
    base::CommitId from, uint64_t take) {
  auto listing = sdk::sp_list_changes(*vcs_, from, static_cast<size_t>(take));
  auto r = co_await std::move(listing);
  if (!r) co_return std::unexpected(from_listing(std::move(r.error())));
  std::vector<ChangeSummary> out;
  out.reserve(r->size());
  // The listing's order is kept, starting at `from` and going back through history. The strings
  // can be moved out because the listing is dropped afterwards.
  for (auto& [change_id, commit_oid] : *r) {
    out.push_back(ChangeSummary{std::move(change_id), std::move(commit_oid)});
  }
  co_return out;
}

// The answer holds the change record and its conflict list side by side; `open_on` uses this call
// for the list alone.
asio::awaitable<BackendResult<sdk::ChangeWithConflicts>> SpBackend::get_change(
    base::ChangeId change) {
  auto r = co_await vcs_->get_change(change);
  if (!r) co_return std::unexpected(with_context("get_change", change.to_string(), r.error()));
  co_return std::move(*r);
}

// Takes the full ref name, such as `refs/heads/next`, unlike the bookmark operations, which take
// `next`. The client gets the name without a move because the failure below still needs it.
asio::awaitable<BackendResult<vcs::RefInfo>> SpBackend::resolve_ref(std::string ref_name) {
  auto r = co_await vcs_->resolve_ref(ref_name);
  if (!r) co_return std::unexpected(with_context("resolve_ref", std::move(ref_name), r.error()));
  co_return std::move(*r);
}

asio::awaitable<BackendResult<CreatedChange>> SpBackend::create_from_commit(base::CommitId base) {
  // `std::nullopt` leaves the message out of the request altogether, which is not the same as
  // sending an empty one.
  auto r = co_await vcs_->create_from_commit(base, std::nullopt);
  if (!r) {
    co_return std::unexpected(with_context("create_from_commit", base.to_string(), r.error()));
  }
  co_return created_change(*r);
}

asio::awaitable<BackendResult<CreatedChange>> SpBackend::create_from_rev(
    base::RevTarget rev, std::optional<std::string> message) {
  // Only the message is moved; `rev` must stay intact for the failure text.
  auto r = co_await vcs_->create_from_rev(rev, std::move(message));
  if (!r) co_return std::unexpected(with_context("create_from_rev", debug_text(rev), r.error()));
  co_return created_change(*r);
}

asio::awaitable<BackendResult<void>> SpBackend::create_file(base::ChangeId change, std::string path,
                                                            std::string content,
                                                            std::optional<uint32_t> mode) {
  // The client takes the mode before the content, the reverse of this method's order. The path
  // stays usable for the failure, while the content is not needed again.
  auto r = co_await vcs_->create_file(change, path, mode, std::move(content));
  if (!r) co_return std::unexpected(with_context("create_file", std::move(path), r.error()));
  co_return BackendResult<void>();
}

asio::awaitable<BackendResult<void>> SpBackend::modify_file(base::ChangeId change, std::string path,
                                                            base::SharedBytes content) {
  auto r = co_await vcs_->modify_file(change, path, std::move(content));
  if (!r) co_return std::unexpected(with_context("modify_file", std::move(path), r.error()));
  co_return BackendResult<void>();
}

asio::awaitable<BackendResult<void>> SpBackend::delete_path(base::ChangeId change,
                                                            std::string path) {
  // The interface has no recursion: a directory goes only once it is empty.
  auto r = co_await vcs_->delete_path(change, path, false);
  if (!r) co_return std::unexpected(with_context("delete_path", std::move(path), r.error()));
  co_return BackendResult<void>();
}

asio::awaitable<BackendResult<void>> SpBackend::move_path(base::ChangeId change,
                                                          std::string from_path,
                                                          std::string to_path) {
  auto r = co_await vcs_->move_path(change, from_path, to_path);
  if (!r) {
    // Names both ends of the move, so moving `a/b` to `c` fails as `move_path on a/b -> c`. The
    // client call must leave both strings intact for this.
    co_return std::unexpected(
        with_context("move_path", std::move(from_path) + " -> " + to_path, r.error()));
  }
  co_return BackendResult<void>();
}

asio::awaitable<BackendResult<void>> SpBackend::set_symlink(base::ChangeId change, std::string path,
                                                            std::string target) {
  auto r = co_await vcs_->set_symlink(change, path, std::move(target));
  // The failure names the link itself and not the target it was to point at.
  if (!r) co_return std::unexpected(with_context("set_symlink", std::move(path), r.error()));
  co_return BackendResult<void>();
}

// Modes are decimal numbers that read like the octal digits: an executable file is 100755, not
// 0100755.
asio::awaitable<BackendResult<void>> SpBackend::set_mode(base::ChangeId change, std::string path,
                                                         uint32_t mode) {
  auto r = co_await vcs_->set_mode(change, path, mode);
  if (!r) co_return std::unexpected(with_context("set_mode", std::move(path), r.error()));
  co_return BackendResult<void>();
}

asio::awaitable<BackendResult<base::CommitId>> SpBackend::snapshot(base::ChangeId change,
                                                                   std::string message) {
  // The message is always sent, also when empty: the write handle's snapshots carry "".
  auto r = co_await vcs_->snapshot(change, std::move(message));
  if (!r) co_return std::unexpected(with_context("snapshot", change.to_string(), r.error()));
  if (!r->has_commit_oid()) {
    co_return std::unexpected(
        missing_part("snapshot", change.to_string(), "snapshot returned no commit OID"));
  }
  co_return sdk::from_wire(r->commit_oid());
}

// Success requires a commit id in the answer, as it does for `snapshot`, so a caller gets either
// an id or a failure.
asio::awaitable<BackendResult<base::CommitId>> SpBackend::update_change_metadata(
    base::ChangeId change, std::string message) {
  auto r = co_await vcs_->update_change_metadata(change, std::move(message));
  if (!r) {
    co_return std::unexpected(
        with_context("update_change_metadata", change.to_string(), r.error()));
  }
  if (!r->has_commit_oid()) {
    co_return std::unexpected(
        missing_part("update_change_metadata", change.to_string(), "missing commit OID"));
  }
  co_return sdk::from_wire(r->commit_oid());
}

asio::awaitable<BackendResult<void>> SpBackend::create_bookmark(std::string name,
                                                                base::CommitId target) {
  auto r = co_await vcs_->create_bookmark(name, target);
  if (!r) co_return std::unexpected(with_context("create_bookmark", std::move(name), r.error()));
  co_return BackendResult<void>();
}

// The expected sequence guards against moving a bookmark that someone else has moved: 99 against a
// bookmark at 1 is refused as aborted.
asio::awaitable<BackendResult<void>> SpBackend::move_bookmark(std::string name,
                                                              base::CommitId target,
                                                              uint64_t expected_update_seq) {
  auto r = co_await vcs_->move_bookmark(name, target, expected_update_seq);
  if (!r) co_return std::unexpected(with_context("move_bookmark", std::move(name), r.error()));
  co_return BackendResult<void>();
}

// The three attribute calls return the client's result as it is, with no operation or path added,
// because their callers act on the bare status code.
asio::awaitable<XattrResult<std::vector<std::string>>> SpBackend::set_xattrs(
    std::string path, std::vector<sdk::XattrEntry> entries) {
  co_return co_await vcs_->set_xattrs(std::move(path), std::move(entries));
}

asio::awaitable<XattrResult<XattrMap>> SpBackend::get_xattrs(std::string path) {
  co_return co_await vcs_->get_xattrs(std::move(path));
}

// The flag is the client's answer; clearing a path that had an attribute gives true.
asio::awaitable<XattrResult<bool>> SpBackend::clear_xattrs(std::string path) {
  co_return co_await vcs_->clear_xattrs(std::move(path));
}

}  // namespace tolv::data

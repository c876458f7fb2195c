// Gathering the paged listings for the single-player backend.
#include "sdk/sp_listings.hpp"

#include "sdk/vcs_call.hpp"
#include "sdk/wire_check.hpp"

namespace tolv::sdk {

namespace asio = boost::asio;

namespace {

// Wraps the client error in SdkError, so each gatherer fails with the same shape and differs only
// in operation and resource.
ListingFailure failure(std::string op, std::string resource, VcsError e) {
  return ListingFailure{std::move(op), std::move(resource), SdkError(std::move(e))};
}

// The streams are made before the first suspension, so the client need only live until the
// caller's co_await starts; each gatherer then owns its stream.
asio::awaitable<ListingResult<std::vector<std::string>>> gather_refs(
    PagedStream<vcs::RefInfo> stream, std::string prefix) {
  std::vector<std::string> out;
  // next() has two layers: an empty optional is the normal end of the stream, while a value holds
  // either an item or the error that ended it.
  while (auto item = co_await stream.next()) {
    if (!*item) co_return std::unexpected(failure("list_refs", "prefix=" + prefix, item->error()));
    // The item is a local that is dropped after this pass, so its string can be moved out.
    out.push_back(std::move(*(*item)->mutable_ref_name()));
  }
  co_return out;
}

asio::awaitable<ListingResult<std::vector<std::string>>> gather_bookmarks(BookmarkStream stream) {
  std::vector<std::string> out;
  while (auto item = co_await stream.next()) {
    if (!*item) co_return std::unexpected(failure("list_bookmarks", "", item->error()));
    out.push_back(std::move(**item));
  }
  co_return out;
}

// `from` only words the failure here; the starting point is already fixed in the stream.
asio::awaitable<ListingResult<std::vector<std::pair<std::string, std::string>>>> gather_changes(
    PagedStream<vcs::Change> stream, base::CommitId from, size_t count) {
  std::vector<std::pair<std::string, std::string>> out;
  // The count is tested before next() is called, so a count of 0 never touches the stream and no
  // item beyond the last wanted one is asked for.
  for (size_t left = count; left > 0; --left) {
    auto item = co_await stream.next();
    // Fewer changes than asked for is a success, not an error.
    if (!item) break;
    if (!*item) {
      co_return std::unexpected(failure("list_changes", "from=" + from.to_string(), item->error()));
    }
    const vcs::Change& change = **item;
    if (!change.has_id()) {
      co_return std::unexpected(
          failure("list_changes", "missing id",
                  VcsError::grpc(client_status(GrpcCode::Internal, "change missing id"))));
    }
    // The id inside the embedded commit wins; the separate current_commit_oid field is read only
    // when that one is absent.
    std::optional<base::CommitId> commit;
    if (change.has_current_commit() && change.current_commit().has_oid()) {
      commit = from_wire(change.current_commit().oid());
    } else if (change.has_current_commit_oid()) {
      commit = from_wire(change.current_commit_oid());
    }
    if (!commit) {
      co_return std::unexpected(
          failure("list_changes", "missing commit oid",
                  VcsError::grpc(client_status(GrpcCode::Internal, "change missing commit oid"))));
    }
    // Both ids are known to be present at this point, so each pair is complete.
    out.emplace_back(from_wire(change.id()).to_string(), commit->to_string());
  }
  co_return out;
}

asio::awaitable<ListingResult<std::vector<TreeEntryRecord>>> gather_tree(
    PagedStream<vcs::TreeEntry> stream, base::CommitId tree) {
  std::vector<TreeEntryRecord> out;
  while (auto item = co_await stream.next()) {
    if (!*item) co_return std::unexpected(failure("list_tree", tree.to_string(), item->error()));
    // The entry is moved out whole, as tree_entry_record takes it by value.
    out.push_back(tree_entry_record(std::move(**item)));
  }
  co_return out;
}

}  // namespace

TreeEntryRecord tree_entry_record(vcs::TreeEntry entry) {
  TreeEntryRecord r;
  const base::CommitId oid =
      entry.has_target_oid() ? from_wire(entry.target_oid()) : base::CommitId();
  // Switching on the plain number sends kinds without a case, such as 0, 1, 3 or a later addition,
  // to File instead of failing.
  switch (static_cast<int>(entry.kind())) {
    case 2:
      r.kind = TreeEntryRecord::Kind::Directory;
      r.object = TreeEntryRecord::Tree{oid};
      break;
    case 4:
      r.kind = TreeEntryRecord::Kind::Symlink;
      r.object = TreeEntryRecord::Blob{oid};
      break;
    default:
      r.kind = TreeEntryRecord::Kind::File;
      r.object = TreeEntryRecord::Blob{oid};
      break;
  }
  // `entry` is this function's own copy, so its name can be moved out.
  r.name = std::move(*entry.mutable_name());
  r.mode = entry.mode();
  r.size = entry.size_bytes();
  return r;
}

asio::awaitable<ListingResult<std::vector<std::string>>> sp_list_refs(const VcsClient& vcs,
                                                                      std::string prefix) {
  // A separate statement on purpose: inside one call, the order of arguments is unspecified and
  // prefix could be moved from before list_refs reads it.
  auto stream = vcs.list_refs(prefix);
  return gather_refs(std::move(stream), std::move(prefix));
}

asio::awaitable<ListingResult<std::vector<std::string>>> sp_list_bookmarks(const VcsClient& vcs) {
  // This is a plain function, not a coroutine, so `vcs` is used during the call itself and only
  // the stream enters the coroutine. With co_await in here, the reference would have to stay valid
  // until the result is awaited.
  return gather_bookmarks(vcs.list_bookmarks());
}

asio::awaitable<ListingResult<std::vector<std::pair<std::string, std::string>>>> sp_list_changes(
    const VcsClient& vcs, base::CommitId from, size_t count) {
  // A count of 0 still creates the stream; it is just never read.
  return gather_changes(vcs.list_changes(from), from, count);
}

asio::awaitable<ListingResult<std::vector<TreeEntryRecord>>> sp_list_tree(const VcsClient& vcs,
                                                                          base::CommitId tree) {
  return gather_tree(vcs.list_tree(tree), tree);
}

}  // namespace tolv::sdk

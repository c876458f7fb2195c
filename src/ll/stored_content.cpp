// What an inode holds apart from the write log: its stored content, the target of a link, and
// the attributes it reports.
#include "ll/tolv_ll.hpp"

namespace tolv::ll {

namespace {

std::vector<uint8_t> to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

asio::awaitable<LlResult<std::optional<std::vector<uint8_t>>>> TolvLL::read_full_blob(
    uint64_t addr) {
  using Content = std::optional<std::vector<uint8_t>>;
  // The entry's size is its blob's as listed: it bounds the blob's fetch.
  uint64_t size = 0;
  bool multiplayer = false;
  auto backing = itable_.read(addr, [&size, &multiplayer](const InodeEntry& e) {
    size = e.size;
    multiplayer = e.multiplayer;
    return e.backing;
  });
  if (!backing)
    co_return std::unexpected(LlError::internal("itable lookup failed on active inode"));

  // An ignored entry with its copy reads like an ephemeral node; without one, a committed blob
  // reads like a tracked one.
  if (auto node = backing->ephemeral_node()) {
    auto bytes = node->read_all();
    co_return Content(std::move(bytes));
  }
  if (std::holds_alternative<InodeBacking::Synthetic>(backing->v)) {
    co_return local_write_buffers_.read(addr, [](const std::vector<uint8_t>& b) { return b; });
  }
  const bool ignored = std::holds_alternative<InodeBacking::Ignored>(backing->v);
  const TreeRef& target = ignored ? std::get<InodeBacking::Ignored>(backing->v).target
                                  : std::get<InodeBacking::Tracked>(backing->v).target;
  if (std::holds_alternative<TreeTree>(target)) {
    co_return std::unexpected(LlError::internal("read_full_blob called on a directory inode"));
  }
  if (const auto* conflict = std::get_if<TreeConflict>(&target)) {
    if (ignored)
      co_return std::unexpected(LlError::internal("conflicted file cannot be gitignored"));
    auto text = co_await conflict_text(addr, conflict->adds, conflict->removes);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return Content(to_bytes(**text));
  }
  if (multiplayer && !ignored) {
    // A session's document is what the file holds now. The entry's id may be older: made from a
    // listing read before another writer stored bytes in the file and let its inode go. A buffer
    // started from those older bytes would store over the newer ones.
    auto content = co_await content_at_path(addr, 0, 0);
    if (!content) co_return std::unexpected(std::move(content.error()));
    if (*content) co_return Content(to_bytes(**content));
  }
  const base::CommitId oid = std::get<TreeBlob>(target).oid;
  auto loc = co_await repo_location(addr);
  if (!loc) co_return std::unexpected(std::move(loc.error()));
  auto blob =
      co_await data_->read_blob(std::move(loc->first), std::move(loc->second), oid, 0, 0, size);
  if (!blob) co_return std::unexpected(LlError(std::move(blob.error())));
  co_return Content(to_bytes(*blob));
}

asio::awaitable<LlResult<std::optional<std::string>>> TolvLL::content_at_path(uint64_t addr,
                                                                              uint64_t offset,
                                                                              uint64_t size) {
  auto loc = co_await walk_to_repo(addr);
  if (!loc) co_return std::unexpected(std::move(loc.error()));
  auto state = co_await data_->repo_state(loc->org, loc->repo);
  if (!state) co_return std::unexpected(LlError(std::move(state.error())));
  co_return co_await state->backend->read_content(loc->path, offset, size);
}

asio::awaitable<LlResult<std::vector<uint8_t>>> TolvLL::readlink(const InodeGuard& inode) {
  const uint64_t addr = inode.addr();
  auto itype = itable_.read(addr, [](const InodeEntry& e) { return e.itype; });
  if (!itype) co_return std::unexpected(LlError::internal("itable lookup failed on active inode"));
  if (*itype != InodeType::Symlink) {
    co_return std::unexpected(LlError(LlError::InvalidArgument{"inode is not a symlink"}));
  }
  auto backing = itable_.read(addr, [](const InodeEntry& e) { return e.backing; });
  if (!backing)
    co_return std::unexpected(LlError::internal("itable lookup failed on active inode"));
  if (const auto* eph = std::get_if<InodeBacking::Ephemeral>(&backing->v)) {
    auto target = eph->node.symlink_target();
    if (!target)
      co_return std::unexpected(LlError::internal("itable lookup failed on active inode"));
    co_return std::move(*target);
  }
  auto content = co_await read_full_blob(addr);
  if (!content) co_return std::unexpected(std::move(content.error()));
  co_return content->value_or(std::vector<uint8_t>{});
}

asio::awaitable<LlResult<InodeAttr>> TolvLL::getattr(const InodeGuard& inode) {
  const uint64_t addr = inode.addr();
  struct Copied {
    InodeAttr attr;
    std::optional<TreeConflict> conflict;
    bool stale_multiplayer;
  };
  auto copied = itable_.read(addr, [](const InodeEntry& e) {
    const TreeConflict* c = e.backing.tracked_conflict();
    return Copied{e.attr(), c ? std::optional(*c) : std::nullopt, e.stale && e.multiplayer};
  });
  if (!copied) co_return std::unexpected(LlError::internal("itable lookup failed on active inode"));
  InodeAttr attr = copied->attr;

  // A file a multiplayer reset left stale may have changed in the shared document; whatever
  // goes wrong on the way there leaves the table's size.
  if (copied->stale_multiplayer && attr.itype == InodeType::File) {
    if (auto loc = co_await walk_to_repo(addr)) {
      if (auto state = co_await data_->repo_state(loc->org, loc->repo)) {
        if (auto size = co_await state->backend->content_size(loc->path)) attr.size = *size;
      }
    }
  }

  if (copied->conflict) {
    auto size = co_await conflict_file_size(addr, std::move(*copied->conflict));
    if (!size) co_return std::unexpected(std::move(size.error()));
    if (*size != attr.size) {
      attr.size = *size;
      itable_.update(addr, [n = *size](InodeEntry& e) { e.size = n; });
      invalidate(Invalidation{Invalidation::Inode{addr}});
    }
  }
  co_return attr;
}

}  // namespace tolv::ll

// Writes a multiplayer session refuses outright (its connection ended, or the content is more
// than its frames carry) are never sent, and nothing of them stays: a new file is not created
// for content that would be refused, and the buffered bytes of a refused write are taken back,
// so that reads show what the session's document holds.
#include "data/mp_backend.hpp"
#include "ll/tolv_fs.hpp"
#include "ll/tolv_ll.hpp"

namespace tolv::ll {

asio::awaitable<LlResult<void>> TolvLL::admits_new_file(const InodeGuard& parent,
                                                        std::string_view name, uint64_t bytes,
                                                        std::optional<bool> decided) {
  auto where = co_await walk_to_repo(parent.addr());
  // Not inside a repository, or taken out meanwhile: the creation itself says why.
  if (!where) co_return LlResult<void>();
  auto state = co_await data_->repo_state(where->org, where->repo);
  if (!state) co_return LlResult<void>();
  std::string path = where->child_path(name);
  // An ignored file stays here: no backend stores it.
  bool ignored = false;
  if (decided) {
    ignored = *decided;
  } else {
    ignored = co_await entry_is_ignored(parent, *where, path, false);
  }
  if (ignored) co_return LlResult<void>();
  auto admitted = state->backend->admits_content(path, bytes);
  if (!admitted) co_return std::unexpected(LlError(data::DataError(std::move(admitted.error()))));
  co_return LlResult<void>();
}

asio::awaitable<std::optional<uint64_t>> TolvLL::stored_generation(const InodeGuard& inode) {
  auto wal = file_wal();
  if (!wal) co_return std::nullopt;
  co_return co_await wal->stored_generation(inode.addr());
}

asio::awaitable<void> TolvLL::take_back_refused(const InodeGuard& inode, uint64_t stored) {
  auto wal = file_wal();
  if (!wal) co_return;
  co_await wal->take_back(inode.addr(), stored);
}

asio::awaitable<std::shared_ptr<void>> TolvFs::hold_storing(const WriteGate& gate,
                                                            const InodeGuard& file) {
  // Single-player nothing is refused whole, and writes of one file need not wait for each
  // other's upload. The switch gate the write holds (its own, or that of the call it is a step
  // of, such as a copy) keeps the repository in or out of its session meanwhile.
  bool in_session = gate.held && ll_->is_multiplayer(gate.held->first, gate.held->second);
  if (!gate.held && gate.within) {
    for (const auto& [org, repo] : *gate.within)
      in_session = in_session || ll_->is_multiplayer(org, repo);
  }
  if (!in_session) co_return nullptr;
  co_return co_await storing_.hold(file.addr());
}

asio::awaitable<FsResult<void>> TolvFs::store_or_take_back(const InodeGuard& file,
                                                           std::optional<uint64_t> stored) {
  auto flushed = co_await ll_->flush_wal(file);
  if (flushed) co_return FsResult<void>();
  const auto* data = flushed.error().get_if<data::DataError>();
  if (stored && data && data::refused_by_session(*data)) {
    co_await ll_->take_back_refused(file, *stored);
  }
  co_return std::unexpected(FsError(std::move(flushed.error())));
}

}  // namespace tolv::ll

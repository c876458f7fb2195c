// Directories by path: making one directory or every missing one on a path, and listing.
#include "ll/tolv_fs.hpp"

namespace tolv::ll {

namespace {

constexpr uint32_t kDirMode = 0755;

}  // namespace

asio::awaitable<FsResult<void>> TolvFs::mkdir(std::string path, bool recursive) {
  if (recursive) co_return co_await mkdir_all(std::move(path));
  co_return co_await mkdir_one(std::move(path));
}

asio::awaitable<FsResult<void>> TolvFs::mkdir_one(std::string path) {
  auto existing = co_await resolve(path);
  if (existing) co_return std::unexpected(FsError(FsError::AlreadyExists{std::move(path)}));
  if (!existing.error().is<FsError::NotFound>()) {
    co_return std::unexpected(std::move(existing.error()));
  }
  auto parent = co_await resolve_parent(path);
  if (!parent) co_return std::unexpected(std::move(parent.error()));
  auto made = co_await ll_->mkdir(parent->guard, std::move(parent->name), kDirMode);
  if (!made) co_return std::unexpected(FsError(std::move(made.error())));
  co_return FsResult<void>();
}

asio::awaitable<FsResult<void>> TolvFs::mkdir_all(std::string path) {
  auto existing = co_await resolve(path);
  if (existing) {
    if (existing->attr.itype == InodeType::Directory) co_return FsResult<void>();
    co_return std::unexpected(FsError(FsError::AlreadyExists{std::move(path)}));
  }
  // A non-directory on the way is found by the prefix walk below and named as "already exists".
  if (!existing.error().is<FsError::NotFound>() && !existing.error().is<FsError::NotDirectory>()) {
    co_return std::unexpected(std::move(existing.error()));
  }

  auto components = tolv_fs::split_absolute_path(path);
  if (!components) co_return std::unexpected(std::move(components.error()));
  std::string current = root_path();
  for (std::string_view component : *components) {
    if (current.back() != '/') current.push_back('/');
    current.append(component);
    auto prefix = co_await resolve(current);
    if (prefix) {
      if (prefix->attr.itype == InodeType::Directory) continue;
      co_return std::unexpected(FsError(FsError::AlreadyExists{path}));
    }
    if (!prefix.error().is<FsError::NotFound>())
      co_return std::unexpected(std::move(prefix.error()));
    auto parent = co_await resolve_parent(current);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    auto made = co_await ll_->mkdir(parent->guard, std::move(parent->name), kDirMode);
    if (!made) co_return std::unexpected(FsError(std::move(made.error())));
  }

  // The last directory stays in the table for the write or listing that usually follows.
  auto last = co_await resolve(path);
  if (!last) co_return std::unexpected(std::move(last.error()));
  pin(std::move(last->guard));
  co_return FsResult<void>();
}

asio::awaitable<FsResult<std::vector<ListedName>>> TolvFs::readdir(std::string path) {
  auto dir = co_await resolve(path);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  if (dir->attr.itype != InodeType::Directory) {
    co_return std::unexpected(FsError(FsError::NotDirectory{std::move(path)}));
  }
  auto handle = co_await ll_->readdir(dir->guard);
  if (!handle) co_return std::unexpected(FsError(std::move(handle.error())));
  std::vector<DirEntry> entries = co_await ll_->dir_entries(*handle);
  std::vector<ListedName> names;
  names.reserve(entries.size());
  for (DirEntry& e : entries) names.push_back(ListedName{std::move(e.name), e.attr.itype});
  co_return names;
}

asio::awaitable<FsResult<std::vector<std::string>>> TolvFs::readdir_names(std::string path) {
  auto listed = co_await readdir(std::move(path));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<std::string> names;
  names.reserve(listed->size());
  for (ListedName& n : *listed) names.push_back(std::move(n.name));
  co_return names;
}

}  // namespace tolv::ll

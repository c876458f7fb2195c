// Directories by path: making one directory or every missing one on a path, and listing.
#include "ll/tolv_fs.hpp"

namespace tolv::ll {

namespace {

constexpr uint32_t kDirMode = 0755;

}  // namespace

asio::awaitable<FsResult<void>> TolvFs::mkdir_once(std::string path, bool recursive) {
  // A reset that takes out a directory on the way (in a session, after any update) leaves the
  // path as it was: it is made again from the root.
  std::function<asio::awaitable<FsResult<void>>()> step;
  if (recursive) {
    step = [this, path] { return mkdir_all(path); };
  } else {
    step = [this, path] { return mkdir_one(path); };
  }
  co_return co_await through_resets(path, std::move(step));
}

asio::awaitable<FsResult<void>> TolvFs::mkdir_one(std::string path) {
  // Any name that is there, a link whose target is missing included, is in the way: making a
  // directory beside it would hide the committed link under a local directory of its name.
  auto existing = co_await resolve_no_follow(path);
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
  // A non-directory on the way is found by the pass below and named as "already exists".
  if (!existing.error().is<FsError::NotFound>() && !existing.error().is<FsError::NotDirectory>()) {
    co_return std::unexpected(std::move(existing.error()));
  }

  auto components = tolv_fs::split_absolute_path(path);
  if (!components) co_return std::unexpected(std::move(components.error()));
  // One pass from the root: each component is looked up in the directory reached so far and
  // made there when missing, so a deep path costs one step per component rather than a
  // resolution from the root per prefix. Directories passed through stay pinned, as a walk
  // leaves them.
  InodeGuard dir = ll_->guard(kRootIno);
  std::string current = root_path();
  for (size_t i = 0; i < components->size(); ++i) {
    const std::string_view name = (*components)[i];
    if (current.back() != '/') current.push_back('/');
    current.append(name);
    auto child = co_await ll_->lookup(dir, std::string(name));
    if (!child && child.error().is<LlError::PathNotFound>()) {
      // Below a missing name nothing exists yet: the rest is made in one chain.
      std::vector<std::string> rest(components->begin() + static_cast<ptrdiff_t>(i),
                                    components->end());
      auto made = co_await ll_->mkdir_chain(dir, std::move(rest), kDirMode);
      if (!made) co_return std::unexpected(FsError(std::move(made.error())));
      pin(std::move(dir));
      for (size_t j = 0; j + 1 < made->size(); ++j) pin(std::move((*made)[j].guard));
      dir = std::move(made->back().guard);
      break;
    }
    if (!child) {
      if (child.error().is<LlError::NotDirectory>()) {
        co_return std::unexpected(FsError(FsError::AlreadyExists{path}));
      }
      co_return std::unexpected(FsError(std::move(child.error())));
    }
    switch (child->attr.itype) {
      case InodeType::Directory:
        break;
      case InodeType::Symlink: {
        // A link on the way is followed as every resolution follows it, and the missing
        // directories are made in its target. A link leading nowhere is a name that exists
        // when it is the last component, and a missing directory when it is on the way.
        auto through = co_await resolve(current);
        if (!through) {
          if (through.error().is<FsError::NotFound>() && i + 1 == components->size()) {
            co_return std::unexpected(FsError(FsError::AlreadyExists{path}));
          }
          co_return std::unexpected(std::move(through.error()));
        }
        if (through->attr.itype != InodeType::Directory) {
          co_return std::unexpected(FsError(FsError::AlreadyExists{path}));
        }
        child->guard = std::move(through->guard);
        break;
      }
      case InodeType::File:
        co_return std::unexpected(FsError(FsError::AlreadyExists{path}));
    }
    pin(std::move(dir));
    dir = std::move(child->guard);
  }
  // The last directory stays in the table for the write or listing that usually follows.
  pin(std::move(dir));
  co_return FsResult<void>();
}

asio::awaitable<FsResult<std::vector<ListedName>>> TolvFs::readdir_once(std::string path,
                                                                        ViewMarks* marks) {
  auto dir = co_await resolve(path, marks);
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

asio::awaitable<FsResult<std::vector<std::string>>> TolvFs::readdir_names_once(std::string path,
                                                                               ViewMarks* marks) {
  auto listed = co_await readdir_once(std::move(path), marks);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<std::string> names;
  names.reserve(listed->size());
  for (ListedName& n : *listed) names.push_back(std::move(n.name));
  co_return names;
}

}  // namespace tolv::ll

// The path API's operations as callers see them: each runs on one view of its repository, again
// when a switch replaced the repository's backend under it (`TolvFs::on_one_view`).
#include "ll/tolv_fs.hpp"

namespace tolv::ll {

// Named, not built inside the awaiting call: g++ 12 destroys such a temporary twice.
template <class T>
using ViewStep = std::function<asio::awaitable<T>()>;

asio::awaitable<FsResult<std::string>> TolvFs::read_file(std::string path) {
  ViewStep<FsResult<std::string>> step = [this, path] { return read_file_once(path); };
  auto done = co_await on_one_view<FsResult<std::string>>(path, false, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::mkdir(std::string path, bool recursive) {
  ViewStep<FsResult<void>> step = [this, path, recursive] { return mkdir_once(path, recursive); };
  auto done = co_await on_one_view<FsResult<void>>(path, true, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<std::vector<ListedName>>> TolvFs::readdir(std::string path) {
  ViewStep<FsResult<std::vector<ListedName>>> step = [this, path] { return readdir_once(path); };
  auto done = co_await on_one_view<FsResult<std::vector<ListedName>>>(path, false, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<std::vector<std::string>>> TolvFs::readdir_names(std::string path) {
  ViewStep<FsResult<std::vector<std::string>>> step = [this, path] {
    return readdir_names_once(path);
  };
  auto done =
      co_await on_one_view<FsResult<std::vector<std::string>>>(path, false, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::rm(std::string path, bool recursive, bool force) {
  ViewStep<FsResult<void>> step = [this, path, recursive, force] {
    return rm_once(path, recursive, force);
  };
  auto done = co_await on_one_view<FsResult<void>>(path, true, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::cp(std::string from, std::string to, bool recursive) {
  ViewStep<FsResult<void>> step = [this, from, to, recursive] {
    return cp_once(from, to, recursive);
  };
  auto done = co_await on_one_view<FsResult<void>>(to, true, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::mv(std::string from, std::string to) {
  ViewStep<FsResult<void>> step = [this, from, to] { return mv_once(from, to); };
  auto done = co_await on_one_view<FsResult<void>>(from, true, std::move(step));
  co_return done;
}

asio::awaitable<bool> TolvFs::exists(std::string path) {
  ViewStep<bool> step = [this, path] { return exists_once(path); };
  auto done = co_await on_one_view<bool>(path, false, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<InodeAttr>> TolvFs::stat(std::string path) {
  ViewStep<FsResult<InodeAttr>> step = [this, path] { return stat_once(path); };
  auto done = co_await on_one_view<FsResult<InodeAttr>>(path, false, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<InodeAttr>> TolvFs::lstat(std::string path) {
  ViewStep<FsResult<InodeAttr>> step = [this, path] { return lstat_once(path); };
  auto done = co_await on_one_view<FsResult<InodeAttr>>(path, false, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<std::string>> TolvFs::realpath(std::string path) {
  ViewStep<FsResult<std::string>> step = [this, path] { return realpath_once(path); };
  auto done = co_await on_one_view<FsResult<std::string>>(path, false, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::chmod(std::string path, uint32_t mode) {
  ViewStep<FsResult<void>> step = [this, path, mode] { return chmod_once(path, mode); };
  auto done = co_await on_one_view<FsResult<void>>(path, true, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::utimes(std::string path, WallTime atime, WallTime mtime) {
  ViewStep<FsResult<void>> step = [this, path, atime, mtime] {
    return utimes_once(path, atime, mtime);
  };
  auto done = co_await on_one_view<FsResult<void>>(path, true, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::symlink(std::string target, std::string path) {
  ViewStep<FsResult<void>> step = [this, target, path] { return symlink_once(target, path); };
  auto done = co_await on_one_view<FsResult<void>>(path, true, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<std::string>> TolvFs::readlink(std::string path) {
  ViewStep<FsResult<std::string>> step = [this, path] { return readlink_once(path); };
  auto done = co_await on_one_view<FsResult<std::string>>(path, false, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::set_metadata(
    std::string path, std::map<std::string, std::optional<std::string>> entries) {
  ViewStep<FsResult<void>> step = [this, path, entries] {
    return set_metadata_once(path, entries);
  };
  auto done = co_await on_one_view<FsResult<void>>(path, true, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<data::XattrMap>> TolvFs::get_metadata(std::string path) {
  ViewStep<FsResult<data::XattrMap>> step = [this, path] { return get_metadata_once(path); };
  auto done = co_await on_one_view<FsResult<data::XattrMap>>(path, false, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::clear_metadata(std::string path) {
  ViewStep<FsResult<void>> step = [this, path] { return clear_metadata_once(path); };
  auto done = co_await on_one_view<FsResult<void>>(path, true, std::move(step));
  co_return done;
}

}  // namespace tolv::ll

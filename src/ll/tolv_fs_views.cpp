// The path API's operations as callers see them. A read runs on one view of every repository it
// goes into, again when a switch replaced a repository's backend under it (`TolvFs::on_one_view`);
// a mutation holds off the switches of every repository it lands in until it ends
// (`TolvFs::on_one_change`), so that a tree walk, a copy or a call through a link never lands
// partly in one change and partly in another.
#include <algorithm>

#include "base/text.hpp"
#include "ll/tolv_fs.hpp"

namespace tolv::ll {

namespace {

// Named, not built inside the awaiting call: g++ 12 destroys such a temporary twice.
template <class T>
using ReadStep = std::function<asio::awaitable<T>(ViewMarks*)>;
template <class T>
using ChangeStep = std::function<asio::awaitable<T>(const std::set<RepoKey>&)>;

// Repositories gates are held on and a call finds it lands in: at most this many rounds of
// taking the gates again, for links that switches keep rewriting.
constexpr int kLandingRounds = 8;

}  // namespace

template <class T>
asio::awaitable<T> TolvFs::on_one_view(std::string path, ReadStep<T> op) {
  auto components = tolv_fs::split_absolute_path(path);
  for (int attempt = 1;; ++attempt) {
    ViewMarks marks;
    if (components && components->size() >= 2) {
      marks.note(*ll_, (*components)[0], (*components)[1]);
      // Between a switch's change of backend and the end of its reset, the view is neither (a
      // switch that starts after the note is met by the check after the step).
      if (attempt < kResetRetries && marks.unsettled()) {
        co_await ll_->view_settled(std::string((*components)[0]), std::string((*components)[1]));
        continue;
      }
    }
    T done = co_await op(&marks);
    if (attempt >= kResetRetries) co_return done;
    const std::vector<RepoKey> moved = marks.moved(*ll_);
    if (moved.empty()) co_return done;
    for (const RepoKey& key : moved) co_await ll_->view_settled(key.first, key.second);
  }
}

template <class T>
asio::awaitable<T> TolvFs::on_one_change(std::vector<Landing> lands, ChangeStep<T> op) {
  // A path the call refuses is refused before anything is asked of the service.
  if (std::any_of(lands.begin(), lands.end(),
                  [](const Landing& l) { return l.path.find('\0') != std::string::npos; })) {
    const std::set<RepoKey> none;
    T refused = co_await op(none);
    co_return refused;
  }
  // First guess: the repositories the paths name. Under the gates the switches they hold off
  // cannot move what the paths lead to; where a link leads elsewhere, the gates are taken again.
  std::set<RepoKey> wanted;
  for (const Landing& l : lands) {
    auto components = tolv_fs::split_absolute_path(l.path);
    if (components && components->size() >= 2) wanted.emplace((*components)[0], (*components)[1]);
  }
  for (int round = 1;; ++round) {
    std::vector<std::shared_ptr<void>> held;
    held.reserve(wanted.size());
    for (const RepoKey& key : wanted) {  // in the set's order: by organisation, then name
      auto gate = co_await ll_->hold_off_switches(key.first, key.second);
      held.push_back(std::move(gate));
    }
    std::set<RepoKey> found;
    for (const Landing& l : lands) {
      auto at = co_await landing_repo(l.path, l.follow);
      if (at) found.insert(std::move(*at));
    }
    const bool inside = std::includes(wanted.begin(), wanted.end(), found.begin(), found.end());
    if (inside || round >= kLandingRounds) {
      T done = co_await op(wanted);
      co_return done;
    }
    held.clear();
    wanted.insert(found.begin(), found.end());
  }
}

asio::awaitable<FsResult<std::string>> TolvFs::read_file(std::string path) {
  ReadStep<FsResult<std::string>> step = [this, path](ViewMarks* m) {
    return read_file_once(path, m);
  };
  auto done = co_await on_one_view<FsResult<std::string>>(path, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::mkdir(std::string path, bool recursive) {
  ChangeStep<FsResult<void>> step = [this, path, recursive](const std::set<RepoKey>&) {
    return mkdir_once(path, recursive);
  };
  std::vector<Landing> lands{{path, true}};
  auto done = co_await on_one_change<FsResult<void>>(std::move(lands), std::move(step));
  co_return done;
}

asio::awaitable<FsResult<std::vector<ListedName>>> TolvFs::readdir(std::string path) {
  ReadStep<FsResult<std::vector<ListedName>>> step = [this, path](ViewMarks* m) {
    return readdir_once(path, m);
  };
  auto done = co_await on_one_view<FsResult<std::vector<ListedName>>>(path, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<std::vector<std::string>>> TolvFs::readdir_names(std::string path) {
  ReadStep<FsResult<std::vector<std::string>>> step = [this, path](ViewMarks* m) {
    return readdir_names_once(path, m);
  };
  auto done = co_await on_one_view<FsResult<std::vector<std::string>>>(path, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::rm(std::string path, bool recursive, bool force) {
  ChangeStep<FsResult<void>> step = [this, path, recursive, force](const std::set<RepoKey>&) {
    return rm_once(path, recursive, force);
  };
  // A link is removed itself: where it lies, not where it leads.
  std::vector<Landing> lands{{path, false}};
  auto done = co_await on_one_change<FsResult<void>>(std::move(lands), std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::cp(std::string from, std::string to, bool recursive) {
  ChangeStep<FsResult<void>> step = [this, from, to, recursive](const std::set<RepoKey>& held) {
    return cp_once(from, to, recursive, held);
  };
  // The source too: what is copied comes from one view of it.
  std::vector<Landing> lands{{from, true}, {to, true}};
  auto done = co_await on_one_change<FsResult<void>>(std::move(lands), std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::mv(std::string from, std::string to) {
  ChangeStep<FsResult<void>> step = [this, from, to](const std::set<RepoKey>&) {
    return mv_once(from, to);
  };
  std::vector<Landing> lands{{from, false}, {to, false}};
  auto done = co_await on_one_change<FsResult<void>>(std::move(lands), std::move(step));
  co_return done;
}

asio::awaitable<bool> TolvFs::exists(std::string path) {
  ReadStep<bool> step = [this, path](ViewMarks* m) { return exists_once(path, m); };
  auto done = co_await on_one_view<bool>(path, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<InodeAttr>> TolvFs::stat(std::string path) {
  ReadStep<FsResult<InodeAttr>> step = [this, path](ViewMarks* m) { return stat_once(path, m); };
  auto done = co_await on_one_view<FsResult<InodeAttr>>(path, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<InodeAttr>> TolvFs::lstat(std::string path) {
  ReadStep<FsResult<InodeAttr>> step = [this, path](ViewMarks* m) { return lstat_once(path, m); };
  auto done = co_await on_one_view<FsResult<InodeAttr>>(path, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<std::string>> TolvFs::realpath(std::string path) {
  ReadStep<FsResult<std::string>> step = [this, path](ViewMarks* m) {
    return realpath_once(path, m);
  };
  auto done = co_await on_one_view<FsResult<std::string>>(path, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::chmod(std::string path, uint32_t mode) {
  ChangeStep<FsResult<void>> step = [this, path, mode](const std::set<RepoKey>&) {
    return chmod_once(path, mode);
  };
  std::vector<Landing> lands{{path, true}};
  auto done = co_await on_one_change<FsResult<void>>(std::move(lands), std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::utimes(std::string path, WallTime atime, WallTime mtime) {
  ChangeStep<FsResult<void>> step = [this, path, atime, mtime](const std::set<RepoKey>&) {
    return utimes_once(path, atime, mtime);
  };
  std::vector<Landing> lands{{path, true}};
  auto done = co_await on_one_change<FsResult<void>>(std::move(lands), std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::symlink(std::string target, std::string path) {
  // A target the call refuses is refused before anything is asked of the service.
  if (target.size() > kMaxSymlinkTarget || target.find('\0') != std::string::npos ||
      !base::is_valid_utf8(target)) {
    auto refused = co_await symlink_once(std::move(target), std::move(path));
    co_return refused;
  }
  ChangeStep<FsResult<void>> step = [this, target, path](const std::set<RepoKey>&) {
    return symlink_once(target, path);
  };
  std::vector<Landing> lands{{path, false}};
  auto done = co_await on_one_change<FsResult<void>>(std::move(lands), std::move(step));
  co_return done;
}

asio::awaitable<FsResult<std::string>> TolvFs::readlink(std::string path) {
  ReadStep<FsResult<std::string>> step = [this, path](ViewMarks* m) {
    return readlink_once(path, m);
  };
  auto done = co_await on_one_view<FsResult<std::string>>(path, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::set_metadata(
    std::string path, std::map<std::string, std::optional<std::string>> entries) {
  ChangeStep<FsResult<void>> step = [this, path, entries](const std::set<RepoKey>&) {
    return set_metadata_once(path, entries);
  };
  std::vector<Landing> lands{{path, true}};
  auto done = co_await on_one_change<FsResult<void>>(std::move(lands), std::move(step));
  co_return done;
}

asio::awaitable<FsResult<data::XattrMap>> TolvFs::get_metadata(std::string path) {
  ReadStep<FsResult<data::XattrMap>> step = [this, path](ViewMarks* m) {
    return get_metadata_once(path, m);
  };
  auto done = co_await on_one_view<FsResult<data::XattrMap>>(path, std::move(step));
  co_return done;
}

asio::awaitable<FsResult<void>> TolvFs::clear_metadata(std::string path) {
  ChangeStep<FsResult<void>> step = [this, path](const std::set<RepoKey>&) {
    return clear_metadata_once(path);
  };
  std::vector<Landing> lands{{path, true}};
  auto done = co_await on_one_change<FsResult<void>>(std::move(lands), std::move(step));
  co_return done;
}

}  // namespace tolv::ll

// The descriptor-relative, iterative tree walk of working directories.
#include "storage/dir_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolv::storage {
namespace {

// Descriptors the walk keeps open below the top; deeper trees reopen ancestors through "..".
constexpr size_t kHeldDescriptors = 32;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Level {
  int fd = -1;  // -1 while closed to bound the descriptors held
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;                  // in the parent
  std::vector<std::string> subdirs;  // still to visit
  size_t next = 0;
};

bool locked_by_someone(int fd) {
  return ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool is_dir_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Reads the entries of `level`: directories are kept to visit, everything else is removed at
// once when the walk removes.
void list(Level& level, bool remove) {
  const int listing = ::fcntl(level.fd, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  ::rewinddir(d);
  while (dirent* ent = ::readdir(d)) {
    const std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    bool dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) dir = is_dir_at(level.fd, ent->d_name);
    if (!dir && remove && ::unlinkat(level.fd, ent->d_name, 0) != 0 && errno == EISDIR) dir = true;
    if (dir) level.subdirs.emplace_back(n);
  }
  ::closedir(d);
}

}  // namespace

TreeWalk walk_tree(int top, const TreeWalkOptions& options) {
  struct stat st {};
  if (::fstat(top, &st) != 0) return TreeWalk::kFailed;
  const uid_t me = ::geteuid();
  std::vector<Level> stack;
  stack.push_back(Level{top, st.st_dev, st.st_ino, {}, {}, 0});
  list(stack.back(), options.remove);

  auto finish = [&stack, top](TreeWalk outcome) {
    for (Level& l : stack) {
      if (l.fd >= 0 && l.fd != top) ::close(l.fd);
    }
    return outcome;
  };

  while (true) {
    if (options.stop != nullptr && options.stop->load(std::memory_order_relaxed)) {
      return finish(TreeWalk::kStopped);
    }
    Level& cur = stack.back();
    if (cur.next < cur.subdirs.size()) {
      std::string name = std::move(cur.subdirs[cur.next++]);
      const int fd = ::openat(cur.fd, name.c_str(), kDirFlags);
      if (fd < 0) {
        // Swapped for a link or a file since it was listed: never followed, only removed.
        if ((errno == ELOOP || errno == ENOTDIR) && options.remove) {
          ::unlinkat(cur.fd, name.c_str(), 0);
        }
        continue;
      }
      struct stat sub {};
      if (::fstat(fd, &sub) != 0 || sub.st_uid != me) {
        ::close(fd);  // another user's directory: not ours to empty
        continue;
      }
      if (options.stop_at_locks && locked_by_someone(fd)) {
        ::close(fd);
        return finish(TreeWalk::kLocked);
      }
      stack.push_back(Level{fd, sub.st_dev, sub.st_ino, std::move(name), {}, 0});
      list(stack.back(), options.remove);
      if (stack.size() > kHeldDescriptors + 1) {
        Level& far = stack[stack.size() - kHeldDescriptors - 1];
        if (far.fd >= 0 && far.fd != top) {
          ::close(far.fd);
          far.fd = -1;
        }
      }
      continue;
    }
    if (stack.size() == 1) return finish(TreeWalk::kDone);

    Level done = std::move(stack.back());
    stack.pop_back();
    Level& parent = stack.back();
    if (parent.fd < 0) {
      const int up = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat there {};
      if (up < 0 || ::fstat(up, &there) != 0 || there.st_dev != parent.dev ||
          there.st_ino != parent.ino) {
        if (up >= 0) ::close(up);
        ::close(done.fd);
        return finish(TreeWalk::kFailed);  // moved away meanwhile: nothing to go back to
      }
      parent.fd = up;
      if (options.stop_at_locks && locked_by_someone(up)) {
        ::close(done.fd);
        return finish(TreeWalk::kLocked);
      }
    }
    ::close(done.fd);
    if (options.remove) ::unlinkat(parent.fd, done.name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace tolv::storage

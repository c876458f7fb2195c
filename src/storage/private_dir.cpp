// Claiming, emptying and releasing private working directories.
#include "storage/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "storage/dir_tree.hpp"

namespace tolv::storage {
namespace {

namespace fs = std::filesystem;

std::atomic<uint64_t> g_sibling_counter{0};

// How many locations `claim` tries before it gives up: the wanted one, then siblings.
constexpr int kClaimAttempts = 64;

// Removes everything inside the open directory `dir`, never following a symbolic link.
std::expected<void, IoError> empty_dir_at(int dir, const fs::path& shown) {
  const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return std::unexpected(IoError::last_os("dup " + shown.string()));
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    const int e = errno;
    ::close(listing);
    return std::unexpected(IoError::os(e, "opendir " + shown.string()));
  }
  ::rewinddir(d);
  struct Name {
    std::string name;
    bool is_dir;
  };
  std::vector<Name> names;
  while (dirent* ent = ::readdir(d)) {
    const std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.push_back({std::string(n), ent->d_type == DT_DIR});
  }
  ::closedir(d);

  for (const Name& n : names) {
    const fs::path entry = shown / n.name;
    if (!n.is_dir && ::unlinkat(dir, n.name.c_str(), 0) == 0) continue;
    if (!n.is_dir && errno != EISDIR && errno != EPERM) {
      if (errno == ENOENT) continue;
      return std::unexpected(IoError::last_os("unlink " + entry.string()));
    }
    const int sub = ::openat(dir, n.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(IoError::last_os("open " + entry.string()));
    }
    auto emptied = empty_dir_at(sub, entry);
    ::close(sub);
    if (!emptied) return emptied;
    if (::unlinkat(dir, n.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected(IoError::last_os("rmdir " + entry.string()));
    }
  }
  return {};
}

bool is_refusal(int e) { return e == ELOOP || e == ENOTDIR || e == EACCES || e == EPERM; }

// Takes `candidate` if it is usable: the open, locked, emptied directory, or nothing when it is
// in use or not ours (so the caller tries another name).
std::expected<std::optional<int>, IoError> try_take(const fs::path& candidate) {
  if (::mkdir(candidate.c_str(), 0700) != 0 && errno != EEXIST) {
    if (is_refusal(errno)) return std::nullopt;
    return std::unexpected(IoError::last_os("mkdir " + candidate.string()));
  }
  const int fd = ::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (is_refusal(errno)) return std::nullopt;
    return std::unexpected(IoError::last_os("open " + candidate.string()));
  }
  auto give_up = [fd]() -> std::expected<std::optional<int>, IoError> {
    ::close(fd);
    return std::nullopt;
  };
  struct stat held {};
  if (::fstat(fd, &held) != 0 || held.st_uid != ::geteuid()) return give_up();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return give_up();
    const IoError err = IoError::last_os("flock " + candidate.string());
    ::close(fd);
    return std::unexpected(err);
  }
  // The lock is on the directory we opened; the name must still lead to it (the former owner
  // may have removed it between our open and our lock).
  struct stat named {};
  if (::lstat(candidate.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    return give_up();
  }
  if (::fchmod(fd, 0700) != 0) {
    const IoError err = IoError::last_os("chmod " + candidate.string());
    ::close(fd);
    return std::unexpected(err);
  }
  if (auto emptied = empty_dir_at(fd, candidate); !emptied) {
    ::close(fd);
    return std::unexpected(emptied.error());
  }
  return fd;
}

}  // namespace

std::expected<void, IoError> create_private_dirs(const fs::path& path) {
  if (path.empty()) return std::unexpected(IoError::os(EINVAL, "mkdir (empty path)"));
  fs::path prefix;
  for (const fs::path& part : path) {
    prefix /= part;
    if (part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::last_os("mkdir " + prefix.string()));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(IoError::last_os("stat " + path.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::os(ENOTDIR, "mkdir " + path.string()));
  return {};
}

std::expected<void, IoError> create_owned_dir(const fs::path& path) {
  if (auto made = create_private_dirs(path); !made) return made;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(IoError::last_os("stat " + path.string()));
  if (S_ISLNK(st.st_mode)) return std::unexpected(IoError::os(ELOOP, "open " + path.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::os(ENOTDIR, "open " + path.string()));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(IoError::os(EACCES, "use directory of another user " + path.string()));
  }
  return {};
}

namespace {

// The working directories this process made, by exact name, until they are gone. Never
// destroyed, since the exit handler reads it.
struct MadeDirs {
  struct Made {
    dev_t dev = 0;
    ino_t ino = 0;     // 0 while the name is being taken
    int kept_fd = -1;  // the lock of one that outlived its `PrivateDir`
  };
  std::mutex mu;
  std::map<fs::path, Made> dirs;
};
MadeDirs& made_dirs() {
  static auto* m = new MadeDirs();
  return *m;
}

bool is_made(const fs::path& path) {
  std::lock_guard lk(made_dirs().mu);
  return made_dirs().dirs.contains(path);
}

void forget_made(const fs::path& path) {
  std::lock_guard lk(made_dirs().mu);
  made_dirs().dirs.erase(path);
}

// The bases given to `use_temp_base` and the threads clearing their leftovers. Never destroyed.
struct Cleaners {
  std::mutex mu;
  std::vector<fs::path> bases;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
};
Cleaners& cleaners() {
  static auto* c = new Cleaners();
  return *c;
}

// Stops the removals of leftovers and waits for the entry each has in hand.
void stop_cleaners() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(cleaners().mu);
    cleaners().stop.store(true);
    threads.swap(cleaners().threads);
  }
  for (std::thread& t : threads) t.join();
}

// A process that never calls `remove_own_work_dirs` (a program other than the addon) still
// stops and joins the removals when it exits, instead of ending with threads never joined.
struct StopCleanersAtExit {
  ~StopCleanersAtExit() { stop_cleaners(); }
};

// The pid in a working directory's name, "{prefix}{pid}-...".
std::optional<pid_t> work_dir_pid(std::string_view name) {
  for (std::string_view prefix : kTempWorkDirPrefixes) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    const size_t end = rest.find('-');
    const std::string_view digits = rest.substr(0, end);
    if (end == std::string_view::npos || digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    pid_t pid = 0;
    for (char c : digits) pid = pid * 10 + (c - '0');
    return pid;
  }
  return std::nullopt;
}

bool has_ended(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

bool same_dir(int fd, int parent, const char* name) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Removes the leftover `name` in the open directory `base`: a real directory of this user that
// nobody holds locked, at any level. Our lock on it stays until it is gone, so no process takes
// it meanwhile.
void remove_leftover(int base, const std::string& name, const std::atomic<bool>& stop) {
  const int fd = ::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      walk_tree(fd, {.stop_at_locks = true, .remove = false, .stop = &stop}) == TreeWalk::kDone &&
      walk_tree(fd, {.stop_at_locks = true, .remove = true, .stop = &stop}) == TreeWalk::kDone &&
      same_dir(fd, base, name.c_str())) {
    ::unlinkat(base, name.c_str(), AT_REMOVEDIR);
  }
  ::close(fd);
}

void remove_leftovers(const fs::path& base, const std::atomic<bool>& stop) {
  const fs::path shown = base.empty() ? fs::path(".") : base;
  const int dir = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const pid_t self = ::getpid();
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0))) {
    while (dirent* ent = ::readdir(d)) {
      // A pid that runs here is taken to be alive. One that runs nowhere here may still be a
      // live process's in another PID namespace: only the lock tells. A name with our own pid
      // that we did not make is left alone: whoever put it there, it is not ours.
      const std::optional<pid_t> pid = work_dir_pid(ent->d_name);
      if (pid && *pid != self && has_ended(*pid)) names.emplace_back(ent->d_name);
    }
    ::closedir(d);
  }
  for (const std::string& name : names) {
    if (stop.load(std::memory_order_relaxed)) break;
    if (is_made(base / name)) continue;
    remove_leftover(dir, name, stop);
  }
  ::close(dir);
}

}  // namespace

void use_temp_base(const fs::path& base) {
  static StopCleanersAtExit stop_at_exit;
  Cleaners& c = cleaners();
  std::lock_guard lk(c.mu);
  if (std::find(c.bases.begin(), c.bases.end(), base) != c.bases.end()) return;
  c.bases.push_back(base);
  if (c.stop.load()) return;
  // The thread takes no signal meant for the process.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    c.threads.emplace_back([base, &stop = c.stop] { remove_leftovers(base, stop); });
  } catch (const std::system_error&) {
    // No thread to spare: the leftovers stay for a later process.
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

namespace {

// Removes the directory `made` at `path` with all it holds, and closes its kept lock.
void remove_made(const fs::path& path, const MadeDirs::Made& made) {
  if (made.ino == 0) return;
  const fs::path parent_path = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int parent = ::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string name = path.filename().string();
  int fd = made.kept_fd;
  if (fd < 0 && parent >= 0) {
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  struct stat st {};
  // Only the very directory we made, still under its name.
  if (parent >= 0 && fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == made.dev &&
      st.st_ino == made.ino && same_dir(fd, parent, name.c_str())) {
    walk_tree(fd, {.stop_at_locks = false, .remove = true, .stop = nullptr});
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
  if (fd >= 0) ::close(fd);
  if (parent >= 0) ::close(parent);
}

}  // namespace

void remove_own_work_dirs() {
  stop_cleaners();

  std::map<fs::path, MadeDirs::Made> dirs;
  {
    std::lock_guard lk(made_dirs().mu);
    dirs.swap(made_dirs().dirs);
  }
  for (const auto& [path, made] : dirs) remove_made(path, made);
}

void remove_own_work_dir(const fs::path& path) {
  MadeDirs::Made made;
  {
    std::lock_guard lk(made_dirs().mu);
    auto it = made_dirs().dirs.find(path);
    // One whose `PrivateDir` still lives (no kept lock) is in use.
    if (it == made_dirs().dirs.end() || it->second.kept_fd < 0) return;
    made = it->second;
    made_dirs().dirs.erase(it);
  }
  remove_made(path, made);
}

std::expected<PrivateDir, IoError> PrivateDir::claim(const fs::path& wanted_in) {
  fs::path wanted = wanted_in;
  if (!wanted.has_filename()) wanted = wanted.parent_path();
  if (wanted.empty())
    return std::unexpected(IoError::os(EINVAL, "claim working directory (empty path)"));
  if (wanted.has_parent_path()) {
    if (auto made = create_private_dirs(wanted.parent_path()); !made) {
      return std::unexpected(made.error());
    }
  }
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    fs::path candidate = wanted;
    if (attempt > 0) {
      const uint64_t n = g_sibling_counter.fetch_add(1, std::memory_order_relaxed);
      candidate.replace_filename(wanted.filename().string() + "-" + std::to_string(::getpid()) +
                                 "-" + std::to_string(n));
    }
    auto taken = try_take(candidate);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return PrivateDir(std::move(candidate), **taken);
  }
  return std::unexpected(
      IoError::message("no usable private working directory at or beside " + wanted.string()));
}

namespace {

// Makes `path` and takes it: the open, locked directory, or nothing when the name is taken or
// was lost before the lock (the caller draws another name).
std::expected<std::optional<int>, IoError> take_fresh(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return std::nullopt;
    return std::unexpected(IoError::last_os("mkdir " + path.string()));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || is_refusal(errno)) return std::nullopt;
    return std::unexpected(IoError::last_os("open " + path.string()));
  }
  // Another process's clean-up may take the new, empty directory between our mkdir and our
  // lock. Either it holds the lock (ours fails), or it has removed the directory by the time we
  // hold it (the name no longer leads to it): in both cases the name is lost, never shared.
  struct stat held {
  }, named{};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 ||
      ::lstat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino || held.st_uid != ::geteuid()) {
    ::close(fd);
    return std::nullopt;
  }
  {
    std::lock_guard lk(made_dirs().mu);
    MadeDirs::Made& made = made_dirs().dirs[path];
    made.dev = held.st_dev;
    made.ino = held.st_ino;
  }
  return fd;
}

}  // namespace

std::expected<PrivateDir, IoError> PrivateDir::create_fresh(
    const fs::path& first, const std::function<fs::path()>& redraw) {
  constexpr int kAttempts = 16;
  fs::path path = first;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) path = redraw();
    if (path.has_parent_path()) {
      if (auto made = create_private_dirs(path.parent_path()); !made) {
        return std::unexpected(made.error());
      }
    }
    {
      // Recorded before it exists, so that this process's own clean-up never takes it.
      std::lock_guard lk(made_dirs().mu);
      if (!made_dirs().dirs.try_emplace(path).second) continue;
    }
    auto taken = take_fresh(path);
    if (taken && *taken) return PrivateDir(std::move(path), **taken, true);
    forget_made(path);
    if (!taken) return std::unexpected(taken.error());
  }
  return std::unexpected(IoError::os(EEXIST, "mkdir " + path.string()));
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      made_(std::exchange(other.made_, false)) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    made_ = std::exchange(other.made_, false);
  }
  return *this;
}

PrivateDir::~PrivateDir() { release(); }

void PrivateDir::release() {
  if (fd_ < 0) return;
  // Remove it only while the name still leads to the directory we hold; a non-empty directory
  // stays (rmdir refuses it).
  struct stat held {
  }, named{};
  const bool named_so = ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
                        held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  if (named_so && ::rmdir(path_.c_str()) != 0 && made_) {
    // A directory we made that stays (a write log's kept files): still ours, so still locked,
    // until the process ends and removes it.
    std::lock_guard lk(made_dirs().mu);
    if (auto it = made_dirs().dirs.find(path_); it != made_dirs().dirs.end()) {
      it->second.kept_fd = std::exchange(fd_, -1);
      return;
    }
  }
  if (made_) forget_made(path_);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tolv::storage

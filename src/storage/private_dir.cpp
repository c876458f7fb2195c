// Claiming, emptying and releasing private working directories.
#include "storage/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

std::expected<void, IoError> create_fresh_dir(const fs::path& path) {
  if (path.has_parent_path()) {
    if (auto made = create_private_dirs(path.parent_path()); !made) return made;
  }
  // mkdir neither follows nor replaces what is at the name.
  if (::mkdir(path.c_str(), 0700) != 0)
    return std::unexpected(IoError::last_os("mkdir " + path.string()));
  return {};
}

namespace {

// The bases given to `use_temp_base`; never destroyed, since the exit handler reads it.
struct TempBases {
  std::mutex mu;
  std::vector<fs::path> bases;
};
TempBases& temp_bases() {
  static auto* b = new TempBases();
  return *b;
}

// What the name of a working directory drawn under a temporary base tells.
struct WorkDirName {
  pid_t pid = 0;
  // "{prefix}{pid}-{counter}-{16 hex digits}", as this version draws them; older ones lack the
  // last part.
  bool fresh = false;
};

bool all_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

std::optional<WorkDirName> parse_work_dir_name(std::string_view name) {
  constexpr std::string_view kDigits = "0123456789";
  for (std::string_view prefix : kTempWorkDirPrefixes) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    const size_t end = rest.find('-');
    const std::string_view pid_text = rest.substr(0, end);
    if (end == std::string_view::npos || !all_of(pid_text, kDigits) || pid_text.size() > 9) {
      return std::nullopt;
    }
    WorkDirName parsed;
    for (char c : pid_text) parsed.pid = parsed.pid * 10 + (c - '0');
    rest.remove_prefix(end + 1);
    const size_t dash = rest.find('-');
    parsed.fresh = dash != std::string_view::npos && all_of(rest.substr(0, dash), kDigits) &&
                   rest.size() - dash - 1 == 16 && all_of(rest.substr(dash + 1), "0123456789abcdef");
    return parsed;
  }
  return std::nullopt;
}

bool has_ended(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes the directory `name` in the open directory `base` with everything in it, when it is a
// real directory of this user and, for another process's, nobody holds it locked (our own heaps
// hold ours).
void remove_work_dir(int base, const std::string& name, const fs::path& shown, bool ours) {
  const int fd = ::openat(base, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
      (ours || ::flock(fd, LOCK_EX | LOCK_NB) == 0) && empty_dir_at(fd, shown)) {
    ::unlinkat(base, name.c_str(), AT_REMOVEDIR);
  }
  ::close(fd);
}

// Removes the working directories under `base` whose name `gone` says are over.
template <class Gone>
void remove_work_dirs(const fs::path& base, bool ours, Gone gone) {
  const fs::path shown = base.empty() ? fs::path(".") : base;
  const int dir = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0))) {
    while (dirent* ent = ::readdir(d)) {
      const std::optional<WorkDirName> parsed = parse_work_dir_name(ent->d_name);
      if (parsed && gone(*parsed)) names.emplace_back(ent->d_name);
    }
    ::closedir(d);
  }
  for (const std::string& name : names) remove_work_dir(dir, name, shown / name, ours);
  ::close(dir);
}

}  // namespace

void use_temp_base(const fs::path& base) {
  {
    std::lock_guard lk(temp_bases().mu);
    auto& bases = temp_bases().bases;
    if (std::find(bases.begin(), bases.end(), base) != bases.end()) return;
    bases.push_back(base);
  }
  const pid_t self = ::getpid();
  remove_work_dirs(base, false, [self](const WorkDirName& n) {
    return n.pid != self && has_ended(n.pid);
  });
}

void remove_own_work_dirs() {
  std::vector<fs::path> bases;
  {
    std::lock_guard lk(temp_bases().mu);
    bases = temp_bases().bases;
  }
  const pid_t self = ::getpid();
  for (const fs::path& base : bases) {
    // Only names as this process draws them: one it never drew is not its own.
    remove_work_dirs(base, true, [self](const WorkDirName& n) { return n.pid == self && n.fresh; });
  }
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

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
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
  if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    ::rmdir(path_.c_str());
  }
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tolv::storage

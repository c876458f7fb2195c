// Claiming, emptying and releasing private working directories.
#include "storage/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

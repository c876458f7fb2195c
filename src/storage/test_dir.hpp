// A fresh temporary directory for one test, removed with everything in it at the end.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tolv::storage::testing {

class TestDir {
 public:
  TestDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolv-storage-test-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs `body` in a child process in which `dir` is a fresh tmpfs of `size` (mount's "size="
// option, e.g. "1m"), mounted in a mount namespace of the child's own: the mount goes with the
// child however it ends. Answers the child's wait status (a crash shows as its signal), or
// nothing when this machine cannot mount one (it needs root). The child ends with `body`'s
// answer, without running the parent's clean-up.
inline std::optional<int> on_small_tmpfs(const std::filesystem::path& dir, const std::string& size,
                                         const std::function<int()>& body) {
  constexpr int kCannotMount = 77;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    const std::string options = "size=" + size;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ::_exit(kCannotMount);
    }
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return std::nullopt;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotMount) return std::nullopt;
  return status;
}

// The expectations of a child of `on_small_tmpfs`, which cannot report through the test
// framework: each failure is printed; the child answers `code()`.
struct ChildChecks {
  int failed = 0;
  void expect(bool ok, const char* what, int line) {
    if (ok) return;
    std::fprintf(stderr, "line %d: expected %s\n", line, what);
    ++failed;
  }
  int code() const { return failed == 0 ? 0 : 1; }
};
#define CHILD_EXPECT(checks, ...) \
  (checks).expect(static_cast<bool>(__VA_ARGS__), #__VA_ARGS__, __LINE__)

// Fills the file system of `dir` with the file `dir`/filler until about `left` bytes are free.
inline bool fill_until(const std::filesystem::path& dir, uint64_t left) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return false;
  const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> piece(64 * 1024, 1);
  for (uint64_t n = free > left ? free - left : 0; n > 0;) {
    const ssize_t w = ::write(fd, piece.data(), std::min<uint64_t>(n, piece.size()));
    if (w <= 0) break;
    n -= static_cast<uint64_t>(w);
  }
  ::close(fd);
  return true;
}

}  // namespace tolv::storage::testing

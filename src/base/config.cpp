// Defaults of the configuration record and derivation of the working directories.
#include "base/config.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>

namespace tolv::base {
namespace {

std::atomic<uint64_t> g_unique_dir_counter{0};

std::filesystem::path temp_base() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

// 16 hexadecimal digits nobody can guess, so that no other user can plant a link or a directory
// at a name before an instance takes it.
std::string unpredictable_part() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    std::random_device device;
    bits = (static_cast<uint64_t>(device()) << 32) ^ device();
  }
  return fmt::format("{:016x}", bits);
}

}  // namespace

std::filesystem::path temp_base_dir() { return temp_base(); }

std::filesystem::path default_wal_dir() { return temp_base() / "tolvfs-wal"; }

FsConfig FsConfig::defaults() {
  FsConfig c;
  c.wal.dir = default_wal_dir();
  c.api_base_url = std::string(kDefaultApiBaseUrl);
  c.vcs_url = std::string(kDefaultVcsUrl);
  c.uid = ::getuid();
  c.gid = ::getgid();
  return c;
}

FsConfig FsConfig::with_orgs(std::vector<OrgConfig> new_orgs) && {
  orgs = std::move(new_orgs);
  return std::move(*this);
}

std::filesystem::path unique_temp_dir(std::string_view prefix) {
  const uint64_t n = g_unique_dir_counter.fetch_add(1, std::memory_order_relaxed);
  // Appended piece by piece: g++ 12 at -O3 reports a false overlap (-Wrestrict) for the
  // temporaries of `"-" + std::to_string(...)`.
  std::string name(prefix);
  name.append("-").append(std::to_string(::getpid())).append("-").append(std::to_string(n));
  name.append("-").append(unpredictable_part());
  return temp_base() / name;
}

WorkingDirs derive_working_dirs(const FsConfig& config) {
  WorkingDirs dirs;
  const std::filesystem::path* disk = config.cache.disk.dir();
  dirs.ephemeral = disk ? *disk / "ephemeral" : unique_temp_dir("tolvfs-ephemeral");

  const std::filesystem::path fallback = default_wal_dir();
  std::filesystem::path candidate =
      (config.wal.dir == fallback && disk) ? *disk / "wal" : config.wal.dir;
  dirs.wal = candidate == fallback ? unique_temp_dir("tolvfs-wal") : candidate;
  return dirs;
}

std::string rest_base_url(std::string_view api_base_url) {
  return std::string(api_base_url) + "/v1";
}

}  // namespace tolv::base

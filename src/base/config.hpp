// The file-system configuration record `FsConfig`, its defaults and the working directories
// derived from it.
//
// The binding builds the record from the defaults, replaces the organisation list and sets the
// disk cache and endpoints; it is then moved into the inode layer and never changed. Nothing
// here is read from a file or, apart from TMPDIR, from the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.hpp"
#include "base/secret.hpp"

namespace tolv::base {

// Deployment values: the service's default REST and VCS endpoints.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.tolv.dev";
inline constexpr std::string_view kDefaultVcsUrl = "https://vcs.tolv.dev";

struct PrefetchConfig {
  // A walk descends into a subtree only while its depth is below this; absent: no limit.
  std::optional<uint64_t> max_depth;
  // Background fetches running at once.
  size_t concurrency = 8;
  // Fill ratio of the blob cache at which walks stop descending.
  double fill_threshold = 0.8;
  bool enabled = true;
};

// The optional on-disk cache tier: none, a directory whose pool size the cache registry
// decides, or a directory with a fixed pool size.
class DiskCacheConfig {
 public:
  enum class Kind { None, Auto, Enabled };

  static DiskCacheConfig none() { return {}; }
  static DiskCacheConfig automatic(std::filesystem::path dir) {
    return DiskCacheConfig(Kind::Auto, std::move(dir), 0);
  }
  static DiskCacheConfig enabled(std::filesystem::path dir, uint64_t max_size_bytes) {
    return DiskCacheConfig(Kind::Enabled, std::move(dir), max_size_bytes);
  }

  Kind kind() const { return kind_; }
  // The directory, for the Auto and Enabled states; null otherwise.
  const std::filesystem::path* dir() const { return kind_ == Kind::None ? nullptr : &dir_; }
  // The fixed pool size of the Enabled state.
  std::optional<uint64_t> max_size_bytes() const {
    return kind_ == Kind::Enabled ? std::optional(max_size_bytes_) : std::nullopt;
  }

 private:
  DiskCacheConfig() = default;
  DiskCacheConfig(Kind k, std::filesystem::path dir, uint64_t max)
      : kind_(k), dir_(std::move(dir)), max_size_bytes_(max) {}
  Kind kind_ = Kind::None;
  std::filesystem::path dir_;
  uint64_t max_size_bytes_ = 0;
};

struct CacheConfig {
  // Memory budget of the "trees" and "blobs" caches: absent means automatic (the registry
  // shares its budget among automatic instances), a value is an explicit claim.
  std::optional<uint64_t> memory;
  DiskCacheConfig disk = DiskCacheConfig::none();
};

struct RepoConfig {
  std::string name;
  // Absent when neither a bookmark nor a change was named: the data layer chooses.
  std::optional<RevTarget> rev;
  bool read_only = false;
};

struct OrgConfig {
  std::string name;
  SecretString api_key;  // wiped when the record is dropped
  std::vector<RepoConfig> repos;
  // Absent: "mount all" mode. Present: only these repositories are mounted.
  std::optional<std::set<std::string>> mounted_repos;
};

struct WalConfig {
  std::filesystem::path dir;  // before derivation; see derive_working_dirs
  std::chrono::milliseconds idle_delay{500};
  std::chrono::milliseconds max_delay{500};
  std::chrono::milliseconds sweep_period{100};
  uint64_t chunk_size = 64ull << 20;
};

struct FsConfig {
  PrefetchConfig prefetch;
  CacheConfig cache;
  std::vector<OrgConfig> orgs;
  WalConfig wal;
  std::string api_base_url;
  std::string vcs_url;
  uint32_t uid = 0;
  uint32_t gid = 0;

  // The defaults: TMPDIR is read once, for the default write-log directory; uid and gid are
  // the process's real ids.
  static FsConfig defaults();
  // The record with `orgs` in place of the old list (whose keys are wiped as it is dropped).
  FsConfig with_orgs(std::vector<OrgConfig> new_orgs) &&;
};

// TMPDIR (or "/tmp" when unset) joined with "tolvfs-wal".
std::filesystem::path default_wal_dir();

// TMPDIR, or "/tmp" when it is unset (an empty TMPDIR is the empty path).
std::filesystem::path temp_base_dir();

// A fresh per-instance directory name: TMPDIR (or "/tmp") joined with
// "{prefix}-{pid}-{counter}-{random}", the counter being process-wide and never reused and the
// random part 16 hexadecimal digits that no other user can predict. The pid tells the
// directories of ended processes apart. An empty TMPDIR yields the bare name. Creates nothing on
// disk.
std::filesystem::path unique_temp_dir(std::string_view prefix);

struct WorkingDirs {
  std::filesystem::path ephemeral;
  std::filesystem::path wal;
};

// The ephemeral and write-log directories of an instance, derived in that order (so an
// instance without a disk cache draws two counter values, ephemeral first).
WorkingDirs derive_working_dirs(const FsConfig& config);

// The REST base URL of an organisation's client: api_base_url followed by "/v1".
std::string rest_base_url(std::string_view api_base_url);

}  // namespace tolv::base

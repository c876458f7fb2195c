// `CacheRegistry`: the process-wide authority over the memory and disk that the cache bundles
// of all file-system instances may use.
//
// The memory budget is fixed when the registry is made: total RAM / 32, at least 320 MiB
// (8 GiB of RAM is assumed when it cannot be read). A claim asks for an explicit byte count or
// for an automatic share; automatic claims share equally what explicit claims leave of the
// budget (0, with a WARN, when a share would fall below 16 MiB), and every claim, hook
// installation and release re-balances them through their resize hooks. Disk: an explicit
// setting is granted as given; an automatic one gets a pool of a tenth of the free space of
// its mount, only when no other live claim holds a pool on that mount (first wins) and at
// least 1,048,576,000 bytes are free there; otherwise the claim runs memory-only (WARN).
//
// The operating-system probes (total memory, stat, statvfs) are injectable for tests; the
// process-wide instance uses the real ones.
//
// Thread-safety: one mutex guards the registry; every public operation holds it from start to
// end, including the probes, the warnings and the resize hooks. Hooks run on the calling
// thread and must not call back into the registry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/config.hpp"

namespace tolv::cache {

inline constexpr std::string_view kRegistryTarget = "tolv_core::tolv_data::cache::registry";

struct MemoryRequest {
  enum class Kind { Auto, Explicit };
  Kind kind = Kind::Auto;
  uint64_t bytes = 0;  // Explicit only

  static MemoryRequest automatic() { return {}; }
  static MemoryRequest explicit_bytes(uint64_t n) { return {Kind::Explicit, n}; }
};

// Called with the new automatic memory share in bytes.
using ResizeHook = std::move_only_function<void(uint64_t)>;

struct ClaimGrant {
  // The configured path and the disk bytes granted; absent for a memory-only claim.
  std::optional<std::pair<std::filesystem::path, uint64_t>> disk;
  uint64_t id = 0;
  uint64_t memory = 0;
};

struct SystemProbes {
  // Total RAM in bytes, or nothing when it cannot be read.
  std::function<std::optional<uint64_t>()> total_ram;
  // The device number of `path` (following symbolic links), or nothing when its metadata
  // cannot be read.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> device_of;
  // Bytes available to unprivileged users on the file system of `path` (f_bavail × f_frsize),
  // or nothing when statvfs fails.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_bytes;

  // sysinfo, stat and statvfs.
  static SystemProbes os();
};

class CacheRegistry {
 public:
  static constexpr uint64_t kMinBudget = 335'544'320;      // 320 MiB
  static constexpr uint64_t kFallbackRam = 8'589'934'592;  // 8 GiB
  static constexpr uint64_t kMinAutoShare = 16'777'216;    // 16 MiB
  static constexpr uint64_t kMinDiskFree = 1'048'576'000;  // pool >= 100 MiB

  // A registry of its own (tests); logs INFO "cache registry initialized".
  explicit CacheRegistry(SystemProbes probes);
  CacheRegistry(const CacheRegistry&) = delete;
  CacheRegistry& operator=(const CacheRegistry&) = delete;

  // The process-wide registry, made on first use with the real probes.
  static CacheRegistry& global();

  ClaimGrant claim(MemoryRequest memory, base::DiskCacheConfig disk);
  void set_resize_hook(uint64_t id, ResizeHook hook);
  void release(uint64_t id);

  uint64_t memory_budget() const { return memory_budget_; }
  uint64_t total_ram() const { return total_ram_; }
  // The mount identity of `path` or of its nearest existing ancestor.
  std::optional<uint64_t> mount_id(const std::filesystem::path& path) const;
  // The number of live claims.
  size_t claims() const;

 private:
  struct DiskClaim {
    enum class Kind { None, Explicit, Auto };
    Kind kind = Kind::None;
    std::filesystem::path path;
    uint64_t mount_id = 0;
  };
  struct ClaimEntry {
    MemoryRequest memory;
    DiskClaim disk;
    uint64_t pool = 0;
    uint64_t id = 0;
    std::optional<ResizeHook> hook;
  };

  uint64_t per_auto_budget_locked(bool adding) const;
  void rebalance_locked();
  // The nearest existing ancestor of `path` (the path itself included).
  std::optional<std::filesystem::path> nearest_existing(const std::filesystem::path& path) const;

  SystemProbes probes_;
  uint64_t total_ram_ = 0;
  uint64_t memory_budget_ = 0;
  mutable std::mutex mu_;
  std::vector<ClaimEntry> entries_;
  uint64_t next_id_ = 0;
};

}  // namespace tolv::cache

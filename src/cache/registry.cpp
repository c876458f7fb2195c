// The cache registry: budget arithmetic, disk pools per mount, re-balancing.
#include "cache/registry.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <algorithm>

#include "runtime/trace.hpp"

namespace tolv::cache {

namespace trace = runtime::trace;

SystemProbes SystemProbes::os() {
  SystemProbes p;
  p.total_ram = []() -> std::optional<uint64_t> {
    struct sysinfo si;
    if (::sysinfo(&si) != 0) return std::nullopt;
    // sysinfo counts RAM in units of mem_unit bytes. Both factors are widened first so that the
    // product is formed in 64 bits.
    return uint64_t{si.totalram} * uint64_t{si.mem_unit};
  };
  p.device_of = [](const std::filesystem::path& path) -> std::optional<uint64_t> {
    struct stat st;
    // Any stat failure gives nothing, not only a missing path, so nearest_existing also climbs
    // past a directory that may not be searched.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_dev);
  };
  p.free_bytes = [](const std::filesystem::path& path) -> std::optional<uint64_t> {
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    return uint64_t{vfs.f_bavail} * uint64_t{vfs.f_frsize};
  };
  return p;
}

CacheRegistry::CacheRegistry(SystemProbes probes) : probes_(std::move(probes)) {
  // Only total_ram may be left unset. The other two probes are called without a check, so they
  // must be set before mount_id or an automatic disk claim is used.
  total_ram_ = probes_.total_ram ? probes_.total_ram().value_or(kFallbackRam) : kFallbackRam;
  // The floor applies below 10 GiB of RAM: 8 GiB / 32 is 256 MiB, which is raised to 320 MiB.
  // Neither value changes afterwards, so their getters need no lock.
  memory_budget_ = std::max(total_ram_ / 32, kMinBudget);
  trace::event(
      trace::Level::Info, kRegistryTarget, "cache registry initialized",
      {trace::field("total_ram", total_ram_), trace::field("memory_budget", memory_budget_)});
}

// Initialization of a function-local static is thread-safe, so concurrent first callers get the
// same registry.
CacheRegistry& CacheRegistry::global() {
  // Never destroyed: releases may run from anywhere until the process ends.
  static CacheRegistry* const g = new CacheRegistry(SystemProbes::os());
  return *g;
}

size_t CacheRegistry::claims() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

std::optional<std::filesystem::path> CacheRegistry::nearest_existing(
    const std::filesystem::path& path) const {
  const std::string& text = path.native();
  // The probes hand the path to C calls that stop at the first NUL and would examine a different,
  // shorter path.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path candidate = path;
  for (;;) {
    if (candidate.empty()) return std::nullopt;
    if (probes_.device_of(candidate)) return candidate;
    std::filesystem::path parent = candidate.parent_path();
    // The root is its own parent, so without this check the loop would not end when even "/"
    // cannot be read. A relative path ends at the empty check instead: "rel/dir", "rel", "".
    if (parent == candidate) return std::nullopt;
    candidate = std::move(parent);
  }
}

// Takes no lock, since it reads only the probes. claim calls it while holding mu_, so locking the
// non-recursive mutex here would deadlock.
std::optional<uint64_t> CacheRegistry::mount_id(const std::filesystem::path& path) const {
  auto existing = nearest_existing(path);
  if (!existing) return std::nullopt;
  return probes_.device_of(*existing);
}

// The caller holds mu_. With adding set, one automatic claim that is not yet in entries_ is
// counted too. Example: a budget of 320 MiB with 100 MiB claimed explicitly and two automatic
// claims gives 110 MiB each.
uint64_t CacheRegistry::per_auto_budget_locked(bool adding) const {
  uint64_t explicit_claimed = 0;
  uint64_t auto_count = adding ? 1 : 0;
  for (const auto& e : entries_) {
    if (e.memory.kind == MemoryRequest::Kind::Explicit) {
      explicit_claimed += e.memory.bytes;
    } else {
      ++auto_count;
    }
  }
  // With no automatic claim there is nothing to divide by, and no warning is due.
  if (auto_count == 0) return 0;
  // Explicit claims are granted without a check against the budget, so they may exceed it; the
  // remainder then stays at 0 instead of wrapping.
  const uint64_t left = memory_budget_ > explicit_claimed ? memory_budget_ - explicit_claimed : 0;
  const uint64_t per_auto = left / auto_count;
  if (per_auto < kMinAutoShare) {
    trace::event(trace::Level::Warn, kRegistryTarget,
                 "cache memory budget exhausted — auto-sized caches will be minimal",
                 {trace::field("memory_budget", memory_budget_),
                  trace::field("explicit_claimed", explicit_claimed),
                  trace::field("auto_count", auto_count), trace::field("per_auto", per_auto)});
    return 0;
  }
  return per_auto;
}

void CacheRegistry::rebalance_locked() {
  const uint64_t share = per_auto_budget_locked(false);
  for (auto& e : entries_) {
    if (e.memory.kind == MemoryRequest::Kind::Auto && e.hook) (*e.hook)(share);
  }
}

ClaimGrant CacheRegistry::claim(MemoryRequest memory, base::DiskCacheConfig disk) {
  std::lock_guard lk(mu_);
  const uint64_t id = next_id_++;
  ClaimEntry entry;
  entry.memory = memory;
  entry.id = id;
  ClaimGrant grant;
  grant.id = id;

  switch (disk.kind()) {
    case base::DiskCacheConfig::Kind::None:
      break;
    case base::DiskCacheConfig::Kind::Enabled: {
      // An enabled setting must carry both a size and a directory, as they are dereferenced
      // unchecked. No probe is consulted and no other claim is looked at.
      const uint64_t size = *disk.max_size_bytes();
      entry.disk = DiskClaim{DiskClaim::Kind::Explicit, *disk.dir(), 0};
      entry.pool = size;
      grant.disk.emplace(*disk.dir(), size);
      break;
    }
    case base::DiskCacheConfig::Kind::Auto: {
      const std::filesystem::path& path = *disk.dir();
      const std::string path_text = path.string();
      // Recorded before the checks below. Each of them that fails leaves pool at 0 and the grant
      // without a disk, and such an entry does not hold the mount.
      entry.disk = DiskClaim{DiskClaim::Kind::Auto, path, 0};
      const auto m = mount_id(path);
      if (!m) {
        trace::event(trace::Level::Warn, kRegistryTarget,
                     "could not determine mount id for disk cache path — disk disabled",
                     {trace::field("path", path_text)});
        break;
      }
      entry.disk.mount_id = *m;
      bool taken = false;
      for (const auto& other : entries_) {
        if (other.disk.kind == DiskClaim::Kind::Explicit) {
          // Explicit entries store no mount id, so it is worked out anew from the path on every
          // automatic claim.
          taken = mount_id(other.disk.path) == m;
        } else if (other.disk.kind == DiskClaim::Kind::Auto) {
          taken = other.disk.mount_id == *m && other.pool > 0;
        }
        // Each pass overwrites taken, so without this break a later claim on another mount would
        // undo a match.
        if (taken) break;
      }
      if (taken) {
        trace::event(trace::Level::Warn, kRegistryTarget,
                     "disk cache pool already claimed by another TolvFileSystem on this mount — "
                     "new bundle will run memory-only. Set DiskCacheConfig::Enabled { "
                     "max_size_bytes } to opt out of the first-wins rule.",
                     {trace::field("path", path_text), trace::field("mount_id", *m)});
        break;
      }
      uint64_t disk_free = 0;
      if (auto existing = nearest_existing(path)) {
        // A failed reading counts as 0 bytes free and so ends in the disabled case below.
        disk_free = probes_.free_bytes(*existing).value_or(0);
      }
      const uint64_t pool = disk_free / 10;
      if (disk_free < kMinDiskFree) {
        trace::event(trace::Level::Warn, kRegistryTarget,
                     "disk cache pool below minimum bundle size — disk disabled",
                     {trace::field("disk_free", disk_free), trace::field("pool", pool),
                      trace::field("path", path_text)});
        break;
      }
      // At least 104,857,600 here, never 0, which lets the scan above use pool > 0 as the sign of
      // a held mount.
      entry.pool = pool;
      grant.disk.emplace(path, pool);
      break;
    }
  }

  // The new entry is not in entries_ yet, hence the argument true. The re-balance after the push
  // counts the same claims with false, so newcomer and older claims get the same share.
  grant.memory =
      memory.kind == MemoryRequest::Kind::Explicit ? memory.bytes : per_auto_budget_locked(true);
  entries_.push_back(std::move(entry));
  rebalance_locked();
  return grant;
}

// The re-balance at the end calls the new hook at once if the claim is automatic, so it learns of
// any change since the claim was granted. For an unknown id the hook is destroyed without being
// called.
void CacheRegistry::set_resize_hook(uint64_t id, ResizeHook hook) {
  // Declared before the lock so that it is destroyed after the unlock: destroying a hook can run
  // destructors of whatever it captured, and these may need the registry.
  std::optional<ResizeHook> dropped;
  std::lock_guard lk(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const ClaimEntry& e) { return e.id == id; });
  if (it != entries_.end()) {
    dropped = std::move(it->hook);
    it->hook.emplace(std::move(hook));
  } else {
    dropped.emplace(std::move(hook));
  }
  rebalance_locked();
}

void CacheRegistry::release(uint64_t id) {
  // What the removed entries hold (hooks with their caches) is dropped after the lock.
  std::vector<ClaimEntry> removed;
  std::lock_guard lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->id == id) {
      removed.push_back(std::move(*it));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // Only memory is shared out again. A disk pool that became free goes to a later claim, not to a
  // living memory-only one.
  rebalance_locked();
}

}  // namespace tolv::cache

/*
 * Tests the registry's budget arithmetic, hook calls and disk grants against a pretend machine, so
 * no result depends on the real RAM or disks. A test fills a FakeSystem, builds a registry from
 * its probes, makes claims and checks the grants. Warnings are read from a process-wide trace
 * capture, which tests clear before they count.
 */
#include "cache/registry.hpp"

#include <gtest/gtest.h>

#include <map>

#include "runtime/trace_capture.hpp"

namespace tolv::cache {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

// A pretend machine: RAM, which paths exist on which device, free space per path.
struct FakeSystem {
  std::optional<uint64_t> ram = 8 * GiB;
  std::map<fs::path, uint64_t> devices;
  std::map<fs::path, uint64_t> free;

  SystemProbes probes() {
    SystemProbes p;
    p.total_ram = [this] { return ram; };
    p.device_of = [this](const fs::path& path) -> std::optional<uint64_t> {
      auto it = devices.find(path);
      if (it == devices.end()) return std::nullopt;
      return it->second;
    };
    p.free_bytes = [this](const fs::path& path) -> std::optional<uint64_t> {
      auto it = free.find(path);
      if (it == free.end()) return std::nullopt;
      return it->second;
    };
    return p;
  }
};

// Counts everything captured since the last clear, including events from earlier tests, so a
// caller that expects an exact number clears the capture first.
size_t warnings(std::string_view prefix) {
  size_t n = 0;
  for (const auto& e : runtime::trace::global_capture()->events()) {
    if (e.level == runtime::trace::Level::Warn && e.message.starts_with(prefix)) ++n;
  }
  return n;
}

TEST(CacheRegistry, MemoryBudgetFromRam) {
  struct Case {
    std::optional<uint64_t> ram;
    uint64_t total;
    uint64_t budget;
  };
  // Without a reading 8 GiB is assumed, and 8 GiB / 32 = 256 MiB is below the floor of 320 MiB, as
  // is 4 GiB / 32 = 128 MiB. The other two are above it: 16 GiB / 32 = 512 MiB and 64 GiB / 32 = 2
  // GiB.
  const Case cases[] = {
      {std::nullopt, 8 * GiB, 320 * MiB},
      {16 * GiB, 16 * GiB, 512 * MiB},
      {4 * GiB, 4 * GiB, 320 * MiB},
      {64 * GiB, 64 * GiB, 2 * GiB},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.ram = c.ram;
    CacheRegistry r(sys.probes());
    EXPECT_EQ(r.total_ram(), c.total);
    EXPECT_EQ(r.memory_budget(), c.budget);
  }
}

TEST(CacheRegistry, InitializedEvent) {
  auto cap = runtime::trace::global_capture();
  cap->clear();
  FakeSystem sys;
  sys.ram = 16 * GiB;
  CacheRegistry r(sys.probes());
  auto ev = cap->events_with_message("cache registry initialized");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, runtime::trace::Level::Info);
  EXPECT_EQ(ev[0].target, "tolv_core::tolv_data::cache::registry");
  EXPECT_EQ(*ev[0].field("total_ram"), runtime::trace::FieldValue(uint64_t{16 * GiB}));
  EXPECT_EQ(*ev[0].field("memory_budget"), runtime::trace::FieldValue(uint64_t{512 * MiB}));
}

TEST(CacheRegistry, AutoSharesRebalanceThroughHooks) {
  FakeSystem sys;
  CacheRegistry r(sys.probes());
  const auto none = base::DiskCacheConfig::none();
  auto a = r.claim(MemoryRequest::automatic(), none);
  EXPECT_EQ(a.memory, 335'544'320u);
  std::vector<uint64_t> seen;
  r.set_resize_hook(a.id, [&](uint64_t v) { seen.push_back(v); });
  // Installing the hook already calls it once, with the whole budget, as this is the only
  // automatic claim.
  EXPECT_EQ(seen, std::vector<uint64_t>({335'544'320}));
  auto b = r.claim(MemoryRequest::automatic(), none);
  EXPECT_EQ(b.memory, 167'772'160u);
  // The second claim halves the share, 335,544,320 / 2, and the first holder hears of it through
  // its hook before claim returns.
  EXPECT_EQ(seen.back(), 167'772'160u);
  r.release(b.id);
  EXPECT_EQ(seen.back(), 335'544'320u);
  EXPECT_EQ(r.claims(), 1u);
  EXPECT_NE(a.id, b.id);
}

TEST(CacheRegistry, TwentyAutoClaimsFitAndTheTwentyFirstExhausts) {
  auto cap = runtime::trace::global_capture();
  FakeSystem sys;
  CacheRegistry r(sys.probes());
  // 999 is a marker that no share can equal, so a hook that was not called would show.
  std::vector<uint64_t> last(21, 999);
  uint64_t twentieth = 0;
  for (int i = 0; i < 20; ++i) {
    auto g = r.claim(MemoryRequest::automatic(), base::DiskCacheConfig::none());
    twentieth = g.memory;
    r.set_resize_hook(g.id, [&last, i](uint64_t v) { last[i] = v; });
  }
  // 335,544,320 / 20 is exactly 16,777,216, the smallest share still granted. With 21 claims it
  // would be 15,978,300, so everyone drops to 0.
  EXPECT_EQ(twentieth, 16'777'216u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(last[i], 16'777'216u) << i;
  cap->clear();
  EXPECT_EQ(warnings("cache memory budget exhausted"), 0u);
  auto g = r.claim(MemoryRequest::automatic(), base::DiskCacheConfig::none());
  EXPECT_EQ(g.memory, 0u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(last[i], 0u) << i;
  // Once for the newcomer's share, once for the re-balance.
  EXPECT_EQ(warnings("cache memory budget exhausted"), 2u);
  auto ev =
      cap->events_with_message("cache memory budget exhausted — auto-sized caches will be minimal");
  EXPECT_EQ(*ev[0].field("auto_count"), runtime::trace::FieldValue(uint64_t{21}));
  // The event carries the computed share, although the share handed out is 0.
  EXPECT_EQ(*ev[0].field("per_auto"), runtime::trace::FieldValue(uint64_t{335'544'320 / 21}));
}

TEST(CacheRegistry, ExplicitClaimsSaturateAndAreNeverCalledBack) {
  FakeSystem sys;
  CacheRegistry r(sys.probes());
  // 400 MiB is more than the whole budget of 320 MiB and is still granted in full. What is left
  // for automatic claims stops at 0.
  auto e = r.claim(MemoryRequest::explicit_bytes(400 * MiB), base::DiskCacheConfig::none());
  EXPECT_EQ(e.memory, 400 * MiB);
  bool explicit_called = false;
  r.set_resize_hook(e.id, [&](uint64_t) { explicit_called = true; });
  auto a = r.claim(MemoryRequest::automatic(), base::DiskCacheConfig::none());
  EXPECT_EQ(a.memory, 0u);
  EXPECT_FALSE(explicit_called);
}

// With no automatic claim alive, the share calculation returns before it can warn, whether the id
// released is known or not.
TEST(CacheRegistry, NoAutoLeftNoWarningNoHook) {
  auto cap = runtime::trace::global_capture();
  FakeSystem sys;
  CacheRegistry r(sys.probes());
  auto e = r.claim(MemoryRequest::explicit_bytes(1), base::DiskCacheConfig::none());
  cap->clear();
  r.release(e.id);
  r.release(12345);  // unknown id: nothing removed, still re-balanced
  bool called = false;
  r.set_resize_hook(777, [&](uint64_t) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(warnings("cache memory budget exhausted"), 0u);
  EXPECT_EQ(r.claims(), 0u);
}

TEST(CacheRegistry, ReplacedHookIsDroppedAndUnknownIdDropsTheHook) {
  FakeSystem sys;
  CacheRegistry r(sys.probes());
  auto a = r.claim(MemoryRequest::automatic(), base::DiskCacheConfig::none());
  auto token = std::make_shared<int>(0);
  // The hook takes over the only strong reference, so the weak pointer expires exactly when the
  // registry destroys the hook.
  std::weak_ptr<int> weak = token;
  r.set_resize_hook(a.id, [t = std::move(token)](uint64_t) {});
  EXPECT_FALSE(weak.expired());
  r.set_resize_hook(a.id, [](uint64_t) {});
  EXPECT_TRUE(weak.expired());
  auto other = std::make_shared<int>(0);
  std::weak_ptr<int> weak2 = other;
  r.set_resize_hook(99, [o = std::move(other)](uint64_t) {});
  // No claim has id 99. The hook must be gone when the call returns, not kept for a claim that may
  // come later.
  EXPECT_TRUE(weak2.expired());
}

TEST(CacheRegistry, AutoDiskPoolFromFreeSpaceOfNearestExistingAncestor) {
  struct Case {
    uint64_t free;
    std::optional<uint64_t> pool;
  };
  // A tenth of 1,048,576,000 is 104,857,600, the smallest pool. One byte less free would give
  // 104,857,599, and the disk is refused.
  const Case cases[] = {
      {1'048'576'000, 104'857'600},
      {1'048'575'999, std::nullopt},
      {100 * GiB, 10 * GiB},
  };
  for (const auto& c : cases) {
    auto cap = runtime::trace::global_capture();
    cap->clear();
    FakeSystem sys;
    sys.devices["/"] = 1;
    sys.devices["/data"] = 7;
    // Free space is known for "/data" alone, so the claim succeeds only if the registry measures
    // the nearest existing ancestor and not the configured path. Device 7 instead of 1 shows that
    // the climb stops there and does not go on to "/".
    sys.free["/data"] = c.free;
    CacheRegistry r(sys.probes());
    EXPECT_EQ(r.mount_id("/data/not/yet/there"), 7u);
    auto g = r.claim(MemoryRequest::automatic(),
                     base::DiskCacheConfig::automatic("/data/not/yet/there"));
    if (c.pool) {
      ASSERT_TRUE(g.disk);
      // The grant names the configured path, not the ancestor that was measured.
      EXPECT_EQ(g.disk->first, fs::path("/data/not/yet/there"));
      EXPECT_EQ(g.disk->second, *c.pool);
    } else {
      EXPECT_FALSE(g.disk);
      auto ev =
          cap->events_with_message("disk cache pool below minimum bundle size — disk disabled");
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(*ev[0].field("pool"), runtime::trace::FieldValue(uint64_t{104'857'599}));
    }
  }
}

TEST(CacheRegistry, AutoDiskDegradesWithoutMountOrStatvfs) {
  auto cap = runtime::trace::global_capture();
  cap->clear();
  FakeSystem sys;  // no path exists at all
  CacheRegistry r(sys.probes());
  // The climb goes from "rel/dir" to "rel" to the empty path and finds nothing.
  auto g = r.claim(MemoryRequest::automatic(), base::DiskCacheConfig::automatic("rel/dir"));
  EXPECT_FALSE(g.disk);
  EXPECT_EQ(warnings("could not determine mount id"), 1u);

  sys.devices["/d"] = 3;  // exists, but statvfs fails
  auto g2 = r.claim(MemoryRequest::automatic(), base::DiskCacheConfig::automatic("/d"));
  EXPECT_FALSE(g2.disk);
  EXPECT_EQ(warnings("disk cache pool below minimum bundle size"), 1u);

  // Without the NUL check the climb would reach "/d", which exists by now, and return 3.
  std::string with_nul = "/d/a";
  with_nul += '\0';
  EXPECT_FALSE(r.mount_id(fs::path(with_nul)));
}

TEST(CacheRegistry, FirstAutoClaimOnAMountWins) {
  auto cap = runtime::trace::global_capture();
  FakeSystem sys;
  sys.devices["/m"] = 5;
  sys.devices["/m/a"] = 5;
  sys.devices["/m/b"] = 5;
  sys.devices["/other"] = 6;
  sys.free["/m/a"] = sys.free["/m/b"] = sys.free["/other"] = 20 * GiB;
  CacheRegistry r(sys.probes());
  auto first = r.claim(MemoryRequest::automatic(), base::DiskCacheConfig::automatic("/m/a"));
  ASSERT_TRUE(first.disk);
  cap->clear();
  // A different directory on the same device 5: the mount decides, not the path.
  auto second = r.claim(MemoryRequest::automatic(), base::DiskCacheConfig::automatic("/m/b"));
  EXPECT_FALSE(second.disk);
  EXPECT_EQ(warnings("disk cache pool already claimed by another TolvFileSystem on this mount"),
            1u);
  auto elsewhere = r.claim(MemoryRequest::automatic(), base::DiskCacheConfig::automatic("/other"));
  EXPECT_TRUE(elsewhere.disk);
  // Once the holder goes, a later claim may get the pool; the memory-only one stays so.
  r.release(first.id);
  auto third = r.claim(MemoryRequest::automatic(), base::DiskCacheConfig::automatic("/m/b"));
  EXPECT_TRUE(third.disk);
}

TEST(CacheRegistry, AutoClaimWithoutPoolDoesNotBlockTheMount) {
  FakeSystem sys;
  sys.devices["/m"] = 5;
  sys.devices["/m/big"] = 5;
  // With 10 bytes free the first claim gets no pool, and a claim without a pool does not hold
  // device 5, so the second one succeeds.
  sys.free["/m"] = 10;
  sys.free["/m/big"] = 20 * GiB;
  CacheRegistry r(sys.probes());
  auto poor = r.claim(MemoryRequest::automatic(), base::DiskCacheConfig::automatic("/m"));
  EXPECT_FALSE(poor.disk);
  auto rich = r.claim(MemoryRequest::automatic(), base::DiskCacheConfig::automatic("/m/big"));
  EXPECT_TRUE(rich.disk);
}

TEST(CacheRegistry, EnabledClaimsBlockAutoAndAreNeverMeasured) {
  FakeSystem sys;
  sys.devices["/m"] = 5;
  sys.free["/m"] = 20 * GiB;
  CacheRegistry r(sys.probes());
  // "/m/x" does not exist and resolves to "/m" on device 5. Even with a size of 0 this claim
  // blocks the mount, because explicit claims are matched by mount alone.
  auto e1 = r.claim(MemoryRequest::automatic(), base::DiskCacheConfig::enabled("/m/x", 0));
  ASSERT_TRUE(e1.disk);
  EXPECT_EQ(e1.disk->second, 0u);
  auto e2 = r.claim(MemoryRequest::automatic(), base::DiskCacheConfig::enabled("/nowhere", 5));
  ASSERT_TRUE(e2.disk);  // not measured, not blocked
  EXPECT_EQ(e2.disk->second, 5u);
  // 20 GiB are free here, so only the explicit claim can be the reason for the refusal. The
  // "/nowhere" claim has no mount and matches nothing.
  auto a = r.claim(MemoryRequest::automatic(), base::DiskCacheConfig::automatic("/m"));
  EXPECT_FALSE(a.disk);
}

}  // namespace
}  // namespace tolv::cache

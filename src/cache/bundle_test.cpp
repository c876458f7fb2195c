/*
 * Builds real bundles and caches over a registry with a faked machine, and checks their
 * capacities, directories, claims and encodings against worked numbers. Bundle tests pass a config
 * through `BundleFixture::bundle`, which hands `CacheBundle::create` the fixture's own registry
 * instead of the global one, so claims in one fixture cannot change the shares in another. The
 * weight, key and encoding tests call the builders and free functions directly. Where a value has
 * to come back from disk, the test flushes the disk writes before looking it up.
 */
#include "cache/bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "cache/metrics_store.hpp"
#include "cache/test_support.hpp"

namespace tolv::cache {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Fills the whole id with one byte, so different arguments give different ids and equal arguments
// equal ones.
base::CommitId id_of(uint8_t b) {
  base::CommitId::Bytes bytes{};
  bytes.fill(b);
  return base::CommitId(bytes);
}

// `kind` keeps its default. Size and mode matter only to the encoding tests, since the weight
// counts just the name and the ids.
sdk::TreeEntryRecord file_entry(std::string name, uint8_t id) {
  sdk::TreeEntryRecord e;
  e.name = std::move(name);
  e.object = sdk::TreeEntryRecord::Blob{id_of(id)};
  e.size = 42;
  e.mode = 100644;
  return e;
}

// A registry over a pretend machine (8 GiB RAM, so a 320 MiB budget), with every directory
// under `root` on device 1 and `free` bytes free there.
struct RegistryFixture {
  uint64_t free = 20ull << 30;
  fs::path root;
  std::unique_ptr<CacheRegistry> registry;

  explicit RegistryFixture(fs::path r) : root(std::move(r)) {
    SystemProbes p;
    p.total_ram = [] { return std::optional<uint64_t>(8ull << 30); };
    p.device_of = [](const fs::path& path) -> std::optional<uint64_t> {
      struct stat st;
      // A path that does not exist has no device, just as on a real machine; the existing ones all
      // share a single device.
      if (::stat(path.c_str(), &st) != 0) return std::nullopt;
      return 1;
    };
    // Captures `this` and reads `free` at each call, so a test can change it after construction.
    // For the same reason the fixture must stay at its address while the registry is in use.
    p.free_bytes = [this](const fs::path&) -> std::optional<uint64_t> { return free; };
    registry = std::make_unique<CacheRegistry>(std::move(p));
  }
};

// Member order matters: `reg` is built from `dir`, and destruction runs backwards, so the runtime
// goes last. Tests declare the fixture before their bundle, because the bundle's destructor still
// calls the registry.
struct BundleFixture {
  runtime::Runtime rt{"bundle-test", 2};
  TempDir dir;
  RegistryFixture reg{dir.path()};
  std::shared_ptr<CacheMetricsStore> store = std::make_shared<CacheMetricsStore>();

  std::expected<std::unique_ptr<CacheBundle>, errors::DataError> bundle(base::CacheConfig config) {
    // Trees and blobs get separate registries that write to the same store.
    return CacheBundle::create(config, std::make_shared<InMemoryRegistry>(store),
                               std::make_shared<InMemoryRegistry>(store), rt.executor(),
                               *reg.registry);
  }
};

TEST(CacheBundle, MemorySplits) {
  struct Case {
    std::optional<uint64_t> memory;
    uint64_t trees;
    uint64_t blobs;
  };
  // The trees' part is an integer division and the blobs get what remains, so 7 bytes split into 1
  // and 6. The automatic budget of 335,544,320 bytes gives the trees 67,108,864.
  const Case cases[] = {
      {std::nullopt, 67'108'864, 268'435'456},  // one automatic claim: the whole 320 MiB
      {7, 1, 6},
      {0, 0, 0},
      {100'000'000, 20'000'000, 80'000'000},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps its claim the only one, so an automatic claim gets the
    // whole budget.
    BundleFixture f;
    auto b = f.bundle(base::CacheConfig{c.memory, base::DiskCacheConfig::none()});
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->trees()->capacity(), c.trees);
    EXPECT_EQ((*b)->blobs()->capacity(), c.blobs);
    EXPECT_FALSE((*b)->trees()->has_disk());
    EXPECT_EQ((*b)->blob_disk_bytes(), 0u);
  }
}

TEST(CacheBundle, DiskSplits) {
  BundleFixture f;
  // Must be set before the bundle is made, as the claim decides the disk pool.
  f.reg.free = 1'048'576'000;  // pool 104,857,600
  auto b = f.bundle(
      base::CacheConfig{std::nullopt, base::DiskCacheConfig::automatic(f.dir.path() / "dc")});
  ASSERT_TRUE(b);
  // A fifth of the pool, 104,857,600 / 5 = 20,971,520; the blobs get the other 83,886,080.
  EXPECT_EQ((*b)->trees()->disk_capacity(), 20'971'520u);
  EXPECT_EQ((*b)->blobs()->disk_capacity(), 83'886'080u);
  EXPECT_EQ(*(*b)->trees()->disk_dir(), f.dir.path() / "dc" / "trees");
  EXPECT_EQ(*(*b)->blobs()->disk_dir(), f.dir.path() / "dc" / "blobs");
  EXPECT_EQ((*b)->blob_disk_bytes(), 83'886'080u);

  BundleFixture g;
  // An explicit disk size is split directly, 1,000,000,000 into 200,000,000 and 800,000,000, and
  // the memory setting has no part in it.
  auto e = g.bundle(
      base::CacheConfig{100'000'000, base::DiskCacheConfig::enabled(g.dir.path(), 1'000'000'000)});
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->trees()->disk_capacity(), 200'000'000u);
  EXPECT_EQ((*e)->blobs()->disk_capacity(), 800'000'000u);
}

TEST(CacheBundle, ConflictCacheSizing) {
  struct Case {
    base::CacheConfig config;
    uint64_t memory;
    std::optional<fs::path> dir;
    uint64_t disk;
  };
  // In the first case memory is (100,000,000 - 20,000,000) / 16 = 5,000,000 and disk is
  // (1,000,000,000 - 200,000,000) / 16 = 50,000,000. The directory "/p" need not exist, because
  // sizing only joins paths.
  const Case cases[] = {
      {{100'000'000, base::DiskCacheConfig::enabled("/p", 1'000'000'000)},
       5'000'000,
       "/p/conflicts",
       50'000'000},
      {{std::nullopt, base::DiskCacheConfig::automatic("/p")},
       16'777'216,
       "/p/conflicts",
       134'217'728},
      {{std::nullopt, base::DiskCacheConfig::none()}, 16'777'216, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto s = conflict_cache_sizing(c.config);
    EXPECT_EQ(s.memory, c.memory);
    EXPECT_EQ(s.disk_dir, c.dir);
    EXPECT_EQ(s.disk_capacity, c.disk);
  }
}

TEST(CacheBundle, MemoryOnlyAutoClaimStillGivesConflictsItsDisk) {
  BundleFixture f;
  f.reg.free = 10;  // too little free space: the bundle runs memory-only
  const base::CacheConfig config{std::nullopt,
                                 base::DiskCacheConfig::automatic(f.dir.path() / "dc")};
  auto b = f.bundle(config);
  ASSERT_TRUE(b);
  EXPECT_FALSE((*b)->trees()->has_disk());
  EXPECT_FALSE((*b)->blobs()->has_disk());
  EXPECT_FALSE(fs::exists(f.dir.path() / "dc" / "trees"));
  // Sizing looks at the settings and never asks the registry, so the low free space that denied
  // the bundle its disk does not count here.
  const auto s = conflict_cache_sizing(config);
  EXPECT_EQ(s.disk_capacity, 134'217'728u);
  auto c = build_conflict_cache(
      CacheBuildSpec{nullptr, s.disk_dir, s.disk_capacity, s.memory, f.rt.executor(), {}});
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->has_disk());
  EXPECT_TRUE(fs::is_directory(f.dir.path() / "dc" / "conflicts"));
}

TEST(CacheBundle, ResizeHookFollowsTheRegistry) {
  BundleFixture f;
  auto first = f.bundle(base::CacheConfig{});
  ASSERT_TRUE(first);
  auto second = f.bundle(base::CacheConfig{});
  ASSERT_TRUE(second);
  // Two automatic claims share 320 MiB: 167,772,160 each.
  EXPECT_EQ((*first)->trees()->capacity(), 167'772'160u / 5);
  EXPECT_EQ((*first)->blobs()->capacity(), 167'772'160u - 167'772'160u / 5);
  // Dropping the second bundle releases its claim, and the registry then calls the first one's
  // hook with the full budget. Its blobs grow to 335,544,320 - 67,108,864 = 268,435,456.
  second->reset();
  EXPECT_EQ((*first)->blobs()->capacity(), 268'435'456u);
  EXPECT_EQ(f.reg.registry->claims(), 1u);

  // Calls the resize directly, without the registry. A budget of 0 also makes the quarter-share
  // floor 0, so nothing keeps the blobs' tier open.
  CacheBundle::resize(*(*first)->trees(), *(*first)->held_results(), 0);
  EXPECT_EQ((*first)->trees()->capacity(), 0u);
  EXPECT_EQ((*first)->blobs()->capacity(), 0u);
  CacheBundle::resize(*(*first)->trees(), *(*first)->held_results(), 1000);
  EXPECT_EQ((*first)->trees()->capacity(), 200u);
  EXPECT_EQ((*first)->blobs()->capacity(), 800u);
}

// Results handed out count against the blobs' share, down to a quarter of it, and only once
// they moved by a step; the share follows the registry while results are held.
TEST(CacheBundle, HeldResultsShrinkTheBlobsMemoryUntilReleased) {
  BundleFixture f;
  auto b = f.bundle(base::CacheConfig{});
  ASSERT_TRUE(b);
  auto& held = *(*b)->held_results();
  auto& blobs = *(*b)->blobs();
  const uint64_t share = blobs.capacity();  // 268,435,456: the only claim
  constexpr uint64_t kMiB = 1ull << 20;
  // Sixty texts of just under 4 MiB come to almost 240 MiB, within the 256 MiB share. Each one is
  // also well below a shard's 32 MiB, so none is too heavy to keep.
  for (uint8_t i = 1; i <= 60; ++i) {
    blobs.insert(id_of(i), std::make_shared<const std::string>(4 * kMiB - 64, 'x'));
  }
  // Ensures the tier is full enough that the later cut to 64 MiB has to evict entries.
  ASSERT_GT(blobs.usage(), 200 * kMiB);

  // One byte short of a step changes nothing; the next byte completes the step and the whole 8 MiB
  // is taken off at once.
  held.hold(HeldResults::kStep - 1);
  EXPECT_EQ(blobs.capacity(), share);
  held.hold(1);
  EXPECT_EQ(blobs.capacity(), share - HeldResults::kStep);
  // Now 508 MiB are held, more than the entire 256 MiB share, so the capacity stops at the floor
  // of 64 MiB.
  held.hold(500 * kMiB);
  EXPECT_EQ(blobs.capacity(), share / 4);
  EXPECT_LE(blobs.usage(), share / 4);
  // The registry's share changes while results are held: they still count against it.
  CacheBundle::resize(*(*b)->trees(), held, 1000 * kMiB);
  // The trees take 200 of the 1000 MiB and the blobs' share is 800. With 508 MiB held that leaves
  // 292 MiB, above the new floor of 200, so the floor plays no part.
  EXPECT_EQ(blobs.capacity(), 800 * kMiB - 500 * kMiB - HeldResults::kStep);
  held.release(500 * kMiB);
  EXPECT_EQ(blobs.capacity(), 800 * kMiB - HeldResults::kStep);
  // Exactly one step, which is enough to resize: only movements smaller than a step are put off.
  held.release(HeldResults::kStep);
  EXPECT_EQ(blobs.capacity(), 800 * kMiB);
  EXPECT_EQ(held.held(), 0u);
  // Releasing more than is held never wraps below nothing.
  held.release(kMiB);
  EXPECT_EQ(held.held(), 0u);
}

TEST(CacheBundle, DroppingTheBundleReleasesTheClaimAndTheCachesOutliveIt) {
  BundleFixture f;
  auto b = f.bundle(base::CacheConfig{});
  ASSERT_TRUE(b);
  // A pointer of the test's own, so the cache survives the reset below and must still take and
  // return entries without a claim.
  std::shared_ptr<BlobCache> blobs = (*b)->blobs();
  b->reset();
  EXPECT_EQ(f.reg.registry->claims(), 0u);
  blobs->insert(id_of(1), std::make_shared<const std::string>("content"));
  EXPECT_TRUE(blobs->get_memory(id_of(1)));
}

TEST(CacheBundle, UncreatableDirectoryFailsWithSystemFaultAndReleasesTheClaim) {
  BundleFixture f;
  // A plain file where a parent directory should be: cannot be made, even by root.
  const fs::path blocker = f.dir.path() / "blocker";
  std::ofstream(blocker) << "x";
  auto b = f.bundle(
      base::CacheConfig{std::nullopt, base::DiskCacheConfig::enabled(blocker / "c", 1 << 20)});
  ASSERT_FALSE(b);
  // The error type can hold other kinds, so the test first makes sure it holds a `Fault`.
  const auto* fault = b.error().get_if<base::Fault>();
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->kind(), base::Fault::Kind::System);
  EXPECT_TRUE(
      b.error().to_string().starts_with("system error: I/O error => cannot create directory"))
      << b.error().to_string();
  // The failure comes from the trees, the first cache built, before any bundle exists whose
  // destructor could release the claim.
  EXPECT_EQ(f.reg.registry->claims(), 0u);
}

TEST(CacheBundle, DisabledDiskCreatesNothing) {
  BundleFixture f;
  auto b = f.bundle(base::CacheConfig{});
  ASSERT_TRUE(b);
  EXPECT_TRUE(fs::is_empty(f.dir.path()));
}

TEST(CacheWeights, DataModel) {
  // 128 + 5 for the name + 20 for the one id = 153. The conflict below has three terms and weighs
  // 128 + 1 + 60 = 189.
  EXPECT_EQ(tree_weight({file_entry("abcde", 1)}), 153u);
  sdk::TreeEntryRecord conflict;
  conflict.name = "x";
  conflict.object = sdk::TreeEntryRecord::Conflict{{id_of(3)}, {id_of(1), id_of(2)}};
  EXPECT_EQ(tree_weight({conflict}), 189u);
  EXPECT_EQ(tree_weight({}), 0u);
  EXPECT_EQ(blob_weight(""), 0u);
  EXPECT_EQ(blob_weight("abc"), 3u);
}

TEST(CacheWeights, TreeListingsSurviveTheDiskTier) {
  BundleFixture f;
  // With a memory capacity of 0 the lookup can only be answered from the disk tier, so the listing
  // really goes through its encoding.
  auto trees = build_tree_cache(
      CacheBuildSpec{nullptr, f.dir.path() / "t", 1 << 20, 0, f.rt.executor(), {}});
  ASSERT_TRUE(trees);
  sdk::TreeEntryRecord dir;
  dir.name = "src";
  dir.object = sdk::TreeEntryRecord::Tree{id_of(9)};
  dir.kind = sdk::TreeEntryRecord::Kind::Directory;
  sdk::TreeEntryRecord conflict;
  conflict.name = "c.txt";
  conflict.object = sdk::TreeEntryRecord::Conflict{{id_of(3)}, {id_of(1), id_of(2)}};
  // One entry for each object type, so every tag is written and read back.
  const TreeListing listing = {file_entry("a.txt", 1), dir, conflict};
  (*trees)->insert(id_of(7), std::make_shared<const TreeListing>(listing));
  (*trees)->flush_disk_writes();
  auto got = runtime::block_on(f.rt.executor(), (*trees)->get(id_of(7)));
  ASSERT_TRUE(got && *got);
  // The three dereferences pass through the lookup's result, the value found and its shared
  // pointer.
  EXPECT_EQ(***got, listing);

  EXPECT_EQ(decode_tree_listing(encode_tree_listing(listing)), listing);
  const std::string enc = encode_tree_listing(listing);
  // Tries every proper prefix, the empty one included. None may decode, whichever field the cut
  // falls in.
  for (size_t cut = 0; cut < enc.size(); ++cut) {
    EXPECT_FALSE(decode_tree_listing(std::string_view(enc).substr(0, cut))) << cut;
  }
}

TEST(CacheWeights, ConflictCacheKeysByTermsAndRemoves) {
  BundleFixture f;
  auto c = build_conflict_cache(
      CacheBuildSpec{nullptr, f.dir.path() / "conflicts", 1 << 20, 16, f.rt.executor(), {}});
  ASSERT_TRUE(c);
  const std::vector<base::CommitId> adds = {id_of(1), id_of(2)}, removes = {id_of(3)};
  const auto key = ConflictKey::of(adds, removes);
  (*c)->insert(key, std::make_shared<const std::string>("<<<<<<< conflict text"));
  (*c)->flush_disk_writes();  // heavier than 16 bytes: on disk only
  auto got = runtime::block_on(f.rt.executor(), (*c)->get(key));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(***got, "<<<<<<< conflict text");
  (*c)->remove(key);
  (*c)->remove(ConflictKey::of(removes, adds));  // absent: nothing happens
  // The text was never kept in memory, so this lookup shows that `remove` deletes the disk record
  // too. A missing key is a successful lookup with no value, not an error.
  auto gone = runtime::block_on(f.rt.executor(), (*c)->get(key));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST(CacheWeights, ConflictKeysTellTheSplitBetweenSidesAndBases) {
  // Both pairs string together the same ids 1, 2, 3; only the stored number of sides, 2 against 1,
  // tells their keys apart.
  const std::vector<base::CommitId> a = {id_of(1), id_of(2)}, b = {id_of(3)};
  const std::vector<base::CommitId> a2 = {id_of(1)}, b2 = {id_of(2), id_of(3)};
  EXPECT_EQ(ConflictKey::of(a, b), ConflictKey::of(a, b));
  EXPECT_NE(ConflictKey::of(a, b), ConflictKey::of(a2, b2));
  EXPECT_NE(ConflictKey::of(a, b), ConflictKey::of(b, a));
  // One version byte, a four-byte count and three ids of 20 bytes, with no count stored for the
  // bases.
  EXPECT_EQ(ConflictKey::of(a, b).bytes().size(), 1u + 4u + 60u);
}

}  // namespace
}  // namespace tolv::cache

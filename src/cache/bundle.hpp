// The data layer's caches: the "trees", "blobs" and "conflicts" hybrid caches, their builders
// and `CacheBundle`, which builds "trees" and "blobs" together under one registry claim.
//
//   cache      key                         value                          weight
//   trees      a tree's 20-byte object id  its listing (shared, immutable) sum of 128 + name
//                                                                          length + 20 per id
//   blobs      a blob's 20-byte object id  its whole content (shared)     content length
//   conflicts  the conflict's terms        the rendered text (shared)     text length
//              (`ConflictKey`)
//
// A bundle claims memory and disk from the `CacheRegistry`, gives the trees a fifth of each
// (M / 5, integer division) and the blobs the rest, builds the trees then the blobs cache (the
// disk tiers in "trees" and "blobs" under the granted directory), and installs a resize hook
// that keeps both memory tiers at the registry's share (again a fifth for the trees). Dropping
// the bundle releases the claim; the caches live on while anything else holds them.
//
// Whole-file results handed to the host (`HeldResults`) count against the blobs' memory
// until the host lets go of them: a host collects what it dropped when it pleases, and the
// results it still holds are blob memory of this instance as much as the cached copies.
//
// Builders: memory tier of the given capacity with 8 shards (the conflicts' with 1); a disk
// tier, written on eviction, only when a directory is given (created with its missing parents,
// private to the user); no compression. Any failure to open the disk tier is a `DataError::Fault`
// of the system kind holding the cache error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/ids.hpp"
#include "cache/hybrid_cache.hpp"
#include "cache/registry.hpp"
#include "errors/data_error.hpp"
#include "sdk/sp_listings.hpp"

namespace tolv::cache {

// Shards of every memory tier built here but the conflicts'. An entry heavier than a shard's
// part of the capacity (capacity / shards) is never kept in memory.
inline constexpr size_t kMemoryShards = 8;
// The conflicts' memory tier is one shard: conflicted files are few and read one at a time, and
// their texts are large (a rendering holds every side in full), so the tier keeps any text up
// to its whole capacity rather than an eighth of it.
inline constexpr size_t kConflictShards = 1;

using TreeListing = std::vector<sdk::TreeEntryRecord>;
using TreeValue = std::shared_ptr<const TreeListing>;
using BlobValue = std::shared_ptr<const std::string>;
using ConflictText = std::shared_ptr<const std::string>;

// The key of "conflicts": what fixes a conflicted file's rendered text, and nothing else — the
// version of the rendering, the number of sides, then the object ids of the sides and of the
// bases in term order. Being made of content ids, a key means the same in every instance and
// every process, so records on the disk tier stay right across restarts (an inode number
// would not: numbers start again at 1 in each instance). Held as its exact bytes rather than
// a digest of them: conflicts are few, and exact keys cannot collide.
class ConflictKey {
 public:
  // Raised whenever the rendering changes, so that no record of an older one is served.
  static constexpr uint8_t kRenderingVersion = 1;

  static ConflictKey of(std::span<const base::CommitId> adds,
                        std::span<const base::CommitId> removes);
  const std::string& bytes() const { return bytes_; }
  bool operator==(const ConflictKey&) const = default;

 private:
  std::string bytes_;
};

struct ConflictKeyHash {
  size_t operator()(const ConflictKey& k) const noexcept {
    return std::hash<std::string>{}(k.bytes());
  }
};

// Keys of "trees" and "blobs": the object id, whose 20 bytes are the key (held inline, so a
// lookup allocates nothing).
using TreeCache = HybridCache<base::CommitId, TreeValue>;
using BlobCache = HybridCache<base::CommitId, BlobValue>;
using ConflictCache = HybridCache<ConflictKey, ConflictText, ConflictKeyHash>;
// The lengths of rendered texts by the same keys, which is all that lookups and attribute
// queries need: a text the conflicts cache does not keep (heavier than its memory) is then
// rendered again when it is read, not on every stat. Memory only; every entry weighs 1.
using ConflictSizes = HybridCache<ConflictKey, uint64_t, ConflictKeyHash>;
inline constexpr uint64_t kConflictSizeEntries = 4096;

// The weights of the data model.
uint64_t tree_weight(const TreeListing& listing);
uint64_t blob_weight(const std::string& content);

// Disk encodings of the three value kinds (the blob and text ones are the bytes themselves).
std::string encode_tree_listing(const TreeListing& listing);
std::optional<TreeListing> decode_tree_listing(std::string_view bytes);

struct CacheBuildSpec {
  // Where the cache reports; none: nowhere.
  std::shared_ptr<MetricsRegistry> metrics;
  // The disk tier's directory; none: memory only.
  std::optional<std::filesystem::path> disk_dir;
  uint64_t disk_capacity = 0;
  uint64_t memory_capacity = 0;
  // Where shared disk reads and fetches run.
  boost::asio::any_io_executor executor;
  Compression compression;
};

std::expected<std::shared_ptr<TreeCache>, errors::DataError> build_tree_cache(CacheBuildSpec spec);
std::expected<std::shared_ptr<BlobCache>, errors::DataError> build_blob_cache(CacheBuildSpec spec);
std::expected<std::shared_ptr<ConflictCache>, errors::DataError> build_conflict_cache(
    CacheBuildSpec spec);
std::shared_ptr<ConflictSizes> build_conflict_sizes();

// The "conflicts" cache's capacities, from the cache settings alone (no registry claim):
// memory (n − n / 5) / 16 for an explicit n, else 16 MiB; disk "conflicts" under the disk
// path with 128 MiB for an automatic disk setting, (m − m / 5) / 16 for an explicit m.
struct ConflictCacheSizing {
  uint64_t memory = 0;
  std::optional<std::filesystem::path> disk_dir;
  uint64_t disk_capacity = 0;
};
ConflictCacheSizing conflict_cache_sizing(const base::CacheConfig& config);

// The memory request of the cache settings: an explicit byte count, or automatic.
MemoryRequest memory_request_of(const base::CacheConfig& config);

// The blob bytes of results the instance handed out and that are still held, and the blobs
// cache's memory share: the memory tier gets the share less what results hold, a quarter of
// the share at least (a host that keeps its results still gets a cache). The tier is resized
// only when the held bytes moved by kStep since the last resize, and only while the cache
// lives (results may outlive the bundle and its cache). Thread-safe.
class HeldResults {
 public:
  static constexpr uint64_t kStep = 8ull << 20;

  HeldResults(std::weak_ptr<BlobCache> blobs, uint64_t share)
      : blobs_(std::move(blobs)), share_(share) {}

  void set_share(uint64_t share);
  void hold(uint64_t bytes);
  void release(uint64_t bytes);
  uint64_t held() const;

 private:
  void apply(bool always);

  mutable std::mutex mu_;
  std::weak_ptr<BlobCache> blobs_;
  uint64_t share_;
  uint64_t held_ = 0;
  uint64_t applied_ = 0;  // held_ at the last resize
};

class CacheBundle {
 public:
  // Claims, splits, builds both caches and installs the resize hook. On failure the claim is
  // released before returning.
  static std::expected<std::unique_ptr<CacheBundle>, errors::DataError> create(
      const base::CacheConfig& config, std::shared_ptr<MetricsRegistry> trees_metrics,
      std::shared_ptr<MetricsRegistry> blobs_metrics, boost::asio::any_io_executor executor,
      CacheRegistry& registry = CacheRegistry::global());
  ~CacheBundle();
  CacheBundle(const CacheBundle&) = delete;
  CacheBundle& operator=(const CacheBundle&) = delete;

  const std::shared_ptr<TreeCache>& trees() const { return trees_; }
  const std::shared_ptr<BlobCache>& blobs() const { return blobs_; }
  const std::shared_ptr<HeldResults>& held_results() const { return held_; }
  uint64_t claim_id() const { return claim_id_; }
  // The blobs cache's disk capacity, 0 without a disk tier.
  uint64_t blob_disk_bytes() const { return blob_disk_bytes_; }

  // Sets the trees' memory to budget / 5 and the blobs' share to the rest; failures are
  // ignored.
  static void resize(TreeCache& trees, HeldResults& blobs, uint64_t budget);

 private:
  CacheBundle() = default;
  CacheRegistry* registry_ = nullptr;
  std::shared_ptr<TreeCache> trees_;
  std::shared_ptr<BlobCache> blobs_;
  std::shared_ptr<HeldResults> held_;
  uint64_t claim_id_ = 0;
  uint64_t blob_disk_bytes_ = 0;
};

}  // namespace tolv::cache

// The cache bundle, the three cache builders, their weights and disk encodings.
#include "cache/bundle.hpp"

#include <algorithm>
#include <cstring>

#include "base/fault.hpp"
#include "base/large_buffers.hpp"

namespace tolv::cache {

namespace {

// Both amounts are in bytes and stand in when the cache settings give no explicit size: 16 * 1024
// * 1024 for memory, 128 * 1024 * 1024 for disk.
constexpr uint64_t kConflictAutoMemory = 16'777'216;
constexpr uint64_t kConflictAutoDisk = 134'217'728;

// Little-endian writer and bounds-checked reader for the tree encoding.
void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

// A failed read clears `ok`, consumes nothing and returns a zero or empty value. No read sets `ok`
// back to true, so a caller may read several fields in a row and test `ok` once before using them.
struct Reader {
  std::string_view in;
  bool ok = true;
  template <class T>
  T num() {
    T v{};
    if (in.size() < sizeof(T)) {
      ok = false;
      return v;
    }
    std::memcpy(&v, in.data(), sizeof(T));
    in.remove_prefix(sizeof(T));
    return v;
  }
  std::string_view bytes(size_t n) {
    // The length is tested first because `substr` would quietly return a shorter view and
    // `remove_prefix` past the end is undefined.
    if (in.size() < n) {
      ok = false;
      return {};
    }
    auto s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  }
  base::CommitId id() {
    auto b = bytes(20);
    // After a short read `b` is empty, so the conversion below would have no 20 bytes to work on.
    // An earlier failure also ends here, with a default id.
    if (!ok) return {};
    return *base::CommitId::from_bytes(b);
  }
};

void put_ids(std::string& out, const std::vector<base::CommitId>& ids) {
  put_u32(out, static_cast<uint32_t>(ids.size()));
  for (const auto& id : ids) out.append(id.as_string_view());
}
std::vector<base::CommitId> read_ids(Reader& r) {
  const uint32_t n = r.num<uint32_t>();
  std::vector<base::CommitId> ids;
  // The count is checked against the bytes left before anything is reserved, so a damaged count
  // cannot ask for a huge allocation. With 45 bytes left, at most 2 ids are accepted.
  if (!r.ok || n > r.in.size() / 20) {
    r.ok = false;
    return ids;
  }
  ids.reserve(n);
  for (uint32_t i = 0; i < n && r.ok; ++i) ids.push_back(r.id());
  return ids;
}

std::string id_key(const base::CommitId& k) { return std::string(k.as_string_view()); }

// The shared path of the builders that can have a disk tier: it moves the spec's parts into the
// cache's options and wraps a build error as a system fault. Disk options are set only when the
// spec names a directory; otherwise `disk_capacity` is not looked at.
template <class Cache>
std::expected<std::shared_ptr<Cache>, errors::DataError> build(std::string name,
                                                               CacheBuildSpec spec,
                                                               typename Cache::Weigher weigher,
                                                               typename Cache::Codec codec,
                                                               size_t shards = kMemoryShards) {
  typename Cache::Options o;
  o.name = std::move(name);
  o.memory_capacity = spec.memory_capacity;
  o.shards = shards;
  o.weigher = std::move(weigher);
  o.metrics = std::move(spec.metrics);
  if (spec.disk_dir) {
    o.disk = DiskTierOptions{*spec.disk_dir, spec.disk_capacity, spec.compression, 8};
  }
  o.codec = std::move(codec);
  o.executor = std::move(spec.executor);
  auto built = Cache::build(std::move(o));
  if (!built) return std::unexpected(errors::DataError(base::Fault::system(built.error())));
  return std::move(*built);
}

// Decoding moves the bytes read into `share_large` instead of copying them. The last function
// gives a view of the value's own bytes, valid only while that value is alive, where the encoder
// before it returns a copy.
CacheCodec<base::CommitId, BlobValue> shared_bytes_codec() {
  return {id_key, [](const BlobValue& v) { return *v; },
          [](std::string&& b) -> std::optional<BlobValue> {
            return base::share_large(std::move(b));
          },
          [](const BlobValue& v) { return std::string_view(*v); }};
}

}  // namespace

ConflictKey ConflictKey::of(std::span<const base::CommitId> adds,
                            std::span<const base::CommitId> removes) {
  ConflictKey k;
  k.bytes_.reserve(1 + 4 + 20 * (adds.size() + removes.size()));
  k.bytes_.push_back(static_cast<char>(kRenderingVersion));
  // Only the sides are counted; the number of bases follows from the key's length. The ids keep
  // the caller's order, so the same terms listed in another order make a different key.
  put_u32(k.bytes_, static_cast<uint32_t>(adds.size()));
  for (const auto& id : adds) k.bytes_.append(id.as_string_view());
  for (const auto& id : removes) k.bytes_.append(id.as_string_view());
  return k;
}

uint64_t tree_weight(const TreeListing& listing) {
  uint64_t w = 0;
  for (const auto& e : listing) {
    // A tree or blob entry has one id, while a conflict pays for every term: a 10-byte name with 2
    // sides and 1 base weighs 128 + 10 + 60 = 198.
    uint64_t ids = 1;
    if (const auto* c = std::get_if<sdk::TreeEntryRecord::Conflict>(&e.object)) {
      ids = c->adds.size() + c->removes.size();
    }
    w += 128 + e.name.size() + 20 * ids;
  }
  return w;
}

uint64_t blob_weight(const std::string& content) { return content.size(); }

// The layout is a count, then for each entry the name length, name, tag, ids, size, mode and kind.
// A blob entry named "a.txt" takes 4 + 5 + 1 + 20 + 8 + 4 + 1 = 43 bytes. `decode_tree_listing`
// must read the same fields in the same order.
std::string encode_tree_listing(const TreeListing& listing) {
  std::string out;
  put_u32(out, static_cast<uint32_t>(listing.size()));
  for (const auto& e : listing) {
    put_u32(out, static_cast<uint32_t>(e.name.size()));
    out += e.name;
    // The tag is the variant's index, so the order of its alternatives is part of the disk format:
    // reordering them would make existing records decode as the wrong type.
    out.push_back(static_cast<char>(e.object.index()));
    if (const auto* t = std::get_if<sdk::TreeEntryRecord::Tree>(&e.object)) {
      out.append(t->oid.as_string_view());
    } else if (const auto* b = std::get_if<sdk::TreeEntryRecord::Blob>(&e.object)) {
      out.append(b->oid.as_string_view());
    } else {
      const auto& c = std::get<sdk::TreeEntryRecord::Conflict>(e.object);
      // Bases go before sides. The two lists have the same form, so reading them in the other
      // order would swap them without any error.
      put_ids(out, c.removes);
      put_ids(out, c.adds);
    }
    put_u64(out, e.size);
    put_u32(out, e.mode);
    out.push_back(static_cast<char>(e.kind));
  }
  return out;
}

std::optional<TreeListing> decode_tree_listing(std::string_view bytes) {
  Reader r{bytes};
  const uint32_t n = r.num<uint32_t>();
  // An entry takes well over one byte, so a count above the total length cannot be genuine.
  // Refusing it here keeps `reserve` from acting on it.
  if (!r.ok || n > bytes.size()) return std::nullopt;
  TreeListing listing;
  listing.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    sdk::TreeEntryRecord e;
    // Reads within an entry are not checked one by one. If the name is cut short, the tag may read
    // as 0 and a default id be stored, but `ok` stays false and the entry is refused below.
    const uint32_t name_len = r.num<uint32_t>();
    e.name = std::string(r.bytes(name_len));
    const auto tag = r.num<uint8_t>();
    if (tag == 0) {
      e.object = sdk::TreeEntryRecord::Tree{r.id()};
    } else if (tag == 1) {
      e.object = sdk::TreeEntryRecord::Blob{r.id()};
    } else if (tag == 2) {
      sdk::TreeEntryRecord::Conflict c;
      c.removes = read_ids(r);
      c.adds = read_ids(r);
      e.object = std::move(c);
    } else {
      return std::nullopt;
    }
    e.size = r.num<uint64_t>();
    e.mode = r.num<uint32_t>();
    const auto kind = r.num<uint8_t>();
    // The range is tested before the cast, so no value outside 0 to 2 becomes a `Kind`.
    if (!r.ok || kind > 2) return std::nullopt;
    e.kind = static_cast<sdk::TreeEntryRecord::Kind>(kind);
    listing.push_back(std::move(e));
  }
  // Leftover bytes mean the count and the content disagree, so the whole listing is refused. An
  // empty listing is therefore exactly its four-byte count.
  if (!r.ok || !r.in.empty()) return std::nullopt;
  return listing;
}

std::expected<std::shared_ptr<TreeCache>, errors::DataError> build_tree_cache(CacheBuildSpec spec) {
  // The codec's last slot stays empty: a listing has no ready run of encoded bytes to give a view
  // of, so its encoding has to be built.
  TreeCache::Codec codec{id_key,
                         [](const TreeValue& v) { return encode_tree_listing(*v); },
                         [](std::string&& b) -> std::optional<TreeValue> {
                           auto l = decode_tree_listing(b);
                           if (!l) return std::nullopt;
                           return std::make_shared<const TreeListing>(std::move(*l));
                         },
                         {}};
  return build<TreeCache>(
      "trees", std::move(spec),
      [](const base::CommitId&, const TreeValue& v) { return tree_weight(*v); }, std::move(codec));
}

std::expected<std::shared_ptr<BlobCache>, errors::DataError> build_blob_cache(CacheBuildSpec spec) {
  return build<BlobCache>(
      "blobs", std::move(spec),
      [](const base::CommitId&, const BlobValue& v) { return blob_weight(*v); },
      shared_bytes_codec());
}

std::expected<std::shared_ptr<ConflictCache>, errors::DataError> build_conflict_cache(
    CacheBuildSpec spec) {
  // The key on disk is the `ConflictKey`'s exact bytes, with no further encoding. The text is
  // moved into its shared holder on decoding.
  ConflictCache::Codec codec{[](const ConflictKey& k) { return k.bytes(); },
                             [](const ConflictText& v) { return *v; },
                             [](std::string&& b) -> std::optional<ConflictText> {
                               return std::make_shared<const std::string>(std::move(b));
                             },
                             [](const ConflictText& v) { return std::string_view(*v); }};
  return build<ConflictCache>(
      "conflicts", std::move(spec),
      [](const ConflictKey&, const ConflictText& v) { return uint64_t{v->size()}; },
      std::move(codec), kConflictShards);
}

std::shared_ptr<ConflictSizes> build_conflict_sizes() {
  // No weigher is set, so the capacity counts entries rather than bytes.
  ConflictSizes::Options o;
  o.name = "conflict_sizes";
  o.memory_capacity = kConflictSizeEntries;
  o.shards = kConflictShards;
  // Without a disk tier the build cannot fail.
  return std::move(*ConflictSizes::build(std::move(o)));
}

ConflictCacheSizing conflict_cache_sizing(const base::CacheConfig& config) {
  ConflictCacheSizing s;
  if (config.memory) {
    const uint64_t n = *config.memory;
    // A sixteenth of what a bundle given n bytes would leave to its blobs. Both divisions round
    // down, so an explicit n of 18 gives (18 - 3) / 16 = 0, and 19 gives 1.
    s.memory = (n - n / 5) / 16;
  } else {
    s.memory = kConflictAutoMemory;
  }
  // The directory is read only for the two kinds that have one, and the maximum size only for
  // `Enabled`. `None` leaves the defaults, no directory and capacity 0.
  switch (config.disk.kind()) {
    case base::DiskCacheConfig::Kind::None:
      break;
    case base::DiskCacheConfig::Kind::Auto:
      s.disk_dir = *config.disk.dir() / "conflicts";
      s.disk_capacity = kConflictAutoDisk;
      break;
    case base::DiskCacheConfig::Kind::Enabled: {
      const uint64_t m = *config.disk.max_size_bytes();
      s.disk_dir = *config.disk.dir() / "conflicts";
      s.disk_capacity = (m - m / 5) / 16;
      break;
    }
  }
  return s;
}

MemoryRequest memory_request_of(const base::CacheConfig& config) {
  // The test is whether a size was given, not whether it is nonzero: an explicit 0 stays an
  // explicit request.
  return config.memory ? MemoryRequest::explicit_bytes(*config.memory) : MemoryRequest::automatic();
}

std::expected<std::unique_ptr<CacheBundle>, errors::DataError> CacheBundle::create(
    const base::CacheConfig& config, std::shared_ptr<MetricsRegistry> trees_metrics,
    std::shared_ptr<MetricsRegistry> blobs_metrics, boost::asio::any_io_executor executor,
    CacheRegistry& registry) {
  // The claim comes first because the grant decides every size below. Until the bundle exists
  // nothing else gives the claim back, so each early return has to release it.
  const ClaimGrant grant = registry.claim(memory_request_of(config), config.disk);
  const uint64_t m = grant.memory;
  // The blobs get the remainder rather than a rounded four fifths, so no byte is lost: 9 splits
  // into 1 and 8.
  CacheBuildSpec trees_spec{std::move(trees_metrics), std::nullopt, 0, m / 5, executor, {}};
  CacheBuildSpec blobs_spec{std::move(blobs_metrics), std::nullopt, 0, m - m / 5, executor, {}};
  if (grant.disk) {
    const auto& [dir, pool] = *grant.disk;
    trees_spec.disk_dir = dir / "trees";
    trees_spec.disk_capacity = pool / 5;
    blobs_spec.disk_dir = dir / "blobs";
    blobs_spec.disk_capacity = pool - pool / 5;
  }
  // Taken now because `blobs_spec` is moved from before the bundle is filled in.
  const uint64_t blob_disk = grant.disk ? blobs_spec.disk_capacity : 0;

  auto trees = build_tree_cache(std::move(trees_spec));
  if (!trees) {
    registry.release(grant.id);
    return std::unexpected(trees.error());
  }
  auto blobs = build_blob_cache(std::move(blobs_spec));
  if (!blobs) {
    // Resets the cache pointer inside `trees`, so the finished trees cache is let go before its
    // claim is released.
    trees->reset();
    registry.release(grant.id);
    return std::unexpected(blobs.error());
  }

  std::unique_ptr<CacheBundle> bundle(new CacheBundle());
  // The bundle keeps a plain pointer, so the registry must outlive it: the destructor calls back
  // into it.
  bundle->registry_ = &registry;
  bundle->trees_ = std::move(*trees);
  bundle->blobs_ = std::move(*blobs);
  bundle->claim_id_ = grant.id;
  bundle->blob_disk_bytes_ = blob_disk;
  // `HeldResults` keeps only a weak pointer to the blobs cache, so results that outlive everything
  // else do not keep the cache alive.
  bundle->held_ = std::make_shared<HeldResults>(bundle->blobs_, m - m / 5);
  // The hook captures the cache and the held results, not the bundle, so running it never depends
  // on the bundle's address. Its two shared pointers keep both alive for as long as the hook
  // itself exists.
  registry.set_resize_hook(grant.id, [t = bundle->trees_, h = bundle->held_](uint64_t budget) {
    CacheBundle::resize(*t, *h, budget);
  });
  return bundle;
}

CacheBundle::~CacheBundle() {
  if (registry_) registry_->release(claim_id_);
}

void CacheBundle::resize(TreeCache& trees, HeldResults& blobs, uint64_t budget) {
  (void)trees.resize(budget / 5);
  // The blobs' part goes through `HeldResults` and not straight to the cache, so that bytes still
  // held are taken off it.
  blobs.set_share(budget - budget / 5);
}

void HeldResults::set_share(uint64_t share) {
  std::lock_guard lk(mu_);
  share_ = share;
  // A new share must reach the tier even when the held bytes have not moved, so the step test is
  // skipped.
  apply(true);
}

void HeldResults::hold(uint64_t bytes) {
  std::lock_guard lk(mu_);
  held_ += bytes;
  apply(false);
}

void HeldResults::release(uint64_t bytes) {
  std::lock_guard lk(mu_);
  // Clamped because the count is unsigned: releasing more than is held would otherwise wrap to a
  // huge number.
  held_ -= std::min(held_, bytes);
  apply(false);
}

uint64_t HeldResults::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

// Under mu_: two resizes must not land in the opposite order of their capacities.
void HeldResults::apply(bool always) {
  // The larger value comes first, as an unsigned difference must not go below zero. Growth and
  // shrinkage count alike towards the step.
  const uint64_t moved = held_ > applied_ ? held_ - applied_ : applied_ - held_;
  if (!always && moved < kStep) return;
  auto blobs = blobs_.lock();
  if (!blobs) return;
  // Recorded only once the cache is known to be alive, so `applied_` describes the bytes last used
  // for a resize.
  applied_ = held_;
  const uint64_t floor = share_ / 4;
  // Capping the deduction at share - floor keeps the result from underflowing or passing the
  // floor. For a share of 100, 30 held gives 70, while 90 held is capped at 75 and gives 25.
  const uint64_t capacity = share_ - std::min(held_, share_ - floor);
  (void)blobs->resize(capacity);
}

}  // namespace tolv::cache

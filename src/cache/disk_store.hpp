// `DiskStore`: the disk tier of a hybrid cache: byte keys to byte values in a private
// directory, bounded by a byte capacity.
//
// Layout: the directory holds a lock file "LOCK" and `segments` files "segment-{i}.bin" which,
// end to end, form one ring of exactly `capacity` bytes (the first capacity % segments files
// are one byte longer than the others). Records are written one after another into the ring
// at ever increasing log positions (a record's ring offset is its position modulo the
// capacity), so a record may cross from one file into the next and from the last file back
// into the first. A record overwrites the oldest bytes of the ring, and every record whose
// bytes it reaches is dropped first: eviction is first-in first-out, exactly as much as the
// new record needs, and the files never hold more than the capacity. A record larger than the
// whole capacity is not stored. The files exist only to keep each one to a slice of the
// capacity; they play no part in eviction.
//
// Record (little-endian): magic "TLVC" (u32), codec (u8: 0 none, 1 zstd, 2 lz4), format
// version (u8, 2), 2 bytes 0, key length (u32), 4 bytes 0, stored length (u64), value length
// (u64), checksum (u64) of the 32 bytes before it, the key and the stored bytes; then the key,
// then the stored (possibly compressed) value. A read checks the magic, the version, the key,
// the lengths and the checksum and decompresses to exactly the value length: any mismatch (a
// torn, overwritten or foreign record) is a miss, never another key's or damaged content.
//
// Ownership of the directory: `open` takes an exclusive lock (flock) on "LOCK"; while one
// store holds it, a second `open` of the same directory (in this process or another) answers
// `Locked`. Records outlive their holder: the store leaves an index "INDEX" of its records
// when it goes, and the next holder of the directory takes them over when the ring has the
// same capacity and file count (keys must therefore mean the same in every process: content
// ids). The index is removed as it is read, so a holder that ends without writing one (a crash)
// leaves an empty store to the next. Without a usable index, what an earlier holder left is
// discarded. The directory and its missing parents are created 0700, the files 0600 (new ones
// exclusively).
//
// Thread-safety: every operation may be called from any thread; loads run concurrently with
// each other and with one store at a time. A load that meets a record being overwritten by a
// concurrent store fails its checks and is a miss.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/cache_error.hpp"

namespace tolv::cache {

enum class CompressionAlgorithm : uint8_t { None = 0, Zstd = 1, Lz4 = 2 };

struct Compression {
  CompressionAlgorithm algorithm = CompressionAlgorithm::None;
  // zstd: its compression level (0: the library's default). lz4: 0 to 2 the fast mode, 3 and
  // above the high-compression mode at that level.
  int level = 0;
};

struct DiskStoreOptions {
  std::filesystem::path dir;
  uint64_t capacity = 0;
  Compression compression;
  // How many files the ring is cut into (fewer when a file would be under 64 KiB).
  size_t segments = 8;
};

class DiskStore {
 public:
  // Bytes a record takes besides its key and stored value.
  static constexpr uint64_t kRecordHeaderSize = 40;

  enum class OpenFailure { Locked, Error };
  struct OpenError {
    OpenFailure failure;
    CacheError error;
  };

  static std::expected<std::unique_ptr<DiskStore>, OpenError> open(DiskStoreOptions options);
  ~DiskStore();
  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;

  // The value stored under `key`, nothing when absent or when its record does not verify
  // (the entry is then forgotten); an error only when a file cannot be read.
  std::expected<std::optional<std::string>, CacheError> load(std::string_view key);
  // Stores `value` under `key`, replacing an earlier record and evicting the oldest records
  // its bytes need: true, or false when the record is larger than the capacity (nothing is
  // stored and nothing evicted, an earlier record of the key is dropped).
  std::expected<bool, CacheError> store(std::string_view key, std::string_view value);
  void remove(std::string_view key);
  bool contains(std::string_view key) const;

  uint64_t capacity() const { return capacity_; }
  // Bytes of the records not yet overwritten, also replaced or removed ones.
  uint64_t usage() const;
  size_t entries() const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  // A record: where it starts in the log (ring offset: modulo the capacity) and its length.
  struct Location {
    uint64_t position;
    uint64_t length;
  };
  struct Written {
    std::string key;
    Location at;
  };
  struct Encoded;

  DiskStore() = default;
  bool open_segments(bool create);
  bool load_index(std::string_view bytes);
  void write_index() const;
  void forget_records();
  Encoded encode(std::string_view key, std::string_view value) const;
  void evict_before_locked(uint64_t position);
  size_t segment_at(uint64_t ring_offset) const;
  std::expected<void, CacheError> write_at(uint64_t position, std::string_view bytes);
  bool read_at(uint64_t position, char* out, uint64_t n, int& err, size_t& segment) const;
  std::filesystem::path segment_path(size_t i) const;

  std::filesystem::path dir_;
  uint64_t capacity_ = 0;
  Compression compression_;
  int lock_fd_ = -1;
  std::vector<int> fds_;
  // Ring offset where each file starts, and the capacity after the last.
  std::vector<uint64_t> segment_starts_;

  // Serialises writers (one record at a time).
  std::mutex write_mu_;
  // Guards the index, the log and the head.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Location> index_;
  // Every record written and not yet overwritten, oldest first.
  std::deque<Written> log_;
  uint64_t log_bytes_ = 0;
  // The log position of the next record.
  uint64_t head_ = 0;
};

// Creates `dir` and its missing parents with mode 0700 (existing ones are left as they are).
std::expected<void, CacheError> make_private_dirs(const std::filesystem::path& dir);

}  // namespace tolv::cache

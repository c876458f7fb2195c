// `DiskStore`: the disk tier of a hybrid cache: byte keys to byte values in a private
// directory, bounded by a byte capacity.
//
// Layout: the directory holds a lock file "LOCK" and `segments` files "segment-{i}.bin" of
// capacity / segments bytes each. Records are appended to the current segment; when it is
// full the next one (round robin) is recycled and every record it held is dropped, so eviction
// is first-in first-out by segment and the files never exceed the capacity. A record larger
// than one segment is not stored.
//
// Record (little-endian): magic "TLVC" (u32), codec (u8: 0 none, 1 zstd, 2 lz4), 3 bytes 0,
// key length (u32), stored length (u32), value length (u64), checksum (u64) of the 24 bytes
// before it, the key and the stored bytes; then the key, then the stored (possibly
// compressed) value. A read checks the magic, the key and the checksum and decompresses to
// exactly the value length: any mismatch (a torn, recycled or foreign record) is a miss, never
// another key's or damaged content.
//
// Ownership of the directory: `open` takes an exclusive lock (flock) on "LOCK"; while one
// store holds it, a second `open` of the same directory (in this process or another) answers
// `Locked`. Contents left by an earlier holder are discarded at open: keys of some caches
// (inode numbers) mean nothing to another process. The directory and its missing parents are
// created 0700, the files 0600 and exclusively.
//
// Thread-safety: every operation may be called from any thread; loads run concurrently with
// each other and with one store at a time.
#pragma once

#include <cstdint>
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
  size_t segments = 8;
};

class DiskStore {
 public:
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
  // (the entry is then forgotten); an error only when the file cannot be read.
  std::expected<std::optional<std::string>, CacheError> load(std::string_view key);
  // Stores `value` under `key`, replacing an earlier record: true, or false when the record
  // does not fit in one segment (nothing is stored, an earlier record of the key is dropped).
  std::expected<bool, CacheError> store(std::string_view key, std::string_view value);
  void remove(std::string_view key);
  bool contains(std::string_view key) const;

  uint64_t capacity() const { return capacity_; }
  // Bytes written into the segments that still hold live records.
  uint64_t usage() const;
  size_t entries() const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Location {
    uint32_t segment;
    uint64_t offset;
    uint64_t length;
  };

  DiskStore() = default;
  std::expected<void, CacheError> recycle_next_segment_locked();
  std::string encode(std::string_view key, std::string_view value) const;

  std::filesystem::path dir_;
  uint64_t capacity_ = 0;
  uint64_t segment_size_ = 0;
  Compression compression_;
  int lock_fd_ = -1;
  std::vector<int> fds_;

  // Serialises writers (one record at a time).
  std::mutex write_mu_;
  // Guards the index and the segment cursors.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Location> index_;
  std::vector<std::vector<std::string>> segment_keys_;
  std::vector<uint64_t> segment_fill_;
  uint32_t current_ = 0;
};

// Creates `dir` and its missing parents with mode 0700 (existing ones are left as they are).
std::expected<void, CacheError> make_private_dirs(const std::filesystem::path& dir);

}  // namespace tolv::cache

// The disk tier: segment files, record encoding, verification and compression.
#include "cache/disk_store.hpp"

#include <fcntl.h>
#include <lz4frame.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/os_error.hpp"
#include "cache/checksum.hpp"

namespace tolv::cache {

namespace {

constexpr uint32_t kMagic = 0x43564C54;  // "TLVC" in file order
constexpr size_t kHeaderSize = 32;
constexpr uint64_t kMinSegmentSize = 64 * 1024;

CacheError io_error(std::string what, int code) {
  return CacheError(CacheError::Kind::Io, std::move(what))
      .with_source(base::AnyError(base::OsError(code)));
}

void put32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }
void put64(std::string& s, size_t at, uint64_t v) { std::memcpy(s.data() + at, &v, 8); }
uint32_t get32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t get64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The compressed form of `value`, or nothing when compression fails or does not pay.
std::optional<std::string> compress(const Compression& c, std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string out;
  if (c.algorithm == CompressionAlgorithm::Zstd) {
    out.resize(ZSTD_compressBound(value.size()));
    const size_t n = ZSTD_compress(out.data(), out.size(), value.data(), value.size(), c.level);
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
  } else if (c.algorithm == CompressionAlgorithm::Lz4) {
    LZ4F_preferences_t prefs{};
    prefs.compressionLevel = c.level;
    prefs.frameInfo.contentSize = value.size();
    out.resize(LZ4F_compressFrameBound(value.size(), &prefs));
    const size_t n = LZ4F_compressFrame(out.data(), out.size(), value.data(), value.size(), &prefs);
    if (LZ4F_isError(n)) return std::nullopt;
    out.resize(n);
  } else {
    return std::nullopt;
  }
  if (out.size() >= value.size()) return std::nullopt;
  return out;
}

// Decompresses exactly `raw_len` bytes, or nothing when the stored bytes do not give that.
std::optional<std::string> decompress(uint8_t codec, std::string_view stored, uint64_t raw_len) {
  std::string out(raw_len, '\0');
  if (codec == static_cast<uint8_t>(CompressionAlgorithm::Zstd)) {
    const size_t n = ZSTD_decompress(out.data(), out.size(), stored.data(), stored.size());
    if (ZSTD_isError(n) || n != raw_len) return std::nullopt;
    return out;
  }
  if (codec == static_cast<uint8_t>(CompressionAlgorithm::Lz4)) {
    LZ4F_dctx* dctx = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) return std::nullopt;
    size_t produced = 0;
    size_t consumed = 0;
    bool ok = true;
    while (consumed < stored.size()) {
      size_t dst_size = out.size() - produced;
      size_t src_size = stored.size() - consumed;
      const size_t r = LZ4F_decompress(dctx, out.data() + produced, &dst_size,
                                       stored.data() + consumed, &src_size, nullptr);
      if (LZ4F_isError(r)) {
        ok = false;
        break;
      }
      produced += dst_size;
      consumed += src_size;
      if (r == 0) break;
      if (dst_size == 0 && src_size == 0) {
        ok = false;
        break;
      }
    }
    LZ4F_freeDecompressionContext(dctx);
    if (!ok || produced != raw_len || consumed != stored.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

bool pread_all(int fd, char* buf, size_t n, uint64_t off, int& err) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (r == 0) return false;  // short file: the record was never completely written
    buf += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

bool pwrite_all(int fd, const char* buf, size_t n, uint64_t off, int& err) {
  while (n > 0) {
    const ssize_t r = ::pwrite(fd, buf, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    buf += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

std::string segment_name(size_t i) { return "segment-" + std::to_string(i) + ".bin"; }

}  // namespace

std::expected<void, CacheError> make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int e = errno;
    if (e == EEXIST) {
      struct stat st;
      if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(io_error("cannot create directory " + partial.string(), ENOTDIR));
    }
    return std::unexpected(io_error("cannot create directory " + partial.string(), e));
  }
  return {};
}

std::expected<std::unique_ptr<DiskStore>, DiskStore::OpenError> DiskStore::open(
    DiskStoreOptions options) {
  auto fail = [](CacheError e) {
    return std::unexpected(OpenError{OpenFailure::Error, std::move(e)});
  };
  if (auto made = make_private_dirs(options.dir); !made) return fail(made.error());

  std::unique_ptr<DiskStore> s(new DiskStore());
  s->dir_ = options.dir;
  s->capacity_ = options.capacity;
  s->compression_ = options.compression;

  const auto lock_path = options.dir / "LOCK";
  s->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s->lock_fd_ < 0) return fail(io_error("cannot open " + lock_path.string(), errno));
  if (::flock(s->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) {
      return std::unexpected(
          OpenError{OpenFailure::Locked,
                    io_error("disk cache directory in use: " + options.dir.string(), e)});
    }
    return fail(io_error("cannot lock " + lock_path.string(), e));
  }

  // Few large segments: eviction drops a 1/n slice of the capacity at a time. Small capacities
  // get fewer segments so that a segment still holds sizeable records.
  size_t n = std::max<size_t>(1, options.segments);
  while (n > 1 && options.capacity / n < kMinSegmentSize) n /= 2;
  s->segment_size_ = options.capacity / n;
  s->segment_keys_.resize(n);
  s->segment_fill_.assign(n, 0);

  // Discard what an earlier holder left: every file of ours, also segments beyond our count.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(options.dir, ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("segment-") && name.ends_with(".bin")) ::unlink(entry.path().c_str());
  }
  for (size_t i = 0; i < n; ++i) {
    const auto path = options.dir / segment_name(i);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(io_error("cannot create " + path.string(), errno));
    s->fds_.push_back(fd);
  }
  return s;
}

DiskStore::~DiskStore() {
  for (int fd : fds_) ::close(fd);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

std::string DiskStore::encode(std::string_view key, std::string_view value) const {
  std::optional<std::string> packed = compress(compression_, value);
  const uint8_t codec = packed ? static_cast<uint8_t>(compression_.algorithm) : 0;
  const std::string_view stored = packed ? std::string_view(*packed) : value;
  std::string rec(kHeaderSize + key.size() + stored.size(), '\0');
  put32(rec, 0, kMagic);
  rec[4] = static_cast<char>(codec);
  put32(rec, 8, static_cast<uint32_t>(key.size()));
  put32(rec, 12, static_cast<uint32_t>(stored.size()));
  put64(rec, 16, value.size());
  std::memcpy(rec.data() + kHeaderSize, key.data(), key.size());
  std::memcpy(rec.data() + kHeaderSize + key.size(), stored.data(), stored.size());
  Checksum64 sum;
  sum.update(std::string_view(rec.data(), 24));
  sum.update(std::string_view(rec.data() + kHeaderSize, key.size() + stored.size()));
  put64(rec, 24, sum.digest());
  return rec;
}

std::expected<void, CacheError> DiskStore::recycle_next_segment_locked() {
  current_ = static_cast<uint32_t>((current_ + 1) % fds_.size());
  for (const auto& k : segment_keys_[current_]) {
    auto it = index_.find(k);
    if (it != index_.end() && it->second.segment == current_) index_.erase(it);
  }
  segment_keys_[current_].clear();
  segment_fill_[current_] = 0;
  return {};
}

std::expected<bool, CacheError> DiskStore::store(std::string_view key, std::string_view value) {
  if (key.size() > UINT32_MAX) return false;
  const std::string rec = encode(key, value);
  std::lock_guard wl(write_mu_);
  Location loc;
  {
    std::lock_guard lk(mu_);
    index_.erase(std::string(key));
    if (rec.size() > segment_size_) return false;
    if (segment_fill_[current_] + rec.size() > segment_size_) {
      if (auto r = recycle_next_segment_locked(); !r) return std::unexpected(r.error());
    }
    loc = Location{current_, segment_fill_[current_], rec.size()};
    segment_fill_[current_] += rec.size();
  }
  int err = 0;
  if (!pwrite_all(fds_[loc.segment], rec.data(), rec.size(), loc.offset, err)) {
    return std::unexpected(
        io_error("cannot write " + (dir_ / segment_name(loc.segment)).string(), err));
  }
  std::lock_guard lk(mu_);
  // The segment may have been recycled while the record was written (a store can only run
  // behind write_mu_, so it was not): the location is still ours.
  std::string k(key);
  segment_keys_[loc.segment].push_back(k);
  index_.insert_or_assign(std::move(k), loc);
  return true;
}

std::expected<std::optional<std::string>, CacheError> DiskStore::load(std::string_view key) {
  Location loc;
  {
    std::lock_guard lk(mu_);
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return std::nullopt;
    loc = it->second;
  }
  int err = 0;
  auto forget = [&] {
    std::lock_guard lk(mu_);
    auto it = index_.find(std::string(key));
    if (it != index_.end() && it->second.segment == loc.segment &&
        it->second.offset == loc.offset) {
      index_.erase(it);
    }
  };
  auto read_failed = [&]() -> std::expected<std::optional<std::string>, CacheError> {
    if (err != 0) {
      return std::unexpected(
          io_error("cannot read " + (dir_ / segment_name(loc.segment)).string(), err));
    }
    forget();  // a short file: the record was never completely written
    return std::nullopt;
  };
  // The header and the key first, then the stored bytes straight into the result.
  const size_t head_len = kHeaderSize + key.size();
  if (loc.length < head_len) {
    forget();
    return std::nullopt;
  }
  std::string head(head_len, '\0');
  if (!pread_all(fds_[loc.segment], head.data(), head.size(), loc.offset, err)) {
    return read_failed();
  }
  const char* p = head.data();
  const uint32_t key_len = get32(p + 8);
  const uint32_t stored_len = get32(p + 12);
  const uint64_t raw_len = get64(p + 16);
  if (get32(p) != kMagic || key_len != key.size() ||
      head_len + uint64_t{stored_len} != loc.length ||
      std::string_view(p + kHeaderSize, key_len) != key) {
    forget();
    return std::nullopt;
  }
  std::string stored(stored_len, '\0');
  if (!pread_all(fds_[loc.segment], stored.data(), stored.size(), loc.offset + head_len, err)) {
    return read_failed();
  }
  Checksum64 sum;
  sum.update(std::string_view(p, 24));
  sum.update(std::string_view(p + kHeaderSize, key_len));
  sum.update(stored);
  if (sum.digest() != get64(p + 24)) {
    forget();
    return std::nullopt;
  }
  const uint8_t codec = static_cast<uint8_t>(p[4]);
  if (codec == 0) {
    if (stored_len != raw_len) {
      forget();
      return std::nullopt;
    }
    return stored;
  }
  auto raw = decompress(codec, stored, raw_len);
  if (!raw) {
    forget();
    return std::nullopt;
  }
  return raw;
}

void DiskStore::remove(std::string_view key) {
  std::lock_guard wl(write_mu_);
  std::lock_guard lk(mu_);
  index_.erase(std::string(key));
}

bool DiskStore::contains(std::string_view key) const {
  std::lock_guard lk(mu_);
  return index_.contains(std::string(key));
}

uint64_t DiskStore::usage() const {
  std::lock_guard lk(mu_);
  uint64_t n = 0;
  for (uint64_t f : segment_fill_) n += f;
  return n;
}

size_t DiskStore::entries() const {
  std::lock_guard lk(mu_);
  return index_.size();
}

}  // namespace tolv::cache

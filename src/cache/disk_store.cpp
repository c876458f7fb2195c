// The disk tier: the ring of segment files, record encoding, verification and compression.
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
constexpr uint64_t kHeaderSize = DiskStore::kRecordHeaderSize;
constexpr uint8_t kFormatVersion = 2;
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

  // Small capacities get fewer files, so that no file is a sliver.
  size_t n = std::max<size_t>(1, options.segments);
  while (n > 1 && options.capacity / n < kMinSegmentSize) n /= 2;
  const uint64_t base = options.capacity / n;
  const uint64_t extra = options.capacity % n;
  for (uint64_t i = 0; i <= n; ++i) s->segment_starts_.push_back(i * base + std::min(i, extra));

  // Discard what an earlier holder left: every file of ours, also segments beyond our count.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(options.dir, ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("segment-") && name.ends_with(".bin")) ::unlink(entry.path().c_str());
  }
  for (size_t i = 0; i < n; ++i) {
    const auto path = s->segment_path(i);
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

std::filesystem::path DiskStore::segment_path(size_t i) const { return dir_ / segment_name(i); }

size_t DiskStore::segment_at(uint64_t ring_offset) const {
  const auto it = std::upper_bound(segment_starts_.begin(), segment_starts_.end(), ring_offset);
  return static_cast<size_t>(it - segment_starts_.begin()) - 1;
}

// A record in two parts, so that an uncompressed value is written from the caller's bytes.
struct DiskStore::Encoded {
  std::string head;  // header and key
  std::string packed;
  bool compressed = false;
  std::string_view value;

  std::string_view stored() const { return compressed ? std::string_view(packed) : value; }
  uint64_t size() const { return head.size() + stored().size(); }
};

DiskStore::Encoded DiskStore::encode(std::string_view key, std::string_view value) const {
  Encoded rec;
  rec.value = value;
  if (auto packed = compress(compression_, value)) {
    rec.packed = std::move(*packed);
    rec.compressed = true;
  }
  const std::string_view stored = rec.stored();
  rec.head.assign(kHeaderSize + key.size(), '\0');
  std::string& h = rec.head;
  put32(h, 0, kMagic);
  h[4] = static_cast<char>(rec.compressed ? static_cast<uint8_t>(compression_.algorithm) : 0);
  h[5] = static_cast<char>(kFormatVersion);
  put32(h, 8, static_cast<uint32_t>(key.size()));
  put64(h, 16, stored.size());
  put64(h, 24, value.size());
  std::memcpy(h.data() + kHeaderSize, key.data(), key.size());
  Checksum64 sum;
  sum.update(std::string_view(h.data(), 32));
  sum.update(key);
  sum.update(stored);
  put64(h, 32, sum.digest());
  return rec;
}

// Drops every record whose bytes a record ending at log position `end` reaches: those that
// started more than one capacity before `end`. Records are logged in position order, so they
// are the oldest ones.
void DiskStore::evict_before_locked(uint64_t end) {
  while (!log_.empty() && log_.front().at.position + capacity_ < end) {
    Written& w = log_.front();
    auto it = index_.find(w.key);
    if (it != index_.end() && it->second.position == w.at.position) index_.erase(it);
    log_bytes_ -= w.at.length;
    log_.pop_front();
  }
}

std::expected<void, CacheError> DiskStore::write_at(uint64_t position, std::string_view bytes) {
  uint64_t ring = position % capacity_;
  while (!bytes.empty()) {
    const size_t seg = segment_at(ring);
    const uint64_t n = std::min<uint64_t>(bytes.size(), segment_starts_[seg + 1] - ring);
    int err = 0;
    if (!pwrite_all(fds_[seg], bytes.data(), n, ring - segment_starts_[seg], err)) {
      return std::unexpected(io_error("cannot write " + segment_path(seg).string(), err));
    }
    bytes.remove_prefix(n);
    ring += n;
    if (ring == capacity_) ring = 0;
  }
  return {};
}

// False when the bytes cannot all be read: `err` is then the failure of `segment`'s file, or
// 0 when that file is shorter (a record that was never completely written).
bool DiskStore::read_at(uint64_t position, char* out, uint64_t n, int& err, size_t& segment) const {
  uint64_t ring = position % capacity_;
  while (n > 0) {
    segment = segment_at(ring);
    const uint64_t piece = std::min(n, segment_starts_[segment + 1] - ring);
    if (!pread_all(fds_[segment], out, piece, ring - segment_starts_[segment], err)) return false;
    out += piece;
    n -= piece;
    ring += piece;
    if (ring == capacity_) ring = 0;
  }
  return true;
}

std::expected<bool, CacheError> DiskStore::store(std::string_view key, std::string_view value) {
  if (key.size() > UINT32_MAX) return false;
  const Encoded rec = encode(key, value);
  const uint64_t length = rec.size();
  std::lock_guard wl(write_mu_);
  uint64_t position;
  {
    std::lock_guard lk(mu_);
    index_.erase(std::string(key));
    if (length > capacity_) return false;
    position = head_;
    evict_before_locked(position + length);
    // Even when the write fails, its bytes may be partly written: the next record starts
    // after them, so they are never taken for part of it.
    head_ += length;
  }
  if (auto r = write_at(position, rec.head); !r) return std::unexpected(r.error());
  if (auto r = write_at(position + rec.head.size(), rec.stored()); !r) {
    return std::unexpected(r.error());
  }
  // The bytes cannot have been reached by a later record meanwhile: stores run behind
  // write_mu_ one at a time.
  std::lock_guard lk(mu_);
  const Location loc{position, length};
  log_.push_back(Written{std::string(key), loc});
  log_bytes_ += length;
  index_.insert_or_assign(std::string(key), loc);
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
  auto miss = [&]() -> std::expected<std::optional<std::string>, CacheError> {
    std::lock_guard lk(mu_);
    auto it = index_.find(std::string(key));
    if (it != index_.end() && it->second.position == loc.position) index_.erase(it);
    return std::nullopt;
  };
  int err = 0;
  size_t segment = 0;
  auto read_failed = [&]() -> std::expected<std::optional<std::string>, CacheError> {
    if (err != 0) {
      return std::unexpected(io_error("cannot read " + segment_path(segment).string(), err));
    }
    return miss();  // a short file: the record was never completely written
  };
  // The header and the key first, then the stored bytes straight into the result.
  const uint64_t head_len = kHeaderSize + key.size();
  if (loc.length < head_len) return miss();
  std::string head(head_len, '\0');
  if (!read_at(loc.position, head.data(), head.size(), err, segment)) return read_failed();
  const char* p = head.data();
  const uint32_t key_len = get32(p + 8);
  const uint64_t stored_len = get64(p + 16);
  const uint64_t raw_len = get64(p + 24);
  if (get32(p) != kMagic || static_cast<uint8_t>(p[5]) != kFormatVersion || key_len != key.size() ||
      stored_len != loc.length - head_len || std::string_view(p + kHeaderSize, key_len) != key) {
    return miss();
  }
  std::string stored(stored_len, '\0');
  if (!read_at(loc.position + head_len, stored.data(), stored.size(), err, segment)) {
    return read_failed();
  }
  Checksum64 sum;
  sum.update(std::string_view(p, 32));
  sum.update(key);
  sum.update(stored);
  if (sum.digest() != get64(p + 32)) return miss();
  const uint8_t codec = static_cast<uint8_t>(p[4]);
  if (codec == 0) {
    if (stored_len != raw_len) return miss();
    return stored;
  }
  auto raw = decompress(codec, stored, raw_len);
  if (!raw) return miss();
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
  return log_bytes_;
}

size_t DiskStore::entries() const {
  std::lock_guard lk(mu_);
  return index_.size();
}

}  // namespace tolv::cache

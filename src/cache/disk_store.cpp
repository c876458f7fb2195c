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

// The index a store leaves for the next holder of its directory (see `write_index`).
constexpr uint32_t kIndexMagic = 0x49564C54;  // "TLVI" in file order
constexpr uint32_t kIndexVersion = 1;
constexpr char kIndexName[] = "INDEX";

void append32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void append64(std::string& s, uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }

// The whole content of a regular file at `path` (not followed when a link), or nothing.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    int err = 0;
    if (pread_all(fd, bytes.data(), bytes.size(), 0, err)) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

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

  // Keys are content ids, so an earlier holder's records are as good to us as to it: they are
  // kept when it left its index and the ring has the same shape. Every load verifies its record
  // anyway, so a record damaged since is a miss. The index goes at once, so that a holder that
  // ends without writing a new one leaves nothing stale behind.
  const auto index_path = options.dir / kIndexName;
  auto index = read_small_file(index_path);
  ::unlink(index_path.c_str());
  if (index && s->load_index(*index) && s->open_segments(false)) return s;
  s->forget_records();
  for (int fd : s->fds_) ::close(fd);
  s->fds_.clear();

  // Otherwise start empty: every file of ours goes, also segments beyond our count.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(options.dir, ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("segment-") && name.ends_with(".bin")) ::unlink(entry.path().c_str());
  }
  if (!s->open_segments(true)) {
    const int e = errno;
    return fail(io_error("cannot create " + s->segment_path(s->fds_.size()).string(), e));
  }
  return s;
}

// The segment files: made anew (exclusively) with `create`, else the existing ones, which must
// be regular files no longer than their slice of the ring.
bool DiskStore::open_segments(bool create) {
  const size_t n = segment_starts_.size() - 1;
  for (size_t i = 0; i < n; ++i) {
    const auto path = segment_path(i);
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return false;
    fds_.push_back(fd);
    struct stat st;
    if (!create &&
        (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
         static_cast<uint64_t>(st.st_size) > segment_starts_[i + 1] - segment_starts_[i])) {
      return false;
    }
  }
  return true;
}

// Index: magic "TLVI" (u32), version (u32, 1), capacity (u64), file count (u64), head (u64),
// record count (u64), then per record its key length (u32), position (u64), length (u64) and
// key; then a checksum (u64) of everything before it.
void DiskStore::write_index() const {
  std::string out;
  {
    std::lock_guard lk(mu_);
    append32(out, kIndexMagic);
    append32(out, kIndexVersion);
    append64(out, capacity_);
    append64(out, segment_starts_.size() - 1);
    append64(out, head_);
    append64(out, index_.size());
    for (const auto& [key, loc] : index_) {
      append32(out, static_cast<uint32_t>(key.size()));
      append64(out, loc.position);
      append64(out, loc.length);
      out += key;
    }
  }
  Checksum64 sum;
  sum.update(out);
  append64(out, sum.digest());
  // Written aside and renamed into place, so a reader never sees half an index.
  const auto tmp = dir_ / (std::string(kIndexName) + ".tmp");
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  int err = 0;
  const bool written = pwrite_all(fd, out.data(), out.size(), 0, err);
  ::close(fd);
  if (!written || ::rename(tmp.c_str(), (dir_ / kIndexName).c_str()) != 0) ::unlink(tmp.c_str());
}

// Takes the records of an index left for this ring's shape: true when it verifies. Records the
// ring has overwritten since they were written are left out.
bool DiskStore::load_index(std::string_view bytes) {
  if (bytes.size() < 48) return false;
  Checksum64 sum;
  sum.update(bytes.substr(0, bytes.size() - 8));
  if (sum.digest() != get64(bytes.data() + bytes.size() - 8)) return false;
  const char* p = bytes.data();
  if (get32(p) != kIndexMagic || get32(p + 4) != kIndexVersion || get64(p + 8) != capacity_ ||
      get64(p + 16) != segment_starts_.size() - 1) {
    return false;
  }
  const uint64_t head = get64(p + 24);
  uint64_t count = get64(p + 32);
  std::string_view rest = bytes.substr(40, bytes.size() - 48);
  std::vector<Written> records;
  while (count-- > 0) {
    if (rest.size() < 20) return false;
    const uint32_t key_len = get32(rest.data());
    const Location loc{get64(rest.data() + 4), get64(rest.data() + 12)};
    if (rest.size() - 20 < key_len) return false;
    std::string key(rest.substr(20, key_len));
    rest.remove_prefix(20 + key_len);
    if (loc.length > capacity_ || loc.position > head || loc.length > head - loc.position ||
        loc.position + capacity_ < head) {
      continue;
    }
    records.push_back(Written{std::move(key), loc});
  }
  if (!rest.empty()) return false;
  std::sort(records.begin(), records.end(),
            [](const Written& a, const Written& b) { return a.at.position < b.at.position; });
  std::lock_guard lk(mu_);
  head_ = head;
  for (auto& w : records) {
    index_.insert_or_assign(w.key, w.at);
    log_bytes_ += w.at.length;
    log_.push_back(std::move(w));
  }
  return true;
}

void DiskStore::forget_records() {
  std::lock_guard lk(mu_);
  index_.clear();
  log_.clear();
  log_bytes_ = 0;
  head_ = 0;
}

DiskStore::~DiskStore() {
  if (!fds_.empty() && lock_fd_ >= 0) write_index();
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

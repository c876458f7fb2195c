// Chunk files, their mappings, and buffers carved out of them.
#include "storage/mmap_heap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace tolv::storage {

namespace detail {

// One chunk's mapping and the open file behind it. The heap and every buffer with storage in it
// hold it; the last one to go unmaps it and closes the file, which may be long unlinked by then
// (a shared mapping keeps it alive).
struct Mapping {
  Mapping(void* a, size_t l, int f, std::string p) : addr(a), len(l), fd(f), path(std::move(p)) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    ::munmap(addr, len);
    ::close(fd);
  }

  // Gives the bytes [p, p + n) their blocks in the file. A page of a shared file mapping gets
  // its block when it is first touched, and a file system that has none left then can only
  // kill the process (SIGBUS); reserved here, a full disk is an error for the caller instead.
  // Only what a buffer is about to use is reserved: the rest of the file stays sparse.
  std::expected<void, IoError> reserve_blocks(const uint8_t* p, uint64_t n) const {
    if (n == 0) return {};
    const auto offset = static_cast<off_t>(p - static_cast<const uint8_t*>(addr));
    int rc;
    do {
      rc = ::posix_fallocate(fd, offset, static_cast<off_t>(n));
    } while (rc == EINTR);
    if (rc != 0) {
      return std::unexpected(IoError::os(rc, "reserve " + std::to_string(n) + " bytes in " + path));
    }
    return {};
  }

  void* addr;
  size_t len;
  int fd;
  std::string path;
};

// The allocator and, by region index, the mappings its regions lie in. Only the heap holds it
// strongly; buffers hold it weakly and upgrade it for one allocate or free.
struct HeapAllocator {
  std::mutex mu;
  RegionAllocator regions;
  std::vector<std::shared_ptr<Mapping>> mappings;
};

}  // namespace detail

namespace {

constexpr uint64_t kMaxSize = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr uint64_t kMinBufCapacity = 8;
// The granule in which a buffer backs its storage ahead of its length (see `HeapBuf::back`).
constexpr uint64_t kBackStep = 64 * 1024;

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

IoError oom() { return IoError::message("mmap heap OOM after grow"); }

}  // namespace

// ---- MmapHeap ------------------------------------------------------------------------------

MmapHeap::MmapHeap(PrivateDir dir, uint64_t chunk_size)
    : dir_(std::move(dir)),
      chunk_size_(chunk_size),
      allocator_(std::make_shared<detail::HeapAllocator>()) {}

std::expected<std::unique_ptr<MmapHeap>, IoError> MmapHeap::create(std::filesystem::path dir,
                                                                   uint64_t chunk_size) {
  auto claimed = PrivateDir::claim(dir);
  if (!claimed) return std::unexpected(claimed.error());
  return create(std::move(*claimed), chunk_size);
}

std::expected<std::unique_ptr<MmapHeap>, IoError> MmapHeap::create(PrivateDir dir,
                                                                   uint64_t chunk_size) {
  std::unique_ptr<MmapHeap> heap(new MmapHeap(std::move(dir), chunk_size));
  auto first = heap->create_chunk("chunk_0.bin", chunk_size);
  if (!first) return std::unexpected(first.error());
  heap->chunks_.push_back(std::move(*first));
  return heap;
}

MmapHeap::~MmapHeap() {
  // Buffers still alive can neither grow nor free into the heap from here on.
  allocator_.reset();
  std::lock_guard lock(chunks_mu_);
  for (Chunk& c : chunks_) {
    if (!keep_files_.load()) ::unlinkat(dir_.fd(), c.name.c_str(), 0);
    c.mapping.reset();  // unmapped and closed now unless a buffer still lies in it
  }
  chunks_.clear();
  // dir_ goes last: it removes the directory if it is empty.
}

size_t MmapHeap::chunk_count() const {
  std::lock_guard lock(chunks_mu_);
  return chunks_.size();
}

std::vector<uint64_t> MmapHeap::chunk_lengths() const {
  std::lock_guard lock(chunks_mu_);
  std::vector<uint64_t> out;
  for (const Chunk& c : chunks_) out.push_back(c.mapping->len);
  return out;
}

uint64_t MmapHeap::grown_chunk_size(uint64_t chunk_size, uint64_t need) {
  const uint64_t want = sat_add(sat_add(need, need / 4), 4096);
  const uint64_t pow2 =
      want > (uint64_t{1} << 63) ? std::numeric_limits<uint64_t>::max() : std::bit_ceil(want);
  return std::max(chunk_size, pow2);
}

std::expected<void, IoError> MmapHeap::add_chunk(uint64_t need) {
  // Held to the end, so that growths are serialised and numbered one after the other.
  std::lock_guard lock(chunks_mu_);
  const uint64_t size = grown_chunk_size(chunk_size_, need);
  auto chunk = create_chunk("chunk_" + std::to_string(chunks_.size()) + ".bin", size);
  if (!chunk) return std::unexpected(chunk.error());
  chunks_.push_back(std::move(*chunk));
  return {};
}

std::optional<MmapHeap::Allocated> MmapHeap::try_allocate(uint64_t n) {
  std::lock_guard lock(allocator_->mu);
  auto got = allocator_->regions.allocate(static_cast<size_t>(n));
  if (!got) return std::nullopt;
  return Allocated{reinterpret_cast<uint8_t*>(got->ptr), allocator_->mappings[got->region]};
}

std::expected<MmapHeap::Allocated, IoError> MmapHeap::allocate_growing(uint64_t n, uint64_t need) {
  if (auto got = try_allocate(n)) return std::move(*got);
  std::lock_guard lock(chunks_mu_);
  if (auto got = try_allocate(n)) return std::move(*got);
  std::optional<Allocated> got;
  auto chunk = create_chunk("chunk_" + std::to_string(chunks_.size()) + ".bin",
                            grown_chunk_size(chunk_size_, need), n, &got);
  if (!chunk) return std::unexpected(chunk.error());
  chunks_.push_back(std::move(*chunk));
  if (!got) return std::unexpected(oom());
  return std::move(*got);
}

std::expected<MmapHeap::Chunk, IoError> MmapHeap::create_chunk(const std::string& name,
                                                               uint64_t size, uint64_t first_alloc,
                                                               std::optional<Allocated>* got) {
  const std::string shown = (dir_.path() / name).string();
  const int fd =
      ::openat(dir_.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(IoError::last_os("create " + shown));

  // From here on a failure removes the half-made file again, so that the next growth can
  // reuse its number instead of failing on it forever.
  auto fail = [&](IoError err) -> std::expected<Chunk, IoError> {
    ::close(fd);
    ::unlinkat(dir_.fd(), name.c_str(), 0);
    return std::unexpected(std::move(err));
  };

  if (size > kMaxSize) return fail(IoError::os(EINVAL, "size " + shown));
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(IoError::last_os("size " + shown));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(IoError::last_os("stat " + shown));
  const auto map_len = static_cast<size_t>(st.st_size);
  const bool first = name == "chunk_0.bin";
  const char* refused =
      first ? "mmap heap too small for allocator metadata" : "allocator failed to claim new chunk";
  if (map_len == 0) return fail(IoError::message(refused));
  void* addr = ::mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return fail(IoError::last_os("mmap " + shown));

  // The mapping owns the descriptor from here on.
  auto mapping = std::make_shared<detail::Mapping>(addr, map_len, fd, shown);
  {
    std::lock_guard lock(allocator_->mu);
    if (!allocator_->regions.claim(static_cast<std::byte*>(addr), map_len)) {
      mapping.reset();  // unmaps and closes
      ::unlinkat(dir_.fd(), name.c_str(), 0);
      return std::unexpected(IoError::message(refused));
    }
    allocator_->mappings.push_back(mapping);
    if (first_alloc > 0 && got != nullptr) {
      // Best fit may place it in an older region (a buffer freed meanwhile): its mapping is
      // the one of the region it lies in, not always the new one.
      if (auto a = allocator_->regions.allocate(static_cast<size_t>(first_alloc))) {
        *got = Allocated{reinterpret_cast<uint8_t*>(a->ptr), allocator_->mappings[a->region]};
      }
    }
  }
  return Chunk{name, std::move(mapping)};
}

// ---- HeapBuf -------------------------------------------------------------------------------

HeapBuf::HeapBuf(HeapBuf&& other) noexcept
    : ptr_(std::exchange(other.ptr_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      len_(std::exchange(other.len_, 0)),
      backed_(std::exchange(other.backed_, 0)),
      alloc_(std::move(other.alloc_)),
      mapping_(std::move(other.mapping_)) {}

HeapBuf& HeapBuf::operator=(HeapBuf&& other) noexcept {
  if (this != &other) {
    release();
    ptr_ = std::exchange(other.ptr_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    len_ = std::exchange(other.len_, 0);
    backed_ = std::exchange(other.backed_, 0);
    alloc_ = std::move(other.alloc_);
    mapping_ = std::move(other.mapping_);
  }
  return *this;
}

HeapBuf::~HeapBuf() { release(); }

void HeapBuf::release() {
  if (ptr_ != nullptr) {
    if (auto a = alloc_.lock()) {
      std::lock_guard lock(a->mu);
      a->regions.free(reinterpret_cast<std::byte*>(ptr_), static_cast<size_t>(capacity_));
    }
  }
  ptr_ = nullptr;
  capacity_ = 0;
  len_ = 0;
  backed_ = 0;
  mapping_.reset();
}

std::expected<void, IoError> HeapBuf::back(uint64_t n) {
  if (n <= backed_) return {};
  // A little ahead, up to the next multiple of kBackStep within the capacity, so that small
  // appends do not cost a system call each; exactly `n` when the disk has no more room.
  const uint64_t ahead = std::min(capacity_, (n + kBackStep - 1) / kBackStep * kBackStep);
  if (ahead > n && mapping_->reserve_blocks(ptr_ + backed_, ahead - backed_)) {
    backed_ = ahead;
    return {};
  }
  if (auto reserved = mapping_->reserve_blocks(ptr_ + backed_, n - backed_); !reserved) {
    return reserved;
  }
  backed_ = n;
  return {};
}

std::expected<HeapBuf, IoError> HeapBuf::storage(MmapHeap& heap, uint64_t n, uint64_t need,
                                                 uint64_t used) {
  HeapBuf buf;
  buf.alloc_ = heap.allocator_;
  auto got = heap.allocate_growing(n, need);
  if (!got) return std::unexpected(got.error());
  buf.ptr_ = got->ptr;
  buf.mapping_ = std::move(got->mapping);
  buf.capacity_ = n;
  // On failure the storage goes back to the heap with `buf`.
  if (auto backed = buf.back(used); !backed) return std::unexpected(backed.error());
  return buf;
}

std::expected<HeapBuf, IoError> HeapBuf::from_slice(MmapHeap& heap,
                                                    std::span<const uint8_t> bytes) {
  if (bytes.empty()) {
    HeapBuf buf;
    buf.alloc_ = heap.allocator_;
    return buf;
  }
  const uint64_t n = std::max<uint64_t>(bytes.size(), kMinBufCapacity);
  auto buf = storage(heap, n, bytes.size(), bytes.size());
  if (!buf) return buf;
  std::memcpy(buf->ptr_, bytes.data(), bytes.size());
  buf->len_ = bytes.size();
  return buf;
}

std::expected<void, IoError> HeapBuf::reserve(MmapHeap& heap, uint64_t need) {
  if (capacity_ >= need) return back(need);
  const uint64_t doubled =
      capacity_ > kMaxSize ? std::numeric_limits<uint64_t>::max() : capacity_ * 2;
  const uint64_t n = std::max({doubled, need, kMinBufCapacity});
  if (n > kMaxSize) return std::unexpected(oom());
  auto grown = storage(heap, n, n, need);
  if (!grown) return std::unexpected(grown.error());
  if (len_ > 0) std::memcpy(grown->ptr_, ptr_, static_cast<size_t>(len_));
  grown->len_ = len_;
  *this = std::move(*grown);
  return {};
}

std::expected<void, IoError> HeapBuf::assign(MmapHeap& heap, std::span<const uint8_t> bytes) {
  if (capacity_ < bytes.size()) {
    auto fresh = from_slice(heap, bytes);
    if (!fresh) return std::unexpected(fresh.error());
    *this = std::move(*fresh);
    return {};
  }
  if (auto backed = back(bytes.size()); !backed) return backed;
  if (!bytes.empty()) std::memcpy(ptr_, bytes.data(), bytes.size());
  len_ = bytes.size();
  return {};
}

void HeapBuf::resize(uint64_t n) {
  assert(n <= backed_);
  if (n > len_) std::memset(ptr_ + len_, 0, static_cast<size_t>(n - len_));
  len_ = n;
}

}  // namespace tolv::storage

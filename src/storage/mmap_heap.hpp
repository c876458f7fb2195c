// The chunk heap: bytes that exist only on this machine, kept in memory-mapped chunk files
// instead of the process heap.
//
// An `MmapHeap` owns one private working directory (see private_dir.hpp). In it lie numbered
// chunk files "chunk_0.bin", "chunk_1.bin", …, each created exclusively with mode 0600, sized
// sparsely by truncation and mapped whole, shared and read-write. Each mapping is one region of
// a `RegionAllocator`, out of which `HeapBuf`s take their storage. When a request finds no room
// the heap adds a chunk sized for it (a power of two, at least the initial chunk size) and the
// request is met there. The files are backing store for the mappings only: nothing is
// ever read back through the file system and nothing survives the heap.
//
// Disk space: a buffer reserves the blocks of the bytes it is about to use (posix_fallocate)
// before it touches them (rounded up to 64 KiB within its capacity while there is room, so that
// small appends do not each cost a system call); the rest of a chunk stays sparse. A file system
// without room then fails the request with its own error ("No space left on device") and the
// buffer is unchanged; an unreserved page touched on a full file system would kill the process
// (SIGBUS). Storage freed keeps its blocks for the next buffer that takes it.
//
// Lifetime: a mapping stays mapped while any `HeapBuf` holds storage in it, so a buffer that
// outlives its heap stays readable and writable (within its capacity). Dropping the heap
// removes the chunk files and the directory at once; the memory of a mapping goes when its last
// buffer does. A buffer cannot grow, and does not free into the heap, once the heap is gone.
//
// Thread-safety: any number of threads may use one heap. Growth is serialised by the chunk-list
// mutex; the allocator mutex is held for one allocate, free or claim. A `HeapBuf` has no lock of
// its own: its owner guards it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "storage/io_error.hpp"
#include "storage/private_dir.hpp"
#include "storage/region_allocator.hpp"

namespace tolv::storage {

namespace detail {
struct Mapping;
struct HeapAllocator;
}  // namespace detail

class HeapBuf;

class MmapHeap {
 public:
  // Claims `dir` (or a per-instance directory beside it when `dir` is in use), empties it and
  // creates "chunk_0.bin" of `chunk_size` bytes as the first region.
  static std::expected<std::unique_ptr<MmapHeap>, IoError> create(std::filesystem::path dir,
                                                                  uint64_t chunk_size);
  // As above, in a directory already held (and empty), such as one made afresh.
  static std::expected<std::unique_ptr<MmapHeap>, IoError> create(PrivateDir dir,
                                                                  uint64_t chunk_size);

  MmapHeap(const MmapHeap&) = delete;
  MmapHeap& operator=(const MmapHeap&) = delete;
  // Closes the allocator to the heap's buffers, removes the chunk files (by descriptor-relative
  // name), releases the heap's hold on each mapping and removes the directory if it is empty.
  // Never reports errors. After `keep_files` the chunk files and so the directory stay.
  ~MmapHeap();

  // Leaves the chunk files (and so the directory) on disk when the heap goes: for a write log
  // dropped with writes that were never stored, whose bytes are then the user's only copy.
  void keep_files() { keep_files_.store(true); }

  // The directory in use.
  const std::filesystem::path& dir() const { return dir_.path(); }
  uint64_t chunk_size() const { return chunk_size_; }
  size_t chunk_count() const;
  // Mapping lengths of the chunks, in creation order.
  std::vector<uint64_t> chunk_lengths() const;

  // Adds a chunk for a request of `need` bytes that found no room: its size is
  // `grown_chunk_size`(chunk_size(), need). Called by the `HeapBuf` operations.
  std::expected<void, IoError> add_chunk(uint64_t need);

  // max(chunk_size, the next power of two at or above need + need/4 + 4096), the additions
  // saturating.
  static uint64_t grown_chunk_size(uint64_t chunk_size, uint64_t need);

 private:
  friend class HeapBuf;
  struct Chunk {
    std::string name;
    std::shared_ptr<detail::Mapping> mapping;  // holds the open file too
  };

  struct Allocated {
    uint8_t* ptr;
    std::shared_ptr<detail::Mapping> mapping;
  };

  MmapHeap(PrivateDir dir, uint64_t chunk_size);
  // Creates, sizes and maps chunk `name` and claims it in the allocator; given `got`, also
  // allocates `first_alloc` bytes in the same step, so no other task can take the room first.
  std::expected<Chunk, IoError> create_chunk(const std::string& name, uint64_t size,
                                             uint64_t first_alloc = 0,
                                             std::optional<Allocated>* got = nullptr);
  std::optional<Allocated> try_allocate(uint64_t n);
  // `n` bytes, adding a chunk sized for `need` when no region has room. Under the chunk-list
  // lock it first tries again (another task may have grown the heap meanwhile), then makes the
  // chunk and takes the bytes from it at once, so concurrent growth never fails a request
  // that a new chunk can hold.
  std::expected<Allocated, IoError> allocate_growing(uint64_t n, uint64_t need);

  PrivateDir dir_;
  uint64_t chunk_size_;
  std::shared_ptr<detail::HeapAllocator> allocator_;
  mutable std::mutex chunks_mu_;
  std::vector<Chunk> chunks_;
  std::atomic<bool> keep_files_{false};
};

// A growable byte buffer whose storage lies in an `MmapHeap`. Move-only. Storage is taken with
// alignment 1, grows by doubling (at least to 8 bytes) and never shrinks.
class HeapBuf {
 public:
  HeapBuf() = default;
  HeapBuf(HeapBuf&& other) noexcept;
  HeapBuf& operator=(HeapBuf&& other) noexcept;
  HeapBuf(const HeapBuf&) = delete;
  HeapBuf& operator=(const HeapBuf&) = delete;
  // Frees the storage into the heap if the heap still exists.
  ~HeapBuf();

  // A buffer holding a copy of `bytes`, capacity max(size, 8). Empty input takes no storage,
  // adds no chunk and never fails.
  static std::expected<HeapBuf, IoError> from_slice(MmapHeap& heap, std::span<const uint8_t> bytes);

  // Makes the capacity at least `need` bytes (a total, not an increment), and the first `need`
  // bytes of the storage backed by disk blocks, so that `resize` up to `need` is safe; length
  // and bytes are unchanged. On failure ("mmap heap OOM after grow", the error of adding a
  // chunk, or the file system's refusal of the blocks, such as ENOSPC) the buffer is unchanged.
  std::expected<void, IoError> reserve(MmapHeap& heap, uint64_t need);

  // Replaces the content with a copy of `bytes`, in place when the capacity holds them. On
  // failure (as for `reserve`) the buffer keeps its bytes.
  std::expected<void, IoError> assign(MmapHeap& heap, std::span<const uint8_t> bytes);

  uint64_t len() const { return len_; }
  uint64_t capacity() const { return capacity_; }
  bool empty() const { return len_ == 0; }
  uint8_t* data() { return ptr_; }
  const uint8_t* data() const { return ptr_; }
  std::span<const uint8_t> bytes() const { return {ptr_, static_cast<size_t>(len_)}; }
  std::span<uint8_t> bytes() { return {ptr_, static_cast<size_t>(len_)}; }

  // Sets the length. REQUIRES: n <= backed() (what `reserve` or `from_slice` made sure of).
  // Bytes between the old and the new length read as zero.
  void resize(uint64_t n);

  // How many bytes from the start of the storage have their disk blocks (at least `len()`, at
  // most `capacity()`).
  uint64_t backed() const { return backed_; }

 private:
  void release();
  // Backs the first `n` bytes of the storage (see `reserve`). REQUIRES: n <= capacity().
  std::expected<void, IoError> back(uint64_t n);
  // `n` bytes of new storage (growing the heap for `need` when no region has room), the first
  // `used` of them backed.
  static std::expected<HeapBuf, IoError> storage(MmapHeap& heap, uint64_t n, uint64_t need,
                                                 uint64_t used);

  uint8_t* ptr_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t len_ = 0;
  uint64_t backed_ = 0;
  std::weak_ptr<detail::HeapAllocator> alloc_;
  // Keeps the chunk that holds the storage mapped while this buffer lives.
  std::shared_ptr<detail::Mapping> mapping_;
};

}  // namespace tolv::storage

// A best-fit allocator over memory regions handed to it.
//
// The chunk heap maps files and gives each mapping to a `RegionAllocator` as one region; the
// allocator hands out byte ranges of those regions. It never touches the memory it manages:
// its bookkeeping lives in ordinary memory, so a region that is never allocated from stays
// untouched (a sparse chunk file costs no disk space for it).
//
// Placement is best fit (the smallest free block that holds the request, the lowest address
// among equals); a freed block is merged with free neighbours of the same region. Blocks never
// span two regions, even when two mappings happen to be adjacent in the address space, so every
// allocation lies in exactly one region and the caller can tell which one.
//
// Alignment is 1. Not thread-safe: the heap guards it with a mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace tolv::storage {

class RegionAllocator {
 public:
  struct Allocation {
    std::byte* ptr;
    // The index of the region the storage lies in: the count of regions claimed before it.
    size_t region;
  };

  RegionAllocator() = default;
  RegionAllocator(const RegionAllocator&) = delete;
  RegionAllocator& operator=(const RegionAllocator&) = delete;

  // Adds [base, base + len) as a new region, free as a whole. Returns its index, or nothing
  // when the region is empty, wraps the address space or overlaps a region already claimed.
  std::optional<size_t> claim(std::byte* base, size_t len);

  // `n` bytes of one region, or nothing when `n` is 0 or no free block is large enough.
  std::optional<Allocation> allocate(size_t n);

  // Returns [ptr, ptr + n) to the free space. REQUIRES: the range was returned by `allocate`
  // with the same `n` and has not been freed since. A range outside every region is ignored.
  void free(std::byte* ptr, size_t n);

  size_t region_count() const { return regions_.size(); }
  size_t free_bytes() const { return free_bytes_; }
  // The size of the largest free block (0 when none).
  size_t largest_free() const;
  // The number of free blocks, which tells how fragmented the free space is.
  size_t free_block_count() const { return by_addr_.size(); }

 private:
  struct Region {
    uintptr_t end;
    size_t index;
  };
  struct FreeBlock {
    size_t len;
    size_t region;
  };

  void insert_free(uintptr_t start, size_t len, size_t region);
  void erase_free(std::map<uintptr_t, FreeBlock>::iterator it);

  std::map<uintptr_t, Region> regions_;             // by start address
  std::map<uintptr_t, FreeBlock> by_addr_;          // free blocks by start address
  std::set<std::pair<size_t, uintptr_t>> by_size_;  // free blocks by (length, start)
  size_t free_bytes_ = 0;
};

}  // namespace tolv::storage

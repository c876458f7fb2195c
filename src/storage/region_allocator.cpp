// Best-fit placement with coalescing, over two indexes of the free blocks.
#include "storage/region_allocator.hpp"

#include <iterator>
#include <limits>

namespace tolv::storage {

std::optional<size_t> RegionAllocator::claim(std::byte* base, size_t len) {
  const auto start = reinterpret_cast<uintptr_t>(base);
  // Subtracting `len` from the maximum tests for wrapping without computing a sum that could
  // itself wrap.
  if (base == nullptr || len == 0 || start > std::numeric_limits<uintptr_t>::max() - len) {
    return std::nullopt;
  }
  const uintptr_t end = start + len;
  // The first region starting at or after `start` must start at or after `end`, and the one
  // before must end at or before `start`.
  auto next = regions_.lower_bound(start);
  if (next != regions_.end() && next->first < end) return std::nullopt;
  if (next != regions_.begin() && std::prev(next)->second.end > start) return std::nullopt;

  // Regions are never removed, so the count before insertion is an index no other region has.
  const size_t index = regions_.size();
  regions_.emplace(start, Region{end, index});
  insert_free(start, len, index);
  return index;
}

std::optional<RegionAllocator::Allocation> RegionAllocator::allocate(size_t n) {
  if (n == 0) return std::nullopt;
  // No block starts at address 0, so {n, 0} sorts before every block of length `n`: the first hit
  // is the shortest block that fits, at its lowest address.
  auto fit = by_size_.lower_bound({n, 0});
  if (fit == by_size_.end()) return std::nullopt;
  const uintptr_t start = fit->second;
  auto block = by_addr_.find(start);
  // Copied, because erase_free destroys the map node that `block` points to.
  const FreeBlock found = block->second;
  erase_free(block);
  // The caller gets the front of the block: 50 bytes out of 60 leave a free block of 10 at start +
  // 50.
  if (found.len > n) insert_free(start + n, found.len - n, found.region);
  return Allocation{reinterpret_cast<std::byte*>(start), found.region};
}

void RegionAllocator::free(std::byte* ptr, size_t n) {
  auto start = reinterpret_cast<uintptr_t>(ptr);
  if (ptr == nullptr || n == 0) return;
  auto region = regions_.upper_bound(start);
  if (region == regions_.begin()) return;
  --region;
  // The second test catches a sum that wrapped and so looks small enough for the first.
  if (start + n > region->second.end || start + n < start) return;
  const size_t index = region->second.index;

  uintptr_t merged_start = start;
  size_t merged_len = n;
  auto after = by_addr_.lower_bound(start);
  if (after != by_addr_.end() && after->first == start + n && after->second.region == index) {
    merged_len += after->second.len;
    // Moved on before the erase, which invalidates only the erased node's iterator; `after` is
    // still needed to find the block before.
    after = std::next(after);
    erase_free(std::prev(after));
  }
  if (after != by_addr_.begin()) {
    auto before = std::prev(after);
    if (before->first + before->second.len == start && before->second.region == index) {
      merged_start = before->first;
      merged_len += before->second.len;
      erase_free(before);
    }
  }
  insert_free(merged_start, merged_len, index);
}

size_t RegionAllocator::largest_free() const {
  return by_size_.empty() ? 0 : by_size_.rbegin()->first;
}

void RegionAllocator::insert_free(uintptr_t start, size_t len, size_t region) {
  by_addr_.emplace(start, FreeBlock{len, region});
  by_size_.emplace(len, start);
  free_bytes_ += len;
}

void RegionAllocator::erase_free(std::map<uintptr_t, FreeBlock>::iterator it) {
  // The by_size_ key is built from the by_addr_ node, so that node must go last.
  by_size_.erase({it->second.len, it->first});
  free_bytes_ -= it->second.len;
  by_addr_.erase(it);
}

}  // namespace tolv::storage

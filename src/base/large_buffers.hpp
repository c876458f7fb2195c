// Returning the memory of large freed buffers to the system.
//
// glibc hands a buffer of a few MiB straight back to the system only until the first such
// buffer is freed: then its threshold for that rises above their size, and every later one
// comes from an arena that keeps its pages resident after the free, for reuse. A process that
// passes many blobs through (a cache replacing its entries, results the host collects late)
// then keeps its peak of freed buffers resident on top of what it holds. The owners of large
// buffers report each one they free; once a few tens of MiB were freed, the allocator is asked
// to hand its free pages back (the memory stays the allocator's; only its pages go).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tolv::base {

// Notes that a buffer of `bytes` was freed; smaller ones than a MiB are not counted.
void freed_large_buffer(size_t bytes) noexcept;

// A shared immutable string whose buffer is reported to freed_large_buffer when the last
// holder lets go of it.
std::shared_ptr<const std::string> share_large(std::string&& bytes);

// From this size on, a mapped buffer is a mapping of its own: its pages go back to the system as
// it is freed, and it never passes through glibc's heap, whose threshold above would rise with it
// (see above) and leave later ones in the arenas, where they grow the arena around the small
// blocks that stay.
inline constexpr size_t kMappedBytes = size_t{128} << 10;

// Memory for a buffer of `bytes`: mapped from kMappedBytes on, from the heap below that.
// map_bytes throws std::bad_alloc when none is to be had.
void* map_bytes(size_t bytes);
void unmap_bytes(void* p, size_t bytes) noexcept;

// An allocator of mapped buffers. Elements are default-initialised: a buffer that grows to take
// in what is read is not cleared first.
template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>& /*other*/) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(map_bytes(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { unmap_bytes(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const MappedAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

// Bytes of a message read from the network, which may be as large as a whole document.
using MappedBytes = std::vector<std::uint8_t, MappedAllocator<std::uint8_t>>;

}  // namespace tolv::base

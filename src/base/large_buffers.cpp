#include "base/large_buffers.hpp"

#include <sys/mman.h>

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolv::base {

namespace {

constexpr size_t kLarge = size_t{1} << 20;
constexpr size_t kHugePage = size_t{2} << 20;
// Freed bytes between two trims: a trim walks every arena's free lists under its lock and
// the pages it releases fault in again when reused, so it pays off only in bulk.
constexpr size_t kTrimEvery = size_t{64} << 20;

std::atomic<size_t> freed_since_trim{0};

}  // namespace

void freed_large_buffer(size_t bytes) noexcept {
#if defined(__GLIBC__)
  if (bytes < kLarge) return;
  size_t now = freed_since_trim.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (now < kTrimEvery) return;
  // One thread trims for everything freed so far; the others go on.
  if (!freed_since_trim.compare_exchange_strong(now, 0, std::memory_order_relaxed)) return;
  malloc_trim(0);
#else
  (void)bytes;
#endif
}

std::shared_ptr<const std::string> share_large(std::string&& bytes) {
  return std::shared_ptr<const std::string>(new std::string(std::move(bytes)),
                                            [](const std::string* s) {
                                              const size_t n = s->capacity();
                                              delete s;
                                              freed_large_buffer(n);
                                            });
}

void* map_bytes(size_t bytes) {
  if (bytes < kMappedBytes) return ::operator new(bytes);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // A buffer of many MiB (a large document's frame) fills in a few faults instead of one per
  // 4 KiB page. Advice only: it may be refused.
  if (bytes >= kHugePage) madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void unmap_bytes(void* p, size_t bytes) noexcept {
  if (bytes < kMappedBytes) {
    ::operator delete(p);
    return;
  }
  munmap(p, bytes);
}

}  // namespace tolv::base

#include "base/trim.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolv::base {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::duration kDelay = std::chrono::milliseconds(200);
// Requests that keep coming (a peer's updates of a large file, one after the other) put the trim
// off at most this long after the first of them: meanwhile the pages of what they let go stay.
constexpr Clock::duration kLongestDelay = std::chrono::seconds(1);

// Whether a trimming thread is on its way, and when the last request wants its trim.
std::atomic<bool> waiting{false};
std::atomic<Clock::rep> due{0};
// Requests so far, and how many of them a finished trim had seen.
std::atomic<uint64_t> requested{0};
std::atomic<uint64_t> served{0};
// What the last request wants run before the trim.
std::atomic<void (*)() noexcept> first_of_trim{nullptr};

#if defined(__GLIBC__)
// The sizes of glibc's thread cache: 64 of them, blocks of up to 24, 40, ... 1032 bytes, with up
// to 7 blocks each.
constexpr size_t kCachedSizes = 64;
constexpr size_t kCachedEach = 7;
#endif

void trim_when_due() {
  auto latest = (Clock::now() + kLongestDelay).time_since_epoch().count();
  for (;;) {
    const Clock::rep at = std::min(due.load(), latest);
    const Clock::rep now = Clock::now().time_since_epoch().count();
    if (now < at) {
      std::this_thread::sleep_for(Clock::duration(at - now));
      continue;
    }
    waiting.store(false);
    const uint64_t seen = requested.load();
    if (auto first = first_of_trim.exchange(nullptr)) first();
    trim_now();
    for (uint64_t was = served.load(); was < seen && !served.compare_exchange_weak(was, seen);) {
    }
    // A request made after the due time was read but before `waiting` was cleared started no
    // thread: its trim is this one's to make.
    if (due.load() <= at || waiting.exchange(true)) return;
    latest = (Clock::now() + kLongestDelay).time_since_epoch().count();
  }
}

}  // namespace

void trim_now() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void release_thread_cache() noexcept {
#if defined(__GLIBC__)
  // Allocations of each cached size take the cached blocks first.
  std::array<void*, kCachedSizes * kCachedEach> taken;
  size_t n = 0;
  for (size_t size = 0; size < kCachedSizes; ++size) {
    for (size_t i = 0; i < kCachedEach; ++i) {
      if (void* p = std::malloc(24 + 16 * size)) taken[n++] = p;
    }
  }
  // Freed on a thread of their own, which ends: freed here, they would fill this cache again.
  auto free_taken = [&taken, n]() noexcept {
    for (size_t i = 0; i < n; ++i) std::free(taken[i]);
  };
  try {
    std::thread(free_taken).join();
  } catch (...) {
    free_taken();  // no thread to be had: back where they were
    return;
  }
  trim_soon();
#endif
}

void trim_soon(void (*first)() noexcept) noexcept {
  requested.fetch_add(1);
  if (first) first_of_trim.store(first);
  due.store((Clock::now() + kDelay).time_since_epoch().count());
  if (waiting.exchange(true)) return;
  try {
    std::thread(trim_when_due).detach();
  } catch (...) {
    waiting.store(false);  // no thread to be had: the next request tries again
  }
}

bool trim_pending() noexcept { return served.load() < requested.load(); }

}  // namespace tolv::base

#include "base/trim.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolv::base {

namespace {

using Clock = std::chrono::steady_clock;
using First = void (*)() noexcept;

// trim_soon: how long after the last request, and at most after the first.
constexpr Clock::duration kDelay = std::chrono::milliseconds(200);
constexpr Clock::duration kLongestDelay = std::chrono::seconds(1);
// How often the trimming thread looks while a trim waits for its moment.
constexpr Clock::duration kPoll = std::chrono::milliseconds(25);
// How long what a trim's `first` started on other threads gets before the trim.
constexpr Clock::duration kFirstGrace = std::chrono::milliseconds(20);

// Calls running, and when one last started or ended.
std::atomic<int> calls_running{0};
std::atomic<Clock::rep> last_call_change{0};

// The requests of one kind since its last trim.
struct Asked {
  bool asked = false;
  Clock::time_point first_at;
  Clock::time_point last_at;
  std::array<First, 4> firsts{};

  void add(First first, Clock::time_point now) {
    if (!asked) first_at = now;
    asked = true;
    last_at = now;
    if (first && std::ranges::find(firsts, first) == firsts.end()) {
      auto slot = std::ranges::find(firsts, nullptr);
      if (slot != firsts.end()) *slot = first;
    }
  }
};

// What the trimming thread was asked for. Never destroyed: the thread outlives statics, and
// threads may set blocks aside as they exit.
struct Trimmer {
  std::mutex mu;
  std::condition_variable asked_cv;
  Asked soon;
  Asked calls_idle;
  Asked quiet;
  bool trimming = false;
  bool started = false;  // the thread
  std::vector<void*> set_aside;  // blocks of threads' caches, for the next trim to free
};
Trimmer& trimmer() {
  static auto* t = new Trimmer;
  return *t;
}

#if defined(__GLIBC__)
// The sizes of glibc's thread cache: 64 of them, blocks of up to 24, 40, ... 1032 bytes, with up
// to 7 blocks each.
constexpr size_t kCachedSizes = 64;
constexpr size_t kCachedEach = 7;
using Cached = std::array<void*, kCachedSizes * kCachedEach>;

// Takes the calling thread's cached blocks: allocations of each cached size take them first.
size_t take_cached(Cached& taken) noexcept {
  size_t n = 0;
  for (size_t size = 0; size < kCachedSizes; ++size) {
    for (size_t i = 0; i < kCachedEach; ++i) {
      if (void* p = std::malloc(24 + 16 * size)) taken[n++] = p;
    }
  }
  return n;
}
#endif

// Frees `blocks` on a thread of their own, which ends: freed on a thread that goes on, they would
// fill its cache again. With no thread to be had, they are freed here.
void free_on_own_thread(void* const* blocks, size_t n) noexcept {
  auto free_all = [blocks, n]() noexcept {
    for (size_t i = 0; i < n; ++i) std::free(blocks[i]);
  };
  try {
    std::thread(free_all).join();
  } catch (...) {
    free_all();
  }
}

// How long no call has run, as of `now`.
Clock::duration calls_idle_for(Clock::time_point now) {
  if (calls_running.load(std::memory_order_relaxed) > 0) return Clock::duration::zero();
  return now - Clock::time_point(Clock::duration(last_call_change.load(std::memory_order_relaxed)));
}

[[noreturn]] void trim_when_due() {
  pthread_setname_np(pthread_self(), "tolv-trim");
  auto& t = trimmer();
  Clock::time_point last_trim = Clock::now() - kTrimGap;
  std::unique_lock lk(t.mu);
  for (;;) {
    t.asked_cv.wait(lk, [&] { return t.soon.asked || t.calls_idle.asked || t.quiet.asked; });
    const Clock::time_point now = Clock::now();
    const Clock::duration idle = calls_idle_for(now);
    const bool soon_due =
        t.soon.asked && now >= std::min(t.soon.last_at + kDelay, t.soon.first_at + kLongestDelay);
    const bool calls_idle_due =
        t.calls_idle.asked && ((idle >= kPoll && now - last_trim >= kTrimGap) ||
                               now - t.calls_idle.first_at >= kTrimLatest);
    const bool quiet_due =
        t.quiet.asked && ((idle >= kTrimQuiet && now - t.quiet.last_at >= kTrimQuiet) ||
                          now - t.quiet.first_at >= kTrimLatest);
    if (!soon_due && !calls_idle_due && !quiet_due) {
      lk.unlock();
      std::this_thread::sleep_for(kPoll);
      lk.lock();
      continue;
    }
    // The trim serves the requests that are due, and those of trim_soon, which only want one.
    std::array<First, 8> firsts{};
    auto take = [&firsts](Asked& a, size_t at) {
      std::ranges::copy(a.firsts, firsts.begin() + static_cast<std::ptrdiff_t>(at));
      a = Asked{};
    };
    t.soon = Asked{};
    if (calls_idle_due) take(t.calls_idle, 0);
    if (quiet_due) take(t.quiet, 4);
    t.trimming = true;
    lk.unlock();
    bool ran = false;
    for (First f : firsts) {
      if (f != nullptr) {
        f();
        ran = true;
      }
    }
    if (ran) std::this_thread::sleep_for(kFirstGrace);
    std::vector<void*> blocks;
    {
      std::lock_guard set_aside_lk(t.mu);
      blocks.swap(t.set_aside);
    }
    if (!blocks.empty()) free_on_own_thread(blocks.data(), blocks.size());
    trim_now();
    last_trim = Clock::now();
    lk.lock();
    t.trimming = false;
  }
}

// Notes a request of a kind and wakes the trimming thread, which starts with the first request.
void ask(Asked Trimmer::*kind, First first) noexcept {
  auto& t = trimmer();
  std::lock_guard lk(t.mu);
  (t.*kind).add(first, Clock::now());
  if (!t.started) {
    try {
      std::thread(trim_when_due).detach();
      t.started = true;
    } catch (...) {
      // No thread to be had: the next request tries again.
    }
  }
  t.asked_cv.notify_one();
}

}  // namespace

void call_started() noexcept {
  calls_running.fetch_add(1, std::memory_order_relaxed);
  last_call_change.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void call_ended() noexcept {
  last_call_change.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  calls_running.fetch_sub(1, std::memory_order_relaxed);
}

void trim_soon() noexcept { ask(&Trimmer::soon, nullptr); }

void trim_when_calls_idle(void (*first)() noexcept) noexcept { ask(&Trimmer::calls_idle, first); }

void trim_when_quiet(void (*first)() noexcept) noexcept { ask(&Trimmer::quiet, first); }

bool trim_pending() noexcept {
  auto& t = trimmer();
  std::lock_guard lk(t.mu);
  return t.soon.asked || t.calls_idle.asked || t.quiet.asked || t.trimming;
}

void trim_now() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void release_thread_cache() noexcept {
#if defined(__GLIBC__)
  Cached taken;
  const size_t n = take_cached(taken);
  free_on_own_thread(taken.data(), n);
#endif
}

void set_aside_thread_cache() noexcept {
#if defined(__GLIBC__)
  Cached taken;
  const size_t n = take_cached(taken);
  auto& t = trimmer();
  try {
    std::lock_guard lk(t.mu);
    t.set_aside.insert(t.set_aside.end(), taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(n));
  } catch (...) {
    for (size_t i = 0; i < n; ++i) std::free(taken[i]);  // back where they were
  }
#endif
}

}  // namespace tolv::base

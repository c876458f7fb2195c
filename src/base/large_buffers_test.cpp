#include "base/large_buffers.hpp"
#include "base/trim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resident.hpp"

namespace tolv::base {
namespace {

// The sanitizers' allocators keep freed memory in a quarantine of their own.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
using test_support::resident;

// Buffers of 4 MiB freed in the middle of the heap (each followed by a small block that stays)
// stay resident in the allocator's arena; released through share_large, their pages go back
// to the system.
TEST(LargeBuffers, FreedBuffersLeaveTheResidentSet) {
  constexpr size_t kSize = size_t{4} << 20;
  constexpr size_t kCount = 48;  // 192 MiB: past the trimming interval whatever came before
  // A first large buffer freed raises the allocator's threshold for mapping such buffers of
  // their own: later ones come from the arena.
  { std::string warm(kSize, 'w'); }
  std::vector<std::shared_ptr<const std::string>> buffers;
  std::vector<std::unique_ptr<char[]>> fences;
  for (size_t i = 0; i < kCount; ++i) {
    buffers.push_back(share_large(std::string(kSize, static_cast<char>('a' + i % 26))));
    fences.push_back(std::make_unique<char[]>(64));
  }
  const uint64_t before = resident();
  buffers.clear();
  const uint64_t after = resident();
  EXPECT_LT(after + (kSize * kCount) / 2, before)
      << "resident " << before << " before the release, " << after << " after";
}

// A mapped buffer's pages leave the resident set as it goes, although glibc's threshold for
// mapping buffers of that size rose above it.
TEST(LargeBuffers, AMappedBufferLeavesTheResidentSetAsItGoes) {
  constexpr size_t kSize = size_t{16} << 20;
  { std::string warm(kSize, 'w'); }
  std::vector<std::unique_ptr<char[]>> fences;
  auto bytes = std::make_unique<MappedBytes>(kSize, std::uint8_t{7});
  fences.push_back(std::make_unique<char[]>(64));
  const uint64_t before = resident();
  bytes.reset();
  const uint64_t after = resident();
  EXPECT_LT(after + kSize / 2, before)
      << "resident " << before << " before the free, " << after << " after";
}

// A thread frees a structure of small blocks, each between larger ones: the last blocks it freed
// of each small size stay in its cache, in use to their arena, and keep their pages through a
// trim. Handed back, they go with the next trim: released at once, or set aside for the trimming
// thread's next trim.
TEST(Trim, BlocksKeptForTheThreadGoBackOnceReleased) {
  // Tunables may have turned the thread cache off.
  if (std::getenv("GLIBC_TUNABLES") != nullptr) GTEST_SKIP() << "allocator tunables are set";
  struct Case {
    const char* name;
    void (*release)();
  };
  const Case cases[] = {
      {"released",
       [] {
         release_thread_cache();
         trim_now();
       }},
      {"set aside for the next trim",
       [] {
         set_aside_thread_cache();
         trim_when_calls_idle();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr size_t kSizes = 64, kEach = 7, kBetween = 16 << 10;
    release_thread_cache();  // an empty cache, to be filled with these blocks
    std::vector<void*> small, between;
    for (size_t size = 0; size < kSizes; ++size) {
      for (size_t i = 0; i < kEach; ++i) {
        small.push_back(std::malloc(24 + 16 * size));
        between.push_back(std::malloc(kBetween));
      }
    }
    for (void* p : between) std::free(p);
    for (void* p : small) std::free(p);
    trim_now();
    const uint64_t kept = resident();
    c.release();
    // One page or two for each of the 448 blocks; a trim of the trimming thread's comes within
    // moments in an idle process.
    uint64_t released = resident();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
         kept <= released + (uint64_t{1} << 20) && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      released = resident();
    }
    EXPECT_GT(kept, released + (uint64_t{1} << 20))
        << "resident " << kept << " with the blocks cached, " << released << " once released";
  }
}

// Requests of a trim that keep coming, each before the trim the last one asked for was due (a
// peer's updates of a large file, one after the other), still get one at least every second:
// blocks freed in the middle of the heap go back while the requests go on.
TEST(Trim, RequestsThatKeepComingStillTrim) {
  constexpr size_t kSize = size_t{1} << 20;
  constexpr size_t kCount = 24;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       trim_pending() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Raises the allocator's threshold for mapping blocks of their own above these (the store
  // keeps the compiler from leaving the block out).
  {
    auto warm = std::make_unique<char[]>(size_t{4} << 20);
    static_cast<volatile char*>(warm.get())[0] = 'w';
  }
  // Every second block stays: the freed ones lie between blocks in use, where only a trim hands
  // their pages back.
  std::vector<std::unique_ptr<char[]>> blocks;
  for (size_t i = 0; i < 2 * kCount; ++i) {
    blocks.emplace_back(new char[kSize]);
    std::memset(blocks.back().get(), 'b', kSize);
  }
  for (size_t i = 0; i < blocks.size(); i += 2) blocks[i].reset();
  const uint64_t freed = resident();
  bool gone = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !gone && std::chrono::steady_clock::now() < deadline;) {
    trim_soon();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gone = resident() + kSize * kCount / 2 < freed;
  }
  EXPECT_TRUE(gone) << "resident " << freed << " once freed, " << resident()
                    << " after 5 s of requests";
}
#endif

// Mapped buffers on either side of the mapping threshold keep their bytes as they grow and
// shrink.
TEST(LargeBuffers, MappedBytesKeepTheirContentAcrossSizes) {
  for (size_t size :
       {size_t{0}, size_t{1}, kMappedBytes - 1, kMappedBytes, kMappedBytes + 1, size_t{5} << 20}) {
    MappedBytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    bytes.resize(size * 2 + 3);
    bytes.shrink_to_fit();
    for (size_t i = 0; i < size; ++i) {
      ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i * 31 + 7)) << "size " << size << " at " << i;
    }
    bytes.resize(size / 2);
    bytes.shrink_to_fit();
    for (size_t i = 0; i < size / 2; ++i) {
      ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i * 31 + 7)) << "size " << size << " at " << i;
    }
    MappedBytes moved = std::move(bytes);
    EXPECT_EQ(moved.size(), size / 2);
  }
}

TEST(LargeBuffers, SharedBytesStayWhileHeld) {
  auto a = share_large(std::string(size_t{2} << 20, 'q'));
  auto b = a;
  a.reset();
  ASSERT_EQ(b->size(), size_t{2} << 20);
  EXPECT_EQ((*b)[12345], 'q');
}

TEST(Trim, ReleasingAnEmptyCacheTwiceIsHarmless) {
  release_thread_cache();
  release_thread_cache();
  void* p = std::malloc(100);
  ASSERT_NE(p, nullptr);
  std::free(p);
}

}  // namespace
}  // namespace tolv::base

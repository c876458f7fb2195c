/*
 * Exercises the allocator on slices of ordinary vectors, which serve only as address ranges since
 * the allocator never reads or writes them. Small fixed layouts pin down claiming, best fit,
 * merging and ignored requests; a long random run then checks the accounting and the placement
 * together.
 */
#include "storage/region_allocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace tolv::storage {
namespace {

TEST(RegionAllocator, ClaimRefusesEmptyAndOverlappingRegions) {
  std::vector<std::byte> mem(4096);
  RegionAllocator a;
  EXPECT_FALSE(a.claim(nullptr, 100));
  EXPECT_FALSE(a.claim(mem.data(), 0));
  EXPECT_EQ(a.claim(mem.data() + 1000, 1000), 0u);
  EXPECT_FALSE(a.claim(mem.data() + 1500, 100));    // inside
  // Ends at offset 1001, one byte into the region that starts at 1000.
  EXPECT_FALSE(a.claim(mem.data() + 500, 501));     // overlaps its start
  EXPECT_FALSE(a.claim(mem.data() + 1999, 10));     // overlaps its end
  EXPECT_EQ(a.claim(mem.data() + 2000, 1000), 1u);  // adjacent is fine
  EXPECT_EQ(a.claim(mem.data(), 1000), 2u);
  // Three regions of 1000 bytes: the refused claims added nothing.
  EXPECT_EQ(a.free_bytes(), 3000u);
}

TEST(RegionAllocator, PicksTheSmallestBlockThatFits) {
  std::vector<std::byte> mem(1000);
  RegionAllocator a;
  ASSERT_TRUE(a.claim(mem.data(), mem.size()));
  // Carve free holes of 100, 30 and 60 bytes separated by live blocks.
  auto h100 = a.allocate(100), l1 = a.allocate(10), h30 = a.allocate(30), l2 = a.allocate(10),
       h60 = a.allocate(60), l3 = a.allocate(10);
  ASSERT_TRUE(h100 && l1 && h30 && l2 && h60 && l3);
  // The six blocks take 220 bytes, so this takes the remaining 780 in one piece and leaves the
  // three holes as the only free space.
  auto rest = a.allocate(a.largest_free());
  ASSERT_TRUE(rest);
  a.free(h100->ptr, 100);
  a.free(h30->ptr, 30);
  a.free(h60->ptr, 60);

  auto got = a.allocate(50);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ptr, h60->ptr);  // 60 is the best fit for 50, not the first fit of 100
  got = a.allocate(30);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ptr, h30->ptr);  // exact fit
  // Free blocks of 100 and 10 bytes remain, so 110 bytes are free in total but no single block
  // holds 101.
  EXPECT_FALSE(a.allocate(101));
}

TEST(RegionAllocator, FreeCoalescesWithBothNeighboursInsideOneRegion) {
  std::vector<std::byte> mem(300);
  RegionAllocator a;
  ASSERT_TRUE(a.claim(mem.data(), 300));
  auto x = a.allocate(100), y = a.allocate(100), z = a.allocate(100);
  ASSERT_TRUE(x && y && z);
  a.free(x->ptr, 100);
  a.free(z->ptr, 100);
  EXPECT_EQ(a.free_block_count(), 2u);
  // The middle block touches a free block on either side, so this one call has to merge both ways.
  a.free(y->ptr, 100);
  EXPECT_EQ(a.free_block_count(), 1u);
  EXPECT_EQ(a.largest_free(), 300u);
  EXPECT_TRUE(a.allocate(300));
}

TEST(RegionAllocator, AdjacentRegionsNeverMerge) {
  std::vector<std::byte> mem(200);
  RegionAllocator a;
  ASSERT_EQ(a.claim(mem.data(), 100), 0u);
  ASSERT_EQ(a.claim(mem.data() + 100, 100), 1u);
  EXPECT_EQ(a.free_block_count(), 2u);
  // 200 bytes are free, but in two blocks of 100.
  EXPECT_FALSE(a.allocate(150));
  auto first = a.allocate(100), second = a.allocate(100);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->region, second->region);
  a.free(first->ptr, 100);
  // The first block is free again and ends exactly where this one starts; only their region
  // indexes keep them apart.
  a.free(second->ptr, 100);
  EXPECT_EQ(a.free_block_count(), 2u);
  EXPECT_EQ(a.largest_free(), 100u);
}

TEST(RegionAllocator, ZeroAndForeignRequestsAreIgnored) {
  std::vector<std::byte> mem(100), other(10);
  RegionAllocator a;
  ASSERT_TRUE(a.claim(mem.data(), 100));
  EXPECT_FALSE(a.allocate(0));
  // This vector may lie below or above the claimed region; `free` has a separate early return for
  // each case.
  a.free(other.data(), 10);
  a.free(nullptr, 10);
  EXPECT_EQ(a.free_bytes(), 100u);
  EXPECT_EQ(a.free_block_count(), 1u);
}

// Random allocate/free against the invariants: live blocks never overlap and lie in the region
// reported, free bytes plus live bytes are constant, and freeing everything leaves exactly one
// free block per region.
TEST(RegionAllocator, RandomWorkloadKeepsItsInvariants) {
  constexpr size_t kRegion = 1 << 16;
  std::vector<std::byte> mem(3 * kRegion);
  RegionAllocator a;
  for (size_t r = 0; r < 3; ++r) ASSERT_EQ(a.claim(mem.data() + r * kRegion, kRegion), r);

  struct Live {
    std::byte* ptr;
    size_t len;
  };
  std::vector<Live> live;
  size_t live_bytes = 0;
  // A fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(7);
  for (int step = 0; step < 20000; ++step) {
    // About two steps in three allocate, so the regions fill up and refusals and fragmentation
    // occur too.
    if (live.empty() || rng() % 3 != 0) {
      const size_t n = 1 + rng() % 3000;
      auto got = a.allocate(n);
      if (!got) continue;
      const size_t off = static_cast<size_t>(got->ptr - mem.data());
      // The regions were claimed in address order from the start of `mem`, so dividing the offset
      // by the region size gives the expected index.
      ASSERT_EQ(off / kRegion, got->region);
      ASSERT_LE(off + n, (got->region + 1) * kRegion);
      live.push_back({got->ptr, n});
      live_bytes += n;
    } else {
      const size_t i = rng() % live.size();
      a.free(live[i].ptr, live[i].len);
      live_bytes -= live[i].len;
      // Fills the gap with the last element, which is cheap but loses any order; hence the sort
      // before the overlap check.
      live[i] = live.back();
      live.pop_back();
    }
    ASSERT_EQ(a.free_bytes() + live_bytes, 3 * kRegion);
  }
  std::sort(live.begin(), live.end(), [](auto& l, auto& r) { return l.ptr < r.ptr; });
  // Once sorted by address, comparing neighbours is enough to rule out an overlap between any two
  // live blocks.
  for (size_t i = 1; i < live.size(); ++i)
    ASSERT_LE(live[i - 1].ptr + live[i - 1].len, live[i].ptr);
  for (auto& l : live) a.free(l.ptr, l.len);
  EXPECT_EQ(a.free_block_count(), 3u);
  EXPECT_EQ(a.largest_free(), kRegion);
}

}  // namespace
}  // namespace tolv::storage

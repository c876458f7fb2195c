#include "base/large_buffers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tolv::base {
namespace {

// The sanitizers' allocators keep freed memory in a quarantine of their own.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Resident bytes of this process.
uint64_t resident() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, pages = 0;
  statm >> size >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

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
#endif

TEST(LargeBuffers, SharedBytesStayWhileHeld) {
  auto a = share_large(std::string(size_t{2} << 20, 'q'));
  auto b = a;
  a.reset();
  ASSERT_EQ(b->size(), size_t{2} << 20);
  EXPECT_EQ((*b)[12345], 'q');
}

}  // namespace
}  // namespace tolv::base

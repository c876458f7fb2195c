// The blob vcs_bench reads: incompressible bytes from a fixed xorshift sequence, so that the
// server and the benchmark each make the same bytes without passing them around.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace tolv::bench {

inline constexpr size_t kBlobSize = size_t{64} << 20;
// The emulator's chunk size, which the benchmark's server keeps.
inline constexpr size_t kChunkSize = size_t{64} << 10;

inline std::string blob_content(size_t size = kBlobSize) {
  std::string content(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&content[i], &x, std::min<size_t>(8, size - i));
  }
  return content;
}

}  // namespace tolv::bench

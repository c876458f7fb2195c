// Wall-clock time stamps as the file system keeps them: nanoseconds since the Unix epoch in 128
// bits. The clock's own 64-bit nanoseconds end in the year 2262; a caller may set any time whose
// seconds fit in 63 bits.
#pragma once

#include <chrono>

namespace tolv::base {

__extension__ typedef __int128 WideNanos;
using WallDuration = std::chrono::duration<WideNanos, std::nano>;
using WallTime = std::chrono::time_point<std::chrono::system_clock, WallDuration>;

}  // namespace tolv::base

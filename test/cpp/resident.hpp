// The resident set of the test's own process, for tests that check that memory let go goes back
// to the system. Linux only (it reads /proc).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace tolv::test_support {

// Resident bytes of this process.
inline std::uint64_t resident() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, pages = 0;
  statm >> size >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace tolv::test_support

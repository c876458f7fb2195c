// Coverage feedback for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// g++ calls __sanitizer_cov_trace_pc at the start of every basic block but has none of clang's
// inline 8-bit counters, which is what libFuzzer normally reads. libFuzzer also reads any
// counters placed in the section "__libfuzzer_extra_counters" (it clears them before each input
// and turns the non-zero ones into features). So each call hashes the caller's address with
// the previous block's (an edge, as AFL counts them) into a counter of that section.
//
// This file is compiled without instrumentation; libFuzzer's own __sanitizer_cov_trace_pc is
// weakened in the copy of its archive that the fuzz targets link.
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kCounterBits = 16;
constexpr std::size_t kCounters = std::size_t{1} << kCounterBits;

thread_local std::uintptr_t previous_block = 0;

}  // namespace

extern "C" {

// Not static: the section must stay even though nothing here reads it.
__attribute__((section("__libfuzzer_extra_counters"), used))
std::uint8_t tolv_fuzz_edge_counters[kCounters];

__attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Fibonacci hashing: the top bits of the product mix every bit of the address.
  const std::uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> (64 - kCounterBits);
  std::uint8_t& counter = tolv_fuzz_edge_counters[block ^ previous_block];
  // Saturating, so that a hot loop never wraps back to "not reached".
  if (counter != 0xff) ++counter;
  previous_block = block >> 1;
}

// g++ also traces floating-point comparisons, which libFuzzer has no hooks for; they are of no
// use in guessing input bytes anyway.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"

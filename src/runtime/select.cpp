/*
 * Draws a random bit from a generator each thread seeds once.
 */
#include "runtime/select.hpp"

#include <random>

namespace tolv::runtime::detail {

bool coin_flip() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 0x100) != 0;
}

}  // namespace tolv::runtime::detail

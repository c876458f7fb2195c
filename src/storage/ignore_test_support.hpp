// Shared by the ignore-rule tests: how GoogleTest prints a match result.
#pragma once

#include <ostream>

#include "storage/ignore_matcher.hpp"

namespace tolv::storage {

inline void PrintTo(IgnoreMatch m, std::ostream* os) { *os << to_string(m); }

}  // namespace tolv::storage

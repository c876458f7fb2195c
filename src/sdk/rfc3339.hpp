// UTC times read from RFC 3339 date-time texts ("2024-05-01T10:00:00+02:00").
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/debug_form.hpp"

namespace tolv::sdk {

// An instant in UTC with nanosecond precision, over the whole range of RFC 3339 years.
struct UtcTime {
  std::chrono::sys_seconds seconds{};
  uint32_t nanos = 0;  // 0 to 999 999 999

  // Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; 't', 'z' and a blank in place of
  // 'T' are accepted too. Fractions beyond nanoseconds are cut off; a leap second (:60) counts
  // as the first second of the next minute. Nothing on any other text.
  static std::optional<UtcTime> parse_rfc3339(std::string_view text);

  // "2024-05-01T08:00:00Z", with 3, 6 or 9 fraction digits when the time has a fraction.
  std::string to_rfc3339() const;
  // The debug form is the text, unquoted.
  void debug_fmt(base::DebugWriter& w) const { w.raw(to_rfc3339()); }
  auto operator<=>(const UtcTime&) const = default;
};

}  // namespace tolv::sdk

// RFC 3339 date-time texts.
#include "sdk/rfc3339.hpp"

#include <fmt/format.h>

namespace tolv::sdk {
namespace {

// Reads exactly `n` decimal digits at text[pos].
std::optional<int> digits(std::string_view text, size_t pos, size_t n) {
  // A start beyond the end gives nothing rather than a bad read; the offset parsing below relies
  // on this.
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<UtcTime> UtcTime::parse_rfc3339(std::string_view t) {
  using namespace std::chrono;
  // 0123456789012345678
  // YYYY-MM-DDTHH:MM:SS
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') {
    // 20 characters are the 19 of date and time plus at least one for the zone, so the fixed
    // indexes up to t[19] are in range.
    return std::nullopt;
  }
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  const auto y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2);
  const auto h = digits(t, 11, 2), mi = digits(t, 14, 2), s = digits(t, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                            day(static_cast<unsigned>(*d))};
  // ok() rejects dates such as 30 February before they are converted to a day count. Second 60
  // passes in any minute.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;

  size_t pos = 19;
  uint32_t nanos = 0;
  if (t[pos] == '.') {
    ++pos;
    const size_t first = pos;
    // The weight of the first fraction digit: ".25" gives 2 * 100000000 + 5 * 10000000 =
    // 250000000. After nine digits the scale has reached 0, so further digits are read but add
    // nothing.
    uint32_t scale = 100'000'000;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      nanos += static_cast<uint32_t>(t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  // A time without a zone is refused, not taken as UTC.
  if (pos >= t.size()) return std::nullopt;
  int offset_minutes = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    const auto oh = digits(t, pos + 1, 2), om = digits(t, pos + 4, 2);
    // The check on om comes first and proves that t[pos + 3] exists.
    if (!oh || !om || pos + 3 >= t.size() || t[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    offset_minutes = (*oh * 60 + *om) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole input invalid.
  if (pos != t.size()) return std::nullopt;

  // Plain addition lets second 60 carry into the next minute, hour or day. The offset is then
  // subtracted: 10:00 at +02:00 becomes 08:00 UTC.
  const sys_seconds local = sys_days(date) + hours(*h) + minutes(*mi) + std::chrono::seconds(*s);
  return UtcTime{local - minutes(offset_minutes), nanos};
}

std::string UtcTime::to_rfc3339() const {
  using namespace std::chrono;
  // Rounding down keeps times before 1970 right: second -1 falls on 1969-12-31 with 23:59:59 as
  // time of day.
  const sys_days day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss<std::chrono::seconds> tod(seconds - day);
  std::string s =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (nanos != 0) {
    // Picks the shortest of the three widths that loses nothing: 250000000 prints .250, 120000
    // prints .000120 and 1500 prints .000001500.
    if (nanos % 1'000'000 == 0) {
      s += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      s += fmt::format(".{:06}", nanos / 1'000);
    } else {
      s += fmt::format(".{:09}", nanos);
    }
  }
  s += 'Z';
  return s;
}

}  // namespace tolv::sdk

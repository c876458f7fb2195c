#include "napi/config_rules.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "base/debug_form.hpp"
#include "data/tolv_data.hpp"

namespace tolv::napi {

NapiResult<uint64_t> to_u64(std::string_view label, double value) {
  if (std::isnan(value) || std::isinf(value) || value < 0) {
    return std::unexpected(NapiError::invalid_arg(std::string(label) +
                                                  " must be a non-negative finite number, got " +
                                                  plain_number_text(value)));
  }
  // 2^64 is exactly representable; everything from it up saturates.
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::trunc(value));
}

NapiResult<base::WallTime> system_time_from_epoch_millis(double ms) {
  auto fail = [ms](const char* reason) {
    return std::unexpected(
        NapiError::invalid_arg("invalid epoch_millis " + plain_number_text(ms) +
                               ": cannot convert float seconds to Duration: " + reason));
  };
  const double s = ms / 1000;
  if (s < 0) return fail("value is negative");
  constexpr const char* kTooBig = "value is either too big or NaN";
  if (std::isnan(s) || std::isinf(s) || s >= 18446744073709551616.0) return fail(kTooBig);

  // Exactly, from the double's bits: s = mantissa * 2^exp.
  int exp = 0;
  const double frac = std::frexp(s, &exp);  // s = frac * 2^exp, 0.5 <= frac < 1 (or 0)
  const auto mantissa = static_cast<uint64_t>(std::ldexp(frac, 53));
  exp -= 53;
  unsigned __int128 secs = 0;
  uint64_t nanos = 0;
  if (exp >= 0) {
    secs = static_cast<unsigned __int128>(mantissa) << exp;  // exp <= 11 here: s < 2^64
  } else {
    const int k = -exp;
    if (k < 64) secs = mantissa >> k;
    const uint64_t rest = k < 64 ? mantissa & ((uint64_t{1} << k) - 1) : mantissa;
    // rest / 2^k of a second in nanoseconds: rest * 10^9 < 2^83 fits in 128 bits.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(rest) * 1'000'000'000u;
    if (k < 128) {
      nanos = static_cast<uint64_t>(scaled >> k);
      const unsigned __int128 below = scaled & ((static_cast<unsigned __int128>(1) << k) - 1);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (k - 1);
      if (below > half || (below == half && (nanos & 1) != 0)) ++nanos;
    }
    if (nanos == 1'000'000'000) {
      ++secs;
      nanos = 0;
    }
  }
  // Seconds from 2^63 on are refused like those from 2^64 on; every time below fits the
  // stamp's 128-bit nanoseconds.
  if (secs >= (static_cast<unsigned __int128>(1) << 63)) return fail(kTooBig);
  return base::WallTime(base::WallDuration(static_cast<base::WideNanos>(secs) * 1'000'000'000 +
                                           static_cast<base::WideNanos>(nanos)));
}

std::string plain_number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest digits that read back exactly come from the scientific form ("d.ddde+XX");
  // they are then written out without an exponent. (The fixed form would give the exact
  // expansion instead, "1e300" as 301 digits of which most are not zeros.)
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, r.ptr);
  const size_t e_at = sci.find('e');
  std::string digits;
  std::string out;
  for (char c : sci.substr(0, e_at)) {
    if (c == '-') {
      out.push_back('-');
    } else if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // value = d.ddd x 10^exponent: the point goes after digit exponent + 1.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<size_t>(exponent) + 1) {
    out += digits;
    out.append(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exponent) + 1);
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(exponent) + 1);
  }
  return out;
}

NapiResult<std::optional<base::RevTarget>> parse_revision(std::optional<std::string> bookmark,
                                                          std::optional<std::string> change_id) {
  auto rev = data::RepoRevision::from_config(std::move(bookmark), std::move(change_id));
  if (rev) return std::move(*rev);
  const auto& e = rev.error();
  if (e.kind == data::RevisionConfigError::Kind::BothGiven) {
    return std::unexpected(NapiError::invalid_arg("bookmark and change_id are mutually exclusive"));
  }
  std::string why = e.parse_error ? e.parse_error->to_string() : std::string();
  // The byte count rounds half a byte down: a text one byte too long (a trailing NUL, a final
  // "é") would read "expected 16 bytes, got 16" alone. The text's own length says what is wrong.
  if (e.parse_error && e.parse_error->kind() == base::IdParseError::Kind::WrongLength &&
      e.parse_error->got() == e.parse_error->expected()) {
    why += " (the text is " + std::to_string(e.change_id.size()) + " bytes long; a change ID is " +
           std::to_string(2 * base::ChangeId::kSize) + " of the letters k to z)";
  }
  return std::unexpected(
      NapiError::invalid_arg("invalid reverse-hex change ID '" + e.change_id + "': " + why));
}

NapiResult<std::optional<std::set<std::string>>> mounted_repos_from_string(std::string_view text) {
  if (text == "all") return std::nullopt;
  std::string message = "mountedRepos must be an array of repo names or the string \"all\", got ";
  base::append_quoted(message, text);
  return std::unexpected(NapiError::invalid_arg(std::move(message)));
}

std::string api_base_without_v1(std::string text) {
  if (text.ends_with("/v1")) text.resize(text.size() - 3);
  return text;
}

runtime::trace::Level log_level_from_name(const std::optional<std::string>& name) {
  using runtime::trace::Level;
  if (name == "error") return Level::Error;
  if (name == "info") return Level::Info;
  if (name == "debug") return Level::Debug;
  return Level::Warn;
}

}  // namespace tolv::napi

#include "napi/config_rules.hpp"

#include <charconv>
#include <cmath>
#include <limits>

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

std::string plain_number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed notation without a precision gives the shortest digits that read back exactly.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

NapiResult<std::optional<base::RevTarget>> parse_revision(std::optional<std::string> bookmark,
                                                          std::optional<std::string> change_id) {
  auto rev = data::RepoRevision::from_config(std::move(bookmark), std::move(change_id));
  if (rev) return std::move(*rev);
  const auto& e = rev.error();
  if (e.kind == data::RevisionConfigError::Kind::BothGiven) {
    return std::unexpected(NapiError::invalid_arg("bookmark and change_id are mutually exclusive"));
  }
  return std::unexpected(
      NapiError::invalid_arg("invalid reverse-hex change ID '" + e.change_id +
                             "': " + (e.parse_error ? e.parse_error->to_string() : std::string())));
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

// The checks and conversions of configuration and argument values that the binding makes
// itself, apart from any JavaScript value: numeric limits, start revisions, the mounted
// repositories, the REST base and the log level.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/ids.hpp"
#include "base/wall_time.hpp"
#include "napi/napi_error.hpp"
#include "runtime/trace.hpp"

namespace tolv::napi {

// A JavaScript number as an unsigned 64-bit count: truncated toward zero, saturating at
// 2^64 - 1. NaN, infinities and negative numbers fail with "InvalidArg" and
// "{label} must be a non-negative finite number, got {value}".
NapiResult<uint64_t> to_u64(std::string_view label, double value);

// The shortest decimal text that reads back as `value`, never with an exponent: "-1", "-0.5",
// "1000000000000000000000", "NaN", "inf", "-inf".
std::string plain_number_text(double value);

// A JavaScript time in milliseconds since the Unix epoch as a time point, rounded to the nearest
// nanosecond (ties to even). Negative values (not -0), NaN, infinities and values of 2^63
// seconds or more fail with "InvalidArg" and "invalid epoch_millis {ms}: {reason}".
NapiResult<base::WallTime> system_time_from_epoch_millis(double ms);

// The revision a repository or a change method starts from: the bookmark, the parsed change
// id, or none. Both given fails with "bookmark and change_id are mutually exclusive" (the id is
// not looked at); a malformed id with "invalid reverse-hex change ID '{id}': {parse error}".
// Every failure is "InvalidArg".
NapiResult<std::optional<base::RevTarget>> parse_revision(std::optional<std::string> bookmark,
                                                          std::optional<std::string> change_id);

// The mounted set given as a string: only "all" is accepted (none: "mount all" mode).
NapiResult<std::optional<std::set<std::string>>> mounted_repos_from_string(std::string_view text);

// The API base as configured, without one trailing "/v1" (the REST client appends it).
std::string api_base_without_v1(std::string text);

// The least severe level forwarded to an instance's log callback: "error", "info" and "debug"
// select their level; anything else, and no value, gives WARN.
runtime::trace::Level log_level_from_name(const std::optional<std::string>& name);

}  // namespace tolv::napi

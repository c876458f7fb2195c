// The binding's error record: what every failure that reaches JavaScript is made of.
//
// `status` is one of the Node-API status names ("GenericFailure", "InvalidArg",
// "StringExpected", ...) and becomes the JavaScript error's `code`; `reason` becomes its
// `message`. Operation failures of the core are "GenericFailure" with the error's display text;
// the binding's own checks of configuration values, change ids and numeric limits are
// "InvalidArg"; failed conversions of JavaScript values carry the status the conversion met.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "errors/fs_error.hpp"

namespace tolv::napi {

inline constexpr const char* kGenericFailure = "GenericFailure";
inline constexpr const char* kInvalidArg = "InvalidArg";

struct NapiError {
  std::string status;
  std::string reason;

  static NapiError generic(std::string reason) { return {kGenericFailure, std::move(reason)}; }
  static NapiError invalid_arg(std::string reason) { return {kInvalidArg, std::move(reason)}; }
  bool operator==(const NapiError&) const = default;
};

template <class T>
using NapiResult = std::expected<T, NapiError>;

// A failure of the core: "GenericFailure" with the error's display text.
inline NapiError to_napi_error(const errors::FsError& e) {
  return NapiError::generic(e.to_string());
}

}  // namespace tolv::napi

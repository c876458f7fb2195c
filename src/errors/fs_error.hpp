// `FsError`: the path API's error. Its display text is the message JavaScript receives; it has
// no debug form.
//
//   InvalidPath      "invalid path {path}: {reason}"
//   NonUtf8          "path contains non-UTF-8: {path}"
//   NotFound         "path not found: {path}", followed by " ({why})" when it is known why
//   AlreadyExists    "path already exists: {path}"
//   IsDirectory      "path is a directory: {path}"
//   NotDirectory     "path is not a directory: {path}"
//   SymlinkLoop      "symlink loop resolving {path}"
//   InvalidArgument  "invalid argument: {message}"
//   NameTooLong      "name too long: {len} > {max}"
//   Unsupported      "'{what}' is not supported"
//   Ll               the LlError's text, unchanged
//   Fault            the fault's text
//
// {path} is the quoted path form of base/text.hpp: paths are byte strings and may hold bytes
// that are not UTF-8, which show as \xNN.
//
// An FsError converts implicitly from each of its variants, from an LlError (and so from
// everything an LlError converts from) and from a Fault.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "base/fault.hpp"
#include "errors/ll_error.hpp"

namespace tolv::errors {

class FsError {
 public:
  struct InvalidPath {
    std::string path;
    std::string reason;
  };
  struct NonUtf8 {
    std::string path;
  };
  struct NotFound {
    std::string path;
    std::string why = {};  // empty, or why the path is missing
  };
  struct AlreadyExists {
    std::string path;
  };
  struct IsDirectory {
    std::string path;
  };
  struct NotDirectory {
    std::string path;
  };
  struct SymlinkLoop {
    std::string path;  // the path whose resolution looped
  };
  struct InvalidArgument {
    std::string message;
  };
  struct NameTooLong {
    size_t len;
    size_t max;
  };
  struct Unsupported {
    std::string what;
  };

  using Variant =
      std::variant<InvalidPath, NonUtf8, NotFound, AlreadyExists, IsDirectory, NotDirectory,
                   SymlinkLoop, InvalidArgument, NameTooLong, Unsupported, LlError, base::Fault>;

  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, FsError> && std::constructible_from<Variant, T&&>)
      FsError(T&& v)
      : v_(std::forward<T>(v)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }

  std::string to_string() const;

 private:
  Variant v_;
};

}  // namespace tolv::errors

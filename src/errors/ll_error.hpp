// `LlError`: the inode layer's error, one variant per cause. Inode numbers are unsigned 64-bit.
//
//   NotRepoInterior      "inode {n} is not a repo child"
//   OutsideRepoInterior  "inode {n} is outside any repo interior"
//   PathNotFound         "'{name}' not found in inode {parent}", followed by " ({why})" when
//                        the layer knows why the name is missing (an organisation whose
//                        configuration was refused)
//   NotEmpty             "'{name}' in inode {parent} is not empty"
//   SymlinkLoop          "symlink loop"
//   IsDirectory          "inode {n} is a directory"
//   NotDirectory         "inode {n} is not a directory"
//   Unsupported          "'{what}' is not supported"
//   Posix                "posix errno {errno}", followed by ": {what}" when the cause has a
//                        text of its own
//   NotMounted           "repo '{org}/{repo}' is not mounted; run `tolv repo open {repo} --org
//                        {org}` to mount"
//   Stale                "inode {addr} is stale (detached)"
//   InvalidArgument      "invalid argument: {message}"
//   Data                 the DataError's text, unchanged
//   Fault                the fault's text
//
// Debug forms: NotRepoInterior(5), PathNotFound { parent: 3, name: "a.txt" } (with why: "…"
// when there is one), SymlinkLoop, Unsupported("…"), Posix(2) (Posix(22, "…") with a text),
// NotMounted { org: "…", repo: "…" }, Stale { addr: 9 },
// InvalidArgument("…"), Data(…), Fault(…).
//
// An LlError converts implicitly from each of its variants, from a DataError (and so from the
// DataError's variants) and from a Fault.
#pragma once

#include <concepts>
#include <cstdint>
#include <source_location>
#include <string>
#include <utility>
#include <variant>

#include "base/debug_form.hpp"
#include "base/fault.hpp"
#include "errors/data_error.hpp"
#include "errors/ephemeral_heap_error.hpp"

namespace tolv::errors {

class LlError {
 public:
  struct NotRepoInterior {
    uint64_t ino;
  };
  struct OutsideRepoInterior {
    uint64_t ino;
  };
  struct PathNotFound {
    uint64_t parent;
    std::string name;
    std::string why = {};  // empty, or why the name is missing
  };
  struct NotEmpty {
    uint64_t parent;
    std::string name;
    // Found holding entries at the service, which a listing here may have lacked (a call whose
    // answer was lost put them there): the view now shows them.
    bool at_service = false;
  };
  struct SymlinkLoop {};
  struct IsDirectory {
    uint64_t ino;
  };
  struct NotDirectory {
    uint64_t ino;
  };
  struct Unsupported {
    std::string what;
  };
  struct Posix {
    int32_t errno_value;
    std::string what = {};  // empty, or what went wrong in words
  };
  struct NotMounted {
    std::string org;
    std::string repo;
  };
  struct Stale {
    uint64_t addr;
    // Taken out by a repository reset, not by a removal or rename of its path: the path still
    // names a file, now another inode, and an operation by path can resolve it again.
    bool by_reset = false;
  };
  struct InvalidArgument {
    std::string message;
  };

  using Variant = std::variant<NotRepoInterior, OutsideRepoInterior, PathNotFound, NotEmpty,
                               SymlinkLoop, IsDirectory, NotDirectory, Unsupported, Posix,
                               NotMounted, Stale, InvalidArgument, DataError, base::Fault>;

  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, LlError> && std::constructible_from<Variant, T&&>)
      LlError(T&& v)
      : v_(std::forward<T>(v)) {}

  // A broken invariant of the inode layer, at the caller's position.
  static LlError internal(std::string message,
                          std::source_location loc = std::source_location::current()) {
    return LlError(base::Fault::internal(std::move(message), loc));
  }
  // An ephemeral-heap failure met by the inode layer, at the caller's position: Heap becomes a
  // System fault holding the heap's OS error, WrongNodeKind an Internal fault holding the heap
  // error.
  static LlError from_heap_error(EphemeralHeapError error,
                                 std::source_location loc = std::source_location::current());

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
  void debug_fmt(base::DebugWriter& w) const;

 private:
  Variant v_;
};

}  // namespace tolv::errors

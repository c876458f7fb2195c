// `DataError`: the data layer's error, one variant per cause.
//
//   OrgNotFound          "org '{org}' not found"
//   RepoNotFound         "repo '{org}/{repo}' not found"
//   ReadOnly             "repo is read-only"
//   MountModeMismatch    "org '{org}' is in 'mount all' mode; explicit mode required"
//   CommitHasConflicts   "commit '{40 hex digits}' has conflicts"
//   NoActiveChange       "no active change on this empty repo — write a file or run 'tolv new'
//                        first"
//   Sdk                  "{op} on {resource}: {client error text}"
//   Fault                the fault's text
//
// Debug forms: OrgNotFound("acme"), RepoNotFound("acme", "web"), ReadOnly,
// CommitHasConflicts(CommitId([...])), Sdk(ErrorWithContext { ... }), Fault(Internal(...)).
//
// A DataError converts implicitly from each of its variants (and from a Fault).
#pragma once

#include <concepts>
#include <string>
#include <utility>
#include <variant>

#include "base/debug_form.hpp"
#include "base/fault.hpp"
#include "base/ids.hpp"
#include "errors/sdk_context.hpp"
#include "sdk/sdk_error.hpp"

namespace tolv::errors {

class DataError {
 public:
  struct OrgNotFound {
    std::string org;
  };
  struct RepoNotFound {
    std::string org;
    std::string repo;
  };
  struct ReadOnly {};
  struct MountModeMismatch {
    std::string org;
  };
  struct CommitHasConflicts {
    base::CommitId commit;
  };
  struct NoActiveChange {};
  using Sdk = ErrorWithContext;

  using Variant = std::variant<OrgNotFound, RepoNotFound, ReadOnly, MountModeMismatch,
                               CommitHasConflicts, NoActiveChange, ErrorWithContext, base::Fault>;

  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, DataError> &&
           std::constructible_from<Variant, T&&>) DataError(T&& v)
      : v_(std::forward<T>(v)) {}

  // A failed client call, with the operation and the resource it acted on.
  static DataError sdk(std::string op, std::string resource, sdk::SdkError error) {
    return DataError(
        ErrorWithContext{SdkContext(std::move(op), std::move(resource)), std::move(error)});
  }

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

// `Merge`: the sides and bases of a conflicted file, or of one region of it.
//
// An odd number of terms in which sides and bases alternate: side 1, base 1, side 2, ...,
// side n (n sides, n - 1 bases). One term means resolved. `T` is `std::string_view` while the
// terms are slices of the caller's contents and `std::string` once a conflict region is kept.
// A plain value; the only way to build one with several terms checks the counts.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conflicts/error.hpp"

namespace tolv::conflicts {

template <class T>
class Merge {
 public:
  // A resolved merge of the single term `value`.
  static Merge resolved(T value) {
    Merge m;
    m.terms_.push_back(std::move(value));
    return m;
  }

  // Interleaves `adds` (the sides) and `removes` (the bases) into side 1, base 1, ..., side n.
  // REQUIRES: at least one add, and exactly one add more than removes; otherwise fails with
  // "must have at least one add" or "must have one more adds than removes".
  template <class R, class A>
  static std::expected<Merge, ConflictError> from_removes_adds(const R& removes, const A& adds) {
    if (std::size(adds) == 0)
      return std::unexpected(ConflictError::internal("must have at least one add"));
    if (std::size(adds) != std::size(removes) + 1) {
      return std::unexpected(ConflictError::internal("must have one more adds than removes"));
    }
    Merge m;
    m.terms_.reserve(std::size(adds) + std::size(removes));
    auto add = std::begin(adds);
    auto remove = std::begin(removes);
    m.terms_.emplace_back(*add++);
    for (; remove != std::end(removes); ++remove, ++add) {
      m.terms_.emplace_back(*remove);
      m.terms_.emplace_back(*add);
    }
    return m;
  }

  bool is_resolved() const { return terms_.size() == 1; }
  // The term of a resolved merge. REQUIRES: is_resolved().
  const T& resolved_value() const { return terms_.front(); }

  // All terms in merge order: side 1, base 1, side 2, ...
  std::span<const T> terms() const { return terms_; }
  std::size_t num_sides() const { return terms_.size() / 2 + 1; }
  std::size_t num_bases() const { return terms_.size() / 2; }
  // Side k and base k, counted from 0.
  const T& side(std::size_t k) const { return terms_[2 * k]; }
  const T& base(std::size_t k) const { return terms_[2 * k + 1]; }

  // The same merge with every term converted to `U` (slices to owned strings and back).
  template <class U>
  Merge<U> map() const {
    Merge<U> out;
    out.terms_.reserve(terms_.size());
    for (const T& t : terms_) out.terms_.emplace_back(t);
    return out;
  }

  bool operator==(const Merge&) const = default;

  // Merge(["a", "b", "c"])
  void debug_fmt(base::DebugWriter& w) const {
    std::vector<std::string_view> views(terms_.begin(), terms_.end());
    w.tuple("Merge").field(views).finish();
  }

 private:
  template <class>
  friend class Merge;
  Merge() = default;

  std::vector<T> terms_;
};

}  // namespace tolv::conflicts

// The overload set for std::visit over the error variants.
#pragma once

namespace tolv::errors {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace tolv::errors

// `WalFlushError`: the failure of flushing one write-log buffer through the inode layer. It has
// no display text; the sweeper logs its debug form: Backend(<LlError>) or Fault(<Fault>).
#pragma once

#include <utility>
#include <variant>

#include "base/debug_form.hpp"
#include "base/fault.hpp"
#include "errors/ll_error.hpp"

namespace tolv::errors {

class WalFlushError {
 public:
  WalFlushError(LlError backend) : v_(std::move(backend)) {}
  WalFlushError(base::Fault fault) : v_(std::move(fault)) {}

  // The inode layer's error of a Backend failure, else null.
  const LlError* backend() const { return std::get_if<LlError>(&v_); }
  const base::Fault* fault() const { return std::get_if<base::Fault>(&v_); }

  void debug_fmt(base::DebugWriter& w) const {
    if (const LlError* e = backend()) {
      w.tuple("Backend").field(*e).finish();
    } else {
      w.tuple("Fault").field(*fault()).finish();
    }
  }

 private:
  std::variant<LlError, base::Fault> v_;
};

}  // namespace tolv::errors

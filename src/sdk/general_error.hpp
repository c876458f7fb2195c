// A general error: a message, the chain of errors beneath it, and an optional stack trace.
//
// This is what `RestError::Client` carries: a transport failure, an unreadable or undecodable
// answer, or failed parameter validation. The first link of the chain is the error itself
// (its display text is the message); later links are its causes, outermost first. Each link
// keeps its value, so a caller that knows the type can find it again (`find`), for example to
// tell a connection failure from a validation report.
//
// Display: the message alone; the alternate display adds each cause after ": ".
// Debug: the message, then, when there are causes, a blank line, "Caused by:" and each cause's
// display text on its own line indented by four spaces (numbered from 0 when there is more
// than one); then, when a stack trace was captured, a blank line, "Stack backtrace:" and the
// trace.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/any_error.hpp"
#include "base/debug_form.hpp"

namespace tolv::sdk {

class GeneralError {
 public:
  // An error that is just a message.
  explicit GeneralError(std::string message)
      : chain_{base::AnyError::message(std::move(message))} {}
  // An error value as the whole error.
  template <base::ErrorValue E>
  static GeneralError from(E error) {
    return GeneralError(base::AnyError(std::move(error)));
  }
  // `cause` under the message `context`: the message shown is the context.
  template <base::ErrorValue E>
  static GeneralError with_context(std::string context, E cause) {
    GeneralError e(std::move(context));
    e.chain_.push_back(base::AnyError(std::move(cause)));
    return e;
  }

  // Appends a deeper cause to the chain.
  template <base::ErrorValue E>
  GeneralError& with_cause(E cause) {
    chain_.push_back(base::AnyError(std::move(cause)));
    return *this;
  }

  std::string message() const { return chain_.front().to_string(); }
  // The error itself first, then its causes.
  const std::vector<base::AnyError>& chain() const { return chain_; }
  // The first link of the chain holding an `E`, else null.
  template <class E>
  const E* find() const {
    for (const auto& link : chain_) {
      if (const E* e = link.get_if<E>()) return e;
    }
    return nullptr;
  }

  const std::optional<std::string>& backtrace() const { return backtrace_; }
  GeneralError& with_backtrace(std::string trace) {
    backtrace_ = std::move(trace);
    return *this;
  }

  std::string to_string() const { return message(); }
  std::string to_string_alternate() const;
  void debug_fmt(base::DebugWriter& w) const;

 private:
  explicit GeneralError(base::AnyError error) : chain_{std::move(error)} {}

  std::vector<base::AnyError> chain_;
  std::optional<std::string> backtrace_;
};

}  // namespace tolv::sdk

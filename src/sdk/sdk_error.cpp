// Texts of the client library's errors.
#include "sdk/sdk_error.hpp"

#include "sdk/rest_types.hpp"

namespace tolv::sdk {
namespace {

// Merges several lambdas into one callable for std::visit. The using-declaration is needed because
// call operators inherited from different bases would otherwise be ambiguous.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A general error's debug form sits unquoted inside Client(...).
struct GeneralDebug {
  // Holds a reference only, so the wrapper must not outlive the error it shows.
  const GeneralError& e;
  void debug_fmt(base::DebugWriter& w) const { e.debug_fmt(w); }
};

}  // namespace

RestError RestError::from_error_response(uint16_t status, const ErrorResponse& body) {
  // 499 still gives a ClientError, 500 a ServerError. There is no lower limit, so the caller must
  // pass an error status.
  if (status < 500) return RestError(ClientError{status, body.to_compact_json()});
  return RestError(ServerError{status, body.to_compact_json()});
}

std::string RestError::to_string() const {
  // std::visit needs the same return type from each lambda, hence the explicit std::string around
  // the literal.
  return std::visit(
      Overloaded{
          [](const ClientError& e) { return "http " + std::to_string(e.status) + ": " + e.body; },
          [](const ServerError& e) { return "http " + std::to_string(e.status) + ": " + e.body; },
          [](const UnexpectedResponse&) { return std::string("unexpected REST response status"); },
          [](const GeneralError& e) { return e.to_string(); },
      },
      v_);
}

std::string RestError::to_string_alternate() const {
  // A GeneralError is the one alternative with a chain of causes; the others read the same in both
  // forms.
  if (const auto* g = std::get_if<GeneralError>(&v_)) return g->to_string_alternate();
  return to_string();
}

void RestError::debug_fmt(base::DebugWriter& w) const {
  std::visit(Overloaded{
                 [&](const ClientError& e) {
                   w.record("ClientError").field("status", e.status).field("body", e.body).finish();
                 },
                 [&](const ServerError& e) {
                   w.record("ServerError").field("status", e.status).field("body", e.body).finish();
                 },
                 [&](const UnexpectedResponse&) { w.raw("UnexpectedResponse"); },
                 [&](const GeneralError& e) { w.tuple("Client").field(GeneralDebug{e}).finish(); },
             },
             v_);
}

std::string SdkError::to_string() const {
  // One generic lambda serves both alternatives because each has its own to_string().
  return std::visit([](const auto& e) { return e.to_string(); }, v_);
}

void SdkError::debug_fmt(base::DebugWriter& w) const {
  if (const auto* v = vcs()) {
    w.tuple("Vcs").field(*v).finish();
  } else {
    // With no VcsError held the value is a RestError, so rest() is not null here.
    w.tuple("Rest").field(*rest()).finish();
  }
}

}  // namespace tolv::sdk

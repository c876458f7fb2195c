// The error family of the service client library: `SdkError` is either a failed gRPC call of
// the VCS client (`VcsError`) or a failed REST call (`RestError`).
//
// Display texts:
//   SdkError            the inner error's text, unchanged
//   VcsError::Grpc      the status text (grpc_status.hpp)
//   ClientError/ServerError  "http {status}: {body}"
//   UnexpectedResponse  "unexpected REST response status"
//   Client              the general error's message only
// Debug forms: Vcs(Grpc(Status { ... })), Rest(ClientError { status: 404, body: "..." }),
// Rest(UnexpectedResponse), Rest(Client(<general error debug form>)).
//
// All are immutable values, cheap to copy.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "base/debug_form.hpp"
#include "sdk/general_error.hpp"
#include "sdk/grpc_status.hpp"
#include "sdk/json_decode_error.hpp"

namespace tolv::sdk {

struct ErrorResponse;

class VcsError {
 public:
  static VcsError grpc(GrpcStatus status) { return VcsError(std::move(status)); }
  const GrpcStatus& status() const { return status_; }

  std::string to_string() const { return status_.to_string(); }
  void debug_fmt(base::DebugWriter& w) const { w.tuple("Grpc").field(status_).finish(); }

 private:
  explicit VcsError(GrpcStatus status) : status_(std::move(status)) {}
  GrpcStatus status_;
};

class RestError {
 public:
  // An error status below 500 that the call lists, with its JSON error body written back.
  struct ClientError {
    uint16_t status;
    std::string body;
  };
  // An error status of 500 or above that the call lists; `body` is empty for a status listed
  // without a body.
  struct ServerError {
    uint16_t status;
    std::string body;
  };
  // A status that the call does not list.
  struct UnexpectedResponse {};
  // Sending failed, the answer could not be read or decoded, or the parameters failed
  // validation.
  using Client = GeneralError;

  using Variant = std::variant<ClientError, ServerError, UnexpectedResponse, Client>;

  RestError(ClientError e) : v_(std::move(e)) {}
  RestError(ServerError e) : v_(std::move(e)) {}
  RestError(UnexpectedResponse e) : v_(e) {}
  RestError(GeneralError e) : v_(std::move(e)) {}

  // The error of a listed error status with its decoded body: ClientError below 500, else
  // ServerError, the body written back as compact JSON.
  static RestError from_error_response(uint16_t status, const ErrorResponse& body);
  // A body that did not decode: Client, whose message is the decoding error's text.
  static RestError deserialization(JsonDecodeError error) {
    return RestError(GeneralError::from(std::move(error)));
  }

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  std::string to_string() const;
  // Like to_string, but a Client error shows its whole chain, each cause after ": ".
  std::string to_string_alternate() const;
  void debug_fmt(base::DebugWriter& w) const;

 private:
  Variant v_;
};

class SdkError {
 public:
  SdkError(VcsError e) : v_(std::move(e)) {}
  SdkError(RestError e) : v_(std::move(e)) {}
  // A status returned by a VCS call.
  SdkError(GrpcStatus status) : v_(VcsError::grpc(std::move(status))) {}

  const std::variant<VcsError, RestError>& variant() const { return v_; }
  const VcsError* vcs() const { return std::get_if<VcsError>(&v_); }
  const RestError* rest() const { return std::get_if<RestError>(&v_); }

  std::string to_string() const;
  void debug_fmt(base::DebugWriter& w) const;

 private:
  std::variant<VcsError, RestError> v_;
};

}  // namespace tolv::sdk

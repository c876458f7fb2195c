// The status of a failed gRPC call, as the VCS client reports it.
//
// Our own value rather than grpc::Status: a status here also carries the answer's metadata and
// an optional source error (a transport failure behind the status), which grpc::Status has no
// room for, and the error types above the client library stay free of gRPC headers.
// `from_grpc` converts what the gRPC library returns.
//
// Display: "code: '{description}'", then ", message: \"{message}\"" when the message is not
// empty, then ", source: {debug form of the source}" when there is one.
// Debug: Status { code: Unavailable, message: "...", details: b"...", metadata: {...},
// source: None } with message, details and metadata left out when empty. Values of an
// "authorization" metadata entry are never shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/any_error.hpp"
#include "base/debug_form.hpp"

namespace grpc {
class Status;
}

namespace tolv::sdk {

// The 17 status codes of the gRPC standard, with their standard numbers.
enum class GrpcCode : int32_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The code of a number; numbers outside 0..16 are Unknown.
GrpcCode grpc_code_from_int(int32_t n);
// "UNAVAILABLE"
std::string_view grpc_code_standard_name(GrpcCode code);
// "Unavailable"
std::string_view grpc_code_debug_name(GrpcCode code);
// "The service is currently unavailable"
std::string_view grpc_code_description(GrpcCode code);

class GrpcStatus {
 public:
  using Metadata = std::vector<std::pair<std::string, std::string>>;

  GrpcStatus(GrpcCode code, std::string message) : code_(code), message_(std::move(message)) {}
  // Converts a status returned by the gRPC library (code, message and binary details); the
  // answer's trailing metadata, when the caller has it, is given separately.
  static GrpcStatus from_grpc(const grpc::Status& status, Metadata metadata = {});

  GrpcCode code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& details() const { return details_; }
  const Metadata& metadata() const { return metadata_; }
  const std::optional<base::AnyError>& source() const { return source_; }

  GrpcStatus& with_details(std::string bytes) {
    details_ = std::move(bytes);
    return *this;
  }
  GrpcStatus& with_metadata(Metadata metadata) {
    metadata_ = std::move(metadata);
    return *this;
  }
  GrpcStatus& with_source(base::AnyError source) {
    source_ = std::move(source);
    return *this;
  }

  std::string to_string() const;
  void debug_fmt(base::DebugWriter& w) const;

 private:
  GrpcCode code_;
  std::string message_;
  std::string details_;
  Metadata metadata_;
  std::optional<base::AnyError> source_;
};

}  // namespace tolv::sdk

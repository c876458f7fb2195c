// Texts of gRPC statuses and the conversion from the gRPC library's status.
#include "sdk/grpc_status.hpp"

#include <array>

#include <grpcpp/support/status.h>

namespace tolv::sdk {
namespace {

// Turns gRPC status codes into fixed texts and renders a GrpcStatus for display and for debugging.
// The texts sit in one constant table indexed by the code's number, which the three name functions
// and both renderers read. Numbers from outside pass through grpc_code_from_int first, so
// from_grpc can only produce a code that has a row. Both renderers leave out an empty message, but
// only the debug form shows the binary details and the metadata.
struct CodeTexts {
  std::string_view standard;
  std::string_view debug;
  std::string_view description;
};

// Row order is the lookup key: row n must describe the GrpcCode with value n, so UNAVAILABLE (14)
// is the fifteenth row. A new code needs its row here, the array size and the upper limit in
// grpc_code_from_int changed together.
constexpr std::array<CodeTexts, 17> kCodes = {{
    {"OK", "Ok", "The operation completed successfully"},
    {"CANCELLED", "Cancelled", "The operation was cancelled"},
    {"UNKNOWN", "Unknown", "Unknown error"},
    {"INVALID_ARGUMENT", "InvalidArgument", "Client specified an invalid argument"},
    {"DEADLINE_EXCEEDED", "DeadlineExceeded", "Deadline expired before operation could complete"},
    {"NOT_FOUND", "NotFound", "Some requested entity was not found"},
    {"ALREADY_EXISTS", "AlreadyExists", "Some entity that we attempted to create already exists"},
    {"PERMISSION_DENIED", "PermissionDenied",
     "The caller does not have permission to execute the specified operation"},
    {"RESOURCE_EXHAUSTED", "ResourceExhausted", "Some resource has been exhausted"},
    {"FAILED_PRECONDITION", "FailedPrecondition",
     "The system is not in a state required for the operation's execution"},
    {"ABORTED", "Aborted", "The operation was aborted"},
    {"OUT_OF_RANGE", "OutOfRange", "Operation was attempted past the valid range"},
    {"UNIMPLEMENTED", "Unimplemented", "Operation is not implemented or not supported"},
    {"INTERNAL", "Internal", "Internal error"},
    {"UNAVAILABLE", "Unavailable", "The service is currently unavailable"},
    {"DATA_LOSS", "DataLoss", "Unrecoverable data loss or corruption"},
    {"UNAUTHENTICATED", "Unauthenticated",
     "The request does not have valid authentication credentials"},
}};

// The index is not checked, so `code` must be one of the enumerators 0 to 16; a GrpcCode cast from
// another number would read outside the table.
const CodeTexts& texts(GrpcCode code) { return kCodes[static_cast<size_t>(code)]; }

// Writes raw text into the debug form (metadata and byte strings have no writer of their own).
struct RawDebug {
  std::string text;
  void debug_fmt(base::DebugWriter& w) const { w.raw(text); }
};

bool is_authorization(std::string_view key) {
  constexpr std::string_view kAuth = "authorization";
  // Equal lengths also keep kAuth[i] in range in the loop below.
  if (key.size() != kAuth.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    // Folds ASCII capitals only, independent of the locale, so "Authorization" matches too.
    const char c = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
    if (c != kAuth[i]) return false;
  }
  return true;
}

}  // namespace

GrpcCode grpc_code_from_int(int32_t n) {
  // 16 gives Unauthenticated, while 17 and -1 both give Unknown.
  return n >= 0 && n <= 16 ? static_cast<GrpcCode>(n) : GrpcCode::Unknown;
}
std::string_view grpc_code_standard_name(GrpcCode code) { return texts(code).standard; }
std::string_view grpc_code_debug_name(GrpcCode code) { return texts(code).debug; }
std::string_view grpc_code_description(GrpcCode code) { return texts(code).description; }

// The source stays unset here; a caller that has one adds it through with_source.
GrpcStatus GrpcStatus::from_grpc(const grpc::Status& status, Metadata metadata) {
  GrpcStatus s(grpc_code_from_int(static_cast<int32_t>(status.error_code())),
               status.error_message());
  s.details_ = status.error_details();
  s.metadata_ = std::move(metadata);
  return s;
}

std::string GrpcStatus::to_string() const {
  std::string s = "code: '";
  s += grpc_code_description(code_);
  s += "'";
  if (!message_.empty()) {
    s += ", message: ";
    base::append_quoted(s, message_);
  }
  if (source_) {
    s += ", source: ";
    s += base::debug_string(*source_);
  }
  return s;
}

void GrpcStatus::debug_fmt(base::DebugWriter& w) const {
  auto r = w.record("Status");
  // Wrapped in RawDebug so that the name appears bare, as in Unavailable, and not as a quoted
  // string.
  r.field("code", RawDebug{std::string(grpc_code_debug_name(code_))});
  if (!message_.empty()) r.field("message", message_);
  if (!details_.empty()) {
    std::string b = "b";
    base::append_quoted(b, details_);
    r.field("details", RawDebug{std::move(b)});
  }
  if (!metadata_.empty()) {
    std::string m = "{";
    for (size_t i = 0; i < metadata_.size(); ++i) {
      if (i > 0) m += ", ";
      base::append_quoted(m, metadata_[i].first);
      m += ": ";
      // The key is still printed, so a reader can see that the entry was present.
      if (is_authorization(metadata_[i].first)) {
        m += "[REDACTED]";
      } else {
        base::append_quoted(m, metadata_[i].second);
      }
    }
    m += "}";
    r.field("metadata", RawDebug{std::move(m)});
  }
  // Written even when unset, unlike the fields above, and then reads None.
  r.field("source", source_);
  r.finish();
}

}  // namespace tolv::sdk

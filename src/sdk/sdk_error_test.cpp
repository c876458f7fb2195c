/*
 * Pins the exact display and debug texts of the client library's errors, from the gRPC status up
 * through RestError and SdkError, along with the conversions that build them. Most tests construct
 * a value, render it with to_string() or debug_string() and compare the whole string, so a change
 * in wording, field order or escaping shows up here. Others check that status numbers map to codes
 * and back, and that a typed cause can still be found inside a general error.
 */
#include "sdk/sdk_error.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include <grpcpp/support/status.h>

#include "base/os_error.hpp"
#include "sdk/rest_types.hpp"
#include "sdk/retry.hpp"

namespace tolv::sdk {
namespace {

using base::debug_string;

// An empty message leaves out the message part altogether. A message that is present is quoted and
// escaped, so quotes, line breaks and backslashes stay on one line. A source is appended last, in
// its debug form.
TEST(GrpcStatus, DisplayTexts) {
  struct Case {
    GrpcStatus status;
    std::string text;
  };
  const Case cases[] = {
      {GrpcStatus(GrpcCode::Unavailable, ""), "code: 'The service is currently unavailable'"},
      {GrpcStatus(GrpcCode::NotFound, "x"),
       "code: 'Some requested entity was not found', message: \"x\""},
      {GrpcStatus(GrpcCode::Internal, "server returned empty change"),
       "code: 'Internal error', message: \"server returned empty change\""},
      {GrpcStatus(GrpcCode::InvalidArgument, "say \"no\"\n\\"),
       "code: 'Client specified an invalid argument', message: \"say \\\"no\\\"\\n\\\\\""},
      {GrpcStatus(GrpcCode::Unknown, "transport error")
           .with_source(base::AnyError(base::OsError(111))),
       "code: 'Unknown error', message: \"transport error\", source: Os { code: 111, message: "
       "\"Connection refused\" }"},
  };
  // The text on both sides is compared whole, so a stray separator after an omitted part would
  // fail too.
  for (const auto& c : cases) EXPECT_EQ(c.status.to_string(), c.text);
}

// Walks the codes 0 to 16 and checks, for each, the number, the standard upper-case name, the
// debug name and the description. A changed description also changes what GrpcStatus::to_string()
// prints.
TEST(GrpcStatus, EveryCodeHasItsNames) {
  struct Case {
    int n;
    std::string_view standard, debug, description;
  };
  const Case cases[] = {
      {0, "OK", "Ok", "The operation completed successfully"},
      {1, "CANCELLED", "Cancelled", "The operation was cancelled"},
      {2, "UNKNOWN", "Unknown", "Unknown error"},
      {3, "INVALID_ARGUMENT", "InvalidArgument", "Client specified an invalid argument"},
      {4, "DEADLINE_EXCEEDED", "DeadlineExceeded",
       "Deadline expired before operation could complete"},
      {5, "NOT_FOUND", "NotFound", "Some requested entity was not found"},
      {6, "ALREADY_EXISTS", "AlreadyExists",
       "Some entity that we attempted to create already exists"},
      {7, "PERMISSION_DENIED", "PermissionDenied",
       "The caller does not have permission to execute the specified operation"},
      {8, "RESOURCE_EXHAUSTED", "ResourceExhausted", "Some resource has been exhausted"},
      {9, "FAILED_PRECONDITION", "FailedPrecondition",
       "The system is not in a state required for the operation's execution"},
      {10, "ABORTED", "Aborted", "The operation was aborted"},
      {11, "OUT_OF_RANGE", "OutOfRange", "Operation was attempted past the valid range"},
      {12, "UNIMPLEMENTED", "Unimplemented", "Operation is not implemented or not supported"},
      {13, "INTERNAL", "Internal", "Internal error"},
      {14, "UNAVAILABLE", "Unavailable", "The service is currently unavailable"},
      {15, "DATA_LOSS", "DataLoss", "Unrecoverable data loss or corruption"},
      {16, "UNAUTHENTICATED", "Unauthenticated",
       "The request does not have valid authentication credentials"},
  };
  for (const auto& c : cases) {
    const GrpcCode code = grpc_code_from_int(c.n);
    // The round trip from number to code and back shows that the enumerators keep the gRPC
    // numbers.
    EXPECT_EQ(static_cast<int>(code), c.n);
    EXPECT_EQ(grpc_code_standard_name(code), c.standard);
    EXPECT_EQ(grpc_code_debug_name(code), c.debug);
    EXPECT_EQ(grpc_code_description(code), c.description);
  }
  // 17 and -1 lie just outside the known range on either side; both fall back to Unknown instead
  // of becoming an unnamed enumerator.
  EXPECT_EQ(grpc_code_from_int(17), GrpcCode::Unknown);
  EXPECT_EQ(grpc_code_from_int(-1), GrpcCode::Unknown);
}

TEST(GrpcStatus, DebugForms) {
  // Empty message, details and metadata are left out of the debug form, while source is printed
  // even when there is none.
  EXPECT_EQ(debug_string(GrpcStatus(GrpcCode::Unavailable, "")),
            "Status { code: Unavailable, source: None }");
  EXPECT_EQ(debug_string(GrpcStatus(GrpcCode::NotFound, "x")
                             .with_details(std::string("\x01z", 2))
                             .with_metadata({{"grpc-retry", "no"}})),
            "Status { code: NotFound, message: \"x\", details: b\"\\u{1}z\", metadata: "
            "{\"grpc-retry\": \"no\"}, source: None }");
  // A source made from a plain message prints as a quoted string inside Some(...), unlike the
  // OsError above, which prints as a record.
  EXPECT_EQ(
      debug_string(GrpcStatus(GrpcCode::Cancelled, "").with_source(base::AnyError::message("eof"))),
      "Status { code: Cancelled, source: Some(\"eof\") }");
}

// The key is written here with a capital A and must still be recognised; it is printed as given
// and only its value is replaced. The last check repeats the search with debug_string's second
// argument set, so that form must hide the value as well.
TEST(GrpcStatus, AuthorizationMetadataIsNeverShown) {
  const GrpcStatus s = GrpcStatus(GrpcCode::Unauthenticated, "")
                           .with_metadata({{"Authorization", "Bearer k3y"}, {"x", "y"}});
  const std::string d = debug_string(s);
  // The full text is streamed into the failure message, so a failing run shows what was printed.
  EXPECT_EQ(d.find("k3y"), std::string::npos) << d;
  EXPECT_NE(d.find("\"Authorization\": [REDACTED]"), std::string::npos) << d;
  EXPECT_EQ(debug_string(s, true).find("k3y"), std::string::npos);
}

TEST(GrpcStatus, FromTheGrpcLibrary) {
  // The length of 2 is needed because the details start with a NUL byte; built from a plain C
  // string they would be empty. The test thereby shows that binary details pass through whole.
  const GrpcStatus s = GrpcStatus::from_grpc(
      grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "too big", std::string("\0d", 2)));
  EXPECT_EQ(s.code(), GrpcCode::OutOfRange);
  EXPECT_EQ(s.message(), "too big");
  EXPECT_EQ(s.details(), std::string("\0d", 2));
  // Codes the library does not name: grpc::StatusCode has no fixed underlying type, so only
  // values up to 31 are representable in it; wider numbers from the wire are mapped as plain
  // integers.
  for (const int n : {17, 31, -1}) {
    EXPECT_EQ(GrpcStatus::from_grpc(grpc::Status(static_cast<grpc::StatusCode>(n), "")).code(),
              GrpcCode::Unknown)
        << n;
  }
  // Plain integers have no such limit, so the extremes of int32_t can be tried directly.
  for (const int32_t n : {17, 99, -5, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(grpc_code_from_int(n), GrpcCode::Unknown) << n;
  }
  EXPECT_EQ(grpc_code_from_int(16), GrpcCode::Unauthenticated);
}

// Builds the 404 used by several tests. The JSON is a fixed valid text, so the decoding result is
// dereferenced unchecked. It has no "details", which is why the texts expected below contain
// "details":null: the body is written back from the decoded object, not copied from the input.
RestError not_found() {
  auto body =
      ErrorResponse::from_json(R"({"error":{"code":"not_found","message":"no such repo"}})");
  return RestError::from_error_response(404, *body);
}

TEST(RestError, DisplayTexts) {
  auto server_body = ErrorResponse::from_json(R"({"error":{"code":"internal","message":"boom"}})");
  struct Case {
    SdkError error;
    std::string text;
  };
  // The entries rely on the implicit conversions to SdkError: a RestError and a bare GrpcStatus
  // can both initialise the field, and to_string() adds nothing around the inner text. With an
  // empty body the 503 text still ends in a colon and a blank.
  const Case cases[] = {
      {not_found(),
       R"(http 404: {"error":{"code":"not_found","message":"no such repo","details":null}})"},
      {RestError::from_error_response(500, *server_body),
       R"(http 500: {"error":{"code":"internal","message":"boom","details":null}})"},
      {RestError(RestError::ServerError{503, ""}), "http 503: "},
      {RestError(RestError::UnexpectedResponse{}), "unexpected REST response status"},
      {RestError(GeneralError("error sending request")), "error sending request"},
      {RestError::deserialization(JsonDecodeError("x", "y at line 1 column 1")),
       "JSON deserialization error at path 'x': y at line 1 column 1"},
      {GrpcStatus(GrpcCode::Unavailable, ""), "code: 'The service is currently unavailable'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // get_if returns a pointer into the temporary made by not_found(), which lives until the end of
  // the statement. The call is therefore repeated on the next line instead of the pointer being
  // kept.
  EXPECT_NE(not_found().get_if<RestError::ClientError>(), nullptr);
  EXPECT_EQ(not_found().get_if<RestError::ClientError>()->status, 404);
  EXPECT_NE(RestError::from_error_response(500, *server_body).get_if<RestError::ServerError>(),
            nullptr);
}

TEST(RestError, UndecodableBodyReadsAsDeserializationError) {
  auto decoded = Repo200Response::from_json("not json");
  // An ASSERT, because error() below may only be read when decoding failed.
  ASSERT_FALSE(decoded.has_value());
  const SdkError e = RestError::deserialization(decoded.error());
  EXPECT_TRUE(e.to_string().starts_with("JSON deserialization error at path '")) << e.to_string();
  // The decoding error is kept as a typed object inside the general error, so a caller can get it
  // back with find() and need not parse the text.
  EXPECT_NE(e.rest()->get_if<GeneralError>()->find<JsonDecodeError>(), nullptr);
}

TEST(RestError, DebugForms) {
  // The body is itself JSON, so the debug form escapes its quotes once and the C++ literal escapes
  // them again: \\\" here stands for \" in the output.
  EXPECT_EQ(debug_string(SdkError(not_found())),
            "Rest(ClientError { status: 404, body: "
            "\"{\\\"error\\\":{\\\"code\\\":\\\"not_found\\\",\\\"message\\\":\\\"no such "
            "repo\\\",\\\"details\\\":null}}\" })");
  // Unlike the empty message of a gRPC status, an empty body is still printed.
  EXPECT_EQ(debug_string(RestError(RestError::ServerError{503, ""})),
            "ServerError { status: 503, body: \"\" }");
  EXPECT_EQ(debug_string(SdkError(RestError(RestError::UnexpectedResponse{}))),
            "Rest(UnexpectedResponse)");
  // A status converted straight to SdkError shows both layers, Vcs and Grpc, around it.
  EXPECT_EQ(debug_string(SdkError(GrpcStatus(GrpcCode::Unavailable, "gone"))),
            "Vcs(Grpc(Status { code: Unavailable, message: \"gone\", source: None }))");
  // The message has no quotes inside Client(...), because a general error writes its own form
  // there.
  EXPECT_EQ(debug_string(RestError(GeneralError("connection refused"))),
            "Client(connection refused)");
}

TEST(GeneralError, ChainAndBacktrace) {
  // The context becomes the outer message and the given error its cause. to_string() shows the
  // context alone, the alternate form joins the chain with ": ", and the debug form lists the
  // causes under a heading, without a number while there is just one.
  const GeneralError one =
      GeneralError::with_context("parameter validation", base::ErrorMessage{"path.org: length"});
  EXPECT_EQ(one.to_string(), "parameter validation");
  EXPECT_EQ(one.to_string_alternate(), "parameter validation: path.org: length");
  EXPECT_EQ(debug_string(one), "parameter validation\n\nCaused by:\n    path.org: length");

  // A longer chain numbers its causes.
  GeneralError three = GeneralError::with_context("top", base::ErrorMessage{"middle"});
  // Adds the cause at the inner end of the chain, below "middle", and changes the object in place.
  // The debug form then numbers the causes from 0.
  three.with_cause(base::OsError(111));
  EXPECT_EQ(debug_string(three),
            "top\n\nCaused by:\n    0: middle\n    1: Connection refused (os error 111)");
  EXPECT_EQ(three.to_string_alternate(), "top: middle: Connection refused (os error 111)");
  // find() has to look past "middle" to reach the OsError. An ASSERT, because the next line
  // dereferences the result.
  ASSERT_NE(three.find<base::OsError>(), nullptr);
  EXPECT_EQ(three.find<base::OsError>()->code(), 111);
  // The backtrace is printed as passed in, under its own heading; with no cause the "Caused by"
  // part is absent.
  EXPECT_EQ(debug_string(GeneralError("plain").with_backtrace("  0: main")),
            "plain\n\nStack backtrace:\n  0: main");
}

// The tests of Backoff expect the same string, so a change to the defaults or the field order has
// to be made in both places.
TEST(RetryConfig, DebugFormAsTheErrorFamilyLogsIt) {
  EXPECT_EQ(debug_string(RetryConfig{}),
            "RetryConfig { initial_interval: 100ms, max_interval: 10s, multiplier: 2.0, "
            "max_elapsed_time: Some(30s), randomization_factor: 0.25 }");
}

}  // namespace
}  // namespace tolv::sdk

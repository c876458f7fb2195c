// The VCS client's call wrapper: one unary call (or one GetBlob stream) with retry.
//
// Each attempt gets a request built afresh by the caller's builder (so fields that depend on
// client state, such as the last operation id, are read per attempt), a fresh ClientContext
// with the authorization metadata, and the shared channel. Transient codes (4, 8, 13, 14) are
// retried with the back-off of retry.hpp until it gives up; every other code ends the call at
// once. The next attempt's request is built as soon as a delay is granted, before the wait.
//
// Answers are checked before they are decoded: a message over 4 MiB fails with OUT_OF_RANGE
// (permanent), "decoded message length too large: found N bytes, the limit is: 4194304 bytes";
// one that does not decode, or whose ids have the wrong length, fails with INTERNAL and the
// decoding error's text (transient, so retried). gRPC itself refuses a message larger than the
// channel's receive limit (vcs_channel.hpp), which is never handed to the client; that refusal
// fails with the same OUT_OF_RANGE status and is not retried either.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/secret.hpp"
#include "sdk/grpc_status.hpp"
#include "sdk/retry.hpp"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace tolv::sdk {

// What every call for one repository needs. Cheap to copy: paged streams keep a copy.
struct VcsTarget {
  std::shared_ptr<grpc::Channel> channel;
  // The "authorization" metadata value ("Bearer " + key, or empty).
  std::shared_ptr<const base::SecretString> authorization;
  std::string repo_id;
  RetryConfig retry;
};

// The limit on one received message (the gRPC stack's default), kept by the client itself.
inline constexpr size_t kMaxReceiveMessageSize = size_t{4} << 20;

// Method paths; gRPC keeps the pointer for the life of a call, so they are static.
namespace vcs_method {
inline constexpr char kGetChange[] = "/tolv.vcs.VCSService/GetChange";
inline constexpr char kGetCommit[] = "/tolv.vcs.VCSService/GetCommit";
inline constexpr char kResolveRef[] = "/tolv.vcs.VCSService/ResolveRef";
inline constexpr char kGetBlob[] = "/tolv.vcs.VCSService/GetBlob";
inline constexpr char kGetXattrs[] = "/tolv.vcs.VCSService/GetXattrs";
inline constexpr char kSetXattrs[] = "/tolv.vcs.VCSService/SetXattrs";
inline constexpr char kClearXattrs[] = "/tolv.vcs.VCSService/ClearXattrs";
inline constexpr char kApplyOps[] = "/tolv.vcs.VCSService/ApplyOps";
inline constexpr char kSnapshotChange[] = "/tolv.vcs.VCSService/SnapshotChange";
inline constexpr char kUpdateChangeMetadata[] = "/tolv.vcs.VCSService/UpdateChangeMetadata";
inline constexpr char kCreateChange[] = "/tolv.vcs.VCSService/CreateChange";
inline constexpr char kCreateBookmark[] = "/tolv.vcs.VCSService/CreateBookmark";
inline constexpr char kMoveBookmark[] = "/tolv.vcs.VCSService/MoveBookmark";
inline constexpr char kListRefs[] = "/tolv.vcs.VCSService/ListRefs";
inline constexpr char kListChanges[] = "/tolv.vcs.VCSService/ListChanges";
inline constexpr char kListTree[] = "/tolv.vcs.VCSService/ListTree";
}  // namespace vcs_method

// DEADLINE_EXCEEDED, RESOURCE_EXHAUSTED, INTERNAL and UNAVAILABLE.
bool is_transient(GrpcCode code);

// A status made by the client itself: a code and a message, no details, no metadata.
GrpcStatus client_status(GrpcCode code, std::string message);

// The length of the answer that `s` refused as longer than kMaxReceiveMessageSize, when `s` is
// the client's own refusal of one (OUT_OF_RANGE "decoded message length too large: ...").
std::optional<size_t> refused_answer_length(const GrpcStatus& s);

// The request's wire form.
grpc::ByteBuffer encode_request(const google::protobuf::MessageLite& request);

// Decodes an answer into `out`: OUT_OF_RANGE when it is over the receive limit, INTERNAL with
// the decoding error's text when it does not decode or fails the id checks.
std::optional<GrpcStatus> decode_answer(const grpc::ByteBuffer& bytes,
                                        google::protobuf::MessageLite& out);

using RequestBuilder = std::function<grpc::ByteBuffer()>;

// One unary call with retry; `out` holds the decoded answer on success.
boost::asio::awaitable<std::optional<GrpcStatus>> call_unary_into(VcsTarget target,
                                                                  const char* method,
                                                                  RequestBuilder build,
                                                                  google::protobuf::MessageLite& out);

template <class Response>
boost::asio::awaitable<std::expected<Response, GrpcStatus>> call_unary(VcsTarget target,
                                                                       const char* method,
                                                                       RequestBuilder build) {
  Response response;
  auto failed = co_await call_unary_into(std::move(target), method, std::move(build), response);
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return response;
}

// The most a GetBlob stream brings for a blob whose length the caller does not know (the terms
// of a conflict, which no tree entry lists): a stream that never ends must not fill memory, and
// a conflict is rendered with all of its terms in memory at once.
inline constexpr uint64_t kMaxUntoldBlobSize = uint64_t{1} << 30;

// One GetBlob call with retry: the data of the chunks of one attempt, up to the first chunk
// with eof set or the stream's normal end. A failed attempt's bytes are dropped. With
// `expected_size` (the length the answer should have), each attempt receives into one buffer
// of that length, made before it starts (see ChunkData::expect), and a stream that brings more
// fails with OUT_OF_RANGE, without another attempt; without it, so does a stream that brings
// more than kMaxUntoldBlobSize.
boost::asio::awaitable<std::expected<std::string, GrpcStatus>> call_blob_stream(
    VcsTarget target, RequestBuilder build, std::optional<uint64_t> expected_size = std::nullopt);

}  // namespace tolv::sdk

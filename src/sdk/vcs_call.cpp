// The call wrapper: attempts, retry classification, back-off waits, answer checks.
#include "sdk/vcs_call.hpp"

#include <google/protobuf/message_lite.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/task_tag.hpp"
#include "sdk/blob_chunks.hpp"
#include "sdk/grpc_bridge.hpp"
#include "sdk/vcs_channel.hpp"
#include "sdk/vcs_trace.hpp"
#include "sdk/wire_check.hpp"

namespace tolv::sdk {

namespace asio = boost::asio;

bool is_transient(GrpcCode code) {
  return code == GrpcCode::DeadlineExceeded || code == GrpcCode::ResourceExhausted ||
         code == GrpcCode::Internal || code == GrpcCode::Unavailable;
}

GrpcStatus client_status(GrpcCode code, std::string message) {
  return GrpcStatus(code, std::move(message));
}

grpc::ByteBuffer encode_request(const google::protobuf::MessageLite& request) {
  return grpc_bridge::to_byte_buffer(request.SerializeAsString());
}

namespace {

constexpr std::string_view kTooLargeLead = "decoded message length too large: found ";

GrpcStatus too_large(size_t n) {
  return client_status(GrpcCode::OutOfRange, std::string(kTooLargeLead) + std::to_string(n) +
                                                 " bytes, the limit is: " +
                                                 std::to_string(kMaxReceiveMessageSize) + " bytes");
}

}  // namespace

std::optional<size_t> refused_answer_length(const GrpcStatus& s) {
  if (s.code() != GrpcCode::OutOfRange) return std::nullopt;
  const std::string_view text = s.message();
  if (!text.starts_with(kTooLargeLead)) return std::nullopt;
  size_t n = 0;
  const char* p = text.data() + kTooLargeLead.size();
  if (std::from_chars(p, text.data() + text.size(), n).ec != std::errc{}) return std::nullopt;
  return n;
}

namespace {

static_assert(kGrpcReceiveLimit > kMaxReceiveMessageSize);

// The length of the message that gRPC refused as larger than the channel's receive limit, when
// `s` is that refusal: RESOURCE_EXHAUSTED with "Received message larger than max (N vs. L)"
// naming our limit L. gRPC reports the refusal with no other mark than this text; a
// RESOURCE_EXHAUSTED sent by the service does not name our limit and stays transient.
std::optional<size_t> refused_message_length(const grpc::Status& s) {
  if (s.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return std::nullopt;
  static constexpr std::string_view kLead = "Received message larger than max (";
  const std::string& text = s.error_message();
  const size_t at = text.find(kLead);
  if (at == std::string::npos) return std::nullopt;
  const char* p = text.data() + at + kLead.size();
  const char* const end = text.data() + text.size();
  size_t found = 0;
  size_t limit = 0;
  auto n = std::from_chars(p, end, found);
  if (n.ec != std::errc{}) return std::nullopt;
  static constexpr std::string_view kVs = " vs. ";
  if (!std::string_view(n.ptr, end).starts_with(kVs)) return std::nullopt;
  auto l = std::from_chars(n.ptr + kVs.size(), end, limit);
  if (l.ec != std::errc{} || limit != kGrpcReceiveLimit || std::string_view(l.ptr, end) != ")") {
    return std::nullopt;
  }
  return found;
}

// The status of a failed attempt. A message that gRPC refused for its size fails as the
// client's own check does (OUT_OF_RANGE, permanent), not as RESOURCE_EXHAUSTED (transient).
GrpcStatus from_grpc(const grpc::Status& s, grpc_bridge::Metadata trailers) {
  if (auto length = refused_message_length(s)) return too_large(*length);
  return GrpcStatus::from_grpc(s, std::move(trailers));
}

}  // namespace

std::optional<GrpcStatus> decode_answer(const grpc::ByteBuffer& bytes,
                                        google::protobuf::MessageLite& out) {
  const size_t n = bytes.Length();
  if (n > kMaxReceiveMessageSize) return too_large(n);
  const std::string raw = grpc_bridge::to_string(bytes);
  if (auto r = decode_response(raw, out); !r) {
    return client_status(GrpcCode::Internal, r.error().to_string());
  }
  return std::nullopt;
}

asio::awaitable<std::optional<GrpcStatus>> call_unary_into(VcsTarget target, const char* method,
                                                           RequestBuilder build,
                                                           google::protobuf::MessageLite& out) {
  Backoff backoff(target.retry);
  grpc::ByteBuffer request = build();
  for (;;) {
    auto result = co_await grpc_bridge::unary_call(target.channel, method, std::move(request),
                                                   std::string(target.authorization->expose()));
    std::optional<GrpcStatus> failure;
    if (result.status.ok() && !result.response.Valid()) {
      // The answer ended without a message (gRPC's client API lets that pass as OK).
      failure = client_status(GrpcCode::Internal, "Missing response message.");
    } else if (result.status.ok()) {
      failure = decode_answer(result.response, out);
      if (!failure) co_return std::nullopt;
    } else {
      failure = from_grpc(result.status, std::move(result.trailers));
    }
    if (!is_transient(failure->code())) co_return failure;
    const auto delay = backoff.next_delay();
    if (!delay) co_return failure;
    vcs_trace::warn_retry(failure->code(), *delay);
    request = build();
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, *delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return client_status(GrpcCode::Cancelled, "call abandoned");
  }
}

namespace {

// One attempt's chunks, decoded and copied out on the gRPC thread that received each message
// (see grpc_bridge::MessageSink). It stops at the first chunk with eof set, and at the first
// message that is over the limit, does not decode or brings the blob past its expected size,
// with the failure that ends the attempt.
// Its notes ask the reader for blocks (ChunkData::supply).
class BlobSink final : public grpc_bridge::MessageSink {
 public:
  Next take(grpc::ByteBuffer& message) override {
    if (message.Length() > kMaxReceiveMessageSize) {
      failure = too_large(message.Length());
      return Next::kEnough;
    }
    bool eof = false;
    if (auto err = ChunkReader(message).decode(data, eof)) {
      failure = client_status(GrpcCode::Internal, std::move(*err));
      return Next::kEnough;
    }
    if (data.over()) {
      // Not transient: the blob of an object id is the same on every attempt.
      failure = client_status(GrpcCode::OutOfRange,
                              told ? "blob stream goes on past its expected size of " +
                                         std::to_string(expected) + " bytes"
                                   : "blob stream goes on past " + std::to_string(expected) +
                                         " bytes, the most taken for a blob of untold size");
      return Next::kEnough;
    }
    if (eof) return Next::kEnough;
    return data.wants_blocks() ? Next::kMoreAndNote : Next::kMore;
  }

  ChunkData data;
  uint64_t expected = 0;  // the length data.expect() was told, or the bound without one
  bool told = false;      // whether `expected` is the blob's length
  std::optional<GrpcStatus> failure;
};

// Blocks kept in hand for a large blob: a few messages' worth ahead of the copying.
constexpr size_t kSpareBlocks = 4;

}  // namespace

asio::awaitable<std::expected<std::string, GrpcStatus>> call_blob_stream(
    VcsTarget target, RequestBuilder build, std::optional<uint64_t> expected_size) {
  Backoff backoff(target.retry);
  const auto executor = co_await asio::this_coro::executor;
  grpc::ByteBuffer request = build();
  for (;;) {
    std::optional<GrpcStatus> failure;
    {
      // Dropping the stream (on eof, on failure) cancels what is left of the call unread.
      auto sink = std::make_shared<BlobSink>();
      // Made here, before the stream opens: the buffer comes from this thread's allocator.
      if (expected_size) {
        sink->data.expect(*expected_size);
        sink->expected = *expected_size;
        sink->told = true;
      } else {
        sink->data.bound(kMaxUntoldBlobSize);
        sink->expected = kMaxUntoldBlobSize;
      }
      auto stream = grpc_bridge::ServerStream::open(
          executor, target.channel, vcs_method::kGetBlob, std::move(request),
          std::string(target.authorization->expose()), sink);
      // The request is on its way: the call whose work this is hears of it.
      if (const auto* tag = runtime::tag_of(executor); tag && *tag) (*tag)->fetch_started();
      // The sink decodes on gRPC's threads; this one only makes the blocks it asks for.
      while (co_await stream.next_note()) sink->data.supply(kSpareBlocks);
      if (stream.ended_by_sink()) {
        if (!sink->failure) co_return sink->data.take();
        failure = std::move(sink->failure);
      } else if (auto status = stream.status(); status.ok()) {
        co_return sink->data.take();
      } else {
        failure = from_grpc(status, stream.trailers());
      }
    }
    if (!is_transient(failure->code())) co_return std::unexpected(std::move(*failure));
    const auto delay = backoff.next_delay();
    if (!delay) co_return std::unexpected(std::move(*failure));
    vcs_trace::warn_retry(failure->code(), *delay);
    request = build();
    asio::steady_timer timer(executor, *delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(client_status(GrpcCode::Cancelled, "call abandoned"));
  }
}

}  // namespace tolv::sdk

// gRPC's callback API as Boost.Asio awaitables.
//
// Calls carry raw message bytes (grpc::ByteBuffer): the caller encodes requests and decodes
// answers itself, so it sees every received message's exact size and can report decoding
// failures with its own texts. Every call gets a fresh ClientContext with the given
// authorization metadata and no deadline.
//
// Completions are posted to the awaiting coroutine's executor, never run on gRPC's threads.
// Cancelling the awaiting coroutine (a cancellation slot, e.g. from `call || timer`) cancels the
// call with ClientContext::TryCancel; dropping a ServerStream cancels its call too.
//
// `method` must be a full method path ("/pkg.Service/Method") with static storage duration:
// gRPC keeps the pointer for the life of the call.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace grpc {
class ClientContext;
}

namespace tolv::sdk::grpc_bridge {

namespace asio = boost::asio;

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The trailing metadata of a finished call, binary values included as they are.
Metadata trailing_metadata(const grpc::ClientContext& ctx);

// Wraps `bytes` without copying them.
grpc::ByteBuffer to_byte_buffer(std::string bytes);

// The message's bytes, copied out in one piece.
std::string to_string(const grpc::ByteBuffer& buffer);

struct UnaryResult {
  grpc::Status status;
  grpc::ByteBuffer response;  // meaningful only when status is OK
  Metadata trailers;          // the server's trailing metadata, kept only for a failure
};

// One unary call. Never fails otherwise than through the returned status.
asio::awaitable<UnaryResult> unary_call(std::shared_ptr<grpc::Channel> channel, const char* method,
                                        grpc::ByteBuffer request, std::string authorization);

namespace detail {
class StreamReactor;
}

// The response side of one server-streaming call. Messages are read ahead into a small window
// (`window` messages), so the network keeps flowing while the consumer works, but no further.
// Move-only; dropping it cancels the call if it has not ended, and nothing more is read.
class ServerStream {
 public:
  // Starts the call: the request goes out now. Completions go to `executor`.
  static ServerStream open(asio::any_io_executor executor,
                           const std::shared_ptr<grpc::Channel>& channel, const char* method,
                           grpc::ByteBuffer request, const std::string& authorization,
                           size_t window = 4);

  ServerStream(ServerStream&&) noexcept = default;
  ServerStream& operator=(ServerStream&&) noexcept;
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;
  ~ServerStream();

  // The next message, or nothing once the stream has ended (then `status()` tells how).
  // REQUIRES: one read at a time.
  asio::awaitable<std::optional<grpc::ByteBuffer>> read();

  // The call's final status: CANCELLED when the read was cancelled. REQUIRES: read() has
  // returned nothing.
  grpc::Status status() const;
  // The server's trailing metadata. REQUIRES: read() has returned nothing.
  Metadata trailers() const;

 private:
  explicit ServerStream(std::shared_ptr<detail::StreamReactor> r) : reactor_(std::move(r)) {}
  void abandon();
  std::shared_ptr<detail::StreamReactor> reactor_;
  bool cancelled_ = false;
};

}  // namespace tolv::sdk::grpc_bridge

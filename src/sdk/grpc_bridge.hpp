// gRPC's asynchronous completion-queue API as Boost.Asio awaitables.
//
// Calls carry raw message bytes (grpc::ByteBuffer): the caller encodes requests and decodes
// answers itself, so it sees every received message's exact size and can report decoding
// failures with its own texts. Every call gets a fresh ClientContext with the given
// authorization metadata and no deadline.
//
// Every call's events come out of one of a few completion queues of the process, each drained
// by one thread of ours; nothing goes through gRPC's callback API, whose own polling threads,
// once any callback call has been made, read every connection of the process and slowed large
// streams to about half. Completions are posted to the awaiting coroutine's executor, never run
// on the queues' threads (a stream's MessageSink is the one thing that runs there, by design).
// Cancelling the awaiting coroutine (a cancellation slot, e.g. from `call || timer`) cancels
// the call with ClientContext::TryCancel; dropping a ServerStream cancels its call too.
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

#include "base/shared_bytes.hpp"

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
// `pieces` followed by `tail`, none copied; the buffer shares the pieces (so that every attempt
// of a call can send the same large ones).
grpc::ByteBuffer to_byte_buffer(const std::vector<base::SharedBytes>& pieces, std::string tail);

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

// Cancels every call in flight on `channel` (they end with CANCELLED), and every call started on
// it from now on, as it starts: for an owner that goes while calls it will never wait for may
// still be running. Thread-safe; waits for nothing.
void abandon_calls(const std::shared_ptr<grpc::Channel>& channel);

namespace detail {
class StreamCall;
}

// Takes the messages of a server-streaming call on the completion-queue thread that hears of
// each one, in order, while its bytes are still in that core's cache: a consumer that decodes and
// copies every message anyway does it there, and its executor hears only the sink's notes (requests
// for something that is better done on the consumer's thread, such as allocating memory) and
// how the stream ended.
//
// take() must not block and must touch nothing that the consumer's executor touches without a
// lock of its own until the stream has ended for the reader; it is never called again after
// that (unless the reader's wait was cancelled: then it may still run, and the reader must
// leave the sink alone).
class MessageSink {
 public:
  enum class Next {
    kMore,         // read the next message
    kMoreAndNote,  // read the next message, and wake the reader with a note
    kEnough,       // nothing more is read, the call is cancelled, and the stream ends for the
                   // reader (ended_by_sink())
  };
  // One message, which the sink may empty.
  virtual Next take(grpc::ByteBuffer& message) = 0;

 protected:
  ~MessageSink() = default;
};

// The response side of one server-streaming call, whose messages go to a sink as they arrive.
// The next message is asked for once the sink has taken the one before, so the stream runs at
// the pace of the sink, with nothing buffered in between; the sink's notes wait in a small
// window (`window` notes) for the reader, and a note that finds it full is dropped (those
// waiting wake the reader as well). Move-only; dropping it cancels the call if it has not
// ended, and nothing more is read.
class ServerStream {
 public:
  // Starts the call: the request goes out now. Completions go to `executor`. The stream holds
  // `sink` until the call has ended.
  static ServerStream open(asio::any_io_executor executor,
                           const std::shared_ptr<grpc::Channel>& channel, const char* method,
                           grpc::ByteBuffer request, const std::string& authorization,
                           std::shared_ptr<MessageSink> sink, size_t window = 2);

  ServerStream(ServerStream&&) noexcept = default;
  ServerStream& operator=(ServerStream&&) noexcept;
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;
  ~ServerStream();

  // True for the sink's next note, false once the stream has ended (then `ended_by_sink()`
  // or `status()` tells how). REQUIRES: one wait at a time.
  asio::awaitable<bool> next_note();

  // True when the sink ended the stream (its take() answered kEnough); the call's status is
  // then of no interest. REQUIRES: the stream has ended for the reader.
  bool ended_by_sink() const;
  // The call's final status: CANCELLED when the read was cancelled. REQUIRES: the stream has
  // ended for the reader, and not by the sink.
  grpc::Status status() const;
  // The server's trailing metadata. REQUIRES: the stream has ended for the reader, and not by
  // the sink (the call may still be ending then).
  Metadata trailers() const;

 private:
  explicit ServerStream(std::shared_ptr<detail::StreamCall> c) : call_(std::move(c)) {}
  void abandon();
  std::shared_ptr<detail::StreamCall> call_;
  bool cancelled_ = false;
};

}  // namespace tolv::sdk::grpc_bridge

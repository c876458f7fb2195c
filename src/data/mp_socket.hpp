// The WebSocket of a multiplayer session (ws:// over TCP, wss:// over TLS), kept behind this
// small interface so that only mp_socket.cpp compiles the WebSocket and TLS libraries.
//
// A socket belongs to the strand it was opened on: every call after `open` must run there. One
// `read` and one `write` may be outstanding at the same time (the reader task and the writer
// task of a session); control frames are answered inside `read`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/large_buffers.hpp"
#include "crdt/lib0.hpp"
#include "data/session_address.hpp"

namespace tolv::data {

namespace asio = boost::asio;

// The largest frame a session carries either way: the session server's own limit (100 MiB).
// A larger frame from the server ends the connection; a larger local update is never sent.
inline constexpr uint64_t kMaxFrameBytes = uint64_t{100} << 20;

struct WsFrame {
  // TooBig: the server sent a frame over `kMaxFrameBytes`; the connection is over.
  enum class Kind { Binary, Other, Closed, TooBig };
  Kind kind = Kind::Other;
  // Binary only. A frame can be a whole document (a join's): its buffer is mapped on its own, so
  // that it goes back to the system whole once handled.
  base::MappedBytes bytes;
};

// What is read of the server's answer to the opening handshake, head and body together: a
// longer answer is not read further.
inline constexpr size_t kKeptAnswerBytes = 64 * 1024;

// Why `open` failed: the text that follows "failed: " in connect's message, and, when the server
// answered the opening handshake with an HTTP response of its own, that answer.
struct MpOpenError {
  // The service's refusal. Its body is the server's, as it came: it may repeat the request, and
  // with it the session token, and it may hold any bytes. Messages show it only through
  // `shown_refused_body`.
  struct Refusal {
    uint16_t status = 0;
    std::string reason;              // the status's standard reason phrase; empty when it has none
    std::string body;                // the body as far as it was read
    std::optional<uint64_t> length;  // the whole body's length, when known
  };
  std::string text;
  std::optional<Refusal> refused;
};

class MpSocket {
 public:
  virtual ~MpSocket() = default;

  // Connects to `url` (scheme ws or wss, TLS verified against the platform's roots; checked by
  // `parse_session_url` before anything is resolved) and performs the opening handshake. The
  // error's text is the description that follows "failed: " in connect's message: "{status}
  // {reason}" for a refused upgrade (whose answer is in `refused`, also when the answer's body
  // was cut short or over the limit), else the client's text. It never repeats the URL, which
  // carries the session token.
  //
  // `silence_limit`: the handshake must be answered within it; once open, the socket pings a
  // server it has heard nothing from for half of it, and drops the connection when nothing at
  // all (a frame, a pong) has arrived for all of it: the pending calls then fail with "no
  // answer from the server within {limit}". A long write whose bytes keep leaving (during the
  // write and after it, until the other end has acknowledged them) holds the drop off: an
  // answer cannot overtake it.
  static asio::awaitable<std::expected<std::shared_ptr<MpSocket>, MpOpenError>> open(
      asio::any_io_executor strand, std::string url, std::chrono::milliseconds silence_limit);

  // The next data frame or the end of the connection; an error is the client's description.
  virtual asio::awaitable<std::expected<WsFrame, std::string>> read() = 0;
  // Sends one binary frame.
  virtual asio::awaitable<std::expected<void, std::string>> write(crdt::Bytes bytes) = 0;
  // Holds the silence check off (`held`) while the caller is not reading because what it read
  // has nowhere to go yet: the server is not silent then, but no answer to a ping would be
  // read. Released, the check starts afresh.
  virtual void hold_silence_check(bool held) = 0;
  // Tells the silence check that the caller has just handled a frame it read: the time that
  // took (a large document applied) was spent here, not waiting on a silent server.
  virtual void handled_frame() = 0;
  // While `awaited`, the caller waits for the server's own frames (the answer to what it sent):
  // no pings go out, so the connection counts as silent once nothing at all has arrived for
  // the limit, and an answer to a ping does not pass for the one awaited.
  virtual void await_answer(bool awaited) = 0;
  // Whether the silence check dropped the connection.
  virtual bool timed_out() const = 0;
  // The bytes that have arrived on the connection so far (TLS records and frame headers
  // included). Any thread.
  virtual uint64_t bytes_in() = 0;
  // Drops the connection at once, without a closing handshake; pending calls fail. Any thread.
  virtual void close() = 0;
  // Ends the connection on purpose, after what was written: a close frame goes out, and the
  // connection is closed once the server has answered it (so it has read every frame sent
  // before) or the connection failed. Frames that arrive meanwhile are dropped. Dropping a
  // connection whose peer's frames lie unread makes the kernel reset it, and whatever of ours
  // the server had not read yet is lost with it. Not bounded by itself: `close` ends it.
  virtual asio::awaitable<void> finish() = 0;
};

}  // namespace tolv::data

// The multiplayer backend: session connection, initial synchronisation, the synchronisation
// loop, the index watcher and the operations over the shared document.
#include "data/mp_backend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <unordered_set>

#include "base/trim.hpp"
#include "data/mp_socket.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/notify.hpp"
#include "runtime/recv_until.hpp"
#include "runtime/run_on.hpp"
#include "runtime/select.hpp"
#include "runtime/timer.hpp"
#include "runtime/trace.hpp"

namespace tolv::data {

namespace trace = runtime::trace;
using trace::Level;

namespace {

constexpr std::string_view kMpTarget = "tolv_core::tolv_data::mp_backend";
// The origin of the transactions that apply the server's frames: their updates are not sent
// back, whatever other threads commit meanwhile.
constexpr crdt::Origin kRemoteOrigin = 0x6d70'7265'6d6f'7465;  // "mpremote"

// Bytes that must arrive over one initial-sync limit after the last whole frame for a frame
// still arriving to hold the join's end off: pings and their TLS records stay far below it.
constexpr uint64_t kSyncProgressBytes = 16 * 1024;
constexpr const char* kServerFrameTooBig =
    "the server sent a frame larger than the 100 MiB frame limit";

using FrameResult = std::expected<WsFrame, std::string>;

// Bytes sent while the link was behind past which, once it has caught up, the allocator's free
// pages are handed back: the backlog's messages were large and came and went in a burst.
constexpr size_t kCaughtUpTrim = size_t{16} << 20;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

errors::ErrorWithContext not_found(const char* op, std::string resource, std::string message) {
  return errors::ErrorWithContext{
      errors::SdkContext(op, std::move(resource)),
      sdk::SdkError(sdk::GrpcStatus(sdk::GrpcCode::NotFound, std::move(message)))};
}

std::string cut(const std::string& content, uint64_t offset, uint64_t length) {
  const uint64_t size = content.size();
  const uint64_t start = std::min(offset, size);
  const uint64_t end = length == 0 ? size : start + std::min(length, size - start);
  return content.substr(start, end - start);
}

crdt::Bytes to_bytes(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  return crdt::Bytes(p, p + s.size());
}

void write_file_map(crdt::WriteTxn& txn, const crdt::MapRef& fs, std::string_view path,
                    const FileEntry& e) {
  auto file = fs.insert_map(txn, path);
  if (!file) return;
  file->set(txn, "content", crdt::Any(to_bytes(e.content)));
  file->set(txn, "mode", crdt::Any(static_cast<std::int64_t>(e.mode)));
  if (e.symlink_target) file->set(txn, "symlink_target", crdt::Any(*e.symlink_target));
}

// ---- the reader ---------------------------------------------------------------------------

// Moves frames from the socket into `frames` until the connection ends; the last item sent is
// the end (a Closed or TooBig frame, or the error). While `frames` is full (the loop is busy,
// say sending a large update over a slow link) nothing reads the socket, so an answer to the
// socket's ping would not be seen: the silence check is held off meanwhile.
asio::awaitable<void> read_frames(std::shared_ptr<MpSocket> socket,
                                  runtime::Sender<FrameResult> frames) {
  for (;;) {
    FrameResult f = co_await socket->read();
    const bool last = !f || f->kind == WsFrame::Kind::Closed || f->kind == WsFrame::Kind::TooBig;
    auto queued = frames.try_send(std::move(f));
    if (!queued) {
      if (queued.error().kind == runtime::TrySendError<FrameResult>::Kind::Closed) co_return;
      socket->hold_silence_check(true);
      const bool delivered = co_await frames.send(std::move(queued.error().value));
      socket->hold_silence_check(false);
      if (!delivered) co_return;
    }
    if (last) co_return;
  }
}

// ---- the synchronisation loop ---------------------------------------------------------------

asio::awaitable<std::expected<void, std::string>> send_replies(MpSocket& socket,
                                                               std::vector<crdt::Bytes> replies) {
  for (auto& r : replies) {
    auto sent = co_await socket.write(std::move(r));
    if (!sent) {
      trace::event(Level::Warn, kMpTarget, "WS send failed", {trace::field("error", sent.error())});
      co_return std::unexpected(sent.error());
    }
  }
  co_return std::expected<void, std::string>{};
}

// Sends the next message of the session's outbox, if any; answers its bytes (0: none). A
// message that fails to go out is in the document, which the next connection's sync exchange
// delivers.
asio::awaitable<std::expected<size_t, std::string>> send_next(MpSocket& socket, MpOutbox& outbox,
                                                              const crdt::Doc& doc) {
  std::optional<crdt::Bytes> msg = outbox.next(doc);
  if (!msg) co_return size_t{0};
  if (msg->size() > kMaxFrameBytes) {
    // The server would end the session on it; the operations refuse such updates before
    // applying them, so this one is not theirs to report.
    trace::event(Level::Error, kMpTarget,
                 "local update exceeds the multiplayer frame limit; not sent",
                 {trace::field("len", msg->size()), trace::field("limit", kMaxFrameBytes)});
    co_return size_t{0};
  }
  const size_t len = msg->size();
  trace::event(Level::Debug, kMpTarget, "mp: sending CRDT update over WS",
               {trace::field("len", len)});
  auto sent = co_await socket.write(std::move(*msg));
  if (!sent) {
    trace::event(Level::Warn, kMpTarget, "WS send failed", {trace::field("error", sent.error())});
    co_return std::unexpected(sent.error());
  }
  co_return len;
}

// Records what a server's SyncStep1 showed of the session's own updates.
void note_server_state(MpSessionState& state, const crdt::FrameSummary& summary) {
  if (!summary.peer_state) return;
  std::lock_guard lk(state.mu);
  for (const crdt::ClientId author : state.authors) {
    const uint64_t has = summary.peer_state->get(author);
    if (has > state.confirmed.get(author)) state.confirmed.set(author, has);
  }
}

// Whether the document holds updates of the session's own that no server has confirmed
// (updates waiting for what they depend on count: nothing says a server has them).
bool unconfirmed(const crdt::Doc& doc, MpSessionState& state) {
  crdt::StateVector has;
  {
    auto txn = doc.read();
    if (txn.has_pending()) return true;
    has = txn.state_vector();
  }
  std::lock_guard lk(state.mu);
  for (const crdt::ClientId author : state.authors) {
    if (has.get(author) > state.confirmed.get(author)) return true;
  }
  return false;
}

// What of a left session's document is kept: every update of its own past what a server last
// confirmed (and whatever waits for missing dependencies), as one update against the document's
// state with the authors' clocks put back to the confirmed ones. The server has the rest.
MpLeftBehind left_behind(const crdt::Doc& doc, MpSessionState& state) {
  MpLeftBehind out;
  auto txn = doc.read();
  crdt::StateVector base = txn.state_vector();
  const bool waiting = txn.has_pending();
  {
    std::lock_guard lk(state.mu);
    for (const crdt::ClientId author : state.authors) {
      const uint64_t confirmed = std::min(state.confirmed.get(author), base.get(author));
      if (waiting || base.get(author) > confirmed) out.authors.push_back(author);
      base.set(author, confirmed);
    }
  }
  if (!out.authors.empty()) out.update = txn.encode_state_as_update(base);
  return out;
}

}  // namespace

// One WebSocket of a session. A session's document has at most one live connection; a rejoin
// makes the next once this one has ended.
struct MpConnection {
  MpConnection(std::shared_ptr<MpSocket> s, runtime::Sender<char> w, asio::any_io_executor strand)
      : socket(std::move(s)), wake(std::move(w)), renewal(strand), grace(strand) {}
  std::shared_ptr<MpSocket> socket;
  // Wakes the loop: local messages are pending, or it is to leave.
  runtime::Sender<char> wake;
  // Ended on purpose: what is pending goes out first, and nobody is told.
  std::atomic<bool> leaving{false};
  std::atomic<bool> ended{false};
  // Counted among the process's leaving connections (under their lock).
  bool counted = false;
  // Signalled once, when the loop has ended.
  runtime::Notify done;
  // On the connection's strand: the wait for its next awareness renewal, and the grace of a
  // connection ended on purpose. The loop cancels both as it ends, so that neither holds what
  // it holds until it would have fired.
  asio::steady_timer renewal;
  asio::steady_timer grace;
};

namespace {

// The connections of the process ended on purpose that are still sending what they hold, for
// `wait_for_leaving_sessions`. A connection is counted in by `end_connection` and out when its
// loop ends; `ended` is set under the same lock, so none is counted in after it has ended.
struct LeavingConnections {
  std::mutex mu;
  std::condition_variable none_left;
  size_t count = 0;
};
// Never destroyed: loops may end while the process exits.
LeavingConnections& leaving_connections() {
  static auto* l = new LeavingConnections();
  return *l;
}

// Counts `conn` in, unless its loop has ended.
void count_leaving(MpConnection& conn) {
  LeavingConnections& l = leaving_connections();
  std::lock_guard lk(l.mu);
  if (conn.ended.load() || conn.counted) return;
  conn.counted = true;
  ++l.count;
}

// The loop of `conn` has ended: its connection is over, and counted out if it was leaving.
void mark_ended(MpConnection& conn) {
  LeavingConnections& l = leaving_connections();
  {
    std::lock_guard lk(l.mu);
    conn.ended.store(true);
    if (conn.counted) {
      conn.counted = false;
      if (--l.count == 0) l.none_left.notify_all();
    }
  }
  conn.done.notify_one();
}

asio::awaitable<void> ws_sync_loop(std::shared_ptr<MpConnection> conn,
                                   std::shared_ptr<crdt::Awareness> awareness,
                                   runtime::Receiver<FrameResult> frames,
                                   runtime::Receiver<char> wakeups,
                                   std::shared_ptr<MpSessionState> state,
                                   runtime::BroadcastSender<MpEvent> events) {
  trace::event(Level::Debug, kMpTarget, "mp: ws_sync_loop started",
               {trace::field("sub_active", true)});
  MpSocket& socket = *conn->socket;
  std::string why;        // why the connection ended, for the session's listeners
  bool all_sent = false;  // it was left, with nothing pending
  size_t behind = 0;      // bytes sent since the outbox was last found empty
  for (;;) {
    auto next = runtime::select(frames, wakeups);
    auto got = co_await std::move(next);
    if (got.index() == 0) {
      auto& frame = std::get<0>(got);
      if (!frame || (*frame && (*frame)->kind == WsFrame::Kind::Closed)) {
        trace::event(Level::Info, kMpTarget, "mp: WS connection closed", {});
        why = "the server closed the connection";
        break;
      }
      if (*frame && (*frame)->kind == WsFrame::Kind::TooBig) {
        // A peer's file too large for the session: everything after it would be missed, so
        // the session ends, loudly.
        trace::event(Level::Error, kMpTarget, kServerFrameTooBig,
                     {trace::field("limit", kMaxFrameBytes)});
        why = kServerFrameTooBig;
        break;
      }
      if (!*frame) {
        // Dropping the connection on purpose is no receive error.
        if (!conn->leaving.load() && !state->stopping.load()) {
          trace::event(Level::Warn, kMpTarget, "WS receive error",
                       {trace::field("error", frame->error())});
        }
        why = "the connection failed: " + frame->error();
        break;
      }
      WsFrame& f = **frame;
      if (f.kind != WsFrame::Kind::Binary) continue;
      trace::event(Level::Debug, kMpTarget, "mp: WS received binary frame",
                   {trace::field("len", f.bytes.size())});
      crdt::FrameSummary summary;
      auto replies = crdt::handle_frame(*awareness, f.bytes, kRemoteOrigin, &summary);
      socket.handled_frame();
      note_server_state(*state, summary);
      if (!replies) {
        trace::event(Level::Warn, kMpTarget, "y-sync protocol error",
                     {trace::field("error", replies.error().display())});
        continue;
      }
      trace::event(Level::Debug, kMpTarget, "mp: protocol produced replies",
                   {trace::field("reply_count", replies->size())});
      auto answered = co_await send_replies(socket, std::move(*replies));
      if (!answered) {
        why = "sending failed: " + answered.error();
        break;
      }
      continue;
    }
    if (!std::get<1>(got)) break;  // never: the connection holds a sender
    // One message a pass: a backlog goes out in pieces, with the server's frames read between.
    auto sent = co_await send_next(socket, state->outbox, awareness->doc());
    if (!sent) {
      why = "sending failed: " + sent.error();
      break;
    }
    if (!state->outbox.empty(awareness->doc())) {
      behind += *sent;
      (void)conn->wake.try_send('p');  // full: a wake-up is queued already
      continue;
    }
    if (behind >= kCaughtUpTrim) base::trim_soon();  // what the backlog's messages left
    behind = 0;
    if (conn->leaving.load()) {
      all_sent = true;
      break;
    }
  }
  const bool on_purpose = conn->leaving.load() || state->stopping.load();
  // Everything went out: the server reads it all before it answers the close. A connection
  // merely dropped here would be reset by the kernel whenever the server's frames lay unread,
  // and the server would lose what it had not read of ours yet.
  if (all_sent) co_await socket.finish();
  socket.close();
  {
    std::lock_guard lk(state->mu);
    if (state->connection == conn) state->closed.store(true);
  }
  // The peers went with the connection; a rejoin hears of them again.
  awareness->forget_peers();
  if (!on_purpose) {
    trace::event(Level::Warn, kMpTarget, "multiplayer session ended", {trace::field("why", why)});
    events.send(MpEvent{MpEvent::Kind::SessionError, 0, 0, "multiplayer session closed: " + why});
  }
  // With `ended` set on this strand before the timers are cancelled, no wait starts after.
  mark_ended(*conn);
  conn->renewal.cancel();
  conn->grace.cancel();
}

// Renews the instance's awareness entry every `period` (a new clock, the same state), as stock
// clients do, while the connection lasts; runs on its strand, and ends with its loop. The
// message goes out through the session's outbox. It holds the awareness state (and with it the
// document) and the session's state only while renewing: a dropped session's document and
// outbox go at once, not a period later.
asio::awaitable<void> renew_awareness(std::shared_ptr<MpConnection> conn,
                                      std::weak_ptr<crdt::Awareness> weak,
                                      std::weak_ptr<MpSessionState> weak_state,
                                      std::chrono::milliseconds period) {
  while (!conn->ended.load()) {
    conn->renewal.expires_after(period);
    auto [ec] = co_await conn->renewal.async_wait(asio::as_tuple(asio::use_awaitable));
    std::shared_ptr<MpSessionState> state = weak_state.lock();
    if (ec || !state) co_return;
    if (conn->ended.load() || conn->leaving.load() || state->stopping.load()) co_return;
    std::shared_ptr<crdt::Awareness> awareness = weak.lock();
    if (!awareness) co_return;
    awareness->set_local_state(awareness->local_state());
    crdt::Bytes msg =
        crdt::encode_awareness_message(awareness->encode_update({awareness->client_id()}));
    state->outbox.set_presence(std::move(msg));
    (void)conn->wake.try_send('a');
  }
}

base::Fault failed(std::string message,
                   std::source_location loc = std::source_location::current()) {
  return base::Fault::internal(std::move(message), loc);
}

// A join that the server did not answer in time: no fault of ours.
DataError join_timed_out(const std::string& session_uri, std::string why) {
  return DataError::sdk(
      "mp_connect", shown_session_uri(session_uri),
      sdk::SdkError(sdk::GrpcStatus(sdk::GrpcCode::DeadlineExceeded, std::move(why))));
}

// The connection failed or the service ended it: no fault of ours either. Its message names the
// step and what the connection said.
DataError connection_failed(const std::string& session_uri, std::string why) {
  return DataError::sdk("mp_connect", shown_session_uri(session_uri),
                        sdk::SdkError(sdk::GrpcStatus(sdk::GrpcCode::Unavailable, std::move(why))));
}

// The service answered the opening handshake with a response of its own: its refusal, as a
// refused session request is (the session URI stands for the repository until the data layer
// names it). Its body is shown without the token, escaped and cut; an empty one by the status's
// reason phrase.
DataError handshake_refused(const std::string& session_uri, std::string_view token,
                            const MpOpenError::Refusal& refused) {
  std::string said = shown_refused_body(refused.body, refused.length, token);
  if (said.empty()) said = refused.reason;
  sdk::RestError answer =
      refused.status < 500
          ? sdk::RestError(sdk::RestError::ClientError{refused.status, std::move(said)})
          : sdk::RestError(sdk::RestError::ServerError{refused.status, std::move(said)});
  return DataError::sdk("mp_connect", shown_session_uri(session_uri),
                        sdk::SdkError(std::move(answer)));
}

// A connection through its initial synchronisation, not yet handed to a loop.
struct OpenedConnection {
  std::shared_ptr<MpSocket> socket;
  runtime::Receiver<FrameResult> frames;
};

// Closes the socket on every early return.
struct CloseOnExit {
  std::shared_ptr<MpSocket> socket;
  ~CloseOnExit() {
    if (socket) socket->close();
  }
};

// Whether the server closed the connection. A send that fails during the initial
// synchronisation has mostly lost a race with the server's close (the stream cancels the send
// once it has read the close frame); the reader then ends with that close, after the frames
// still queued before it.
asio::awaitable<bool> closed_by_server(runtime::Receiver<FrameResult>& frames,
                                       std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto next = co_await runtime::recv_until(frames, deadline);
    if (!next || !*next) co_return false;
    const FrameResult& frame = **next;
    if (!frame) co_return false;
    if (frame->kind == WsFrame::Kind::Closed) co_return true;
    if (frame->kind == WsFrame::Kind::TooBig) co_return false;
  }
}

// Opens a connection for the document of `awareness` and synchronises it: the server answers
// our SyncStep1 with what the document lacks (all of it for a new one), and its own SyncStep1
// is answered with what the server lacks (local updates a previous connection did not deliver
// included). Runs on `strand`, which the socket then belongs to.
asio::awaitable<std::expected<OpenedConnection, DataError>> open_connection(
    std::string session_uri, base::SecretString token, std::shared_ptr<crdt::Awareness> awareness,
    std::shared_ptr<MpSessionState> state, MpOptions options, asio::any_io_executor strand) {
  using Result = std::expected<OpenedConnection, DataError>;
  auto opened = co_await MpSocket::open(strand, session_url(session_uri, token.expose()),
                                        options.silence_limit);
  if (!opened) {
    if (const auto& refused = opened.error().refused) {
      co_return Result(std::unexpected(handshake_refused(session_uri, token.expose(), *refused)));
    }
    co_return Result(std::unexpected(connection_failed(
        session_uri,
        "WS connect to " + shown_session_uri(session_uri) + " failed: " + opened.error().text)));
  }
  std::shared_ptr<MpSocket> socket = std::move(*opened);
  CloseOnExit guard{socket};
  trace::event(Level::Info, kMpTarget, "mp: WS connected",
               {trace::field("url", shown_session_uri(session_uri))});
  // The server's answer is what counts until it is in: a connection on which nothing at all
  // arrives for the silence limit fails the join, however a ping would have been answered.
  socket->await_answer(true);
  // A silence that dropped the connection is said as such, whatever call noticed it.
  auto failure = [&](std::string what, std::string error) -> DataError {
    if (socket->timed_out()) return join_timed_out(session_uri, "initial sync timed out: " + error);
    return connection_failed(session_uri, what + error);
  };
  auto closed_early = [&] {
    return connection_failed(session_uri, "WS closed before initial sync");
  };

  // Ends when the connection does (closed by the guard when this fails) or when nobody
  // receives frames any more.
  auto [frames_tx, frames_rx] = runtime::make_channel<FrameResult>(16);
  asio::co_spawn(strand, read_frames(socket, std::move(frames_tx)), asio::detached);

  // Stock peers ignore an entry at a clock they have seen (a fresh state's 0, or the last one a
  // previous connection sent), so each connection announces the state at a new clock.
  std::optional<nlohmann::json> local = awareness->local_state();
  if (!local || local->empty()) local = nlohmann::json{{"user", {{"name", "tolv"}}}};
  awareness->set_local_state(std::move(local));
  crdt::Bytes first = crdt::encode_sync_step1(awareness->doc().state_vector());
  const crdt::Bytes presence =
      crdt::encode_awareness_message(awareness->encode_update({awareness->client_id()}));
  first.insert(first.end(), presence.begin(), presence.end());
  trace::event(Level::Info, kMpTarget, "mp: sending SyncStep1",
               {trace::field("len", first.size())});
  auto sent = co_await socket->write(std::move(first));
  // Stock servers read one message per frame: the presence in the opening frame reaches their
  // peers only with its next renewal, unless it comes once more in a frame of its own.
  if (sent) sent = co_await socket->write(presence);
  const auto deadline = std::chrono::steady_clock::now() + options.initial_sync_timeout;
  // A send that failed has mostly lost a race with the server's close, which the reader then
  // delivers within moments.
  auto close_seen_by = [&deadline] {
    return std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  };
  if (!sent) {
    const bool closed = co_await closed_by_server(frames_rx, close_seen_by());
    if (closed) co_return Result(std::unexpected(closed_early()));
    co_return Result(std::unexpected(failure("WS send failed: ", sent.error())));
  }

  // Initial synchronisation: it ends once the server's answer to our SyncStep1 (its SyncStep2)
  // has been applied, so that the caller goes on with the whole document; ending it after a
  // quiet moment instead returned empty or partial documents from slow or distant servers.
  // Frames that come after that answer stay in the channel for the loop. The server's first
  // binary frame must come within the limit. After it the join has no overall limit (a large
  // document over a slow link takes as long as it takes): a server that goes silent is ended by
  // the socket's silence check, and one that keeps sending other frames (presence, updates,
  // text, pings) but never its answer, by the same length without the answer coming (its
  // frame, or the bytes of it still arriving).
  const auto patience = std::max(options.initial_sync_timeout, options.silence_limit);
  auto moving_until = deadline;
  uint64_t bytes_seen = socket->bytes_in();  // at the last whole frame, or the last check
  auto last_frame = std::chrono::steady_clock::now();
  for (bool synced = false, heard = false; !synced;) {
    auto next = co_await runtime::recv_until(frames_rx, moving_until);
    if (!next && heard) {
      const uint64_t now_in = socket->bytes_in();
      const auto now = std::chrono::steady_clock::now();
      // Bytes of a frame still arriving; or nothing since a frame long past, a silence the
      // socket's check ends (it tells the reader, who tells this loop).
      const bool arriving = now_in - bytes_seen >= kSyncProgressBytes;
      const bool silent =
          socket->timed_out() || (now_in == bytes_seen && now - last_frame >= patience / 2);
      if (arriving || silent) {
        bytes_seen = now_in;
        moving_until = now + patience;
        continue;
      }
      co_return Result(std::unexpected(join_timed_out(
          session_uri,
          "initial sync timed out: other frames but no answer from the server within " +
              duration_text(patience))));
    }
    if (!next) {
      co_return Result(std::unexpected(join_timed_out(
          session_uri,
          "initial sync timed out (" + duration_text(options.initial_sync_timeout) + ")")));
    }
    bytes_seen = socket->bytes_in();
    last_frame = std::chrono::steady_clock::now();
    auto& frame = *next;
    if (!frame || (*frame && (*frame)->kind == WsFrame::Kind::Closed)) {
      co_return Result(std::unexpected(closed_early()));
    }
    if (*frame && (*frame)->kind == WsFrame::Kind::TooBig) {
      trace::event(Level::Error, kMpTarget, kServerFrameTooBig,
                   {trace::field("limit", kMaxFrameBytes)});
      co_return Result(
          std::unexpected(failed(std::string("initial sync failed: ") + kServerFrameTooBig)));
    }
    if (!*frame) co_return Result(std::unexpected(failure("WS recv failed: ", frame->error())));
    if ((*frame)->kind != WsFrame::Kind::Binary) continue;
    if (!heard) moving_until = last_frame + patience;
    heard = true;
    trace::event(Level::Debug, kMpTarget, "mp: received initial sync message",
                 {trace::field("len", (*frame)->bytes.size())});
    crdt::FrameSummary summary;
    auto replies = crdt::handle_frame(*awareness, (*frame)->bytes, kRemoteOrigin, &summary);
    socket->handled_frame();
    if (!replies) {
      co_return Result(
          std::unexpected(failed("initial sync handle failed: " + replies.error().display())));
    }
    synced = summary.applied_sync_step2;
    note_server_state(*state, summary);
    for (auto& r : *replies) {
      auto ok = co_await socket->write(std::move(r));
      if (ok) continue;
      const bool closed = co_await closed_by_server(frames_rx, close_seen_by());
      if (closed) co_return Result(std::unexpected(closed_early()));
      co_return Result(std::unexpected(failure("WS send reply failed: ", ok.error())));
    }
  }
  socket->await_answer(false);
  guard.socket.reset();
  co_return OpenedConnection{std::move(socket), std::move(frames_rx)};
}

// Makes `opened` the session's connection and starts its loop and awareness renewal on
// `strand`; what earlier connections left unsent goes out first.
void start_connection(const std::shared_ptr<MpSessionState>& state,
                      const std::shared_ptr<crdt::Awareness>& awareness,
                      const runtime::BroadcastSender<MpEvent>& events,
                      std::chrono::milliseconds renewal, OpenedConnection opened,
                      asio::any_io_executor strand) {
  auto [wake_tx, wake_rx] = runtime::make_channel<char>(256);
  auto conn = std::make_shared<MpConnection>(std::move(opened.socket), std::move(wake_tx), strand);
  {
    std::lock_guard lk(state->mu);
    state->connection = conn;
    state->closed.store(false);
  }
  const bool waiting = !state->outbox.empty(awareness->doc());
  asio::co_spawn(
      strand,
      ws_sync_loop(conn, awareness, std::move(opened.frames), std::move(wake_rx), state, events),
      asio::detached);
  asio::co_spawn(strand,
                 renew_awareness(conn, std::weak_ptr<crdt::Awareness>(awareness),
                                 std::weak_ptr<MpSessionState>(state), renewal),
                 asio::detached);
  if (waiting) (void)conn->wake.try_send('p');
}

}  // namespace

// The remote-update generation of a session, kept across its documents: the follower of the
// backend holds its receiver.
struct MpFeed {
  explicit MpFeed(runtime::WatchSender<uint64_t> tx) : generation_tx(std::move(tx)) {}
  runtime::WatchSender<uint64_t> generation_tx;
  std::atomic<uint64_t> generation{0};
};

// One document of a session with what serves it. Dropping it ends its connection (after what
// is pending), its observers and its watcher.
struct MpDocument {
  crdt::Doc doc;
  std::shared_ptr<crdt::Awareness> awareness;
  std::shared_ptr<MpSessionState> state;
  uint64_t awareness_subscription = 0;
  crdt::Subscription update_subscription;
  crdt::Subscription local_subscription;
  crdt::Subscription keys_subscription;

  ~MpDocument();
};

// A new document synchronised over its first connection, not yet served.
struct MpOpening {
  crdt::Doc doc;
  std::shared_ptr<crdt::Awareness> awareness;
  std::shared_ptr<MpSessionState> state;
  OpenedConnection connection;
};

namespace {

// Ends the document's connection on purpose: what is pending goes out first, within the grace.
void end_connection(const std::shared_ptr<MpSessionState>& state) {
  std::shared_ptr<MpConnection> conn;
  {
    std::lock_guard lk(state->mu);
    conn = state->connection;
    state->closed.store(true);
  }
  if (!conn || conn->ended.load() || conn->leaving.exchange(true)) return;
  count_leaving(*conn);
  (void)conn->wake.try_send('l');  // full: a wake-up is queued already
  // The grace starts on the loop's strand, where its end cancels it (and so lets the
  // connection go) unless it has ended already.
  asio::post(conn->grace.get_executor(), [conn] {
    if (conn->ended.load()) return;
    conn->grace.expires_after(kLeaveGrace);
    conn->grace.async_wait(
        [weak = std::weak_ptr<MpConnection>(conn)](boost::system::error_code ec) {
          if (auto c = weak.lock(); !ec && c && !c->ended.load()) c->socket->close();
        });
  });
}

// Makes a new document that holds `kept` (what a left session of the change kept), opens a
// connection for it and synchronises it with the server's.
asio::awaitable<std::expected<MpOpening, DataError>> open_document(std::string session_uri,
                                                                   base::SecretString token,
                                                                   MpLeftBehind kept,
                                                                   MpOptions options,
                                                                   asio::any_io_executor strand) {
  crdt::Doc doc;
  auto awareness = std::make_shared<crdt::Awareness>(doc);
  auto state = std::make_shared<MpSessionState>();
  state->authors.push_back(doc.client_id());
  for (const crdt::ClientId author : kept.authors) {
    if (author != doc.client_id()) state->authors.push_back(author);
  }
  if (!kept.update.empty()) {
    // What it builds on comes with the server's answer; until then it waits in the document,
    // and the answer to the server's SyncStep1 carries it.
    auto applied = doc.apply_update(kept.update, kRemoteOrigin);
    if (!applied) {
      co_return std::unexpected(
          failed("the updates a left session kept do not apply: " + applied.error().display()));
    }
  }
  auto opened = co_await open_connection(std::move(session_uri), std::move(token), awareness, state,
                                         options, strand);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return MpOpening{std::move(doc), std::move(awareness), std::move(state), std::move(*opened)};
}

// ---- the index watcher ----------------------------------------------------------------------

// Brings `index` (held for writing) up to the document's state in `txn`: reads again the keys
// committed updates changed since it last did. Answers what peers' updates changed.
std::vector<ChangedPath> catch_up(FsIndex& index, const crdt::ReadTxn& txn, MpSessionState& state) {
  std::unordered_map<std::string, bool> stale;
  {
    std::lock_guard lk(state.stale_mu);
    stale.swap(state.stale);
  }
  index.doc_version = state.doc_version.load();
  std::vector<ChangedPath> changes;
  if (stale.empty()) return changes;
  std::vector<StaleKey> keys;
  keys.reserve(stale.size());
  for (auto& [key, reported] : stale) keys.push_back({key, reported});
  index.refresh(txn, std::move(keys), &state.warned_keys, &changes);
  return changes;
}

// Appends what a catch-up found to the pending list; called under the index's lock, so the
// list follows the order of the index's states.
void record_changes(ChangedPathList& list, std::vector<ChangedPath> changes) {
  if (changes.empty()) return;
  trace::event(Level::Debug, kMpTarget, "mp: detected file changes",
               {trace::field("count", changes.size())});
  std::lock_guard lk(list.mu);
  list.paths.insert(list.paths.end(), std::make_move_iterator(changes.begin()),
                    std::make_move_iterator(changes.end()));
}

struct WatcherParts {
  runtime::Notify notify;  // the same as the session state's
  crdt::Doc doc;
  runtime::RwLock<FsIndex> index;
  std::shared_ptr<ChangedPathList> changed;
  std::shared_ptr<MpSessionState> state;
  std::shared_ptr<MpFeed> feed;
  runtime::BroadcastSender<MpEvent> events;
  std::chrono::milliseconds delay;
};

// Follows one document: after its updates, catches the index up and publishes a generation.
// Once it is stopping (its document left or gone), the index is no longer its to change: the
// stop is looked at again under the index's lock.
asio::awaitable<void> watch_index(std::shared_ptr<WatcherParts> p) {
  for (;;) {
    co_await p->notify.notified();
    if (p->state->stopping.load()) co_return;
    co_await runtime::sleep(p->delay);
    if (p->state->stopping.load()) co_return;
    // Local mutations catch the index up themselves; what is left is mostly peers' updates.
    size_t files = 0;
    {
      auto w = co_await p->index.write();
      if (p->state->stopping.load()) co_return;
      std::vector<ChangedPath> changes;
      {
        auto txn = p->doc.read();
        changes = catch_up(*w, txn, *p->state);
      }
      files = w->files.size();
      record_changes(*p->changed, std::move(changes));
    }
    trace::event(Level::Debug, kMpTarget, "mp: rebuilt FsIndex", {trace::field("files", files)});
    const uint64_t generation = p->feed->generation.fetch_add(1) + 1;
    p->feed->generation_tx.send(generation);
    p->events.send(MpEvent{MpEvent::Kind::RemoteChange, generation, 0, {}});
  }
}

}  // namespace

MpDocument::~MpDocument() {
  if (awareness_subscription != 0) awareness->unobserve(awareness_subscription);
  update_subscription = {};
  local_subscription = {};
  keys_subscription = {};
  state->stopping.store(true);
  state->index_notify.notify_one();
  end_connection(state);
}

struct MpBackend::Parts {
  MpOptions options;
  asio::any_io_executor pool;
  runtime::RwLock<FsIndex> index;
  std::shared_ptr<Backend> inner;
  runtime::WatchReceiver<uint64_t> remote_updates;
  runtime::BroadcastSender<MpEvent> events;
  std::shared_ptr<ChangedPathList> changed_paths;
  std::shared_ptr<MpFeed> feed;
};

MpBackend::MpBackend(Parts p)
    : options_(p.options),
      pool_(std::move(p.pool)),
      index_(std::move(p.index)),
      inner_(std::move(p.inner)),
      remote_updates_(std::move(p.remote_updates)),
      events_(std::move(p.events)),
      changed_paths_(std::move(p.changed_paths)),
      feed_(std::move(p.feed)) {}

// The tasks are not cancelled (a cancellation racing a task's own wake-up is unsafe in this
// Asio); the document's are told to end when it goes: the loop by leaving (after what is
// pending), the watcher by the stop flag and a last signal.
MpBackend::~MpBackend() = default;

std::shared_ptr<MpDocument> MpBackend::document() const {
  std::lock_guard lk(mu_);
  return document_;
}

crdt::Doc MpBackend::doc() const {
  auto d = document();
  return d ? d->doc : crdt::Doc();
}

size_t MpBackend::kept_bytes() const {
  std::lock_guard lk(mu_);
  return kept_.update.size();
}

asio::awaitable<void> MpBackend::serve(MpOpening opened, asio::any_io_executor strand) {
  {
    size_t files = 0;
    {
      auto txn = opened.doc.read();
      if (auto fs = txn.find_map("fs")) files = fs->size(txn);
    }
    trace::event(Level::Info, kMpTarget, "mp: initial sync complete",
                 {trace::field("files", files)});
  }
  const std::shared_ptr<MpSessionState>& state = opened.state;
  // From here on every committed change of "fs" names its keys, for the index to read again.
  crdt::Subscription keys_subscription = opened.doc.observe_changed_keys(
      "fs", [state](const std::vector<std::string_view>& keys, crdt::Origin origin) {
        const bool remote = origin == kRemoteOrigin;
        std::lock_guard lk(state->stale_mu);
        for (std::string_view key : keys) {
          auto [it, fresh] = state->stale.try_emplace(std::string(key), remote);
          if (!fresh && remote) it->second = true;
        }
      });
  {
    auto w = co_await index_.write();
    auto txn = opened.doc.read();
    {
      std::lock_guard lk(state->stale_mu);
      state->stale.clear();
    }
    // A document of its own: nothing of an earlier one's index (its numbering included) stays.
    *w = FsIndex::build(txn, &state->warned_keys);
    w->doc_version = state->doc_version.load();
  }
  runtime::Notify index_notify = state->index_notify;

  auto d = std::make_shared<MpDocument>();
  d->doc = opened.doc;
  d->awareness = opened.awareness;
  d->state = state;
  d->keys_subscription = std::move(keys_subscription);
  // Local updates are recorded from the moment the document is served: the observer goes in
  // now, before the loop first runs. They wait in the session's outbox, so one committed while
  // no connection is live goes out with the next.
  {
    const crdt::ClientId own = opened.doc.client_id();
    state->outbox.start(own, opened.doc.read().clock(own));
  }
  d->local_subscription =
      opened.doc.observe_commits([state](const crdt::DeleteSet& deleted, crdt::Origin origin) {
        if (origin == kRemoteOrigin) {
          trace::event(Level::Debug, kMpTarget, "mp: suppressing echo for remote update", {});
          return;
        }
        state->outbox.note_commit(deleted);
        trace::event(Level::Debug, kMpTarget, "mp: local update queued", {});
        std::shared_ptr<MpConnection> conn;
        {
          std::lock_guard lk(state->mu);
          conn = state->connection;
        }
        // A full channel already holds a wake-up that will empty the outbox.
        if (conn) (void)conn->wake.try_send('u');
      });
  d->update_subscription =
      opened.doc.observe_commits([state, index_notify](const crdt::DeleteSet&, crdt::Origin) {
        state->doc_version.fetch_add(1);
        index_notify.notify_one();
      });

  auto parts =
      std::make_shared<WatcherParts>(WatcherParts{index_notify, opened.doc, index_, changed_paths_,
                                                  state, feed_, events_, options_.index_delay});
  asio::co_spawn(pool_, watch_index(std::move(parts)), asio::detached);

  const size_t entries = opened.awareness->size();
  auto last_count = std::make_shared<std::atomic<uint32_t>>(
      static_cast<uint32_t>(entries == 0 ? 0 : entries - 1));
  d->awareness_subscription = opened.awareness->observe(
      [events = events_, last_count](const crdt::AwarenessChange& change, crdt::Origin) {
        const auto count = static_cast<uint32_t>(change.states == 0 ? 0 : change.states - 1);
        if (last_count->exchange(count) != count) {
          events.send(MpEvent{MpEvent::Kind::PeersChanged, 0, count, {}});
        }
      });
  {
    std::lock_guard lk(mu_);
    document_ = d;
    kept_ = {};
    left_ = false;
  }
  start_connection(state, opened.awareness, events_, options_.awareness_renewal,
                   std::move(opened.connection), strand);
}

void MpBackend::end_session() {
  std::shared_ptr<MpDocument> d;
  {
    std::lock_guard lk(mu_);
    d = document_;
    left_ = true;
  }
  if (!d) return;
  end_connection(d->state);
  asio::co_spawn(pool_, release_when_left(self_), asio::detached);
}

asio::awaitable<void> MpBackend::release_when_left(std::weak_ptr<MpBackend> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  auto permit = co_await self->rejoining_.acquire();
  std::shared_ptr<MpDocument> d;
  {
    std::lock_guard lk(self->mu_);
    if (!self->left_) co_return;  // joined again meanwhile
    d = self->document_;
  }
  if (!d) co_return;
  std::shared_ptr<MpConnection> conn;
  {
    std::lock_guard lk(d->state->mu);
    conn = d->state->connection;
  }
  // What it had pending leaves first (bounded by the grace of a leave); nothing else changes
  // the document then: its operations are refused, and no frame is applied any more.
  if (conn && !conn->ended.load()) co_await conn->done.notified();
  MpLeftBehind kept = left_behind(d->doc, *d->state);
  const size_t kept_size = kept.update.size();
  d->state->stopping.store(true);  // the watcher leaves the index alone from now on
  {
    std::lock_guard lk(self->mu_);
    if (!self->left_ || self->document_ != d) co_return;
    self->document_.reset();
    self->kept_ = std::move(kept);
  }
  {
    auto w = co_await self->index_.write();
    *w = FsIndex{};
  }
  trace::event(Level::Debug, kMpTarget, "mp: left session's document released",
               {trace::field("kept", kept_size)});
  // `d` goes here, with its watcher's last reason to run.
}

bool MpBackend::has_unconfirmed_updates() const {
  std::shared_ptr<MpDocument> d;
  {
    std::lock_guard lk(mu_);
    if (!document_) return !kept_.update.empty();
    d = document_;
  }
  return unconfirmed(d->doc, *d->state);
}

bool MpBackend::session_closed() const {
  auto d = document();
  return !d || d->state->closed.load();
}

asio::awaitable<std::expected<void, DataError>> MpBackend::rejoin(std::string session_uri,
                                                                  base::SecretString token) {
  using Result = std::expected<void, DataError>;
  auto permit = co_await rejoining_.acquire();
  std::shared_ptr<MpDocument> d;
  MpLeftBehind kept;
  bool was_left = false;
  {
    std::lock_guard lk(mu_);
    d = document_;
    kept = kept_;
    was_left = std::exchange(left_, false);
  }
  // A failed join leaves the session as it was: left, when it was.
  auto still_left = [&] {
    std::lock_guard lk(mu_);
    if (was_left) left_ = true;
  };
  asio::any_io_executor strand = asio::make_strand(pool_);
  if (!d) {
    // A left session's document went with its connection: a new one takes in the server's and
    // what this session kept, which the exchange delivers.
    auto open = [](std::string uri, base::SecretString secret, MpLeftBehind kept, MpOptions options,
                   asio::any_io_executor on)
        -> asio::awaitable<std::expected<std::shared_ptr<MpOpening>, DataError>> {
      auto opened =
          co_await open_document(std::move(uri), std::move(secret), std::move(kept), options, on);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      co_return std::make_shared<MpOpening>(std::move(*opened));
    };
    auto opening = runtime::run_on(
        strand, open(std::move(session_uri), std::move(token), std::move(kept), options_, strand));
    auto opened = co_await std::move(opening);
    if (!opened) {
      still_left();
      co_return Result(std::unexpected(std::move(opened.error())));
    }
    co_await serve(std::move(**opened), strand);
    co_return Result{};
  }
  const std::shared_ptr<MpSessionState>& state = d->state;
  std::shared_ptr<MpConnection> previous;
  {
    std::lock_guard lk(state->mu);
    previous = state->connection;
  }
  if (previous && !previous->ended.load()) {
    if (!previous->leaving.load() && !state->closed.load()) {
      co_return Result{};  // live: nothing to join
    }
    // What it still has to send reaches the server through the new connection's exchange.
    previous->leaving.store(true);
    previous->socket->close();
    if (!previous->ended.load()) co_await previous->done.notified();
  }
  auto task = [](std::string uri, base::SecretString secret, std::shared_ptr<MpSessionState> state,
                 std::shared_ptr<crdt::Awareness> awareness,
                 runtime::BroadcastSender<MpEvent> events, MpOptions options,
                 asio::any_io_executor on) -> asio::awaitable<Result> {
    auto opened =
        co_await open_connection(std::move(uri), std::move(secret), awareness, state, options, on);
    if (!opened) co_return Result(std::unexpected(std::move(opened.error())));
    start_connection(state, awareness, events, options.awareness_renewal, std::move(*opened), on);
    co_return Result{};
  };
  auto on_strand = runtime::run_on(strand, task(std::move(session_uri), std::move(token), state,
                                                d->awareness, events_, options_, strand));
  auto joined = co_await std::move(on_strand);
  if (!joined) still_left();
  co_return joined;
}

namespace detail {

struct MpConnectImpl {
  static asio::awaitable<DataResult<std::shared_ptr<MpBackend>>> run(
      std::string session_uri, base::SecretString token, std::shared_ptr<Backend> inner,
      MpOptions options, asio::any_io_executor strand, asio::any_io_executor pool);
};

}  // namespace detail

asio::awaitable<DataResult<std::shared_ptr<MpBackend>>> MpBackend::connect(
    std::string session_uri, base::SecretString token, std::shared_ptr<Backend> inner,
    MpOptions options) {
  asio::any_io_executor pool = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(pool);
  // The socket and everything that touches it run on one strand.
  auto task = detail::MpConnectImpl::run(std::move(session_uri), std::move(token), std::move(inner),
                                         options, strand, pool);
  auto on_strand = runtime::run_on(strand, std::move(task));
  co_return co_await std::move(on_strand);
}

asio::awaitable<DataResult<std::shared_ptr<MpBackend>>> detail::MpConnectImpl::run(
    std::string session_uri, base::SecretString token, std::shared_ptr<Backend> inner,
    MpOptions options, asio::any_io_executor strand, asio::any_io_executor pool) {
  using Result = DataResult<std::shared_ptr<MpBackend>>;
  auto opened = co_await open_document(std::move(session_uri), std::move(token), MpLeftBehind{},
                                       options, strand);
  if (!opened) co_return Result(std::unexpected(std::move(opened.error())));

  auto [generation_tx, generation_rx] = runtime::make_watch<uint64_t>(0);
  MpBackend::Parts made{options,
                        pool,
                        runtime::RwLock<FsIndex>(FsIndex{}),
                        std::move(inner),
                        std::move(generation_rx),
                        runtime::BroadcastSender<MpEvent>(64),
                        std::make_shared<ChangedPathList>(),
                        std::make_shared<MpFeed>(std::move(generation_tx))};
  std::shared_ptr<MpBackend> backend(new MpBackend(std::move(made)));
  backend->self_ = backend;
  co_await backend->serve(std::move(*opened), strand);
  co_return Result(std::move(backend));
}

// ---- the operations -------------------------------------------------------------------------

void MpBackend::debug_fmt(base::DebugWriter& w) const { w.raw("MpBackend { .. }"); }

namespace {

constexpr std::string_view kTooLarge = "too large for the multiplayer session";
constexpr std::string_view kClosed = "multiplayer session closed";

// The refusal of a write of `payload` bytes at `resource` (a path) by a session that is
// `closed`, or success.
BackendResult<void> refusal(const char* op, const std::string& resource, uint64_t payload,
                            bool closed) {
  // The update's bytes beyond its payload: item headers, keys, the message's framing.
  constexpr uint64_t kOverhead = 4096;
  if (payload + resource.size() + kOverhead > kMaxFrameBytes) {
    return std::unexpected(errors::ErrorWithContext{
        errors::SdkContext(op, resource),
        sdk::SdkError(sdk::GrpcStatus(
            sdk::GrpcCode::ResourceExhausted,
            std::string(kTooLarge) + ": its update would carry " + std::to_string(payload) +
                " bytes, over the 100 MiB frame limit; nothing was written"))});
  }
  if (closed) {
    return std::unexpected(errors::ErrorWithContext{
        errors::SdkContext(op, resource),
        sdk::SdkError(sdk::GrpcStatus(sdk::GrpcCode::Unavailable,
                                      std::string(kClosed) + ": the change is not shared"))});
  }
  return {};
}

}  // namespace

bool refused_by_session(const DataError& error) {
  const auto* failed = error.get_if<DataError::Sdk>();
  const auto* vcs = failed ? failed->source.vcs() : nullptr;
  if (vcs == nullptr) return false;
  const sdk::GrpcStatus& status = vcs->status();
  return (status.code() == sdk::GrpcCode::ResourceExhausted &&
          status.message().starts_with(kTooLarge)) ||
         (status.code() == sdk::GrpcCode::Unavailable && status.message().starts_with(kClosed));
}

BackendResult<void> MpBackend::admits_content(const std::string& path, uint64_t bytes) const {
  auto d = document();
  return refusal("create_file", path, bytes, !d || d->state->closed.load());
}

template <class F>
asio::awaitable<BackendResult<void>> MpBackend::mutate(const char* op, std::string resource,
                                                       uint64_t payload, F change) {
  auto d = document();
  if (auto refused = refusal(op, resource, payload, !d || d->state->closed.load()); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  std::optional<errors::ErrorWithContext> failed;
  {
    // The index is held from before the transaction until it has read what the transaction
    // changed, so that the change may find its keys through the index.
    auto w = co_await index_.write();
    const bool ours = !d->state->stopping.load();
    std::vector<ChangedPath> changes;
    {
      auto txn = d->doc.write();
      if (ours) changes = catch_up(*w, txn, *d->state);
      const crdt::MapRef fs = txn.get_or_create_map("fs");
      failed = change(txn, fs, std::as_const(*w));
      txn.commit();
    }
    if (ours) {
      auto txn = d->doc.read();
      auto more = catch_up(*w, txn, *d->state);
      changes.insert(changes.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
      record_changes(*changed_paths_, std::move(changes));
    }
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<base::CommitId>> MpBackend::get_commit(base::CommitId) {
  co_return dir_id("");
}

asio::awaitable<BackendResult<std::vector<TreeItem>>> MpBackend::list_tree(base::CommitId tree) {
  auto idx = co_await index_.read();
  // An id the index does not hold names no directory of this document (a snapshot digest, a
  // directory whose files are gone): it lists nothing.
  co_return idx->list(tree);
}

asio::awaitable<BackendResult<std::string>> MpBackend::get_blob(
    base::CommitId blob, uint64_t offset, uint64_t length, std::optional<uint64_t> expected_size) {
  (void)expected_size;  // the content is in hand
  auto idx = co_await index_.read();
  const std::string* content = idx->content_of(blob);
  if (content == nullptr) {
    co_return std::unexpected(not_found("get_blob", blob.to_string(), "blob not in CRDT"));
  }
  co_return cut(*content, offset, length);
}

asio::awaitable<BackendResult<std::pair<base::ChangeId, base::CommitId>>> MpBackend::resolve_rev(
    base::RevTarget rev) {
  return inner_->resolve_rev(std::move(rev));
}
asio::awaitable<BackendResult<std::vector<std::string>>> MpBackend::list_refs(std::string prefix) {
  return inner_->list_refs(std::move(prefix));
}
asio::awaitable<BackendResult<std::vector<std::string>>> MpBackend::list_bookmarks() {
  return inner_->list_bookmarks();
}
asio::awaitable<BackendResult<std::vector<ChangeSummary>>> MpBackend::list_changes(
    base::CommitId from, uint64_t take) {
  return inner_->list_changes(from, take);
}
asio::awaitable<BackendResult<sdk::ChangeWithConflicts>> MpBackend::get_change(
    base::ChangeId change) {
  return inner_->get_change(change);
}
asio::awaitable<BackendResult<vcs::RefInfo>> MpBackend::resolve_ref(std::string ref_name) {
  return inner_->resolve_ref(std::move(ref_name));
}
asio::awaitable<BackendResult<CreatedChange>> MpBackend::create_from_commit(base::CommitId base) {
  return inner_->create_from_commit(base);
}
asio::awaitable<BackendResult<CreatedChange>> MpBackend::create_from_rev(
    base::RevTarget rev, std::optional<std::string> message) {
  return inner_->create_from_rev(std::move(rev), std::move(message));
}

asio::awaitable<BackendResult<void>> MpBackend::create_file(base::ChangeId, std::string path,
                                                            std::string content,
                                                            std::optional<uint32_t> mode) {
  auto change = [&](crdt::WriteTxn& txn, const crdt::MapRef& fs,
                    const FsIndex&) -> std::optional<errors::ErrorWithContext> {
    write_file_map(txn, fs, path, FileEntry{content, std::nullopt, mode.value_or(kModeFile)});
    return std::nullopt;
  };
  co_return co_await mutate("create_file", path, content.size(), change);
}

asio::awaitable<BackendResult<void>> MpBackend::modify_file(base::ChangeId, std::string path,
                                                            base::SharedBytes content) {
  trace::event(Level::Debug, kMpTarget, "mp: modify_file",
               {trace::field("path", path), trace::field("len", content.size())});
  auto change = [&](crdt::WriteTxn& txn, const crdt::MapRef& fs,
                    const FsIndex&) -> std::optional<errors::ErrorWithContext> {
    auto value = fs.get(txn, path);
    if (value && value->map()) {
      value->map()->set(txn, "content", crdt::Any(to_bytes(content.view())));
    } else {
      write_file_map(txn, fs, path,
                     FileEntry{std::string(content.view()), std::nullopt, kModeFile});
    }
    return std::nullopt;
  };
  auto r = co_await mutate("modify_file", path, content.size(), change);
  if (r)
    trace::event(Level::Debug, kMpTarget, "mp: CRDT transaction committed",
                 {trace::field("path", path)});
  co_return r;
}

asio::awaitable<BackendResult<void>> MpBackend::delete_path(base::ChangeId, std::string path) {
  auto change = [&](crdt::WriteTxn& txn, const crdt::MapRef& fs,
                    const FsIndex& index) -> std::optional<errors::ErrorWithContext> {
    // A key no path can name is no file of this view: moves and removals leave it alike.
    for (const std::string& key : index.paths_at_or_below(path, true)) fs.remove(txn, key);
    return std::nullopt;
  };
  co_return co_await mutate("delete_path", path, 0, change);
}

asio::awaitable<BackendResult<void>> MpBackend::move_path(base::ChangeId, std::string from_path,
                                                          std::string to_path) {
  auto change = [&](crdt::WriteTxn& txn, const crdt::MapRef& fs,
                    const FsIndex& index) -> std::optional<errors::ErrorWithContext> {
    // Everything is read before anything is written, so a target inside the source is safe.
    std::vector<std::pair<std::string, FileEntry>> moved;
    for (const std::string& key : index.paths_at_or_below(from_path)) {
      auto value = fs.get(txn, key);
      if (!value || !value->map()) continue;
      moved.emplace_back(key, read_file_map(txn, *value->map()));
    }
    for (const auto& [key, entry] : moved) fs.remove(txn, key);
    for (const auto& [key, entry] : moved) {
      write_file_map(txn, fs, to_path + key.substr(from_path.size()), entry);
    }
    return std::nullopt;
  };
  // A move writes every file below the source anew, contents and all.
  uint64_t payload = 0;
  {
    auto idx = co_await index_.read();
    const std::string below = from_path + "/";
    for (auto it = idx->files.lower_bound(from_path); it != idx->files.end(); ++it) {
      if (it->first != from_path && !it->first.starts_with(below)) {
        if (it->first > below) break;
        continue;
      }
      payload += it->second.content.size() + it->first.size() + to_path.size() +
                 (it->second.symlink_target ? it->second.symlink_target->size() : 0);
    }
  }
  co_return co_await mutate("move_path", from_path + " -> " + to_path, payload, change);
}

asio::awaitable<BackendResult<void>> MpBackend::set_symlink(base::ChangeId, std::string path,
                                                            std::string target) {
  auto change = [&](crdt::WriteTxn& txn, const crdt::MapRef& fs,
                    const FsIndex&) -> std::optional<errors::ErrorWithContext> {
    write_file_map(txn, fs, path, FileEntry{target, target, kModeSymlink});
    return std::nullopt;
  };
  co_return co_await mutate("set_symlink", path, 2 * target.size(), change);
}

asio::awaitable<BackendResult<void>> MpBackend::set_mode(base::ChangeId, std::string path,
                                                         uint32_t mode) {
  auto change = [&](crdt::WriteTxn& txn, const crdt::MapRef& fs,
                    const FsIndex&) -> std::optional<errors::ErrorWithContext> {
    auto value = fs.get(txn, path);
    if (!value || !value->map()) return not_found("set_mode", path, "file not in CRDT");
    value->map()->set(txn, "mode", crdt::Any(static_cast<std::int64_t>(mode)));
    return std::nullopt;
  };
  co_return co_await mutate("set_mode", path, 0, change);
}

asio::awaitable<BackendResult<base::CommitId>> MpBackend::snapshot(base::ChangeId, std::string) {
  auto idx = co_await index_.read();
  co_return idx->digest();
}

asio::awaitable<BackendResult<base::CommitId>> MpBackend::update_change_metadata(
    base::ChangeId change, std::string message) {
  return inner_->update_change_metadata(change, std::move(message));
}
asio::awaitable<BackendResult<void>> MpBackend::create_bookmark(std::string name,
                                                                base::CommitId target) {
  return inner_->create_bookmark(std::move(name), target);
}
asio::awaitable<BackendResult<void>> MpBackend::move_bookmark(std::string name,
                                                              base::CommitId target,
                                                              uint64_t expected_update_seq) {
  return inner_->move_bookmark(std::move(name), target, expected_update_seq);
}
asio::awaitable<XattrResult<std::vector<std::string>>> MpBackend::set_xattrs(
    std::string path, std::vector<sdk::XattrEntry> entries) {
  return inner_->set_xattrs(std::move(path), std::move(entries));
}
asio::awaitable<XattrResult<XattrMap>> MpBackend::get_xattrs(std::string path) {
  return inner_->get_xattrs(std::move(path));
}
asio::awaitable<XattrResult<bool>> MpBackend::clear_xattrs(std::string path) {
  return inner_->clear_xattrs(std::move(path));
}

std::optional<runtime::WatchReceiver<uint64_t>> MpBackend::remote_updates() {
  return remote_updates_;
}

std::optional<runtime::BroadcastReceiver<MpEvent>> MpBackend::subscribe() {
  return events_.subscribe();
}

uint32_t MpBackend::peer_count() const {
  auto d = document();
  if (!d || d->state->closed.load()) return 0;  // the peers went with the connection
  const size_t n = d->awareness->size();
  return static_cast<uint32_t>(n == 0 ? 0 : n - 1);
}

std::vector<ChangedPath> MpBackend::take_changed_paths() {
  std::lock_guard lk(changed_paths_->mu);
  return std::exchange(changed_paths_->paths, {});
}

asio::awaitable<std::optional<std::string>> MpBackend::read_content(std::string path,
                                                                    uint64_t offset,
                                                                    uint64_t length) {
  auto idx = co_await index_.read();
  auto file = idx->files.find(path);
  if (file == idx->files.end()) co_return std::nullopt;
  co_return cut(file->second.content, offset, length);
}

asio::awaitable<std::optional<uint64_t>> MpBackend::content_size(std::string path) {
  auto idx = co_await index_.read();
  auto file = idx->files.find(path);
  if (file == idx->files.end()) co_return std::nullopt;
  co_return file->second.content.size();
}

asio::awaitable<bool> MpBackend::entry_untouched(std::string path) {
  auto idx = co_await index_.read();
  auto file = idx->files.find(path);
  co_return file != idx->files.end() && file->second.untouched;
}

namespace {
asio::awaitable<DataResult<std::shared_ptr<Backend>>> connect_as_backend(
    std::string session_uri, base::SecretString token, std::shared_ptr<Backend> sp_backend,
    MpOptions options) {
  auto mp = co_await MpBackend::connect(std::move(session_uri), std::move(token),
                                        std::move(sp_backend), options);
  if (!mp) co_return std::unexpected(std::move(mp.error()));
  co_return std::shared_ptr<Backend>(std::move(*mp));
}
}  // namespace

bool wait_for_leaving_sessions(std::chrono::steady_clock::time_point deadline) {
  LeavingConnections& l = leaving_connections();
  std::unique_lock lk(l.mu);
  return l.none_left.wait_until(lk, deadline, [&] { return l.count == 0; });
}

MpConnector mp_connector(MpOptions options) {
  return [options](std::string session_uri, base::SecretString token,
                   std::shared_ptr<Backend> sp_backend) {
    return connect_as_backend(std::move(session_uri), std::move(token), std::move(sp_backend),
                              options);
  };
}

// One name of a directory, as `list_tree` lists it, from the index's entries of that directory.
asio::awaitable<BackendResult<std::optional<TreeItem>>> MpBackend::find_entry(base::CommitId tree,
                                                                              std::string dir_path,
                                                                              std::string name) {
  if (!is_entry_name(name)) co_return std::nullopt;
  {
    auto idx = co_await index_.read();
    auto dir = idx->dir_ids.find(dir_path);
    if (dir != idx->dir_ids.end() && dir->second == tree) co_return idx->entry(dir_path, name);
  }
  // An id that is not the directory's at that path: whatever its listing says.
  co_return co_await Backend::find_entry(tree, std::move(dir_path), std::move(name));
}

}  // namespace tolv::data

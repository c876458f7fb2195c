// The multiplayer session's WebSocket over Boost.Beast, with OpenSSL for wss.
#include "data/mp_socket.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "runtime/end_io.hpp"
#include "sdk/tls_policy.hpp"
#include "sdk/tls_roots.hpp"

namespace tolv::data {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

MpOpenError refused(MpOpenError::Refusal refusal) {
  MpOpenError e;
  e.text = std::to_string(refusal.status);
  if (!refusal.reason.empty()) e.text += " " + refusal.reason;
  e.refused = std::move(refusal);
  return e;
}

std::string reason_of(unsigned status) {
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  return reason.empty() || reason == "<unknown-status>" ? std::string() : std::string(reason);
}

// The refusal in what arrived of the answer to the opening handshake (`ended`: the connection
// ended after it): the service's, whenever its head came whole with a status other than the
// switch of protocols, whatever became of its body (cut at the limit of what is read, cut short
// by the connection or by the time limit, or framed wrongly).
std::optional<MpOpenError::Refusal> refusal_in(std::string_view answer, bool ended) {
  http::response_parser<http::dynamic_body> p;
  p.eager(true);
  p.header_limit(static_cast<std::uint32_t>(kKeptAnswerBytes));
  p.body_limit(boost::none);  // what arrived is bounded already
  boost::system::error_code ec;
  while (!answer.empty() && !p.is_done()) {
    const std::size_t n = p.put(asio::buffer(answer.data(), answer.size()), ec);
    answer.remove_prefix(n);
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || n == 0) break;
  }
  if (!ec && ended && p.is_header_done() && !p.is_done() && p.need_eof()) p.put_eof(ec);
  if (!p.is_header_done()) return std::nullopt;
  const auto& res = p.get();
  if (res.result_int() == 101) return std::nullopt;
  MpOpenError::Refusal r;
  r.status = static_cast<uint16_t>(res.result_int());
  r.reason = reason_of(res.result_int());
  r.body = beast::buffers_to_string(res.body().data());
  if (p.is_done()) {
    r.length = r.body.size();
  } else if (const auto stated = p.content_length()) {
    r.length = *stated;
  }
  return r;
}

MpOpenError failure(std::string text) { return MpOpenError{std::move(text), std::nullopt}; }

using Clock = std::chrono::steady_clock;

// The connection's TCP stream, noting when bytes last crossed it either way: what the silence
// check goes by. Every call runs on the stream's strand.
template <class Next>
class Metered {
 public:
  using executor_type = typename Next::executor_type;
  using lowest_layer_type = typename Next::socket_type;  // what the TLS stream asks for

  explicit Metered(const asio::any_io_executor& ex) : next_(ex) {}

  Next& next_layer() { return next_; }
  lowest_layer_type& lowest_layer() { return next_.socket(); }
  executor_type get_executor() { return next_.get_executor(); }

  Clock::time_point last_in{};     // bytes last arrived
  std::atomic<uint64_t> given{0};  // bytes arrived so far
  uint64_t taken = 0;              // bytes taken in for sending so far

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return relay(
        std::forward<Token>(token),
        [this, buffers](auto h) { next_.async_read_some(buffers, std::move(h)); },
        [this](std::size_t n) {
          if (n > 0) last_in = Clock::now();
          given.fetch_add(n, std::memory_order_relaxed);
        });
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return relay(
        std::forward<Token>(token),
        [this, buffers](auto h) { next_.async_write_some(buffers, std::move(h)); },
        [this](std::size_t n) { taken += n; });
  }

 private:
  // Starts an operation of the next layer (`start(handler)`) and passes what it transferred to
  // `note` before completing with its result.
  template <class Token, class Start, class Note>
  auto relay(Token&& token, Start start, Note note) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [start = std::move(start), note = std::move(note), started = false](
            auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            start(std::move(self));
            return;
          }
          note(n);
          self.complete(ec, n);
        },
        token, next_);
  }

  Next next_;
};

template <class Next>
void teardown(beast::role_type role, Metered<Next>& s, boost::system::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Metered<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using MeteredTcp = Metered<beast::tcp_stream>;

// The stream right under the WebSocket (above TLS): keeps what arrives while the opening
// handshake is answered, so that a refusal can be read whatever became of the WebSocket's own
// reading of it (a body over its limit, a connection or a time limit that cut it short). While
// it keeps, it takes in no more than `kKeptAnswerBytes`: reading on then fails, and the rest of
// the answer is left unread.
template <class Next>
class Kept {
 public:
  using executor_type = typename Next::executor_type;

  template <class... A>
  explicit Kept(A&&... a) : next_(std::forward<A>(a)...) {}

  Next& next_layer() { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  void keep() {
    keeping_ = true;
    ended_ = false;
    kept_.clear();
  }
  // What arrived since `keep`.
  std::string_view kept() const { return kept_; }
  // Whether the other end ended the connection while keeping.
  bool ended() const { return ended_; }
  bool full() const { return kept_.size() >= kKeptAnswerBytes; }
  // Stops keeping, and lets go of what was kept.
  void stop() {
    keeping_ = false;
    kept_ = std::string();
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false, keeps = false, into = asio::mutable_buffer()](
            auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            if (!keeping_) {
              next_.async_read_some(buffers, std::move(self));
            } else if (kept_.size() < kKeptAnswerBytes) {
              keeps = true;
              // Into one buffer only (the first with room), where what arrived is kept from.
              for (auto it = asio::buffer_sequence_begin(buffers);
                   it != asio::buffer_sequence_end(buffers); ++it) {
                const asio::mutable_buffer b(*it);
                if (b.size() == 0) continue;
                into = asio::buffer(b, kKeptAnswerBytes - kept_.size());
                break;
              }
              next_.async_read_some(into, std::move(self));
            } else {
              asio::post(next_.get_executor(),
                         asio::append(std::move(self),
                                      boost::system::error_code(asio::error::message_size),
                                      std::size_t{0}));
            }
            return;
          }
          if (keeps && keeping_) {
            kept_.append(static_cast<const char*>(into.data()), n);
            if (ec == asio::error::eof || ec == ssl::error::stream_truncated) ended_ = true;
          }
          self.complete(ec, n);
        },
        token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
  bool keeping_ = false;
  bool ended_ = false;
  std::string kept_;
};

template <class Next>
void teardown(beast::role_type role, Kept<Next>& s, boost::system::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Kept<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Stream>
class SocketImpl final : public MpSocket, public std::enable_shared_from_this<SocketImpl<Stream>> {
 public:
  template <class... A>
  explicit SocketImpl(A&&... a) : ws_(std::forward<A>(a)...) {}

  websocket::stream<Kept<Stream>>& ws() { return ws_; }
  Kept<Stream>& kept() { return ws_.next_layer(); }
  Stream& stream() { return ws_.next_layer().next_layer(); }
  // Something the stream needs alive as long as it lives (the TLS context).
  void keep(std::shared_ptr<void> p) { keep_ = std::move(p); }

  // How long the server may stay silent: the opening handshake must be answered within it, and
  // once open the connection is dropped when it has gone quiet for all of it (`watch`). Zero:
  // no limit.
  void set_silence_limit(std::chrono::milliseconds limit) { silence_limit_ = limit; }
  std::chrono::milliseconds silence_limit() const { return silence_limit_; }

  // Limits the opening handshake to the silence limit.
  void limit_handshake() {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    if (silence_limit_ > std::chrono::milliseconds(0)) t.handshake_timeout = silence_limit_;
    ws_.set_option(t);
  }

  // Starts the silence check of the open connection. The connection is quiet while nothing
  // arrives; a ping goes out when it has been quiet for half the limit (any server answers
  // one), and it is dropped when quiet for all of it. An answer can only come after what was
  // sent ahead of it, though: while the bytes of a long write leave (taken into the send
  // buffer, or acknowledged by the other end: during the write and after it, until none is
  // left), the quiet counts from the last time they were seen moving.
  void watch() {
    if (silence_limit_ <= std::chrono::milliseconds(0)) return;
    heard_ = Clock::now();
    silence_timer_ = std::make_shared<asio::steady_timer>(ws_.get_executor());
    asio::co_spawn(ws_.get_executor(), watch_silence(this->weak_from_this(), silence_timer_),
                   asio::detached);
  }

  void hold_silence_check(bool held) override {
    held_ = held;
    if (!held) heard_ = Clock::now();
  }

  void handled_frame() override { heard_ = Clock::now(); }

  void await_answer(bool awaited) override { awaiting_ = awaited; }

  bool timed_out() const override { return timed_out_; }
  uint64_t bytes_in() override { return metered().given.load(std::memory_order_relaxed); }

  asio::awaitable<std::expected<WsFrame, std::string>> read() override {
    // Read straight into the frame's own buffer: a join's frame is the whole document.
    base::MappedBytes bytes;
    auto buf = asio::dynamic_buffer(bytes);
    auto [ec, n] = co_await ws_.async_read(buf, kAwait);
    (void)n;
    if (ec && timed_out_) co_return std::unexpected(timeout_text());
    if (ec == websocket::error::closed || ec == asio::error::eof ||
        ec == ssl::error::stream_truncated) {
      co_return WsFrame{WsFrame::Kind::Closed, {}};
    }
    if (ec == websocket::error::message_too_big) co_return WsFrame{WsFrame::Kind::TooBig, {}};
    if (ec) co_return std::unexpected(describe(ec));
    if (!ws_.got_binary()) co_return WsFrame{WsFrame::Kind::Other, {}};
    co_return WsFrame{WsFrame::Kind::Binary, std::move(bytes)};
  }

  asio::awaitable<std::expected<void, std::string>> write(crdt::Bytes bytes) override {
    // A long write's bytes are watched as they leave, from its start until none of them is
    // left unacknowledged (a write ends once its last bytes are in the send buffer, which can
    // hold seconds of a slow link). Smaller writes (replies, presence) are not: on a dead path
    // they would keep the connection for ever.
    const bool long_write = bytes.size() >= kLongWrite;
    if (long_write) {
      ++long_writes_;
      heard_ = Clock::now();
      left_ = unacknowledged();
      taken_ = metered().taken;
    }
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), kAwait);
    (void)n;
    if (long_write) {
      --long_writes_;
      if (!ec) heard_ = Clock::now();  // its last bytes were just taken in
      left_ = unacknowledged();
    }
    if (ec) co_return std::unexpected(timed_out_ ? timeout_text() : describe(ec));
    co_return std::expected<void, std::string>{};
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->shut_now(); });
  }

  asio::awaitable<void> finish() override {
    if (!over_) {
      auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kAwait);
      (void)ec;  // whatever ended it, the connection goes now
    }
    shut_now();
  }

  // Closes the connection on the calling thread. REQUIRES: nothing else touches the stream
  // meanwhile (on its strand, or once its runtime's workers have returned).
  void shut_now() {
    over_ = true;
    // The watch ends now rather than when it would next look.
    if (silence_timer_) silence_timer_->cancel();
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  MeteredTcp& metered() {
    if constexpr (std::is_same_v<Stream, MeteredTcp>) {
      return stream();
    } else {
      return stream().next_layer();
    }
  }

  // Every call that notices the dropped connection reports why it was dropped.
  std::string timeout_text() const {
    return "no answer from the server within " + duration_text(silence_limit_);
  }

  // Holds the connection only while it looks: between looks, its timer alone, which closing the
  // connection cancels.
  static asio::awaitable<void> watch_silence(std::weak_ptr<SocketImpl> weak,
                                             std::shared_ptr<asio::steady_timer> timer) {
    for (;;) {
      if (auto self = weak.lock()) {
        auto next = self->look();
        if (!next) co_return;
        timer->expires_at(*next);
      } else {
        co_return;
      }
      (void)co_await timer->async_wait(kAwait);
    }
  }

  // One look at the connection: when to look again, or nothing once it is over.
  std::optional<Clock::time_point> look() {
    if (over_) return std::nullopt;
    const auto now = Clock::now();
    const auto limit = std::chrono::duration_cast<Clock::duration>(silence_limit_);
    if (held_) return now + limit / 8;
    const bool sending = long_writes_ > 0 || left_ > 0;
    if (sending) {
      // Bytes left since the last look when fewer are unacknowledged, or when the write had
      // more of its bytes taken into the send buffer (which only room made by bytes leaving
      // lets in once it is full).
      const std::size_t left = unacknowledged();
      const uint64_t taken = metered().taken;
      if (left < left_ || (long_writes_ > 0 && taken != taken_)) heard_ = now;
      left_ = left;
      taken_ = taken;
    }
    const auto quiet_since = std::max(metered().last_in, heard_);
    const auto drop_at = quiet_since + limit;
    if (now >= drop_at) {
      timed_out_ = true;
      shut_now();
      return std::nullopt;
    }
    const auto ping_at = quiet_since + limit / 2;
    if (now >= ping_at && !pinging_ && !awaiting_) {
      // Goes out between the frames of a message being written.
      pinging_ = true;
      ws_.async_ping({}, [weak = this->weak_from_this()](const boost::system::error_code&) {
        if (auto self = weak.lock()) self->pinging_ = false;
      });
    }
    // While bytes are on their way out, their progress is looked at as it goes.
    if (sending) return std::min(drop_at, now + limit / 8);
    return now < ping_at && !awaiting_ ? std::min(ping_at, drop_at) : drop_at;
  }

  // A write this large can still be leaving when it ends. Smaller ones (replies, presence) do
  // not count as progress: on a dead path they would keep the connection for ever.
  static constexpr std::size_t kLongWrite = 64 * 1024;

  // Bytes sent that the other end has not acknowledged yet.
  std::size_t unacknowledged() {
    int n = 0;
    if (::ioctl(beast::get_lowest_layer(ws_).socket().native_handle(), SIOCOUTQ, &n) != 0) return 0;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  std::chrono::milliseconds silence_limit_{0};
  Clock::time_point heard_{};  // quiet counts from here at the earliest
  bool held_ = false;
  // The caller awaits the server's own frames (the answer to its SyncStep1): no pings, so an
  // answer to one does not pass for it.
  bool awaiting_ = false;
  bool pinging_ = false;
  int long_writes_ = 0;  // under way: 0 or 1
  // At the last look while a long write's bytes were leaving: how many were unacknowledged
  // (0: none left to watch) and how many the stream had taken.
  std::size_t left_ = 0;
  uint64_t taken_ = 0;
  bool timed_out_ = false;
  bool over_ = false;
  // The silence watch's timer, shared with the watch.
  std::shared_ptr<asio::steady_timer> silence_timer_;
  std::shared_ptr<void> keep_;  // destroyed after ws_
  websocket::stream<Kept<Stream>> ws_;
};

// The connection of a runtime that ends (its environment torn down) is closed then: nothing of
// that runtime runs any more to close it, and its tasks never finish.
template <class Impl>
void close_at_end_of(const asio::any_io_executor& ex, const std::shared_ptr<Impl>& s) {
  runtime::EndIoHooks::add(ex, s, [raw = s.get()] { raw->shut_now(); });
}

using PlainSocket = SocketImpl<MeteredTcp>;
using TlsSocket = SocketImpl<ssl::stream<MeteredTcp>>;

// How long the rest of a refusal's body is waited for once the WebSocket stopped reading it.
constexpr std::chrono::milliseconds kRefusalReadLimit{2000};

// The service's refusal, after a failed opening handshake whose answer was one. A body that the
// WebSocket stopped reading (one longer than its own limit) is read on, as far as is kept, for
// a short while at most: the refusal is what counts, the body only says more.
template <class Impl>
asio::awaitable<std::optional<MpOpenError::Refusal>> read_refusal(Impl& s) {
  auto& kept = s.kept();
  auto refusal = refusal_in(kept.kept(), kept.ended());
  const auto whole = [&] {
    return refusal && refusal->length && *refusal->length == refusal->body.size();
  };
  if (refusal && !whole() && !kept.ended() && !kept.full()) {
    auto& tcp = beast::get_lowest_layer(s.ws());
    auto limit = kRefusalReadLimit;
    if (s.silence_limit() > std::chrono::milliseconds(0)) {
      limit = std::min(limit, s.silence_limit());
    }
    tcp.expires_after(limit);
    std::array<char, 16 * 1024> buf;
    while (!kept.ended() && !kept.full()) {
      auto [ec, n] = co_await kept.async_read_some(asio::buffer(buf), kAwait);
      (void)n;
      if (ec) break;
      refusal = refusal_in(kept.kept(), kept.ended());
      if (whole()) break;
    }
    tcp.expires_never();
    refusal = refusal_in(kept.kept(), kept.ended());
  }
  kept.stop();
  co_return refusal;
}

template <class Impl>
asio::awaitable<std::expected<void, MpOpenError>> handshake(Impl& s, const std::string& host,
                                                            const std::string& target) {
  // The opening handshake carries the standard headers only.
  s.ws().set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  // A connection is live only while it answers: the handshake must be answered within the
  // limit (set before the handshake, which starts the stream's timer), and once open the
  // socket watches for silence.
  s.limit_handshake();
  // An answer other than the switch of protocols is the service's refusal, read from what
  // arrived of it whatever ended the handshake.
  s.kept().keep();
  auto [ec] = co_await s.ws().async_handshake(host, target, kAwait);
  if (ec) {
    auto refusal = co_await read_refusal(s);
    if (refusal) co_return std::unexpected(refused(std::move(*refusal)));
  }
  s.kept().stop();
  if (ec == beast::error::timeout) {
    co_return std::unexpected(
        failure("no answer to the opening handshake within " + duration_text(s.silence_limit())));
  }
  if (ec) co_return std::unexpected(failure(describe(ec)));
  s.ws().read_message_max(kMaxFrameBytes);
  s.watch();
  co_return std::expected<void, MpOpenError>{};
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<MpSocket>, MpOpenError>> MpSocket::open(
    asio::any_io_executor strand, std::string url, std::chrono::milliseconds silence_limit) {
  using Result = std::expected<std::shared_ptr<MpSocket>, MpOpenError>;
  auto parsed = parse_session_url(url);
  if (!parsed) co_return Result(std::unexpected(failure(std::move(parsed.error()))));
  const bool tls = parsed->tls;
  const std::string& host = parsed->host;
  const std::string& port = parsed->port;
  const std::string& target = parsed->target;
  const std::string& host_header = parsed->host_header;

  tcp::resolver resolver(strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kAwait);
  if (rec) co_return Result(std::unexpected(failure(describe(rec))));

  if (!tls) {
    auto s = std::make_shared<PlainSocket>(strand);
    s->set_silence_limit(silence_limit);
    close_at_end_of(strand, s);
    auto [ec, ep] = co_await beast::get_lowest_layer(s->ws()).async_connect(endpoints, kAwait);
    (void)ep;
    if (ec) co_return Result(std::unexpected(failure(describe(ec))));
    beast::get_lowest_layer(s->ws()).socket().set_option(tcp::no_delay(true));
    auto hs = co_await handshake(*s, host_header, target);
    if (!hs) co_return Result(std::unexpected(std::move(hs.error())));
    co_return Result(std::move(s));
  }

  // Roots are read from the platform store at every connect.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (auto p = sdk::apply_tls_policy(ctx->native_handle()); !p) {
    co_return Result(std::unexpected(failure("TLS setup failed: " + p.error())));
  }
  const sdk::RootLocations roots = sdk::platform_root_locations();
  boost::system::error_code ignored;
  if (roots.file) ctx->load_verify_file(roots.file->string(), ignored);
  if (roots.dir) ctx->add_verify_path(roots.dir->string(), ignored);
  ctx->set_verify_mode(ssl::verify_peer);

  auto s = std::make_shared<TlsSocket>(strand, *ctx);
  s->set_silence_limit(silence_limit);
  close_at_end_of(strand, s);
  s->keep(ctx);
  auto [ec, ep] = co_await beast::get_lowest_layer(s->ws()).async_connect(endpoints, kAwait);
  (void)ep;
  if (ec) co_return Result(std::unexpected(failure(describe(ec))));
  SSL* native = s->stream().native_handle();
  if (!SSL_set_tlsext_host_name(native, host.c_str())) {
    co_return Result(std::unexpected(failure("TLS server name rejected")));
  }
  s->stream().set_verify_callback(ssl::host_name_verification(host));
  auto [tec] = co_await s->stream().async_handshake(ssl::stream_base::client, kAwait);
  if (tec) co_return Result(std::unexpected(failure(describe(tec))));
  auto hs = co_await handshake(*s, host_header, target);
  if (!hs) co_return Result(std::unexpected(std::move(hs.error())));
  co_return Result(std::move(s));
}

}  // namespace tolv::data

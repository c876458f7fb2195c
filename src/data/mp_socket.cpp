// The multiplayer session's WebSocket over Boost.Beast, with OpenSSL for wss.
#include "data/mp_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cctype>
#include <string_view>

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

// Invalid UTF-8 sequences become U+FFFD, so a response body is always printable text.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string declined(const websocket::response_type& res) {
  std::string text = std::to_string(res.result_int());
  const std::string_view reason = http::obsolete_reason(res.result());
  if (!reason.empty() && reason != "<unknown-status>") text += " " + std::string(reason);
  return text + " (body: " + lossy_utf8(res.body()) + ")";
}

template <class Stream>
class SocketImpl final : public MpSocket, public std::enable_shared_from_this<SocketImpl<Stream>> {
 public:
  template <class... A>
  explicit SocketImpl(A&&... a) : ws_(std::forward<A>(a)...) {}

  websocket::stream<Stream>& ws() { return ws_; }
  // Something the stream needs alive as long as it lives (the TLS context).
  void keep(std::shared_ptr<void> p) { keep_ = std::move(p); }

  // How long the server may stay silent: after half of it the stream pings, and when nothing
  // at all has arrived by its end the connection is dropped and the calls pending fail. The
  // opening handshake must be answered within it too. Zero: no limit.
  void set_silence_limit(std::chrono::milliseconds limit) { silence_limit_ = limit; }
  std::chrono::milliseconds silence_limit() const { return silence_limit_; }

  // Arms the stream's timer with the silence limit, or (`on` false, or no limit) turns it off.
  void check_silence(bool on) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    if (on && silence_limit_ > std::chrono::milliseconds(0)) {
      t.handshake_timeout = silence_limit_;
      t.idle_timeout = silence_limit_;
      t.keep_alive_pings = true;
    }
    ws_.set_option(t);
  }

  void hold_silence_check(bool held) override { check_silence(!held); }

  asio::awaitable<std::expected<WsFrame, std::string>> read() override {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, kAwait);
    (void)n;
    if (ec == websocket::error::closed || ec == asio::error::eof ||
        ec == ssl::error::stream_truncated) {
      co_return WsFrame{WsFrame::Kind::Closed, {}};
    }
    if (ec == websocket::error::message_too_big) co_return WsFrame{WsFrame::Kind::TooBig, {}};
    if (ec) co_return std::unexpected(failure(ec));
    if (!ws_.got_binary()) co_return WsFrame{WsFrame::Kind::Other, {}};
    auto data = buf.cdata();
    const auto* p = static_cast<const uint8_t*>(data.data());
    co_return WsFrame{WsFrame::Kind::Binary, crdt::Bytes(p, p + data.size())};
  }

  asio::awaitable<std::expected<void, std::string>> write(crdt::Bytes bytes) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), kAwait);
    (void)n;
    if (ec) co_return std::unexpected(failure(ec));
    co_return std::expected<void, std::string>{};
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->shut_now(); });
  }

  // Closes the connection on the calling thread. REQUIRES: nothing else touches the stream
  // meanwhile (on its strand, or once its runtime's workers have returned).
  void shut_now() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  // The stream reports a silent connection to whichever call notices first; the others fail
  // as the dropped socket makes them.
  std::string failure(const boost::system::error_code& ec) const {
    if (ec == beast::error::timeout) {
      return "no answer from the server within " + duration_text(silence_limit_);
    }
    return describe(ec);
  }

  std::chrono::milliseconds silence_limit_{0};
  std::shared_ptr<void> keep_;  // destroyed after ws_
  websocket::stream<Stream> ws_;
};

// The connection of a runtime that ends (its environment torn down) is closed then: nothing of
// that runtime runs any more to close it, and its tasks never finish.
template <class Impl>
void close_at_end_of(const asio::any_io_executor& ex, const std::shared_ptr<Impl>& s) {
  runtime::EndIoHooks::add(ex, s, [raw = s.get()] { raw->shut_now(); });
}

using PlainSocket = SocketImpl<beast::tcp_stream>;
using TlsSocket = SocketImpl<ssl::stream<beast::tcp_stream>>;

template <class Impl>
asio::awaitable<std::expected<void, std::string>> handshake(Impl& s, const std::string& host,
                                                            const std::string& target) {
  // The opening handshake carries the standard headers only.
  s.ws().set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
  // A connection is live only while it answers: the handshake must be answered, and once open,
  // a stream that has received nothing for half the limit pings (any server answers a ping),
  // and one that has received nothing by the end of it is dropped. Set before the handshake,
  // which starts the stream's timer.
  s.check_silence(true);
  websocket::response_type res;
  auto [ec] = co_await s.ws().async_handshake(res, host, target, kAwait);
  if (ec == websocket::error::upgrade_declined) co_return std::unexpected(declined(res));
  if (ec == beast::error::timeout) {
    co_return std::unexpected("no answer to the opening handshake within " +
                              duration_text(s.silence_limit()));
  }
  if (ec) co_return std::unexpected(describe(ec));
  s.ws().read_message_max(kMaxFrameBytes);
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<MpSocket>, std::string>> MpSocket::open(
    asio::any_io_executor strand, std::string url, std::chrono::milliseconds silence_limit) {
  using Result = std::expected<std::shared_ptr<MpSocket>, std::string>;
  auto parsed = parse_session_url(url);
  if (!parsed) co_return Result(std::unexpected(std::move(parsed.error())));
  const bool tls = parsed->tls;
  const std::string& host = parsed->host;
  const std::string& port = parsed->port;
  const std::string& target = parsed->target;
  const std::string& host_header = parsed->host_header;

  tcp::resolver resolver(strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kAwait);
  if (rec) co_return Result(std::unexpected(describe(rec)));

  if (!tls) {
    auto s = std::make_shared<PlainSocket>(strand);
    s->set_silence_limit(silence_limit);
    close_at_end_of(strand, s);
    auto [ec, ep] = co_await beast::get_lowest_layer(s->ws()).async_connect(endpoints, kAwait);
    (void)ep;
    if (ec) co_return Result(std::unexpected(describe(ec)));
    beast::get_lowest_layer(s->ws()).socket().set_option(tcp::no_delay(true));
    auto hs = co_await handshake(*s, host_header, target);
    if (!hs) co_return Result(std::unexpected(std::move(hs.error())));
    co_return Result(std::move(s));
  }

  // Roots are read from the platform store at every connect.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (auto p = sdk::apply_tls_policy(ctx->native_handle()); !p) {
    co_return Result(std::unexpected("TLS setup failed: " + p.error()));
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
  if (ec) co_return Result(std::unexpected(describe(ec)));
  SSL* native = s->ws().next_layer().native_handle();
  if (!SSL_set_tlsext_host_name(native, host.c_str())) {
    co_return Result(std::unexpected(std::string("TLS server name rejected")));
  }
  s->ws().next_layer().set_verify_callback(ssl::host_name_verification(host));
  auto [tec] = co_await s->ws().next_layer().async_handshake(ssl::stream_base::client, kAwait);
  if (tec) co_return Result(std::unexpected(describe(tec)));
  auto hs = co_await handshake(*s, host_header, target);
  if (!hs) co_return Result(std::unexpected(std::move(hs.error())));
  co_return Result(std::move(s));
}

}  // namespace tolv::data

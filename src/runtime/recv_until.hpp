// Receiving from a channel with a time limit, without ever losing a value.
//
// Racing `Receiver::recv()` against a timer with Asio's `||` loses a value whenever the timer
// wins after `recv` has already taken the value off the queue: the losing branch's result is
// dropped. Here only `ready()` (which takes nothing) races the timer, and the value is taken
// afterwards, so a value that arrives together with the deadline is still answered.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <expected>
#include <optional>

#include "runtime/mpsc.hpp"
#include "runtime/timer.hpp"

namespace tolv::runtime {

struct RecvTimedOut {};

// The next value, an empty optional once the channel is closed (every sender gone, queue
// drained), or `RecvTimedOut` when nothing came before `deadline`. A value queued by the time
// the deadline is noticed is answered, not dropped.
template <class T>
asio::awaitable<std::expected<std::optional<T>, RecvTimedOut>> recv_until(
    Receiver<T>& rx, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto r = rx.try_recv();
    if (r) co_return std::optional<T>(std::move(*r));
    if (r.error() == TryRecvError::Disconnected) co_return std::optional<T>();
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) co_return std::unexpected(RecvTimedOut{});
    co_await (rx.ready() || sleep(left));
  }
}

}  // namespace tolv::runtime

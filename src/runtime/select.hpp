// Random-fair selection between two channel receivers.
//
// `select` answers a value from whichever receiver has one first. When both have one, each
// call picks in a freshly drawn random order, so neither source can starve the other. Waiting
// takes nothing from either receiver, so a cancelled `select` loses no value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <variant>

#include "runtime/mpsc.hpp"

namespace tolv::runtime {

namespace detail {
// A fair coin from a generator local to the calling thread.
bool coin_flip();

// Waits until either receiver is ready. Asio's `||` runs its branches on the current executor
// and lets the winner cancel the loser from its own thread; on a multi-threaded executor that
// cancellation races the loser's own slot handling, so both branches run on one strand.
// Cancelling the wait reaches the strand through co_spawn, which delivers it there too.
template <class A, class B>
asio::awaitable<void> either_ready(const Receiver<A>& a, const Receiver<B>& b) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto wait = [](const Receiver<A>& ra, const Receiver<B>& rb) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await (ra.ready() || rb.ready());
  };
  auto on_strand = asio::co_spawn(strand, wait(a, b), asio::use_awaitable);
  co_await std::move(on_strand);
}
}  // namespace detail

// Index 0 carries the first receiver's answer, index 1 the second's; an empty optional means
// that receiver's channel is closed (every sender gone, queue drained). Note that Asio's `||`
// flattens variants: in `co_await (select(a, b) || timer)` the timer is index 2.
template <class A, class B>
asio::awaitable<std::variant<std::optional<A>, std::optional<B>>> select(Receiver<A>& a,
                                                                         Receiver<B>& b) {
  using Result = std::variant<std::optional<A>, std::optional<B>>;
  for (;;) {
    const bool b_first = detail::coin_flip();
    for (int round = 0; round < 2; ++round) {
      if ((round == 0) == b_first) {
        auto r = b.try_recv();
        if (r) co_return Result(std::in_place_index<1>, std::move(*r));
        if (r.error() == TryRecvError::Disconnected)
          co_return Result(std::in_place_index<1>, std::nullopt);
      } else {
        auto r = a.try_recv();
        if (r) co_return Result(std::in_place_index<0>, std::move(*r));
        if (r.error() == TryRecvError::Disconnected)
          co_return Result(std::in_place_index<0>, std::nullopt);
      }
    }
    co_await detail::either_ready(a, b);
  }
}

}  // namespace tolv::runtime

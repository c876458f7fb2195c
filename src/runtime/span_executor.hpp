// A span-carrying executor: every handler it runs runs with its span current.
//
// `SpanExecutor<Inner>` wraps an executor (and forwards all its properties), entering its span
// around each function it executes and restoring the previous span afterwards. A coroutine
// spawned on it has the span current at every resumption, on whichever thread that happens,
// and nowhere else. `instrument` runs an awaitable inside a span this way; `with_span` gives
// the executor to spawn top-level tasks on.
//
//   co_return co_await trace::instrument(trace::span(...), do_work(args));
//   asio::co_spawn(trace::with_span(runtime.executor(), instance_span), task, handler);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "runtime/run_on.hpp"
#include "runtime/trace.hpp"

namespace tolv::runtime::trace {

namespace asio = boost::asio;

template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, Span span) : inner_(std::move(inner)), span_(std::move(span)) {}

  const Inner& inner() const noexcept { return inner_; }
  const Span& span() const noexcept { return span_; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([span = span_, f = std::forward<F>(f)]() mutable {
      CurrentSpanScope scope(span.data());
      std::move(f)();
    });
  }

  template <class Property>
  auto query(const Property& p) const
      noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
          -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), span_};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> SpanExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), span_};
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_.data() == b.span_.data();
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
  Span span_;
};

// `ex` with `span` entered around every handler.
inline asio::any_io_executor with_span(asio::any_io_executor ex, Span span) {
  return SpanExecutor<asio::any_io_executor>(std::move(ex), std::move(span));
}

// Runs `task` to its end inside `span` (on the calling task's executor) and answers its value.
// With an empty span the task simply runs. Cancellation of the caller reaches the task.
template <class T>
asio::awaitable<T> instrument(Span span, asio::awaitable<T> task) {
  if (!span) co_return co_await std::move(task);
  auto ex = co_await asio::this_coro::executor;
  co_return co_await run_on(with_span(std::move(ex), std::move(span)), std::move(task));
}

}  // namespace tolv::runtime::trace

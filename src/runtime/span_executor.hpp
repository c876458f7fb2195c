// A span-carrying executor: every handler it runs runs with its span current.
//
// `SpanExecutor<Inner>` wraps an executor (and forwards all its properties), entering its span
// around each function it executes and restoring the previous span afterwards. A coroutine
// spawned on it has the span current at every resumption, on whichever thread that happens,
// and nowhere else. `instrument` runs an awaitable inside a span this way; `with_span` gives
// the executor to spawn top-level tasks on.
//
// An executor made with `stay` set keeps the work its tasks post on the posting thread (Asio's
// continuation relationship, also where a post asks for a fork): a task that `instrument` runs
// is a step of its caller, and when it finishes without ever suspending, Asio posts its
// completion once; as a fork that post woke another worker and handed the caller over to it,
// tens of microseconds of a cached read on a loaded machine. A post made on a thread that does
// not run the executor's context is queued as any post is.
//
// Cost: a handler run through it pays the span's entry, and, when the wrapped executor is a
// runtime's (an io_context's), nothing else: the executor is small enough for Asio's
// polymorphic executor to hold in place, so the copies and property variants Asio makes of it
// for every handler allocate nothing. Wrapping another executor (a strand) boxes it on the heap.
//
//   co_return co_await trace::instrument(trace::span(...), do_work(args));
//   asio::co_spawn(trace::with_span(runtime.executor(), instance_span), task, handler);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/run_on.hpp"
#include "runtime/trace.hpp"

namespace tolv::runtime::trace {

namespace asio = boost::asio;

// `Stay` is a property of the type rather than a flag, so that the executor of a runtime fits
// in place in a polymorphic executor (see the file comment).
template <class Inner, bool Stay = false>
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
      -> SpanExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>,
                      Stay> {
    return {asio::require(inner_, p), span_};
  }

  template <class Property>
  auto prefer(const Property& p) const {
    using Fork = asio::execution::relationship_t::fork_t;
    // A polymorphic executor hands the property over wrapped as preferable only.
    constexpr bool kFork = std::is_same_v<Property, Fork> ||
                           std::is_same_v<Property, asio::execution::prefer_only<Fork>>;
    if constexpr (Stay && kFork) {
      auto inner = asio::prefer(inner_, asio::execution::relationship.continuation);
      return SpanExecutor<decltype(inner), Stay>(std::move(inner), span_);
    } else {
      auto inner = asio::prefer(inner_, p);
      return SpanExecutor<decltype(inner), Stay>(std::move(inner), span_);
    }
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

namespace detail {

using IoExecutor = asio::io_context::executor_type;
using IoContinuation = std::decay_t<decltype(asio::prefer(
    std::declval<IoExecutor>(), asio::execution::relationship.continuation))>;
static_assert(
    std::is_same_v<std::decay_t<decltype(asio::prefer(std::declval<IoContinuation>(),
                                                      asio::execution::relationship.fork))>,
                   IoExecutor>);
static_assert(sizeof(SpanExecutor<IoExecutor>) <= 3 * sizeof(void*),
              "a runtime's span-carrying executor must fit in place in any_io_executor");

// Calls `f(executor)` with the span-carrying executor that `with_span` made `ex` of; false
// when it made none.
template <class F>
bool visit_span_executor(const asio::any_io_executor& ex, F&& f) {
  if (const auto* s = ex.target<SpanExecutor<IoExecutor, false>>()) return f(*s), true;
  if (const auto* s = ex.target<SpanExecutor<IoContinuation, true>>()) return f(*s), true;
  if (const auto* s = ex.target<SpanExecutor<asio::any_io_executor, false>>()) return f(*s), true;
  if (const auto* s = ex.target<SpanExecutor<asio::any_io_executor, true>>()) return f(*s), true;
  return false;
}

}  // namespace detail

// `ex` with `span` entered around every handler; with `stay`, posts stay on the posting thread
// (see the file comment). An executor that already carries a span is unwrapped first: the new
// span would be current in its handlers anyway.
inline asio::any_io_executor with_span(asio::any_io_executor ex, Span span, bool stay = false) {
  detail::visit_span_executor(ex, [&ex](const auto& own) { ex = own.inner(); });
  std::optional<detail::IoExecutor> io;
  if (const auto* e = ex.target<detail::IoExecutor>()) {
    io = *e;
  } else if (const auto* c = ex.target<detail::IoContinuation>()) {
    io = asio::prefer(*c, asio::execution::relationship.fork);
  }
  if (io) {
    if (stay) {
      return SpanExecutor<detail::IoContinuation, true>(
          asio::prefer(*io, asio::execution::relationship.continuation), std::move(span));
    }
    return SpanExecutor<detail::IoExecutor>(*io, std::move(span));
  }
  if (stay) {
    return SpanExecutor<asio::any_io_executor, true>(
        asio::prefer(std::move(ex), asio::execution::relationship.continuation), std::move(span));
  }
  return SpanExecutor<asio::any_io_executor>(std::move(ex), std::move(span));
}

// Runs `task` to its end inside `span` (on the calling task's executor) and answers its value.
// With an empty span the task simply runs. Cancellation of the caller reaches the task.
template <class T>
asio::awaitable<T> instrument(Span span, asio::awaitable<T> task) {
  if (!span) co_return co_await std::move(task);
  auto ex = co_await asio::this_coro::executor;
  // Already inside it (a span no layer looks at names its parent, trace.hpp): every resumption
  // of this task enters it anyway.
  bool inside = false;
  detail::visit_span_executor(ex,
                              [&](const auto& own) { inside = own.span().data() == span.data(); });
  if (inside) co_return co_await std::move(task);
  co_return co_await run_on(with_span(std::move(ex), std::move(span), /*stay=*/true),
                            std::move(task));
}

}  // namespace tolv::runtime::trace

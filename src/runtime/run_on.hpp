// run_on: runs a task on another executor and waits for its end in the calling task.
//
// The same as `co_await co_spawn(ex, task, use_awaitable)`, with one difference that matters:
// a cancellation of the caller reaches the task through a signal both sides own. Asio 1.81's
// co_spawn forwards it to `ex` with a pointer into the caller's frame; when the task finished
// before the forwarded cancellation ran there, the caller's resumption had already freed what
// the pointer named (a use-after-free, seen when a task waiting in `select` was aborted as a
// value arrived). Here the forwarded cancellation holds the signal it emits, and it is emitted
// on `ex`, where co_spawn's own handler runs it at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace tolv::runtime {
namespace asio = boost::asio;

// Runs `task` on `ex` to its end and answers its value (or rethrows its exception).
template <class T>
asio::awaitable<T> run_on(asio::any_io_executor ex, asio::awaitable<T> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  // Assigned before the task starts and cleared by the caller's resumption; both run in the
  // caller's context, as the caller's cancellation does.
  if (caller.is_connected()) {
    caller.assign([signal, ex](asio::cancellation_type type) {
      asio::post(ex, [signal, type] { signal->emit(type); });
    });
  }
  auto spawned = asio::co_spawn(ex, std::move(task),
                                asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  co_return co_await std::move(spawned);
}

}  // namespace tolv::runtime

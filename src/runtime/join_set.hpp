// JoinSet: spawns tasks and collects their results (or failures) in the order they finish.
//
// Each task runs on the executor given to `spawn` (behind a strand of its own, so that it can
// be cancelled safely from any thread). `join_next` answers the result of the next task to
// finish, or nothing once no task is left. A task that throws, or that was cancelled, yields a
// `JoinError` instead of a value. Destroying the set (or `abort_all`) cancels the tasks still
// running: each receives a terminal cancellation at its current wait, and their results are
// discarded. The set itself belongs to one task at a time; the spawned tasks may run anywhere.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/debug_form.hpp"
#include "runtime/park.hpp"

namespace tolv::runtime {

// Why a task yielded no value.
struct JoinError {
  enum class Kind { Panicked, Cancelled };
  Kind kind;
  // Panicked: the exception's message ("" when it carried none).
  std::string message;

  // "task panicked: {message}" (or "task panicked"), "task was cancelled".
  std::string display() const;
  // JoinError::Panicked("boom") / JoinError::Cancelled
  void debug_fmt(base::DebugWriter& w) const;

  // The error for a task that ended with `e`.
  static JoinError from_exception(std::exception_ptr e);
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

template <class T>
class JoinSet {
 public:
  JoinSet() : s_(std::make_shared<State>()) {}
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&& o) noexcept {
    if (this != &o) {
      if (s_) abort_all();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() {
    if (s_) abort_all();
  }

  // Starts `task` on `ex` at once.
  template <class Executor>
  void spawn(const Executor& ex, asio::awaitable<T> task) {
    auto strand = asio::make_strand(asio::any_io_executor(ex));
    auto signal = std::make_shared<asio::cancellation_signal>();
    uint64_t id;
    {
      std::lock_guard lk(s_->mu);
      id = s_->next_id++;
      s_->running.emplace(id, Running{signal, strand});
    }
    std::weak_ptr<State> weak = s_;
    auto done = [weak, id, signal](std::exception_ptr e, auto&&... value) {
      auto st = weak.lock();
      if (!st) return;
      JoinResult<T> r = e ? JoinResult<T>(std::unexpected(JoinError::from_exception(e)))
                          : JoinResult<T>(std::forward<decltype(value)>(value)...);
      detail::Wakeups w;
      std::lock_guard lk(st->mu);
      if (st->running.erase(id) == 0) return;  // aborted: discarded
      st->finished.push_back(std::move(r));
      detail::wake_all(st->waiters, w);
    };
    asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), done));
  }

  // The result of the next task to finish; nothing when the set holds no task. A cancellation
  // while waiting throws operation_aborted and loses no result.
  asio::awaitable<std::optional<JoinResult<T>>> join_next() {
    for (;;) {
      auto* st = s_.get();
      {
        std::lock_guard lk(st->mu);
        if (!st->finished.empty()) {
          JoinResult<T> r = std::move(st->finished.front());
          st->finished.pop_front();
          co_return std::optional<JoinResult<T>>(std::move(r));
        }
        if (st->running.empty()) co_return std::nullopt;
      }
      const auto parked = co_await detail::park(s_, [st](detail::Parked& p) {
        if (!st->finished.empty() || st->running.empty()) return false;
        st->waiters.push_back(std::move(p));
        return true;
      });
      detail::throw_if(parked);
    }
  }

  // Tasks running or finished and not yet joined.
  size_t size() const {
    std::lock_guard lk(s_->mu);
    return s_->running.size() + s_->finished.size();
  }
  bool empty() const { return size() == 0; }

  // Cancels every running task and forgets them and every unjoined result.
  void abort_all() {
    std::map<uint64_t, Running> running;
    {
      detail::Wakeups w;
      std::lock_guard lk(s_->mu);
      running.swap(s_->running);
      s_->finished.clear();
      detail::wake_all(s_->waiters, w);
    }
    for (auto& [id, r] : running) {
      asio::post(r.strand, [sig = r.signal] { sig->emit(asio::cancellation_type::terminal); });
    }
  }

 private:
  struct Running {
    std::shared_ptr<asio::cancellation_signal> signal;
    asio::strand<asio::any_io_executor> strand;
  };
  struct State : detail::ParkState {
    std::map<uint64_t, Running> running;
    std::deque<JoinResult<T>> finished;
    std::deque<detail::Parked> waiters;
    void cancel_locked(uint64_t id, detail::Wakeups& w) override {
      detail::abort_parked(waiters, id, w);
    }
  };
  std::shared_ptr<State> s_;
};

}  // namespace tolv::runtime

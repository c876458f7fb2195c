// Parking of suspended tasks for the runtime's primitives (internal).
//
// A primitive keeps its state behind one std::mutex and parks each task that has to wait as a
// `Parked` entry in one of its queues. Waking a parked task never runs it inline: the wake-up
// is posted to the task's own executor, after the primitive's mutex has been released, so a
// task resumes on its own runtime whatever thread released it. A parked task counts as
// outstanding work of its executor until it is woken.
//
// Cancellation: when the awaiting operation has a connected cancellation slot (for example the
// losing side of `a || b`), a cancellation removes the entry through `cancel(id)` of the state,
// which then wakes the task with `operation_aborted`. An entry that was already woken is gone
// from the queues, so a late cancellation changes nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace tolv::runtime {
namespace asio = boost::asio;
}  // namespace tolv::runtime

namespace tolv::runtime::detail {

using boost::system::error_code;

// Resumes one parked task on its own executor; called at most once.
using Wake = std::move_only_function<void(error_code)>;

template <class Handler>
Wake make_wake(Handler handler) {
  auto work = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
  return [h = std::move(handler), work = std::move(work)](error_code ec) mutable {
    asio::post(work, asio::append(std::move(h), ec));
  };
}

struct Parked {
  uint64_t id = 0;
  // What the task waits for, in the primitive's own terms.
  int kind = 0;
  Wake wake;
};

// Wake-ups collected under a primitive's mutex and run after it is released.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { run(); }

  void add(Parked&& p, error_code ec = {}) { items_.emplace_back(std::move(p.wake), ec); }
  void run() {
    auto items = std::move(items_);
    items_.clear();
    for (auto& [wake, ec] : items) wake(ec);
  }

 private:
  std::vector<std::pair<Wake, error_code>> items_;
};

// Removes the entry `id` from `q` into `out`; true when found.
inline bool take_parked(std::deque<Parked>& q, uint64_t id, std::optional<Parked>& out) {
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (it->id == id) {
      out.emplace(std::move(*it));
      q.erase(it);
      return true;
    }
  }
  return false;
}

// Removes the entry `id` from `q` and adds its wake-up, with operation_aborted, to `w`; true
// when found. All a cancellation has to do where a departing waiter lets no one else in.
inline bool abort_parked(std::deque<Parked>& q, uint64_t id, Wakeups& w) {
  std::optional<Parked> gone;
  if (!take_parked(q, id, gone)) return false;
  w.add(std::move(*gone), asio::error::operation_aborted);
  return true;
}

inline void wake_all(std::deque<Parked>& q, Wakeups& w) {
  while (!q.empty()) {
    w.add(std::move(q.front()));
    q.pop_front();
  }
}

// The common part of every primitive's shared state.
struct ParkState {
  std::mutex mu;
  uint64_t next_id = 1;

  virtual ~ParkState() = default;
  // Under `mu`: removes the parked entry `id` if it is still parked, adding its wake-up (with
  // operation_aborted) and any wake-ups its departure allows to `w`.
  virtual void cancel_locked(uint64_t id, Wakeups& w) = 0;

  void cancel(uint64_t id) {
    Wakeups w;
    std::lock_guard lk(mu);
    cancel_locked(id, w);
  }
};

// Suspends the calling coroutine. `enqueue(Parked&)` runs under `state->mu`: it either moves
// the entry into one of the state's queues (returns true: the task waits) or leaves it alone
// (returns false: the condition already holds and the task resumes at once). Completes with
// the error code its wake-up carries (operation_aborted after a cancellation).
template <class State, class Enqueue>
asio::awaitable<error_code> park(std::shared_ptr<State> state, Enqueue enqueue) {
  auto initiation = [](auto handler, std::shared_ptr<State> st, Enqueue enq) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    Parked p;
    p.wake = make_wake(std::move(handler));
    bool parked;
    {
      std::lock_guard lk(st->mu);
      p.id = st->next_id++;
      const uint64_t id = p.id;
      if (slot.is_connected()) {
        std::weak_ptr<ParkState> weak = st;
        slot.assign([weak, id](asio::cancellation_type) {
          if (auto s = weak.lock()) s->cancel(id);
        });
      }
      parked = enq(p);
    }
    if (!parked) p.wake(error_code{});
  };
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>,
                                            void(error_code)>(
      initiation, asio::as_tuple(asio::use_awaitable), std::move(state), std::move(enqueue));
  co_return ec;
}

// Throws the awaitable convention's system_error for a failed wait (a cancellation).
inline void throw_if(error_code ec) {
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace tolv::runtime::detail

// Random-fair selection between two channel receivers.
//
// `select` answers a value from whichever receiver has one first. When both have one, each
// call picks in a freshly drawn random order, so neither source can starve the other. Waiting
// takes nothing from either receiver, so a cancelled `select` loses no value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/mpsc.hpp"
#include "runtime/park.hpp"

namespace tolv::runtime {

namespace detail {
// A fair coin from a generator local to the calling thread.
bool coin_flip();

// One task parked in two states at once. The first wake-up of either entry resumes the task
// and withdraws the other entry; later wake-ups do nothing. Everything a wake-up or a
// cancellation needs is owned here, so neither can outlive what it touches, whatever thread
// it runs on (an Asio co_spawn in between used to forward a cancellation through a pointer
// into the waiting frame, which the wake-up could free first).
class EitherWait {
 public:
  explicit EitherWait(Wake wake) : wake_(std::move(wake)) {}

  // Under the lock of `state`: records entry `i` (0 or 1) unless the wait already ended, and
  // gives it its id. Answers false when the wait ended (no entry to park) and whether a
  // cancellation came first.
  bool begin_entry(int i, const std::shared_ptr<ParkState>& state, Parked& p, bool& cancelled) {
    std::lock_guard lk(mu_);
    cancelled = cancelled_;
    if (fired_ || cancelled_) return false;
    p.id = state->next_id++;
    states_[i] = state;
    ids_[i] = p.id;
    return true;
  }

  // Resumes the task with `ec` if nothing did yet, after withdrawing the entry other than
  // `from` (its wake-up then finds the wait over).
  void fire(int from, error_code ec) {
    Wake wake;
    std::weak_ptr<ParkState> other;
    uint64_t other_id = 0;
    {
      std::lock_guard lk(mu_);
      if (fired_) return;
      fired_ = true;
      wake = std::move(wake_);
      other = states_[1 - from];
      other_id = ids_[1 - from];
    }
    if (other_id != 0) {
      if (auto st = other.lock()) st->cancel(other_id);
    }
    wake(ec);
  }

  // Withdraws both entries; the first withdrawal resumes the task with operation_aborted.
  void cancel() {
    std::weak_ptr<ParkState> states[2];
    uint64_t ids[2];
    {
      std::lock_guard lk(mu_);
      cancelled_ = true;
      for (int i = 0; i < 2; ++i) {
        states[i] = states_[i];
        ids[i] = ids_[i];
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (ids[i] == 0) continue;
      if (auto st = states[i].lock()) st->cancel(ids[i]);
    }
  }

 private:
  std::mutex mu_;
  bool fired_ = false;
  bool cancelled_ = false;
  Wake wake_;
  std::weak_ptr<ParkState> states_[2];
  uint64_t ids_[2] = {0, 0};
};

// Like `park`, in two states at once: completes at the first wake-up of either entry (or at
// once when either condition already holds), or with operation_aborted when cancelled.
template <class S0, class E0, class S1, class E1>
asio::awaitable<error_code> park_either(std::shared_ptr<S0> s0, E0 enq0, std::shared_ptr<S1> s1,
                                        E1 enq1) {
  auto initiation = [](auto handler, std::shared_ptr<S0> s0, E0 enq0, std::shared_ptr<S1> s1,
                       E1 enq1) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto wait = std::make_shared<EitherWait>(make_wake(std::move(handler)));
    // Before any entry can fire, so that a wake-up never races the slot's assignment.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<EitherWait>(wait)](asio::cancellation_type) {
        if (auto w = weak.lock()) w->cancel();
      });
    }
    auto enter = [&wait](int i, auto& state, auto& enqueue) {
      Parked p;
      p.wake = [wait, i](error_code ec) { wait->fire(i, ec); };
      bool cancelled = false;
      bool parked = false;
      {
        std::lock_guard lk(state->mu);
        if (wait->begin_entry(i, state, p, cancelled)) parked = enqueue(p);
      }
      if (cancelled) {
        wait->fire(i, asio::error::operation_aborted);
      } else if (!parked) {
        wait->fire(i, error_code{});  // ready now, or the wait already ended: nothing to park
      }
    };
    enter(0, s0, enq0);
    enter(1, s1, enq1);
  };
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>,
                                            void(error_code)>(
      initiation, asio::as_tuple(asio::use_awaitable), std::move(s0), std::move(enq0),
      std::move(s1), std::move(enq1));
  co_return ec;
}

// Waits until either receiver is ready, taking nothing from either.
template <class A, class B>
asio::awaitable<void> either_ready(const Receiver<A>& a, const Receiver<B>& b) {
  const auto parked = co_await park_either(a.s_, Receiver<A>::enqueue_ready(a.s_.get()), b.s_,
                                           Receiver<B>::enqueue_ready(b.s_.get()));
  throw_if(parked);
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

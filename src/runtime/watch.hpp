// Watch: one value that a single sender replaces and any number of receivers follow.
//
// Receivers wait for the value to change, not for each value: several sends between two
// waits are seen as one change (coalescing), and a receiver reads the latest value. When the
// sender is destroyed the channel closes: a receiver's `changed` then answers false once it
// has seen the last value. Sends never wait and may come from any thread.
//
//   auto [tx, rx] = make_watch<uint64_t>(0);
//   tx.send(1);                        // false (and no change) when no receiver exists
//   while (co_await rx.changed()) use(rx.borrow());
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/park.hpp"

namespace tolv::runtime {

template <class T>
class WatchSender;

namespace detail {
template <class T>
struct WatchState : ParkState {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
  uint64_t version = 0;
  size_t receivers = 0;
  bool closed = false;
  std::deque<Parked> waiters;

  void cancel_locked(uint64_t id, Wakeups& w) override { abort_parked(waiters, id, w); }
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.s_, o.seen_) {}
  WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    --s_->receivers;
  }

  // Waits until the value differs from the one this receiver last saw and marks it seen: true.
  // False when the sender is gone and no unseen value is left. A cancellation while waiting
  // throws operation_aborted.
  asio::awaitable<bool> changed() {
    for (;;) {
      auto* st = s_.get();
      {
        std::lock_guard lk(st->mu);
        if (st->version != seen_) {
          seen_ = st->version;
          co_return true;
        }
        if (st->closed) co_return false;
      }
      const uint64_t seen = seen_;
      const auto parked = co_await detail::park(s_, [st, seen](detail::Parked& p) {
        if (st->version != seen || st->closed) return false;
        st->waiters.push_back(std::move(p));
        return true;
      });
      detail::throw_if(parked);
    }
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lk(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(s_->mu);
    return s_->version != seen_;
  }

 private:
  template <class U>
  friend class WatchSender;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, uint64_t seen)
      : s_(std::move(s)), seen_(seen) {
    std::lock_guard lk(s_->mu);
    ++s_->receivers;
  }
  std::shared_ptr<detail::WatchState<T>> s_;
  uint64_t seen_;
};

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&& o) noexcept : s_(std::move(o.s_)) {}
  WatchSender& operator=(WatchSender&& o) noexcept {
    WatchSender old(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() {
    if (!s_) return;
    detail::Wakeups w;
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    detail::wake_all(s_->waiters, w);
  }

  // Replaces the value and wakes the receivers. With no receiver the value is left as it was
  // and false is answered.
  bool send(T v) const {
    detail::Wakeups w;
    std::lock_guard lk(s_->mu);
    if (s_->receivers == 0) return false;
    replace_locked(std::move(v), w);
    return true;
  }
  // Replaces the value whether or not anyone receives; answers the previous value.
  T send_replace(T v) const {
    detail::Wakeups w;
    std::lock_guard lk(s_->mu);
    T old = std::move(s_->value);
    replace_locked(std::move(v), w);
    return old;
  }
  size_t receiver_count() const {
    std::lock_guard lk(s_->mu);
    return s_->receivers;
  }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    uint64_t v;
    {
      std::lock_guard lk(s_->mu);
      v = s_->version;
    }
    return WatchReceiver<T>(s_, v);
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  void replace_locked(T v, detail::Wakeups& w) const {
    s_->value = std::move(v);
    ++s_->version;
    detail::wake_all(s_->waiters, w);
  }
  std::shared_ptr<detail::WatchState<T>> s_;
};

// A watch channel holding `initial`; the receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(s, 0);
  return {WatchSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace tolv::runtime

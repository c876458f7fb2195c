// One-shot: one value from one sender to one receiver.
//
// `send` never waits. The receiver's `recv` answers the value, or nothing when the sender was
// destroyed without sending. Both ends are move-only and may live on different threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/park.hpp"

namespace tolv::runtime {

template <class T>
class OneShotReceiver;

namespace detail {
template <class T>
struct OneShotState : ParkState {
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::deque<Parked> waiters;

  void cancel_locked(uint64_t id, Wakeups& w) override { abort_parked(waiters, id, w); }
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&& o) noexcept : s_(std::move(o.s_)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    OneShotSender old(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { finish(std::nullopt); }

  // Delivers `v` and gives up the sender: true, or false when the receiver is already gone
  // (the value is dropped). REQUIRES: not sent before.
  bool send(T v) { return finish(std::move(v)); }
  bool is_closed() const {
    std::lock_guard lk(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  bool finish(std::optional<T> v) {
    if (!s_) return false;
    auto s = std::move(s_);
    detail::Wakeups w;
    std::lock_guard lk(s->mu);
    s->sender_alive = false;
    if (!s->receiver_alive) return false;
    s->value = std::move(v);
    detail::wake_all(s->waiters, w);
    return true;
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    OneShotReceiver old(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!s_) return;
    std::optional<T> dropped;
    std::lock_guard lk(s_->mu);
    s_->receiver_alive = false;
    dropped.swap(s_->value);
  }

  // Waits for the value; nothing when the sender went without sending. A cancellation while
  // waiting throws operation_aborted and loses nothing.
  asio::awaitable<std::optional<T>> recv() {
    auto* st = s_.get();
    const auto parked = co_await detail::park(s_, [st](detail::Parked& p) {
      if (!st->sender_alive) return false;
      st->waiters.push_back(std::move(p));
      return true;
    });
    detail::throw_if(parked);
    std::lock_guard lk(st->mu);
    std::optional<T> v;
    v.swap(st->value);
    co_return v;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace tolv::runtime

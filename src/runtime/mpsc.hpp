// A bounded multi-producer, single-consumer channel.
//
// Holds at most `capacity` values. `send` waits for room; `try_send` never waits and hands the
// value back when the channel is full or the receiver is gone, so it can be called from
// callbacks that must not suspend. The receiver gets values in the order they were queued and
// learns that the channel closed (every sender gone, queue drained) from an empty optional.
// Destroying the receiver drops the queued values and makes later sends fail. Senders are
// copyable handles; all ends may be used from any thread.
//
//   auto [tx, rx] = make_channel<Bytes>(256);
//   if (!tx.try_send(msg)) ...;                     // full or closed: the value comes back
//   while (auto v = co_await rx.recv()) use(*v);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/park.hpp"

namespace tolv::runtime {

template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;  // the value that was not sent
};

enum class TryRecvError { Empty, Disconnected };

template <class T>
class Receiver;

namespace detail {
// Waits until either receiver is ready (select.hpp).
template <class A, class B>
asio::awaitable<void> either_ready(const Receiver<A>& a, const Receiver<B>& b);

template <class T>
struct MpscState : ParkState {
  size_t capacity = 1;
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver_alive = true;
  std::deque<Parked> send_waiters;
  std::deque<Parked> recv_waiters;

  void cancel_locked(uint64_t id, Wakeups& w) override {
    if (!abort_parked(send_waiters, id, w)) abort_parked(recv_waiters, id, w);
  }
  void push_locked(T v, Wakeups& w) {
    queue.push_back(std::move(v));
    wake_all(recv_waiters, w);
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) {
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    detail::Wakeups w;
    std::lock_guard lk(s_->mu);
    if (--s_->senders == 0) detail::wake_all(s_->recv_waiters, w);
  }

  // Queues `v`, waiting for room: true, or false when the receiver is gone (the value is
  // dropped). A cancellation while waiting throws operation_aborted; nothing is queued then.
  asio::awaitable<bool> send(T v) const { return send_impl(s_, std::move(v)); }

  // Queues `v` without waiting, or hands it back (Full or Closed).
  std::expected<void, TrySendError<T>> try_send(T v) const {
    using K = typename TrySendError<T>::Kind;
    detail::Wakeups w;
    std::lock_guard lk(s_->mu);
    if (!s_->receiver_alive) return std::unexpected(TrySendError<T>{K::Closed, std::move(v)});
    if (s_->queue.size() >= s_->capacity)
      return std::unexpected(TrySendError<T>{K::Full, std::move(v)});
    s_->push_locked(std::move(v), w);
    return {};
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lk(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  static asio::awaitable<bool> send_impl(std::shared_ptr<detail::MpscState<T>> s, T v) {
    for (;;) {
      auto* st = s.get();
      {
        detail::Wakeups w;
        std::lock_guard lk(st->mu);
        if (!st->receiver_alive) co_return false;
        if (st->queue.size() < st->capacity) {
          st->push_locked(std::move(v), w);
          co_return true;
        }
      }
      const auto parked = co_await detail::park(s, [st](detail::Parked& p) {
        if (!st->receiver_alive || st->queue.size() < st->capacity) return false;
        st->send_waiters.push_back(std::move(p));
        return true;
      });
      detail::throw_if(parked);
    }
  }

  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::MpscState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    Receiver old(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!s_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    detail::Wakeups w;
    std::lock_guard lk(s_->mu);
    s_->receiver_alive = false;
    dropped.swap(s_->queue);
    detail::wake_all(s_->send_waiters, w);
  }

  // The next value, or nothing once every sender is gone and the queue is empty. A
  // cancellation while waiting throws operation_aborted and loses no value.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::move(*r);
      if (r.error() == TryRecvError::Disconnected) co_return std::nullopt;
      co_await ready();
    }
  }

  // Without waiting: a value, Empty, or Disconnected (every sender gone, queue empty).
  std::expected<T, TryRecvError> try_recv() {
    detail::Wakeups w;
    std::lock_guard lk(s_->mu);
    if (s_->queue.empty())
      return std::unexpected(s_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    if (!s_->send_waiters.empty()) {
      w.add(std::move(s_->send_waiters.front()));
      s_->send_waiters.pop_front();
    }
    return v;
  }

  // Waits until a value is queued or the channel is closed, taking nothing: cancelling it
  // loses nothing (the building block of `select`).
  asio::awaitable<void> ready() const {
    const auto parked = co_await detail::park(s_, enqueue_ready(s_.get()));
    detail::throw_if(parked);
  }

 private:
  template <class A, class B>
  friend asio::awaitable<void> detail::either_ready(const Receiver<A>&, const Receiver<B>&);

  // The enqueue step of parking until a value is queued or the channel is closed.
  static auto enqueue_ready(detail::MpscState<T>* st) {
    return [st](detail::Parked& p) {
      if (!st->queue.empty() || st->senders == 0) return false;
      st->recv_waiters.push_back(std::move(p));
      return true;
    };
  }

  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::MpscState<T>> s_;
};

// A channel of room for `capacity` (at least 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto s = std::make_shared<detail::MpscState<T>>();
  s->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tolv::runtime

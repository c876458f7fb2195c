// Broadcast: every receiver gets every value sent after it subscribed, in order.
//
// The channel keeps the last `capacity` values. Senders never wait: a receiver that falls more
// than `capacity` values behind loses the oldest ones, and its next `recv` answers
// `Lagged` with how many it skipped, then goes on with the oldest value still kept. The
// channel closes when every sender is gone; receivers drain what is kept first. Senders and
// receivers may be used from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include "base/debug_form.hpp"
#include "runtime/park.hpp"

namespace tolv::runtime {

struct BroadcastRecvError {
  enum class Kind { Lagged, Closed, Empty };
  Kind kind;
  // Lagged: the number of values this receiver skipped.
  uint64_t missed = 0;

  // Lagged(3), Closed, Empty
  void debug_fmt(base::DebugWriter& w) const {
    switch (kind) {
      case Kind::Lagged:
        w.tuple("Lagged").field(missed).finish();
        break;
      case Kind::Closed:
        w.raw("Closed");
        break;
      case Kind::Empty:
        w.raw("Empty");
        break;
    }
  }
};

namespace detail {
template <class T>
struct BroadcastState : ParkState {
  size_t capacity = 1;
  std::deque<T> kept;
  uint64_t head = 0;  // sequence number of kept.front()
  size_t senders = 0;
  size_t receivers = 0;
  std::deque<Parked> waiters;

  uint64_t tail() const { return head + kept.size(); }
  void cancel_locked(uint64_t id, Wakeups& w) override { abort_parked(waiters, id, w); }
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    BroadcastReceiver old(std::move(*this));
    s_ = std::move(o.s_);
    next_ = o.next_;
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    --s_->receivers;
  }

  // The next value; Lagged (once per gap) or Closed instead. A cancellation while waiting
  // throws operation_aborted and loses nothing.
  asio::awaitable<std::expected<T, BroadcastRecvError>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r || r.error().kind != BroadcastRecvError::Kind::Empty) co_return r;
      auto* st = s_.get();
      const uint64_t next = next_;
      const auto parked = co_await detail::park(s_, [st, next](detail::Parked& p) {
        if (next < st->tail() || st->senders == 0) return false;
        st->waiters.push_back(std::move(p));
        return true;
      });
      detail::throw_if(parked);
    }
  }

  // Without waiting: a value, Lagged, Closed or Empty.
  std::expected<T, BroadcastRecvError> try_recv() {
    using K = BroadcastRecvError::Kind;
    std::lock_guard lk(s_->mu);
    if (next_ < s_->head) {
      const uint64_t missed = s_->head - next_;
      next_ = s_->head;
      return std::unexpected(BroadcastRecvError{K::Lagged, missed});
    }
    if (next_ < s_->tail()) return s_->kept[next_++ - s_->head];
    return std::unexpected(BroadcastRecvError{s_->senders == 0 ? K::Closed : K::Empty, 0});
  }

 private:
  template <class U>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, uint64_t next)
      : s_(std::move(s)), next_(next) {}
  std::shared_ptr<detail::BroadcastState<T>> s_;
  uint64_t next_;
};

template <class T>
class BroadcastSender {
 public:
  // A channel keeping the last `capacity` (at least 1) values.
  explicit BroadcastSender(size_t capacity) : s_(std::make_shared<detail::BroadcastState<T>>()) {
    s_->capacity = capacity == 0 ? 1 : capacity;
    s_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() {
    if (!s_) return;
    detail::Wakeups w;
    std::lock_guard lk(s_->mu);
    if (--s_->senders == 0) detail::wake_all(s_->waiters, w);
  }

  // Sends to every current receiver without waiting; answers how many there were. With none
  // the value is dropped and 0 answered.
  size_t send(T v) const {
    detail::Wakeups w;
    std::lock_guard lk(s_->mu);
    if (s_->receivers == 0) return 0;
    s_->kept.push_back(std::move(v));
    if (s_->kept.size() > s_->capacity) {
      s_->kept.pop_front();
      ++s_->head;
    }
    detail::wake_all(s_->waiters, w);
    return s_->receivers;
  }
  // A receiver of every value sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lk(s_->mu);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->tail());
  }
  size_t receiver_count() const {
    std::lock_guard lk(s_->mu);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

}  // namespace tolv::runtime

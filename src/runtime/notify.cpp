/*
 * Keeps a permit flag and a queue of parked tasks under one mutex; a set permit implies an empty
 * queue.
 */
#include "runtime/notify.hpp"

namespace tolv::runtime {

struct Notify::State : detail::ParkState {
  bool permit = false;
  std::deque<detail::Parked> waiters;

  void cancel_locked(uint64_t id, detail::Wakeups& w) override {
    detail::abort_parked(waiters, id, w);
  }
};

Notify::Notify() : s_(std::make_shared<State>()) {}

void Notify::notify_one() const {
  // Declared before the lock, so it is destroyed after the unlock and posts the wake-up then.
  detail::Wakeups w;
  std::lock_guard lk(s_->mu);
  if (s_->waiters.empty()) {
    s_->permit = true;
    return;
  }
  w.add(std::move(s_->waiters.front()));
  s_->waiters.pop_front();
}

asio::awaitable<void> Notify::notified() const {
  {
    std::lock_guard lk(s_->mu);
    if (s_->permit) {
      s_->permit = false;
      co_return;
    }
  }
  State* st = s_.get();
  const auto parked = co_await detail::park(s_, [st](detail::Parked& p) {
    // Checked again because notify_one may have stored a permit since the first check released the
    // mutex.
    if (st->permit) {
      st->permit = false;
      return false;
    }
    st->waiters.push_back(std::move(p));
    return true;
  });
  detail::throw_if(parked);
}

}  // namespace tolv::runtime

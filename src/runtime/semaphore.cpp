/*
 * Keeps a permit count and a first-come queue of parked tasks under one mutex. Acquirers take a
 * free permit or park; a destroyed permit and add_permits both go through release_locked, which
 * serves the queue before leaving permits free. Permits share ownership of the state, so it
 * outlives the handles while one is held.
 */
#include "runtime/semaphore.hpp"

namespace tolv::runtime {

struct Semaphore::State : detail::ParkState {
  size_t permits = 0;
  std::deque<detail::Parked> waiters;

  void release_locked(size_t n, detail::Wakeups& w) {
    permits += n;
    while (permits > 0 && !waiters.empty()) {
      // The permit is charged here for the waiter, so the resumed acquire does not decrement
      // again: releasing 2 with 3 waiting wakes two and leaves 0.
      --permits;
      w.add(std::move(waiters.front()));
      waiters.pop_front();
    }
  }
  void cancel_locked(uint64_t id, detail::Wakeups& w) override {
    detail::abort_parked(waiters, id, w);
  }
};

Semaphore::Semaphore(size_t permits) : s_(std::make_shared<State>()) { s_->permits = permits; }

asio::awaitable<SemaphorePermit> Semaphore::acquire() const { return acquire_impl(s_); }

asio::awaitable<SemaphorePermit> Semaphore::acquire_impl(std::shared_ptr<State> s) {
  {
    std::lock_guard lk(s->mu);
    if (s->permits > 0 && s->waiters.empty()) {
      --s->permits;
      co_return SemaphorePermit(s);
    }
  }
  State* st = s.get();
  const auto parked = co_await detail::park(s, [st](detail::Parked& p) {
    // A permit may have come back since the first check unlocked; false takes it without waiting.
    if (st->permits > 0 && st->waiters.empty()) {
      --st->permits;
      return false;
    }
    st->waiters.push_back(std::move(p));
    return true;
  });
  detail::throw_if(parked);
  co_return SemaphorePermit(std::move(s));
}

std::optional<SemaphorePermit> Semaphore::try_acquire() const {
  std::lock_guard lk(s_->mu);
  if (s_->permits == 0 || !s_->waiters.empty()) return std::nullopt;
  --s_->permits;
  return SemaphorePermit(s_);
}

void Semaphore::add_permits(size_t n) const {
  // Declared before the lock so that it is destroyed after the mutex is released.
  detail::Wakeups w;
  std::lock_guard lk(s_->mu);
  s_->release_locked(n, w);
}

size_t Semaphore::available_permits() const {
  std::lock_guard lk(s_->mu);
  return s_->permits;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    // The old permit goes back when this block ends, after the new one is in place.
    SemaphorePermit old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (!s_) return;
  detail::Wakeups w;
  std::lock_guard lk(s_->mu);
  s_->release_locked(1, w);
}

}  // namespace tolv::runtime

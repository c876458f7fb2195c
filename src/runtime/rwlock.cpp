/*
 * Keeps the state of a reader-writer lock: a count of readers plus one exclusive slot that is
 * free, upgradable, pending for a writer or held by one. The try calls take a mode at once or
 * change nothing; the awaitable ones test again and otherwise park the task in the reader queue,
 * the exclusive queue or the single pending place. Releases and downgrades assign the mode to
 * waiters before waking them, so a resumed task already holds it.
 */
#include "runtime/rwlock.hpp"

namespace tolv::runtime::detail {

bool RwLockCore::try_read() {
  std::lock_guard lk(mu);
  if (exclusive_ == Exclusive::WriterPending || exclusive_ == Exclusive::Writer) return false;
  ++readers_;
  return true;
}

bool RwLockCore::try_upgradable() {
  std::lock_guard lk(mu);
  // A queued request also refuses this attempt, so it cannot overtake the arrival order.
  if (exclusive_ != Exclusive::None || !exclusive_waiters_.empty()) return false;
  exclusive_ = Exclusive::Upgradable;
  return true;
}

bool RwLockCore::try_write() {
  std::lock_guard lk(mu);
  if (exclusive_ != Exclusive::None || !exclusive_waiters_.empty() || readers_ != 0) return false;
  exclusive_ = Exclusive::Writer;
  return true;
}

bool RwLockCore::try_upgrade() {
  std::lock_guard lk(mu);
  // Relies on the caller holding the upgradable mode: exclusive_ is not checked, and readers_ does
  // not include the caller.
  if (readers_ != 0) return false;
  exclusive_ = Exclusive::Writer;
  return true;
}

asio::awaitable<void> RwLockCore::read(std::shared_ptr<RwLockCore> self) {
  RwLockCore* c = self.get();
  const auto parked = co_await park(std::move(self), [c](Parked& p) {
    // Tested again because the lock may have changed since a failed try_read.
    if (c->exclusive_ != Exclusive::WriterPending && c->exclusive_ != Exclusive::Writer) {
      ++c->readers_;
      return false;
    }
    p.kind = kRead;
    c->read_waiters_.push_back(std::move(p));
    return true;
  });
  throw_if(parked);
}

asio::awaitable<void> RwLockCore::upgradable(std::shared_ptr<RwLockCore> self) {
  RwLockCore* c = self.get();
  const auto parked = co_await park(std::move(self), [c](Parked& p) {
    if (c->exclusive_ == Exclusive::None && c->exclusive_waiters_.empty()) {
      c->exclusive_ = Exclusive::Upgradable;
      return false;
    }
    p.kind = kUpgradable;
    c->exclusive_waiters_.push_back(std::move(p));
    return true;
  });
  throw_if(parked);
}

asio::awaitable<void> RwLockCore::write(std::shared_ptr<RwLockCore> self) {
  RwLockCore* c = self.get();
  const auto parked = co_await park(std::move(self), [c](Parked& p) {
    p.kind = kWrite;
    if (c->exclusive_ == Exclusive::None && c->exclusive_waiters_.empty()) {
      if (c->readers_ == 0) {
        c->exclusive_ = Exclusive::Writer;
        return false;
      }
      // Claiming the slot now turns new readers away, so readers_ can only fall until release_read
      // hands over to pending_.
      c->exclusive_ = Exclusive::WriterPending;
      c->pending_.emplace(std::move(p));
      return true;
    }
    c->exclusive_waiters_.push_back(std::move(p));
    return true;
  });
  throw_if(parked);
}

asio::awaitable<void> RwLockCore::upgrade(std::shared_ptr<RwLockCore> self) {
  RwLockCore* c = self.get();
  const auto parked = co_await park(std::move(self), [c](Parked& p) {
    if (c->readers_ == 0) {
      c->exclusive_ = Exclusive::Writer;
      return false;
    }
    p.kind = kUpgrade;
    c->exclusive_ = Exclusive::WriterPending;
    c->pending_.emplace(std::move(p));
    return true;
  });
  throw_if(parked);
}

void RwLockCore::release_read() {
  // Declared before the lock guard, so it is destroyed after mu is unlocked.
  Wakeups w;
  std::lock_guard lk(mu);
  --readers_;
  if (readers_ == 0 && exclusive_ == Exclusive::WriterPending && pending_) {
    exclusive_ = Exclusive::Writer;
    w.add(std::move(*pending_));
    pending_.reset();
  }
}

void RwLockCore::release_upgradable() {
  Wakeups w;
  std::lock_guard lk(mu);
  exclusive_ = Exclusive::None;
  settle_exclusive_locked(w);
}

void RwLockCore::release_write() {
  Wakeups w;
  std::lock_guard lk(mu);
  exclusive_ = Exclusive::None;
  // Readers go first, so settle_exclusive_locked sees the new count: with 2 waiting readers and a
  // queued write, readers_ becomes 2 and the write turns pending.
  admit_readers_locked(w);
  settle_exclusive_locked(w);
}

void RwLockCore::downgrade() {
  Wakeups w;
  std::lock_guard lk(mu);
  // The slot never passes through None here, so queued exclusive requests stay queued.
  exclusive_ = Exclusive::Upgradable;
  admit_readers_locked(w);
}

void RwLockCore::admit_readers_locked(Wakeups& w) {
  // Counts the readers on their behalf; a resumed read() does not increment again.
  readers_ += read_waiters_.size();
  wake_all(read_waiters_, w);
}

// Hands the exclusive side to the first waiter once nobody holds it.
void RwLockCore::settle_exclusive_locked(Wakeups& w) {
  if (exclusive_ != Exclusive::None || exclusive_waiters_.empty()) return;
  Parked next = std::move(exclusive_waiters_.front());
  exclusive_waiters_.pop_front();
  // An upgradable request is granted whatever readers_ is; a write needs it to be zero.
  if (next.kind == kUpgradable) {
    exclusive_ = Exclusive::Upgradable;
    w.add(std::move(next));
  } else if (readers_ == 0) {
    exclusive_ = Exclusive::Writer;
    w.add(std::move(next));
  } else {
    exclusive_ = Exclusive::WriterPending;
    pending_.emplace(std::move(next));
  }
}

void RwLockCore::cancel_locked(uint64_t id, Wakeups& w) {
  if (abort_parked(read_waiters_, id, w) || abort_parked(exclusive_waiters_, id, w)) return;
  if (!pending_ || pending_->id != id) return;
  // Saved before the move and reset below, since the kind decides what the slot falls back to.
  const int kind = pending_->kind;
  w.add(std::move(*pending_), asio::error::operation_aborted);
  pending_.reset();
  if (kind == kUpgrade) {
    // Back to upgradable; the cancelled upgrade's guard releases it as it unwinds.
    exclusive_ = Exclusive::Upgradable;
    admit_readers_locked(w);
  } else {
    // A cancelled direct write held nothing, so the slot is freed for the next in line.
    exclusive_ = Exclusive::None;
    admit_readers_locked(w);
    settle_exclusive_locked(w);
  }
}

RwLockCore::Snapshot RwLockCore::snapshot() {
  std::lock_guard lk(mu);
  return Snapshot{readers_, exclusive_ == Exclusive::Upgradable, exclusive_ == Exclusive::Writer,
                  exclusive_ == Exclusive::WriterPending,
                  read_waiters_.size() + exclusive_waiters_.size() + (pending_ ? 1 : 0)};
}

}  // namespace tolv::runtime::detail

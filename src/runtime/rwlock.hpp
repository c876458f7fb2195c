// An asynchronous reader-writer lock with read, upgradable-read and write modes.
//
//   read        shared; waits only while a writer holds the lock or is about to (see upgrade).
//   upgradable  shared with readers, exclusive against other upgradable holders and writers.
//   write       exclusive.
//
// An upgradable holder can upgrade to write: from that moment new readers wait, and the upgrade
// completes when the readers present have left. A write guard downgrades back to upgradable
// read without letting another upgradable holder or writer in between. A direct write
// acquisition first waits for the upgradable holder (if any; requests for the exclusive side
// are served in arrival order), then, blocking new readers, for the readers present.
//
// `RwLock<T>` is a shared handle: copies refer to the same lock and value. Guards own a
// reference to the lock, so they may be held across `co_await`, moved between tasks and
// threads, and keep the value alive after every handle is gone. A guard releases its mode when
// destroyed. The lock is safe to use from any thread; acquisitions are awaitables that never
// block a thread. An acquisition that is cancelled while it waits throws
// `boost::system::system_error` (operation_aborted) and holds nothing; a cancelled upgrade
// releases the upgradable read it was given.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/park.hpp"

namespace tolv::runtime {

namespace detail {

class RwLockCore : public ParkState {
 public:
  // Non-waiting attempts; true when the mode was taken.
  bool try_read();
  bool try_upgradable();
  bool try_write();
  // From upgradable to write without waiting: true when no reader is present.
  bool try_upgrade();

  static asio::awaitable<void> read(std::shared_ptr<RwLockCore> self);
  static asio::awaitable<void> upgradable(std::shared_ptr<RwLockCore> self);
  static asio::awaitable<void> write(std::shared_ptr<RwLockCore> self);
  // REQUIRES: the caller holds the upgradable mode, which it gives up in exchange.
  static asio::awaitable<void> upgrade(std::shared_ptr<RwLockCore> self);

  void release_read();
  void release_upgradable();
  void release_write();
  // Write to upgradable, letting waiting readers in.
  void downgrade();

  // For tests and diagnostics: a consistent snapshot.
  struct Snapshot {
    size_t readers;
    bool upgradable;
    bool writer;
    bool writer_pending;
    size_t waiting;
  };
  Snapshot snapshot();

  void cancel_locked(uint64_t id, Wakeups& w) override;

 private:
  enum class Exclusive { None, Upgradable, WriterPending, Writer };
  enum Kind { kRead = 0, kUpgradable = 1, kWrite = 2, kUpgrade = 3 };

  void admit_readers_locked(Wakeups& w);
  void settle_exclusive_locked(Wakeups& w);

  size_t readers_ = 0;  // the upgradable holder is not counted
  Exclusive exclusive_ = Exclusive::None;
  std::deque<Parked> read_waiters_;
  std::deque<Parked> exclusive_waiters_;  // kUpgradable or kWrite, in arrival order
  std::optional<Parked> pending_;         // kWrite or kUpgrade waiting for readers to leave
};

}  // namespace detail

template <class T>
class RwLock;
template <class T>
class WriteGuard;
template <class T>
class UpgradableGuard;

namespace detail {
template <class T>
struct RwLockShared {
  template <class... A>
  explicit RwLockShared(A&&... a) : value(std::forward<A>(a)...) {}
  RwLockCore core;
  T value;

  static std::shared_ptr<RwLockCore> core_of(const std::shared_ptr<RwLockShared>& s) {
    return std::shared_ptr<RwLockCore>(s, &s->core);
  }
};

// Releases one mode on destruction; move-only.
template <class T, void (RwLockCore::*Release)()>
class GuardBase {
 public:
  GuardBase(GuardBase&& o) noexcept : s_(std::move(o.s_)) {}
  GuardBase& operator=(GuardBase&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  GuardBase(const GuardBase&) = delete;
  GuardBase& operator=(const GuardBase&) = delete;
  ~GuardBase() { reset(); }

  // False for a guard that was moved from or released.
  explicit operator bool() const { return s_ != nullptr; }
  // Releases the mode now.
  void reset() {
    if (s_) {
      auto s = std::move(s_);
      (s->core.*Release)();
    }
  }

 protected:
  GuardBase() = default;
  explicit GuardBase(std::shared_ptr<RwLockShared<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<RwLockShared<T>> take() { return std::move(s_); }
  std::shared_ptr<RwLockShared<T>> s_;
};
}  // namespace detail

template <class T>
class ReadGuard : public detail::GuardBase<T, &detail::RwLockCore::release_read> {
 public:
  // An empty guard that holds nothing.
  ReadGuard() = default;

  const T& operator*() const { return this->s_->value; }
  const T* operator->() const { return &this->s_->value; }

 private:
  friend class RwLock<T>;
  using detail::GuardBase<T, &detail::RwLockCore::release_read>::GuardBase;
};

template <class T>
class UpgradableGuard : public detail::GuardBase<T, &detail::RwLockCore::release_upgradable> {
 public:
  // An empty guard that holds nothing.
  UpgradableGuard() = default;

  const T& operator*() const { return this->s_->value; }
  const T* operator->() const { return &this->s_->value; }

  // Waits until the readers present have left (new readers wait from now on) and turns the
  // guard into a write guard. REQUIRES: the guard holds its mode.
  static asio::awaitable<WriteGuard<T>> upgrade(UpgradableGuard g);
  // The write guard at once when no reader is present; otherwise the guard back unchanged.
  static std::expected<WriteGuard<T>, UpgradableGuard> try_upgrade(UpgradableGuard g);

 private:
  friend class RwLock<T>;
  friend class WriteGuard<T>;
  using detail::GuardBase<T, &detail::RwLockCore::release_upgradable>::GuardBase;
};

template <class T>
class WriteGuard : public detail::GuardBase<T, &detail::RwLockCore::release_write> {
 public:
  // An empty guard that holds nothing.
  WriteGuard() = default;

  T& operator*() const { return this->s_->value; }
  T* operator->() const { return &this->s_->value; }

  // Back to upgradable read without release: no other upgradable holder or writer can come in
  // between; waiting readers are let in. REQUIRES: the guard holds its mode.
  static UpgradableGuard<T> downgrade(WriteGuard g) {
    auto s = g.take();
    s->core.downgrade();
    return UpgradableGuard<T>(std::move(s));
  }

 private:
  friend class RwLock<T>;
  friend class UpgradableGuard<T>;
  using detail::GuardBase<T, &detail::RwLockCore::release_write>::GuardBase;
};

template <class T>
class RwLock {
 public:
  // A new lock around a value built from `args`.
  template <class... A>
  explicit RwLock(std::in_place_t, A&&... args)
      : s_(std::make_shared<detail::RwLockShared<T>>(std::forward<A>(args)...)) {}
  explicit RwLock(T value) : RwLock(std::in_place, std::move(value)) {}

  // The acquisitions hold their own reference to the lock, so the handle they were called on
  // need not outlive them.
  asio::awaitable<ReadGuard<T>> read() const { return read_impl(s_); }
  asio::awaitable<UpgradableGuard<T>> upgradable_read() const { return upgradable_impl(s_); }
  asio::awaitable<WriteGuard<T>> write() const { return write_impl(s_); }

  std::optional<ReadGuard<T>> try_read() const {
    if (s_->core.try_read()) return ReadGuard<T>(s_);
    return std::nullopt;
  }
  std::optional<UpgradableGuard<T>> try_upgradable_read() const {
    if (s_->core.try_upgradable()) return UpgradableGuard<T>(s_);
    return std::nullopt;
  }
  std::optional<WriteGuard<T>> try_write() const {
    if (s_->core.try_write()) return WriteGuard<T>(s_);
    return std::nullopt;
  }

  detail::RwLockCore::Snapshot snapshot() const { return s_->core.snapshot(); }
  // Two handles of the same lock compare equal.
  bool operator==(const RwLock& o) const { return s_ == o.s_; }

 private:
  using Shared = detail::RwLockShared<T>;
  static asio::awaitable<ReadGuard<T>> read_impl(std::shared_ptr<Shared> s) {
    if (!s->core.try_read()) co_await detail::RwLockCore::read(Shared::core_of(s));
    co_return ReadGuard<T>(std::move(s));
  }
  static asio::awaitable<UpgradableGuard<T>> upgradable_impl(std::shared_ptr<Shared> s) {
    if (!s->core.try_upgradable()) co_await detail::RwLockCore::upgradable(Shared::core_of(s));
    co_return UpgradableGuard<T>(std::move(s));
  }
  static asio::awaitable<WriteGuard<T>> write_impl(std::shared_ptr<Shared> s) {
    if (!s->core.try_write()) co_await detail::RwLockCore::write(Shared::core_of(s));
    co_return WriteGuard<T>(std::move(s));
  }

  std::shared_ptr<detail::RwLockShared<T>> s_;
};

template <class T>
asio::awaitable<WriteGuard<T>> UpgradableGuard<T>::upgrade(UpgradableGuard g) {
  auto core = detail::RwLockShared<T>::core_of(g.s_);
  if (!g.s_->core.try_upgrade()) {
    // While suspended the guard stays in this frame: a cancellation unwinds it, which releases
    // the upgradable read.
    co_await detail::RwLockCore::upgrade(core);
  }
  co_return WriteGuard<T>(g.take());
}

template <class T>
std::expected<WriteGuard<T>, UpgradableGuard<T>> UpgradableGuard<T>::try_upgrade(
    UpgradableGuard g) {
  if (g.s_->core.try_upgrade()) return WriteGuard<T>(g.take());
  return std::unexpected(std::move(g));
}

}  // namespace tolv::runtime

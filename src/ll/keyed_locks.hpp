// `KeyedLocks<K>`: one task-level lock per key, made when first asked for and forgotten once
// nobody holds it or waits for it. The path API serialises the creations appends make of one
// path with it, the inode layer the resets of one repository.
//
// `KeyedGates<K>`: the same with a reader-writer lock per key. Shared holders go on beside each
// other; an exclusive holder goes alone, and once it waits, shared requests that come after it
// wait behind it (a stream of shared holders does not keep it out). The inode layer keeps the
// switches of a repository's change apart from the writes to the repository with it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "runtime/rwlock.hpp"
#include "runtime/semaphore.hpp"

namespace tolv::ll {

namespace asio = boost::asio;

template <class K>
class KeyedLocks {
 public:
  // Waits for the key's lock; it is held until the result is dropped (by any thread).
  asio::awaitable<std::shared_ptr<void>> hold(K key) {
    std::shared_ptr<runtime::Semaphore> sem;
    {
      std::lock_guard lk(state_->mu);  // the map only, never a wait
      auto& slot = state_->locks[key];
      sem = slot.lock();
      if (!sem) {
        sem = std::make_shared<runtime::Semaphore>(1);
        slot = sem;
      }
    }
    auto permit = co_await sem->acquire();
    auto held = std::make_shared<Held>();
    held->state = state_;
    held->key = std::move(key);
    held->sem = std::move(sem);
    held->permit = std::move(permit);
    co_return held;
  }

  // Keys with a lock held or waited for.
  size_t size() const {
    std::lock_guard lk(state_->mu);
    return state_->locks.size();
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::map<K, std::weak_ptr<runtime::Semaphore>> locks;
  };
  struct Held {
    std::shared_ptr<State> state;
    K key{};
    std::shared_ptr<runtime::Semaphore> sem;
    runtime::SemaphorePermit permit;
    ~Held() {
      permit = runtime::SemaphorePermit();
      sem.reset();
      if (!state) return;
      std::lock_guard lk(state->mu);
      auto it = state->locks.find(key);
      if (it != state->locks.end() && it->second.expired()) state->locks.erase(it);
    }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class K>
class KeyedGates {
 public:
  // Wait for the key's gate in shared, respectively exclusive, mode; it is held until the
  // result is dropped (by any thread). A task must not ask for a gate it holds: a shared
  // request waits behind an exclusive one that waits for the holder.
  asio::awaitable<std::shared_ptr<void>> shared(K key) {
    auto held = std::make_shared<Held<runtime::ReadGuard<Unit>>>(state_, std::move(key));
    held->guard = co_await held->lock->read();
    co_return held;
  }
  asio::awaitable<std::shared_ptr<void>> exclusive(K key) {
    auto held = std::make_shared<Held<runtime::WriteGuard<Unit>>>(state_, std::move(key));
    held->guard = co_await held->lock->write();
    co_return held;
  }

  // Keys with a gate held or waited for.
  size_t size() const {
    std::lock_guard lk(state_->mu);
    return state_->gates.size();
  }

 private:
  using Unit = std::monostate;
  using Lock = runtime::RwLock<Unit>;
  struct State {
    mutable std::mutex mu;
    std::map<K, std::weak_ptr<Lock>> gates;
  };
  template <class Guard>
  struct Held {
    Held(std::shared_ptr<State> s, K k) : state(std::move(s)), key(std::move(k)) {
      std::lock_guard lk(state->mu);  // the map only, never a wait
      auto& slot = state->gates[key];
      lock = slot.lock();
      if (!lock) {
        lock = std::make_shared<Lock>(Unit{});
        slot = lock;
      }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      guard.reset();
      lock.reset();
      std::lock_guard lk(state->mu);
      auto it = state->gates.find(key);
      if (it != state->gates.end() && it->second.expired()) state->gates.erase(it);
    }
    std::shared_ptr<State> state;
    K key;
    std::shared_ptr<Lock> lock;
    Guard guard;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tolv::ll

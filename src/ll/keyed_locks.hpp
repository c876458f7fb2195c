// `KeyedLocks<K>`: one task-level lock per key, made when first asked for and forgotten once
// nobody holds it or waits for it. The path API serialises the creations appends make of one
// path with it, the inode layer the resets of one repository.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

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

}  // namespace tolv::ll

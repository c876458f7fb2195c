// A counting semaphore for tasks: permits are handed out in the order tasks asked for them.
//
// `Semaphore` is a shared handle (copies refer to the same semaphore); a `SemaphorePermit`
// owns a reference to it and gives its permit back when destroyed, so it may be held across
// `co_await` and moved between tasks. Safe to use from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/park.hpp"

namespace tolv::runtime {

class SemaphorePermit;

class Semaphore {
 public:
  explicit Semaphore(size_t permits);

  // Waits for a permit. A cancellation while waiting throws operation_aborted.
  asio::awaitable<SemaphorePermit> acquire() const;
  // A permit at once, or nothing when none is free or others are already waiting.
  std::optional<SemaphorePermit> try_acquire() const;
  // Adds permits (waking waiters).
  void add_permits(size_t n) const;
  size_t available_permits() const;

  struct State;

 private:
  static asio::awaitable<SemaphorePermit> acquire_impl(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

class SemaphorePermit {
 public:
  // An empty permit that holds nothing.
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : s_(std::move(o.s_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  // Keeps the permit out of the semaphore for good.
  void forget() { s_.reset(); }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<Semaphore::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Semaphore::State> s_;
};

}  // namespace tolv::runtime

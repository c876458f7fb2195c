// Notify: wakes one waiting task, or stores one permit for the next task that waits.
//
// `notify_one` never waits and may be called from any thread, including from inside callbacks
// that must not suspend. Any number of notifications given while nobody waits are stored as
// one permit, so a burst of signals wakes a waiter once. `Notify` is a shared handle: copies
// refer to the same notifier.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "runtime/park.hpp"

namespace tolv::runtime {

class Notify {
 public:
  Notify();

  // Wakes the longest-waiting task, or stores the permit when none waits.
  void notify_one() const;
  // Completes at once when a permit is stored (consuming it), else when notified. A
  // cancellation while waiting throws operation_aborted and consumes nothing.
  asio::awaitable<void> notified() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tolv::runtime

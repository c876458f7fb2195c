// `LeakyBucket`: the write log's sweeper, a periodic drain of entries left dirty.
//
// One sweep task per write log wakes every `sweep_period` (missed ticks are skipped, not made
// up) and flushes, one after the other in ascending inode order, each entry that is dirty, not
// being flushed, and idle for `idle_delay` or dirty for `max_delay`. A failed flush is logged at
// WARN ("write_wal sweeper: flush failed", field `err`) and retried at the next tick, without
// back-off. The task holds the write log only weakly, taking a strong reference for one sweep,
// and ends at the first tick after the write log is gone.
//
// `start` runs the task on the executor it is given (the binding's background runtime).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace tolv::storage {

class WriteWal;

// What drives the sweep task: the first `tick` completes at once, each later one when the next
// sweep is due. The production ticker is a periodic timer of `sweep_period`; tests drive it by
// hand along with the write log's clock.
class SweepTicker {
 public:
  virtual ~SweepTicker() = default;
  virtual boost::asio::awaitable<void> tick() = 0;
};

// The sweep task as its starter sees it.
class SweepHandle {
 public:
  // True once the task has ended.
  bool finished() const { return finished_.load(); }

 private:
  friend class LeakyBucket;
  std::atomic<bool> finished_{false};
};

class LeakyBucket {
 public:
  // Starts the sweep task of `wal` on `ex`, ticking every `wal->config().sweep_period`. A second
  // call for the same write log starts nothing, emits the WARN "LeakyBucket::start called twice;
  // ignoring" and answers null.
  static std::shared_ptr<const SweepHandle> start(const std::shared_ptr<WriteWal>& wal,
                                                  boost::asio::any_io_executor ex);
  // The same with the ticks coming from `ticker`.
  static std::shared_ptr<const SweepHandle> start_with(const std::shared_ptr<WriteWal>& wal,
                                                       boost::asio::any_io_executor ex,
                                                       std::unique_ptr<SweepTicker> ticker);
};

}  // namespace tolv::storage

// The sweep task of the write log.
#include "storage/leaky_bucket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>

#include "runtime/timer.hpp"
#include "runtime/trace.hpp"
#include "storage/write_wal.hpp"

namespace tolv::storage {

namespace asio = boost::asio;
namespace trace = runtime::trace;

namespace {

// The ticker used by start(); start_with() accepts another one, so the sweep's pace can be
// controlled from outside.
class PeriodicTicker : public SweepTicker {
 public:
  PeriodicTicker(asio::any_io_executor ex, std::chrono::nanoseconds period)
      : timer_(std::move(ex), period) {}
  asio::awaitable<void> tick() override { co_await timer_.tick(); }

 private:
  runtime::PeriodicTimer timer_;
};

// Holds the log only weakly while waiting, so the task does not keep it alive. Once the log is
// gone, the next tick ends the task. The strong reference taken for a sweep is released before the
// next wait.
asio::awaitable<void> sweep(std::weak_ptr<WriteWal> weak, std::unique_ptr<SweepTicker> ticker) {
  co_await ticker->tick();  // the first tick completes at once and does nothing
  for (;;) {
    co_await ticker->tick();
    std::shared_ptr<WriteWal> wal = weak.lock();
    if (!wal) co_return;
    for (uint64_t addr : wal->due_entries(wal->now())) {
      // Checked again under the entry's lock: it may have turned clean or begun a flush.
      auto flushed = co_await wal->flush_if_idle(addr);
      // A failed flush is logged and the loop goes on, so one bad entry does not keep the others
      // from their turn.
      if (!flushed) {
        trace::event(trace::Level::Warn, "tolv_core::write_wal", "write_wal sweeper: flush failed",
                     {trace::field("err", trace::debug(flushed.error()))});
      }
    }
  }
}

}  // namespace

std::shared_ptr<const SweepHandle> LeakyBucket::start(const std::shared_ptr<WriteWal>& wal,
                                                      asio::any_io_executor ex) {
  // The executor is copied here because the next line moves it into the sweep task.
  auto ticker = std::make_unique<PeriodicTicker>(ex, wal->config().sweep_period);
  return start_with(wal, std::move(ex), std::move(ticker));
}

std::shared_ptr<const SweepHandle> LeakyBucket::start_with(const std::shared_ptr<WriteWal>& wal,
                                                           asio::any_io_executor ex,
                                                           std::unique_ptr<SweepTicker> ticker) {
  // Held over both the check and the assignment, so two concurrent calls cannot both start a
  // sweep. The later one gets null.
  std::lock_guard lock(wal->sweeper_mu_);
  if (wal->sweeper_) {
    trace::event(trace::Level::Warn, "tolv_core::leaky_bucket",
                 "LeakyBucket::start called twice; ignoring");
    return nullptr;
  }
  auto handle = std::make_shared<SweepHandle>();
  wal->sweeper_ = handle;
  // The completion handler shares ownership of the handle, so the flag can be set even if nobody
  // else holds it, whether the sweep returned or threw.
  asio::co_spawn(std::move(ex), sweep(wal, std::move(ticker)),
                 [handle](std::exception_ptr) { handle->finished_ = true; });
  return handle;
}

}  // namespace tolv::storage

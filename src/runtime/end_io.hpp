// What must happen when a runtime ends its I/O (`Runtime::end_io`, after its workers returned):
// callbacks registered against its executor, such as closing a connection that a task of the
// runtime owned. They run on the thread that ends the runtime, with none of its workers running,
// so they may touch objects that otherwise only the runtime's strands touch.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tolv::runtime {

class EndIoHooks final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit EndIoHooks(boost::asio::execution_context& ctx) : service(ctx) {}

  // Runs `hook` when the runtime behind `ex` ends its I/O, unless `owner` is gone by then.
  static void add(const boost::asio::any_io_executor& ex, std::weak_ptr<void> owner,
                  std::function<void()> hook) {
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    boost::asio::use_service<EndIoHooks>(ctx).add(std::move(owner), std::move(hook));
  }

  void add(std::weak_ptr<void> owner, std::function<void()> hook) {
    std::lock_guard lk(mu_);
    std::erase_if(hooks_, [](const Entry& e) { return e.owner.expired(); });
    hooks_.push_back(Entry{std::move(owner), std::move(hook)});
  }

  // Runs and forgets every hook whose owner is alive.
  void run_all() {
    std::vector<Entry> hooks;
    {
      std::lock_guard lk(mu_);
      hooks.swap(hooks_);
    }
    for (auto& e : hooks) {
      if (auto alive = e.owner.lock()) e.hook();
    }
  }

 private:
  void shutdown() override {}

  struct Entry {
    std::weak_ptr<void> owner;
    std::function<void()> hook;
  };
  std::mutex mu_;
  std::vector<Entry> hooks_;
};

}  // namespace tolv::runtime

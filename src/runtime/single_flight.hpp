// `SingleFlight<K, R>`: concurrent runs of one operation per key share one outcome.
//
// The first caller of `run` for a key runs the operation itself, in its own task and span;
// callers that come while it runs wait for that outcome, success or failure alike, and receive a
// copy of it. Nothing is kept once a run ends: the next call for the key starts a new run, so a
// failure is never cached. A caller that wants a value only once (a table entry, a cached
// listing) stores it inside the run and checks for it again at the start of the run, since a
// run may begin just after another one ended.
//
// A run whose leader goes away without finishing (its task destroyed with a stopped runtime, or
// an exception) gives its waiters the value of `abandoned()` instead.
//
// Thread-safe. The mutex is held only to join or leave a run, never across a suspension.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/oneshot.hpp"

namespace tolv::runtime {

template <class K, class R, class Compare = std::less<K>>
class SingleFlight {
 public:
  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // The outcome of `start()` (an awaitable answering R), run once for all callers of `key` that
  // overlap with it. REQUIRES: the SingleFlight outlives every call.
  template <class Start, class Abandoned>
  asio::awaitable<R> run(K key, Start start, Abandoned abandoned) {
    std::optional<OneShotReceiver<R>> waiting;
    {
      std::lock_guard lk(mu_);
      auto it = runs_.find(key);
      if (it != runs_.end()) {
        auto [tx, rx] = make_oneshot<R>();
        it->second.push_back(std::move(tx));
        waiting.emplace(std::move(rx));
      } else {
        runs_.emplace(key, Waiters{});
      }
    }
    if (waiting) {
      auto got = co_await waiting->recv();
      if (!got) co_return abandoned();
      co_return std::move(*got);
    }
    Lead lead(this, std::move(key));
    R outcome = co_await start();
    lead.finish(outcome);
    co_return outcome;
  }

  // The number of runs under way (tests).
  size_t running() const {
    std::lock_guard lk(mu_);
    return runs_.size();
  }

 private:
  using Waiters = std::vector<OneShotSender<R>>;

  // The leader's end of a run: hands the outcome to the waiters, or, when dropped first, lets
  // them go without one.
  struct Lead {
    SingleFlight* owner;
    K key;
    bool done = false;
    Lead(SingleFlight* o, K k) : owner(o), key(std::move(k)) {}
    Lead(const Lead&) = delete;
    Lead& operator=(const Lead&) = delete;
    ~Lead() {
      if (!done) owner->take(key);  // the senders go unsent
    }
    void finish(const R& outcome) {
      done = true;
      for (auto& w : owner->take(key)) w.send(outcome);
    }
  };

  Waiters take(const K& key) {
    std::lock_guard lk(mu_);
    auto it = runs_.find(key);
    if (it == runs_.end()) return {};
    Waiters ws = std::move(it->second);
    runs_.erase(it);
    return ws;
  }

  mutable std::mutex mu_;
  std::map<K, Waiters, Compare> runs_;
};

}  // namespace tolv::runtime

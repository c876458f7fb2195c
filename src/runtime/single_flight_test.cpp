// SingleFlight: overlapping calls share one run and its outcome; nothing outlives a run.
#include "runtime/single_flight.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <expected>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace tolv::runtime {
namespace {

using Outcome = std::expected<int, std::string>;

// The operation of a run: counts itself and waits for the test's release.
asio::awaitable<Outcome> leader_body(int* starts, std::shared_ptr<OneShotReceiver<int>> gate,
                                     Outcome outcome, bool throws) {
  ++*starts;
  co_await gate->recv();
  if (throws) throw std::runtime_error("leader failed");
  co_return outcome;
}

asio::awaitable<Outcome> one_call(SingleFlight<std::string, Outcome>* flight, int* starts,
                                  std::shared_ptr<OneShotReceiver<int>> gate, Outcome outcome,
                                  bool throws) {
  auto start = [=] { return leader_body(starts, gate, outcome, throws); };
  // A throw is caught on the runtime's thread: an exception handed to the test's thread through
  // the future would be freed by whichever thread drops it last, with a count the race detector
  // cannot see.
  try {
    auto out =
        co_await flight->run("k", start, [] { return Outcome(std::unexpected("abandoned")); });
    co_return out;
  } catch (const std::exception& e) {
    co_return Outcome(std::unexpected(std::string("thrown: ") + e.what()));
  }
}

// Starts `n` calls for one key on a one-thread runtime, in order: the first leads and waits for
// a release that comes only once every call has reached its wait.
struct Burst {
  Runtime rt{"flight-test", 1};
  SingleFlight<std::string, Outcome> flight;
  int starts = 0;

  std::vector<Outcome> run(size_t n, Outcome leader_outcome, bool leader_throws = false) {
    auto [release_tx, release_rx] = make_oneshot<int>();
    auto gate = std::make_shared<OneShotReceiver<int>>(std::move(release_rx));
    std::vector<std::future<Outcome>> calls;
    for (size_t i = 0; i < n; ++i) {
      calls.push_back(asio::co_spawn(
          rt.executor(), one_call(&flight, &starts, gate, leader_outcome, leader_throws),
          asio::use_future));
    }
    // Past every call's first steps (co_spawn takes two hops before the body runs).
    for (int hop = 0; hop < 4; ++hop) {
      std::promise<void> p;
      asio::post(rt.executor(), [&p] { p.set_value(); });
      p.get_future().get();
    }
    std::promise<void> posted;
    asio::post(rt.executor(), [&, tx = std::move(release_tx)]() mutable {
      tx.send(1);
      posted.set_value();
    });
    posted.get_future().get();
    std::vector<Outcome> out;
    for (auto& c : calls) out.push_back(c.get());
    return out;
  }
};

TEST(SingleFlightTest, OverlappingCallsShareOneRunAndItsOutcome) {
  for (const Outcome& leader : {Outcome(7), Outcome(std::unexpected("refused"))}) {
    Burst b;
    auto got = b.run(10, leader);
    EXPECT_EQ(b.starts, 1);
    EXPECT_EQ(got, std::vector<Outcome>(10, leader));
    EXPECT_EQ(b.flight.running(), 0u);
    // Nothing is kept: a failure included, the next call runs again.
    got = b.run(1, Outcome(8));
    EXPECT_EQ(b.starts, 2);
    EXPECT_EQ(got, std::vector<Outcome>{Outcome(8)});
  }
}

TEST(SingleFlightTest, WaitersOfALeaderThatFailsToFinishGetTheAbandonedValue) {
  Burst b;
  auto got = b.run(4, Outcome(1), /*leader_throws=*/true);
  EXPECT_EQ(b.starts, 1);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], Outcome(std::unexpected("thrown: leader failed")));
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], Outcome(std::unexpected("abandoned")));
  EXPECT_EQ(b.flight.running(), 0u);
  EXPECT_EQ(b.run(1, Outcome(2)), std::vector<Outcome>{Outcome(2)});
}

}  // namespace
}  // namespace tolv::runtime

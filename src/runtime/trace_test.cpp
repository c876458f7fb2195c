/*
 * Tests the tracing core, the capture layer, the instance router and the way spans follow
 * coroutines between threads. Because a subscriber can be installed only once per process, the
 * `TraceTest` fixture shares one made of a router and a capture layer, and clears the capture
 * before each test. Tests emit through the public functions, then compare what the capture layer
 * recorded with what the per-instance sinks received. The largest one runs a table of waits, each
 * paired with the step that ends it, and checks the current span after each.
 */
#include "runtime/trace.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/secret.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/join_set.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/notify.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/run_on.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/select.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/span_executor.hpp"
#include "runtime/timer.hpp"
#include "runtime/trace_capture.hpp"
#include "runtime/trace_router.hpp"
#include "runtime/watch.hpp"

namespace tolv::runtime::trace {
namespace {

using namespace std::chrono_literals;

// One subscriber per test process: the router and a capture layer.
struct Installed {
  std::shared_ptr<InstanceRouter> router = std::make_shared<InstanceRouter>();
  std::shared_ptr<CaptureLayer> capture = std::make_shared<CaptureLayer>();
  // Members are initialized in declaration order, so both layers exist by the time the subscriber
  // is built from them.
  bool ok = install_global(
      std::make_shared<const Subscriber>(std::vector<std::shared_ptr<Layer>>{router, capture}));
};
// The subscriber is installed by the first call, not at program start, so a test that needs none
// can still run before it.
Installed& installed() {
  static Installed i;
  return i;
}

// Collects the records a sink receives.
struct SinkLog {
  std::mutex mu;
  std::vector<LogRecord> records;
  // The sink keeps a pointer to this log, so the log must outlive its registration with the
  // router.
  InstanceRouter::Sink sink() {
    return [this](LogRecord r) {
      std::lock_guard lk(mu);
      records.push_back(std::move(r));
    };
  }
  std::vector<std::string> messages() {
    std::lock_guard lk(mu);
    std::vector<std::string> m;
    for (const auto& r : records) m.push_back(r.message);
    return m;
  }
};

// The empty parent makes a root span whatever is current, and the unsigned id is what the router
// stores as the span's instance.
Span instance_span(uint64_t id) {
  return span_in(Span(), Level::Info, "tolv_napi::telemetry", "tolv_fs",
                 {field("tolv_instance_id", id)});
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails when some other subscriber got in first, since the router and capture used below would
    // then receive nothing.
    ASSERT_TRUE(installed().ok);
    installed().capture->clear();
  }
  InstanceRouter& router() { return *installed().router; }
  CaptureLayer& capture() { return *installed().capture; }
  Runtime rt_{"trace-test", 4};
};

// Without a subscriber the minimum level is 5, so even Error (4) is disabled and `span` returns an
// empty handle.
TEST(TraceWithoutSubscriber, NothingIsEnabled) {
  if (global_subscriber()) GTEST_SKIP() << "a subscriber was installed earlier in this process";
  EXPECT_FALSE(enabled(Level::Error));
  EXPECT_FALSE(span(Level::Error, "t", "s"));
  event(Level::Error, "t", "nobody listens");  // must simply do nothing
}

TEST_F(TraceTest, TheSecondSubscriberIsDiscarded) {
  auto other = std::make_shared<const Subscriber>(
      std::vector<std::shared_ptr<Layer>>{std::make_shared<CaptureLayer>()});
  EXPECT_FALSE(install_global(other));
  // Both installed layers keep the default Trace hint, so the refused subscriber has changed
  // nothing.
  EXPECT_TRUE(enabled(Level::Trace));
}

// Covers each way a value is recorded: unsigned, signed, boolean and text keep their types, while
// the float, the duration, the secret and the empty optional arrive as debug text.
TEST_F(TraceTest, FieldsAreRecordedWithTheirTypesInOrder) {
  const uint64_t count = 3;
  const std::string path = "a/b";
  base::SecretString key("sk_live_123");
  // The fields refer to temporaries such as `true` and `0.5`, which live until the end of this
  // statement, after the event has been dispatched.
  event_in(instance_span(1), Level::Warn, "tolv_core::x", "typed",
           {field("count", count), field("ok", true), field("path", path), field("ratio", 0.5),
            field("delta", int64_t{-2}), field("after", debug(1500ms)), field("key", key),
            field("maybe", debug(std::optional<int>()))});
  auto events = capture().events_with_message("typed");
  ASSERT_EQ(events.size(), 1u);
  const RecordedFields expected = {{"count", uint64_t{3}},           {"ok", true},
                                   {"path", std::string("a/b")},     {"ratio", DebugText{"0.5"}},
                                   {"delta", int64_t{-2}},           {"after", DebugText{"1.5s"}},
                                   {"key", DebugText{"[REDACTED]"}}, {"maybe", DebugText{"None"}}};
  EXPECT_EQ(events[0].fields, expected);
  EXPECT_EQ(events[0].spans, std::vector<std::string>{"tolv_fs"});
}

// The fields arrive as a=1, message, b=true, a="again". The message leaves the list, and the
// second "a" overwrites the value in the first slot, which leaves a="again", b=true.
TEST_F(TraceTest, RecordsTakeTheMessageFieldAndKeepTheFirstPlaceOfARepeatedName) {
  // Field arguments refer to their values: keep them alive while the view is used.
  const int one = 1;
  const std::string text = "from field", again = "again";
  const auto as_debug = debug(text);
  const bool yes = true;
  const FieldArg fields[] = {field("a", one), field("message", as_debug), field("b", yes),
                             field("a", again)};
  const EventView ev{Level::Info, "tgt", "original", fields, nullptr};
  LogRecord r = InstanceRouter::make_record(ev);
  // The quotes belong to the debug form of a string; passed without `debug`, the text would arrive
  // bare.
  EXPECT_EQ(r.message, "\"from field\"");
  const RecordedFields expected = {{"a", std::string("again")}, {"b", true}};
  EXPECT_EQ(r.fields, expected);
  EXPECT_EQ(r.target, "tgt");
  EXPECT_GT(r.timestamp_ms, 1.6e12);  // after 2020, in milliseconds

  const double ratio = 1.0;
  const FieldArg floats[] = {field("ratio", ratio)};
  // A routed record holds debug text as a plain string, so the float is "1.0" as `std::string`
  // here and not a `DebugText` as in the capture.
  EXPECT_EQ(InstanceRouter::make_record(EventView{Level::Info, "t", "", floats, nullptr}).fields,
            (RecordedFields{{"ratio", std::string("1.0")}}));
}

// Instance 101 listens from Warn and 102 from Debug, so the same Debug event is dropped for the
// first and delivered to the second.
TEST_F(TraceTest, EachInstanceReceivesOnlyItsOwnEventsAtItsLevel) {
  SinkLog one, two;
  router().register_sink(101, Level::Warn, one.sink());
  router().register_sink(102, Level::Debug, two.sink());
  auto s1 = instance_span(101);
  auto s2 = instance_span(102);
  s1.in_scope([] {
    event(Level::Debug, "t", "1: debug");
    event(Level::Warn, "t", "1: warn");
    // This child carries no instance id; its event reaches sink 101 because the router climbs to
    // the parent span. The capture layer wants every span, so the child is really made.
    auto child = span(Level::Debug, "t", "TolvData::list_tree", {field("org", "o")});
    child.in_scope([] { event(Level::Error, "t", "1: error in child"); });
  });
  s2.in_scope([] {
    event(Level::Debug, "t", "2: debug");
    // The empty parent overrides the current span, so this event belongs to no instance although
    // it is emitted within the scope of 102.
    event_in(Span(), Level::Error, "t", "2: root event");
  });
  event(Level::Error, "t", "outside any span");
  EXPECT_EQ(one.messages(), (std::vector<std::string>{"1: warn", "1: error in child"}));
  EXPECT_EQ(two.messages(), (std::vector<std::string>{"2: debug"}));

  router().unregister_sink(101);
  // The span still carries its id; only the lookup of the sink fails now, so the count stays at
  // two.
  s1.in_scope([] { event(Level::Error, "t", "1: after unregister"); });
  EXPECT_EQ(one.messages().size(), 2u);
  router().unregister_sink(102);
}

// The span follows each task across threads and suspensions, and never leaks into other tasks
// that run on the same threads in between.
TEST_F(TraceTest, SpanContextFollowsTasksAcrossThreadsAndStaysWithThem) {
  SinkLog inst;
  router().register_sink(7, Level::Trace, inst.sink());
  auto task = [](int i) -> asio::awaitable<int> {
    for (int step = 0; step < 5; ++step) {
      // Delays of 0, 50 or 100 microseconds let the tasks interleave on the shared threads.
      co_await sleep(std::chrono::microseconds(50 * (i % 3)));
      auto ex = co_await asio::this_coro::executor;
      // Posting to the task's own executor adds another suspension, so the span must survive two
      // per step.
      co_await asio::post(ex, asio::use_awaitable);
      event(Level::Info, "t", "step", {field("task", i), field("step", step)});
    }
    co_return i;
  };
  // The task factory and the span come in as parameters, which are copied into the coroutine frame
  // and so stay valid across its suspensions.
  auto all = block_on(rt_.executor(), [](auto task, Span inst) -> asio::awaitable<int> {
    JoinSet<int> set;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 40; ++i) {
      // Even tasks run inside the instance span, odd ones outside any span.
      if (i % 2 == 0) {
        set.spawn(ex, instrument(inst, task(i)));
      } else {
        set.spawn(ex, task(i));
      }
    }
    // Counts the tasks that returned a value, so a failed one would show up as a total below 40.
    int n = 0;
    while (auto r = co_await set.join_next()) n += r->has_value();
    co_return n;
  }(task, instance_span(7)));
  EXPECT_EQ(all, 40);
  std::lock_guard lk(inst.mu);
  // The 20 even tasks emit 5 events each, so 100 are routed; the capture layer, which does not
  // filter by instance, sees all 200.
  EXPECT_EQ(inst.records.size(), 20u * 5);
  for (const auto& r : inst.records) {
    // The task number is an `int` and is recorded as a signed 64-bit value; it comes first because
    // it was given first.
    const auto* t = std::get_if<int64_t>(&r.fields.at(0).second);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t % 2, 0) << "an event of a task outside the span was routed";
  }
  EXPECT_EQ(capture().events_with_message("step").size(), 40u * 5);
  router().unregister_sink(7);
}

TEST_F(TraceTest, InstrumentNestsSpansAndRestoresTheOuterOne) {
  auto outer = instance_span(9);
  // Running on a span-carrying executor makes the outer span current in the coroutine's first
  // step, so the inner span takes it as parent.
  block_on(with_span(rt_.executor(), outer), []() -> asio::awaitable<void> {
    auto inner =
        span(Level::Debug, "tolv_core::tolv_data", "TolvData::list_tree", {field("repo", "r")});
    co_await instrument(inner, []() -> asio::awaitable<void> {
      // The sleep forces a real suspension, so the event after it shows that the inner span is
      // current again on resuming.
      co_await sleep(1ms);
      event(Level::Debug, "t", "inside");
    }());
    // Emitted once the instrumented part has finished: only the outer span may enclose it.
    event(Level::Debug, "t", "after");
  }());
  auto inside = capture().events_with_message("inside");
  auto after = capture().events_with_message("after");
  ASSERT_EQ(inside.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(inside[0].spans, (std::vector<std::string>{"TolvData::list_tree", "tolv_fs"}));
  EXPECT_EQ(after[0].spans, std::vector<std::string>{"tolv_fs"});
  bool found = false;
  for (const auto& s : capture().spans()) {
    if (s.name == "TolvData::list_tree") {
      found = true;
      EXPECT_EQ(s.parent, "tolv_fs");
      EXPECT_EQ(s.fields, (RecordedFields{{"repo", std::string("r")}}));
    }
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(current_span()) << "no span may stay current on the calling thread";
}

// One way a task can suspend: the wait, and the step that ends it from elsewhere. Both own what
// they share.
struct WaitCase {
  std::string name;
  // Returns the wait first and the step that ends it second; `other` is a runtime different from
  // the one the waiter runs on.
  std::function<std::pair<asio::awaitable<void>, asio::awaitable<void>>(Runtime& other)> make;
};

// Builds the table of waits. Most entries make a shared state that is not yet ready and let
// `wait_on` form the two coroutines; waits that end by themselves are paired with an empty second
// step.
std::vector<WaitCase> wait_cases() {
  using asio::experimental::awaitable_operators::operator||;
  using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto wait_on = [](auto state, auto wait, auto end) {
    // State and function are passed as parameters, not captured: the coroutine starts only when
    // awaited, when this temporary lambda and its captures would be gone.
    return std::pair([](auto s, auto w) -> asio::awaitable<void> { co_await w(s); }(state, wait),
                     [](auto s, auto e) -> asio::awaitable<void> { co_await e(s); }(state, end));
  };
  // Wraps an ordinary function in a coroutine, for ending steps that have nothing to await.
  auto done = [](auto f) {
    return [f](auto s) -> asio::awaitable<void> {
      f(s);
      co_return;
    };
  };
  return {
      {"sleep",
       [](Runtime&) {
         return std::pair(sleep(5ms), []() -> asio::awaitable<void> { co_return; }());
       }},
      {"a timer of another runtime",
       [](Runtime& other) {
         auto wait = [](asio::any_io_executor ex) -> asio::awaitable<void> {
           // The timer is built on the other runtime's executor, not on that of the waiting task.
           PeriodicTimer t(ex, 5ms);
           co_await t.tick();
           co_await t.tick();
         }(other.executor());
         return std::pair(std::move(wait), []() -> asio::awaitable<void> { co_return; }());
       }},
      {"notify",
       [=](Runtime&) {
         return wait_on(
             Notify(), [](Notify n) -> asio::awaitable<void> { co_await n.notified(); },
             done([](Notify n) { n.notify_one(); }));
       }},
      {"a write lock held elsewhere",
       [=](Runtime&) {
         auto lock = std::make_shared<RwLock<int>>(0);
         // The guard is taken before either coroutine starts, so the waiter finds the lock held.
         // Keeping it in an optional lets the other side release it with `reset`.
         auto held = std::make_shared<std::optional<WriteGuard<int>>>(lock->try_write());
         return wait_on(
             std::pair(lock, held),
             [](auto s) -> asio::awaitable<void> { auto g = co_await s.first->write(); },
             done([](auto s) { s.second->reset(); }));
       }},
      {"a semaphore",
       [=](Runtime&) {
         // With no permits at the start, `acquire` cannot finish before the ending step adds one.
         return wait_on(
             Semaphore(0),
             [](Semaphore sem) -> asio::awaitable<void> { auto p = co_await sem.acquire(); },
             done([](Semaphore sem) { sem.add_permits(1); }));
       }},
      {"a one-shot",
       [=](Runtime&) {
         auto [tx, rx] = make_oneshot<int>();
         // Both halves go into one shared object, which each coroutine keeps alive for as long as
         // it needs it.
         auto pair = std::make_shared<std::pair<OneShotSender<int>, OneShotReceiver<int>>>(
             std::move(tx), std::move(rx));
         return wait_on(
             pair, [](auto p) -> asio::awaitable<void> { (void)co_await p->second.recv(); },
             done([](auto p) { p->first.send(1); }));
       }},
      {"a channel",
       [=](Runtime&) {
         auto [tx, rx] = make_channel<int>(4);
         auto pair =
             std::make_shared<std::pair<Sender<int>, Receiver<int>>>(std::move(tx), std::move(rx));
         // Sending is itself awaited here, so the ending step is a coroutine of its own and not
         // wrapped by `done`.
         return wait_on(
             pair, [](auto p) -> asio::awaitable<void> { (void)co_await p->second.recv(); },
             [](auto p) -> asio::awaitable<void> { (void)co_await p->first.send(1); });
       }},
      {"a select of two channels",
       [=](Runtime&) {
         auto [tx1, rx1] = make_channel<int>(4);
         auto [tx2, rx2] = make_channel<int>(4);
         // The tuple holds sender 1, receiver 1, sender 2, receiver 2. The select waits on
         // elements 1 and 3, and the ending step sends through element 2, so only the second
         // channel delivers.
         auto s =
             std::make_shared<std::tuple<Sender<int>, Receiver<int>, Sender<int>, Receiver<int>>>(
                 std::move(tx1), std::move(rx1), std::move(tx2), std::move(rx2));
         return wait_on(
             s,
             [](auto s) -> asio::awaitable<void> {
               (void)co_await select(std::get<1>(*s), std::get<3>(*s));
             },
             done([](auto s) { (void)std::get<2>(*s).try_send(2); }));
       }},
      {"a watch",
       [=](Runtime&) {
         auto [tx, rx] = make_watch<int>(0);
         auto pair = std::make_shared<std::pair<WatchSender<int>, WatchReceiver<int>>>(
             std::move(tx), std::move(rx));
         return wait_on(
             pair, [](auto p) -> asio::awaitable<void> { (void)co_await p->second.changed(); },
             done([](auto p) { p->first.send(1); }));
       }},
      {"a broadcast",
       [=](Runtime&) {
         auto tx = std::make_shared<BroadcastSender<int>>(4);
         // Subscribes while the case is being built, before the ending step can send, so the value
         // cannot precede the receiver.
         auto rx = std::make_shared<BroadcastReceiver<int>>(tx->subscribe());
         return wait_on(
             std::pair(tx, rx),
             [](auto p) -> asio::awaitable<void> { (void)co_await p.second->recv(); },
             done([](auto p) { p.first->send(1); }));
       }},
      {"the first of a notification and a long sleep",
       [=](Runtime&) {
         // The notification has to win: the sleep lasts an hour, far beyond the 60 seconds the
         // test allows. The losing branch is cancelled, which is one more path back into the
         // waiter.
         return wait_on(
             Notify(),
             [](Notify n) -> asio::awaitable<void> {
               (void)co_await (n.notified() || sleep(std::chrono::hours(1)));
             },
             done([](Notify n) { n.notify_one(); }));
       }},
      {"an Asio channel filled from a thread of no runtime",
       [=](Runtime& other) {
         // The capacity of one lets `try_send` store its message even if the receiver is not
         // waiting yet.
         auto q = std::make_shared<Queue>(other.executor(), 1);
         return wait_on(
             q,
             [](auto q) -> asio::awaitable<void> {
               (void)co_await q->async_receive(asio::as_tuple(asio::use_awaitable));
             },
             done([](auto q) {
               // A plain thread has no current span of its own; joining it means the send is over
               // when the ending step returns.
               std::thread([q] { (void)q->try_send(boost::system::error_code{}); }).join();
             }));
       }},
      {"a task on another runtime",
       [](Runtime& other) {
         auto wait = [](asio::any_io_executor ex) -> asio::awaitable<void> {
           co_await run_on(ex, sleep(5ms));
         }(other.executor());
         return std::pair(std::move(wait), []() -> asio::awaitable<void> { co_return; }());
       }},
      {"a hop to another runtime",
       [](Runtime& other) {
         auto wait = [](asio::any_io_executor ex) -> asio::awaitable<void> {
           co_await asio::post(ex, asio::use_awaitable);
         }(other.executor());
         return std::pair(std::move(wait), []() -> asio::awaitable<void> { co_return; }());
       }},
      {"a join set",
       [=](Runtime& other) {
         // The wait here is for a child task on the other runtime, which in turn waits for the
         // one-shot. Sending the value ends the child, and that ends `join_next`.
         auto [tx, rx] = make_oneshot<int>();
         auto s = std::make_shared<std::pair<OneShotSender<int>, OneShotReceiver<int>>>(
             std::move(tx), std::move(rx));
         auto ex = other.executor();
         return wait_on(
             s,
             [ex](auto s) -> asio::awaitable<void> {
               JoinSet<int> set;
               set.spawn(ex, [](auto s) -> asio::awaitable<int> {
                 auto v = co_await s->second.recv();
                 // A receive that yields no value still ends the child, with 0; the result is not
                 // looked at.
                 co_return v.value_or(0);
               }(s));
               (void)co_await set.join_next();
             },
             done([](auto s) { s->first.send(1); }));
       }},
  };
}

// A task spawned on a span-carrying executor (and never elsewhere) has its span current after
// every wait, whichever thread ends the wait and whatever span is current there: here another
// runtime's task inside another instance's span, or a thread of no runtime.
TEST_F(TraceTest, ADetachedTaskKeepsItsSpanAfterEveryKindOfWait) {
  SinkLog mine_log, theirs_log;
  router().register_sink(21, Level::Trace, mine_log.sink());
  router().register_sink(22, Level::Trace, theirs_log.sink());
  const Span mine = instance_span(21);
  const Span theirs = instance_span(22);
  Runtime other("trace-other", 2);
  std::vector<std::string> names;
  for (auto& c : wait_cases()) {
    names.push_back(c.name);
    auto [wait, end] = c.make(other);
    // Set just before the wait begins, so the ending step does not run before the waiter has
    // started.
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    auto own = std::make_shared<std::promise<bool>>();
    auto result = own->get_future();
    // Spawned detached, so the promise is the only way the outcome gets back to the test.
    asio::co_spawn(
        with_span(rt_.executor(), mine),
        [](asio::awaitable<void> wait, auto waiting, auto own, std::string name,
           const SpanData* mine) -> asio::awaitable<void> {
          waiting->store(true);
          co_await std::move(wait);
          // Compares addresses: the very same span must be current, not just one with an equal
          // name or id.
          const bool in_own = current_span().data() == mine;
          // Emitted before the promise is fulfilled. Sinks run on the emitting thread, so the
          // record is in the log by the time the test sees the result.
          event(Level::Info, "t", "after the wait", {field("case", name)});
          own->set_value(in_own);
        }(std::move(wait), waiting, own, c.name, mine.data()),
        asio::detached);
    // Runs on the other runtime inside the other instance's span, so a span leaking from the
    // waking thread would show up as a wrong current span or a misrouted event.
    asio::co_spawn(
        with_span(other.executor(), theirs),
        [](asio::awaitable<void> end, auto waiting) -> asio::awaitable<void> {
          while (!waiting->load()) co_await sleep(1ms);
          // Most often the waiter is parked by now; the outcome must hold either way.
          co_await sleep(2ms);
          co_await std::move(end);
        }(std::move(end), waiting),
        asio::detached);
    // The time limit turns a wait that never ends into a failure naming the case, where a plain
    // `get` would hang.
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << c.name;
    EXPECT_TRUE(result.get()) << c.name << ": the task resumed outside its span";
  }
  std::vector<std::string> routed;
  {
    std::lock_guard lk(mine_log.mu);
    for (const auto& r : mine_log.records) {
      routed.push_back(std::get<std::string>(r.fields.at(0).second));
    }
  }
  // Each case finishes before the next one starts, so the routed names must match in order as well
  // as in content.
  EXPECT_EQ(routed, names);
  EXPECT_TRUE(theirs_log.messages().empty());
  router().unregister_sink(21);
  router().unregister_sink(22);
}

TEST_F(TraceTest, TheInstanceIdIsAnExtensionOfItsSpanOnly) {
  auto s = instance_span(55);
  ASSERT_TRUE(s);
  EXPECT_EQ(s.data()->extension<InstanceId>()->id, 55u);
  // The literal 55 is an `int`, recorded as signed, and the router accepts only an unsigned value
  // as an id.
  auto signed_id = span_in(Span(), Level::Info, "t", "x", {field("tolv_instance_id", 55)});
  EXPECT_FALSE(signed_id.data()->extension<InstanceId>()) << "only an unsigned id counts";
  auto child = span_in(s, Level::Debug, "t", "child");
  // The id is not copied to children; they reach it through the parent pointer when an event is
  // routed.
  EXPECT_FALSE(child.data()->extension<InstanceId>());
  EXPECT_EQ(child.data()->parent(), s.data());
}

// Warn alone gives Warn; adding a Debug layer lowers the common hint to Debug, although the Warn
// layer comes first.
TEST(SubscriberTest, LevelHintIsTheLeastSevereOfItsLayers) {
  struct Quiet : CaptureLayer {
    Level max_level_hint() const override { return Level::Warn; }
  };
  struct Chatty : CaptureLayer {
    Level max_level_hint() const override { return Level::Debug; }
  };
  EXPECT_EQ(Subscriber({std::make_shared<Quiet>()}).max_level_hint(), Level::Warn);
  EXPECT_EQ(Subscriber({std::make_shared<Quiet>(), std::make_shared<Chatty>()}).max_level_hint(),
            Level::Debug);
  EXPECT_EQ(level_name(Level::Warn), "WARN");
}

TEST(SubscriberTest, ASpanIsWantedOnlyByALayerThatLooksAtIt) {
  auto router = std::make_shared<InstanceRouter>();
  // The field lists below hold only references, so the values need names and must outlive the
  // loop.
  const uint64_t id = 3;
  const std::string repo = "r";
  const std::initializer_list<FieldArg> instance = {field("tolv_instance_id", id)};
  const std::initializer_list<FieldArg> plain = {field("repo", repo)};
  const std::initializer_list<FieldArg> mixed = {field("repo", repo),
                                                 field("tolv_instance_id", id)};
  struct Case {
    std::vector<std::shared_ptr<Layer>> layers;
    // Copying an initializer list does not copy its elements, so the named lists above must stay
    // in scope while the cases are used.
    std::initializer_list<FieldArg> fields;
    bool wanted;
  };
  const Case cases[] = {
      {{router}, instance, true},
      {{router}, mixed, true},
      {{router}, plain, false},
      {{router}, {}, false},
      {{router, std::make_shared<CaptureLayer>()}, plain, true},
      {{std::make_shared<CaptureLayer>()}, {}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Built directly and never installed, so the outcome does not depend on the subscriber of the
    // process. The router alone wants spans carrying its id field; adding a capture layer, which
    // names no key, makes any span wanted, even one without fields.
    const Subscriber sub(cases[i].layers);
    EXPECT_EQ(sub.wants_span(std::span(cases[i].fields.begin(), cases[i].fields.size())),
              cases[i].wanted)
        << "case " << i;
  }
}

}  // namespace
}  // namespace tolv::runtime::trace

#include "storage/leaky_bucket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <thread>

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/trace_capture.hpp"
#include "storage/test_dir.hpp"
#include "storage/write_wal.hpp"

namespace tolv::storage {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestDir;

// Uploads are recorded with the test clock's time; an upload can be made to fail.
class RecordingInodeLayer : public WalInodeLayer {
 public:
  explicit RecordingInodeLayer(const SteadyTime* clock) : clock_(clock) {}
  asio::awaitable<std::expected<base::CommitId, errors::LlError>> stored_oid(uint64_t) override {
    co_return base::CommitId{};
  }
  asio::awaitable<std::expected<std::vector<uint8_t>, errors::LlError>> read_full_blob(
      uint64_t) override {
    co_return std::vector<uint8_t>{};
  }
  asio::awaitable<std::expected<base::CommitId, errors::LlError>> flush_stored_content(
      uint64_t addr, base::SharedBytes) override {
    std::lock_guard lock(mu);
    if (failing) co_return std::unexpected(errors::LlError(errors::LlError::Posix{EIO}));
    uploads.push_back({addr, *clock_});
    co_return base::CommitId{};
  }
  void acquire_inode(uint64_t) override {}
  void release_inode(uint64_t) override {}

  struct Upload {
    uint64_t addr;
    SteadyTime at;
    bool operator==(const Upload&) const = default;
  };
  std::vector<Upload> taken() {
    std::lock_guard lock(mu);
    return std::exchange(uploads, {});
  }

  std::mutex mu;
  std::vector<Upload> uploads;
  bool failing = false;

 private:
  const SteadyTime* clock_;
};

// Ticks by hand: the first completes at once, each later one when the test releases it. The
// state is shared with the test, since the ticker goes with the task.
class ManualTicker : public SweepTicker {
 public:
  struct State {
    int reached = 0;
    runtime::Notify go;
  };
  explicit ManualTicker(std::shared_ptr<State> s) : s_(std::move(s)) {}
  asio::awaitable<void> tick() override {
    auto s = s_;
    if (++s->reached == 1) co_return;
    co_await s->go.notified();
  }

 private:
  std::shared_ptr<State> s_;
};

class LeakyBucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto heap = MmapHeap::create(dir_ / "wal", 4096);
    ASSERT_TRUE(heap);
    wal_ = std::make_shared<WriteWal>(std::move(*heap), base::WalConfig{}, WalBackend(ll_),
                                      [this] { return now_; });
    handle_ =
        LeakyBucket::start_with(wal_, io_.get_executor(), std::make_unique<ManualTicker>(ticker_));
    ASSERT_TRUE(handle_);
    io_.poll();  // the first tick
  }
  void TearDown() override {
    // End the task, which is parked on the test's ticker, not on a timer of the context.
    wal_.reset();
    if (handle_ && !handle_->finished()) tick_at(now_ + 100ms);
    EXPECT_TRUE(handle_->finished());
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.restart();
    while (fut.wait_for(0s) != std::future_status::ready) io_.run_one();
    return fut.get();
  }
  void write_at(SteadyTime t, uint64_t addr) {
    now_ = t;
    ASSERT_TRUE(run(wal_->write(addr, 0, {'x'})));
  }
  // Moves the clock to `t` and lets one tick's sweep run to its end.
  void tick_at(SteadyTime t) {
    now_ = t;
    const int before = ticker_->reached;
    ticker_->go.notify_one();
    io_.restart();
    while (ticker_->reached == before && !handle_->finished()) io_.run_one();
  }
  static SteadyTime ms(int n) { return SteadyTime(std::chrono::milliseconds(n)); }

  TestDir dir_;
  asio::io_context io_;
  SteadyTime now_ = ms(0);
  std::shared_ptr<RecordingInodeLayer> ll_ = std::make_shared<RecordingInodeLayer>(&now_);
  std::shared_ptr<WriteWal> wal_;
  std::shared_ptr<ManualTicker::State> ticker_ = std::make_shared<ManualTicker::State>();
  std::shared_ptr<const SweepHandle> handle_;
};

TEST_F(LeakyBucketTest, FlushesAnEntryAtTheFirstTickAfterItsDelayOldestFirst) {
  write_at(ms(0), 7);
  write_at(ms(50), 3);
  for (int t = 100; t <= 400; t += 100) {
    tick_at(ms(t));
    EXPECT_TRUE(ll_->taken().empty()) << t;
  }
  tick_at(ms(500));
  EXPECT_EQ(ll_->taken(), (std::vector<RecordingInodeLayer::Upload>{{7, ms(500)}}));
  tick_at(ms(600));
  EXPECT_EQ(ll_->taken(), (std::vector<RecordingInodeLayer::Upload>{{3, ms(600)}}));
  tick_at(ms(700));
  EXPECT_TRUE(ll_->taken().empty());
}

TEST_F(LeakyBucketTest, EntriesDueTogetherGoInInodeOrder) {
  for (uint64_t addr : {9, 2, 5}) write_at(ms(0), addr);
  tick_at(ms(500));
  EXPECT_EQ(ll_->taken(),
            (std::vector<RecordingInodeLayer::Upload>{{2, ms(500)}, {5, ms(500)}, {9, ms(500)}}));
}

TEST_F(LeakyBucketTest, SteadyWritesAreFlushedByTheirAge) {
  // A write every 50 ms never leaves the entry idle for 500 ms, but its first dirty write ages.
  std::vector<RecordingInodeLayer::Upload> seen;
  for (int t = 0; t <= 1200; t += 50) {
    write_at(ms(t), 1);
    if (t % 100 == 0 && t > 0) {
      tick_at(ms(t));
      for (auto u : ll_->taken()) seen.push_back(u);
    }
  }
  // Dirty since 0: flushed at 500; dirty again from 550: flushed at 1100.
  EXPECT_EQ(seen, (std::vector<RecordingInodeLayer::Upload>{{1, ms(500)}, {1, ms(1100)}}));
}

TEST_F(LeakyBucketTest, AFailingUploadIsRetriedEveryTickWithAWarning) {
  auto capture = runtime::trace::global_capture();
  capture->clear();
  ll_->failing = true;
  write_at(ms(0), 4);
  for (int t = 100; t <= 800; t += 100) tick_at(ms(t));
  const auto warnings = capture->events_with_message("write_wal sweeper: flush failed");
  ASSERT_EQ(warnings.size(), 4u);  // at 500, 600, 700 and 800
  EXPECT_EQ(warnings[0].level, runtime::trace::Level::Warn);
  EXPECT_EQ(warnings[0].target, "tolv_core::write_wal");
  const auto* err = warnings[0].field("err");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(runtime::trace::field_value_text(*err), "Backend(Posix(5))");

  ll_->failing = false;
  tick_at(ms(900));
  EXPECT_EQ(ll_->taken(), (std::vector<RecordingInodeLayer::Upload>{{4, ms(900)}}));
}

TEST_F(LeakyBucketTest, TheTaskEndsAfterTheWriteLogGoes) {
  write_at(ms(0), 1);
  std::weak_ptr<WriteWal> weak = wal_;
  wal_.reset();
  EXPECT_TRUE(weak.expired());  // the idle task holds no strong reference
  EXPECT_FALSE(handle_->finished());
  tick_at(ms(600));
  EXPECT_TRUE(handle_->finished());
  EXPECT_TRUE(ll_->taken().empty());  // unflushed bytes went with the write log
}

TEST_F(LeakyBucketTest, ASecondStartIsIgnoredWithOneWarning) {
  auto capture = runtime::trace::global_capture();
  capture->clear();
  EXPECT_EQ(LeakyBucket::start(wal_, io_.get_executor()), nullptr);
  const auto warnings = capture->events_with_message("LeakyBucket::start called twice; ignoring");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "tolv_core::leaky_bucket");
  EXPECT_TRUE(warnings[0].fields.empty());
}

// With its real periodic timer, on a runtime of its own, the sweeper drains what is left dirty.
TEST(LeakyBucket, DrainsOnARealRuntime) {
  TestDir dir;
  SteadyTime unused{};
  auto ll = std::make_shared<RecordingInodeLayer>(&unused);
  base::WalConfig config;
  config.idle_delay = 1ms;
  config.max_delay = 1ms;
  config.sweep_period = 1ms;
  auto heap = MmapHeap::create(dir / "wal", 4096);
  ASSERT_TRUE(heap);
  auto wal = std::make_shared<WriteWal>(std::move(*heap), config, WalBackend(ll));
  runtime::Runtime rt("sweep-test", 2);
  ASSERT_TRUE(LeakyBucket::start(wal, rt.executor()));
  ASSERT_TRUE(runtime::block_on(rt.executor(), wal->write(1, 0, {'a'})));
  for (int i = 0; i < 5000; ++i) {  // an eventual outcome, not a timing: gives up after 5 s
    if (!runtime::block_on(rt.executor(), wal->entry_info(1))->dirty) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(runtime::block_on(rt.executor(), wal->entry_info(1))->dirty);
  EXPECT_EQ(ll->taken().size(), 1u);
}

}  // namespace
}  // namespace tolv::storage

#include "storage/write_wal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <random>

#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "storage/private_dir.hpp"
#include "storage/test_dir.hpp"

namespace tolv::storage {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestDir;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The inode layer as the write log sees it: committed contents, counted guards and a record of
// uploads. An upload can be held at a gate until the test opens it, and made to fail.
class FakeInodeLayer : public WalInodeLayer {
 public:
  asio::awaitable<std::expected<base::CommitId, errors::LlError>> stored_oid(
      uint64_t addr) override {
    if (!committed.contains(addr))
      co_return std::unexpected(errors::LlError(errors::LlError::Posix{ENOENT}));
    co_return oids[addr];
  }
  asio::awaitable<std::expected<std::vector<uint8_t>, errors::LlError>> read_full_blob(
      uint64_t addr) override {
    ++loads;
    if (!committed.contains(addr))
      co_return std::unexpected(errors::LlError(errors::LlError::Posix{ENOENT}));
    co_return committed[addr];
  }
  asio::awaitable<std::expected<base::CommitId, errors::LlError>> flush_stored_content(
      uint64_t addr, base::SharedBytes bytes) override {
    ++flushes_started;
    if (gated) {
      started.notify_one();
      co_await gate.notified();
    }
    // Read only now: what a write during the upload did must not show in it.
    std::vector<uint8_t> content(bytes.span().begin(), bytes.span().end());
    if (fail_uploads > 0) {
      --fail_uploads;
      co_return std::unexpected(errors::LlError(errors::LlError::Posix{EIO}));
    }
    uploads.emplace_back(addr, content);
    committed[addr] = std::move(content);
    base::CommitId::Bytes id{};
    id[0] = static_cast<uint8_t>(uploads.size());
    oids[addr] = base::CommitId(id);
    co_return oids[addr];
  }
  void acquire_inode(uint64_t addr) override { ++refs[addr]; }
  void release_inode(uint64_t addr) override { --refs[addr]; }

  std::map<uint64_t, std::vector<uint8_t>> committed;
  std::map<uint64_t, base::CommitId> oids;
  std::map<uint64_t, int> refs;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> uploads;
  int loads = 0;
  int flushes_started = 0;
  int fail_uploads = 0;
  bool gated = false;
  runtime::Notify gate;
  runtime::Notify started;
};

class WriteWalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto heap = MmapHeap::create(dir_ / "wal", 4096);
    ASSERT_TRUE(heap);
    base::WalConfig config;
    config.dir = dir_ / "wal";
    config.chunk_size = 4096;
    wal_ = std::make_shared<WriteWal>(std::move(*heap), config, WalBackend(ll_),
                                      [this] { return now_; });
  }

  // Runs `task` to completion on the test's single-threaded context.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.restart();
    while (fut.wait_for(0s) != std::future_status::ready) io_.run_one();
    return fut.get();
  }
  // Starts `task` and runs the context until nothing is ready to run.
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    settle();
    return fut;
  }
  void settle() {
    io_.restart();
    io_.poll();
  }
  WriteWal::EntryInfo info(uint64_t addr) { return *run(wal_->entry_info(addr)); }

  TestDir dir_;
  asio::io_context io_;
  std::shared_ptr<FakeInodeLayer> ll_ = std::make_shared<FakeInodeLayer>();
  SteadyTime now_{};
  std::shared_ptr<WriteWal> wal_;
};

TEST_F(WriteWalTest, WritesExtendWithZerosOverTheCommittedContent) {
  ll_->committed[1] = {};
  ASSERT_EQ(run(wal_->write(1, 10, bytes("abc"))), 3u);
  std::vector<uint8_t> want(10, 0);
  want.insert(want.end(), {'a', 'b', 'c'});
  EXPECT_EQ(run(wal_->read_overlay(1, 0, 100)), want);

  std::vector<uint8_t> committed(1 << 20);
  for (size_t i = 0; i < committed.size(); ++i) committed[i] = static_cast<uint8_t>(i * 31 + 7);
  ll_->committed[2] = committed;
  ASSERT_EQ(run(wal_->write(2, 0, {0xee})), 1u);
  auto seen = run(wal_->read_overlay(2, 0, 2u << 20));
  ASSERT_TRUE(seen);
  committed[0] = 0xee;
  EXPECT_EQ(*seen, committed);  // seeded with the committed content, across several chunks
  EXPECT_GT(wal_->heap().chunk_count(), 1u);
}

TEST_F(WriteWalTest, ReadsClampAndAnswerNothingWithoutAnEntry) {
  ll_->committed[1] = bytes("hello");
  EXPECT_EQ(run(wal_->read_overlay(1, 0, 5)), std::nullopt);
  EXPECT_EQ(run(wal_->read_string(1, 0, ~uint64_t{0})), std::nullopt);
  ASSERT_TRUE(run(wal_->ensure_entry(1)));
  EXPECT_EQ(run(wal_->read_overlay(1, 1, 3)), bytes("ell"));
  EXPECT_EQ(run(wal_->read_overlay(1, 3, 100)), bytes("lo"));
  EXPECT_EQ(run(wal_->read_overlay(1, 5, 10)), std::vector<uint8_t>{});
  EXPECT_EQ(run(wal_->read_overlay(1, ~uint64_t{0}, 10)), std::vector<uint8_t>{});
  EXPECT_EQ(run(wal_->read_string(1, 0, ~uint64_t{0})), "hello");
  EXPECT_EQ(run(wal_->read_string(1, 3, ~uint64_t{0})), "lo");
  EXPECT_EQ(run(wal_->read_string(1, 1, 3)), "ell");
  EXPECT_EQ(run(wal_->read_string(1, ~uint64_t{0}, ~uint64_t{0})), "");
  EXPECT_FALSE(info(1).dirty);  // loading alone changes nothing
}

TEST_F(WriteWalTest, TruncationAlwaysCountsAsAChange) {
  ll_->committed[1] = bytes("abc");
  ASSERT_TRUE(run(wal_->truncate(1, 6)));
  EXPECT_EQ(run(wal_->read_overlay(1, 0, 10)), (std::vector<uint8_t>{'a', 'b', 'c', 0, 0, 0}));
  ASSERT_TRUE(run(wal_->flush_inode(1)));
  ASSERT_TRUE(run(wal_->truncate(1, 6)));
  EXPECT_TRUE(info(1).dirty);
  EXPECT_EQ(info(1).generation, 2u);
  ASSERT_TRUE(run(wal_->truncate(1, 1)));
  EXPECT_EQ(run(wal_->read_overlay(1, 0, 10)), bytes("a"));
}

TEST_F(WriteWalTest, AFlushStoresTheBufferAndCleansTheEntry) {
  ll_->committed[4] = bytes("old");
  now_ += 5s;
  ASSERT_TRUE(run(wal_->write(4, 0, bytes("new!"))));
  EXPECT_EQ(ll_->refs[4], 1);  // the dirty entry keeps its inode
  auto before = info(4);
  EXPECT_TRUE(before.dirty && before.guarded);
  EXPECT_EQ(before.dirty_since, now_);

  ASSERT_TRUE(run(wal_->flush_inode(4)));
  ASSERT_EQ(ll_->uploads.size(), 1u);
  EXPECT_EQ(ll_->uploads[0].second, bytes("new!"));
  auto after = info(4);
  EXPECT_FALSE(after.dirty || after.guarded || after.in_flight);
  EXPECT_EQ(after.oid, ll_->oids[4]);
  EXPECT_EQ(ll_->refs[4], 0);
  EXPECT_EQ(run(wal_->read_overlay(4, 0, 10)), bytes("new!"));  // the entry stays

  // Nothing to do: a clean entry, an inode without entry.
  ASSERT_TRUE(run(wal_->flush_inode(4)));
  ASSERT_TRUE(run(wal_->flush_inode(99)));
  EXPECT_EQ(ll_->uploads.size(), 1u);
}

TEST_F(WriteWalTest, AFailedUploadKeepsTheBytesDirtyAndReadable) {
  ll_->committed[1] = bytes("v1");
  ASSERT_TRUE(run(wal_->write(1, 0, bytes("v2"))));
  const base::CommitId old_oid = info(1).oid;
  ll_->fail_uploads = 1;
  auto r = run(wal_->flush_inode(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(base::debug_string(r.error()), "Backend(Posix(5))");
  auto e = info(1);
  EXPECT_TRUE(e.dirty && e.guarded);
  EXPECT_FALSE(e.in_flight);
  EXPECT_EQ(e.oid, old_oid);
  EXPECT_EQ(ll_->refs[1], 1);
  EXPECT_EQ(run(wal_->read_overlay(1, 0, 10)), bytes("v2"));
  ASSERT_TRUE(run(wal_->flush_inode(1)));  // and the next flush sends it
  EXPECT_EQ(ll_->committed[1], bytes("v2"));
  EXPECT_EQ(ll_->refs[1], 0);
}

TEST_F(WriteWalTest, AWriteDuringAFlushKeepsTheEntryDirty) {
  ll_->committed[1] = bytes("");
  ASSERT_TRUE(run(wal_->write(1, 0, bytes("first"))));
  const SteadyTime first_dirty = info(1).dirty_since;
  ll_->gated = true;
  auto flush = start(wal_->flush_inode(1));
  ASSERT_EQ(ll_->flushes_started, 1);
  EXPECT_TRUE(info(1).in_flight);

  now_ += 10ms;
  ASSERT_TRUE(run(wal_->write(1, 5, bytes("+second"))));  // does not wait for the upload
  ll_->gate.notify_one();
  settle();
  ASSERT_EQ(flush.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(flush.get());
  EXPECT_EQ(ll_->uploads.back().second, bytes("first"));
  auto e = info(1);
  EXPECT_TRUE(e.dirty && e.guarded);
  EXPECT_EQ(e.dirty_since, first_dirty);

  ll_->gated = false;
  ASSERT_TRUE(run(wal_->flush_inode(1)));
  EXPECT_EQ(ll_->uploads.back().second, bytes("first+second"));
  EXPECT_FALSE(info(1).dirty);
}

// The upload reads the entry's own buffer: a write or truncation while it runs leaves what it
// sends as it was, and the entry goes on with the change.
TEST_F(WriteWalTest, AChangeDuringAnUploadLeavesTheUploadedBytesAsTheyWere) {
  struct Case {
    const char* name;
    uint64_t offset;  // a write at `offset` of `bytes`, or a truncation to `cut` without bytes
    const char* bytes;
    uint64_t cut;
    const char* after;
  } cases[] = {
      {"overwrite in place", 0, "FIRST", 0, "FIRST"},
      {"write past the end", 5, "+second", 0, "first+second"},
      {"truncate to nothing", 0, nullptr, 0, ""},
      {"truncate to less", 0, nullptr, 2, "fi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ll_ = std::make_shared<FakeInodeLayer>();
    SetUp();
    ll_->committed[1] = bytes("");
    ASSERT_TRUE(run(wal_->write(1, 0, bytes("first"))));
    ll_->gated = true;
    auto flush = start(wal_->flush_inode(1));
    ASSERT_EQ(ll_->flushes_started, 1);
    if (c.bytes) {
      ASSERT_TRUE(run(wal_->write(1, c.offset, bytes(c.bytes))));
    } else {
      ASSERT_TRUE(run(wal_->truncate(1, c.cut)));
    }
    ll_->gated = false;
    ll_->gate.notify_one();
    settle();
    ASSERT_EQ(flush.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(flush.get());
    EXPECT_EQ(ll_->uploads.back().second, bytes("first"));
    EXPECT_EQ(run(wal_->read_overlay(1, 0, 100)), bytes(c.after));
    ASSERT_TRUE(run(wal_->flush_inode(1)));
    EXPECT_EQ(ll_->uploads.back().second, bytes(c.after));
  }
}

// A write that hands its bytes to the entry gets the entry's buffer back when the entry holds
// just those bytes, and that stays as written whatever the entry does next.
TEST_F(WriteWalTest, AKeptWriteAnswersWhatItWroteWhateverFollows) {
  ll_->committed[1] = bytes("old content");
  ASSERT_TRUE(run(wal_->truncate(1, 0)));
  auto kept = run(wal_->write_kept(1, 0, base::SharedBytes(std::string("new"))));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->count, 3u);
  ASSERT_TRUE(run(wal_->write(1, 0, bytes("NEW!"))));
  EXPECT_EQ(kept->content.view(), "new");
  // Not the whole content: the answer is the caller's own bytes.
  auto partial = run(wal_->write_kept(1, 1, base::SharedBytes(std::string("e"))));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->content.view(), "e");
  EXPECT_EQ(run(wal_->read_overlay(1, 0, 100)), bytes("NeW!"));
}

// A whole-file replacement is one step: the content is never loaded, and the answer holds the
// entry's buffer of the new bytes.
TEST_F(WriteWalTest, AReplacementTakesTheWholeContentWithoutLoadingIt) {
  ll_->committed[1] = bytes("old content");
  auto replaced = run(wal_->replace_kept(1, base::SharedBytes(std::string("new"))));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->count, 3u);
  EXPECT_EQ(replaced->content.view(), "new");
  EXPECT_EQ(ll_->loads, 0);
  EXPECT_EQ(run(wal_->read_overlay(1, 0, 100)), bytes("new"));
  EXPECT_TRUE(info(1).dirty);
  EXPECT_EQ(info(1).generation, 1u);
  ASSERT_TRUE(run(wal_->replace_kept(1, base::SharedBytes(std::string("longer content")))));
  ASSERT_TRUE(run(wal_->replace_kept(1, base::SharedBytes(std::string()))));
  EXPECT_EQ(run(wal_->read_overlay(1, 0, 100)), bytes(""));
  EXPECT_EQ(replaced->content.view(), "new");  // lent: unchanged by what followed
  ASSERT_TRUE(run(wal_->flush_inode(1)));
  EXPECT_EQ(ll_->uploads.back().second, bytes(""));
}

// Out of disk space: a write, a truncation and a replacement are refused with the file system's
// error, the entry keeps its bytes and its state, and once there is room the same write log
// takes them. (On the old code the first refused write killed the child with SIGBUS.)
TEST_F(WriteWalTest, AFullDiskRefusesChangesAndTheEntryKeepsItsBytes) {
  TestDir disk;
  auto status = testing::on_small_tmpfs(disk.path(), "1m", [&] {
    testing::ChildChecks c;
    auto heap = MmapHeap::create(disk / "wal", 4 * 1024 * 1024);
    if (!heap) return 2;
    auto wal = std::make_shared<WriteWal>(std::move(*heap), base::WalConfig{}, WalBackend(ll_),
                                          [this] { return now_; });
    const auto no_space = [](const auto& r) {
      const base::Fault* f = r ? nullptr : r.error().fault();
      return f && f->to_string().ends_with("No space left on device (os error 28)");
    };
    const std::vector<uint8_t> big(256 * 1024, 7);
    ll_->committed[1] = bytes("stored");
    ll_->committed[2] = bytes("also stored");
    CHILD_EXPECT(c, run(wal->write(1, 6, bytes(" and written"))).has_value());
    testing::fill_until(disk.path(), 64 * 1024);
    const WriteWal::EntryInfo before = *run(wal->entry_info(1));

    CHILD_EXPECT(c, no_space(run(wal->write(1, 0, big))));
    CHILD_EXPECT(c, no_space(run(wal->write(1, 1024 * 1024, bytes("x")))));
    CHILD_EXPECT(c, no_space(run(wal->truncate(1, 1024 * 1024))));
    CHILD_EXPECT(
        c, no_space(run(wal->replace_kept(1, base::SharedBytes(std::string(big.size(), 'x'))))));
    const WriteWal::EntryInfo after = *run(wal->entry_info(1));
    CHILD_EXPECT(c, after.len == before.len && after.generation == before.generation &&
                        after.dirty && after.guarded);
    CHILD_EXPECT(c, run(wal->read_overlay(1, 0, 100)) == bytes("stored and written"));
    // A replacement of a file with no entry leaves none: reads go on taking the stored content.
    CHILD_EXPECT(
        c, no_space(run(wal->replace_kept(2, base::SharedBytes(std::string(big.size(), 'x'))))));
    CHILD_EXPECT(c, !wal->has_entry(2));
    CHILD_EXPECT(c, ll_->loads == 1);
    // The refused writes stored nothing.
    CHILD_EXPECT(c, run(wal->flush_inode(1)).has_value());
    CHILD_EXPECT(c,
                 ll_->uploads.size() == 1 && ll_->uploads[0].second == bytes("stored and written"));

    std::filesystem::remove(disk / "filler");
    CHILD_EXPECT(c, run(wal->write(1, 0, big)).has_value());
    CHILD_EXPECT(
        c, run(wal->replace_kept(2, base::SharedBytes(std::string(big.size(), 'x')))).has_value());
    CHILD_EXPECT(c, run(wal->read_overlay(1, 0, 4)) == std::vector<uint8_t>(4, 7));
    CHILD_EXPECT(c, run(wal->flush_inode(2)).has_value());
    CHILD_EXPECT(c, ll_->uploads.back().second == std::vector<uint8_t>(big.size(), 'x'));
    return c.code();
  });
  if (!status) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount namespaces)";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << (WIFSIGNALED(*status) ? "killed by signal " + std::to_string(WTERMSIG(*status))
                               : "exit status " + std::to_string(WEXITSTATUS(*status)));
}

// A write log dropped with unstored writes keeps its directory while its scope is open, and
// releases it (descriptor and directory) when the scope ends, or at once after that.
TEST(WalKeepScope, KeptFilesGoWhenTheScopeEnds) {
  TestDir t;
  auto ll = std::make_shared<FakeInodeLayer>();
  ll->committed[1] = bytes("stored");
  ll->fail_uploads = 1000;
  asio::io_context io;
  auto run = [&io](auto task) {
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    while (fut.wait_for(0s) != std::future_status::ready) io.run_one();
    return fut.get();
  };
  int draws = 0;
  auto dirty_wal = [&](std::shared_ptr<WalKeepScope> scope) {
    const std::filesystem::path first = t / ("wal-" + std::to_string(++draws));
    auto dir = PrivateDir::create_fresh(first, [&] { return first; });
    EXPECT_TRUE(dir);
    auto heap = MmapHeap::create(std::move(*dir), 4096);
    EXPECT_TRUE(heap);
    auto wal = std::make_shared<WriteWal>(
        std::move(*heap), base::WalConfig{}, WalBackend(ll),
        [] { return std::chrono::steady_clock::now(); }, std::move(scope));
    EXPECT_TRUE(run(wal->write(1, 0, bytes("unstored"))));
    EXPECT_FALSE(run(wal->flush_inode(1)));
    return std::pair(wal, first);
  };
  const auto fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  };
  const auto baseline = fds();

  auto scope = std::make_shared<WalKeepScope>();
  auto [kept, kept_dir] = dirty_wal(scope);
  kept.reset();
  EXPECT_TRUE(std::filesystem::exists(kept_dir / "chunk_0.bin"));
  EXPECT_EQ(fds(), baseline + 1);  // the kept directory's lock
  scope->end();
  EXPECT_FALSE(std::filesystem::exists(kept_dir));
  EXPECT_EQ(fds(), baseline);

  auto [late, late_dir] = dirty_wal(scope);
  late.reset();
  EXPECT_FALSE(std::filesystem::exists(late_dir));
  EXPECT_EQ(fds(), baseline);

  // Without a scope (nothing says when nobody can get at them) they stay until the process ends.
  auto [unscoped, unscoped_dir] = dirty_wal(nullptr);
  unscoped.reset();
  EXPECT_TRUE(std::filesystem::exists(unscoped_dir / "chunk_0.bin"));
  remove_own_work_dir(unscoped_dir);
  EXPECT_FALSE(std::filesystem::exists(unscoped_dir));
  EXPECT_EQ(fds(), baseline);
}

// A flush asked for while another flush of the entry runs must report the real outcome: it waits,
// and uploads again when the entry is still dirty afterwards.
TEST_F(WriteWalTest, AFlushBehindARunningFlushWaitsForTheRealOutcome) {
  struct Case {
    const char* name;
    bool write_in_between;
    int failing_uploads;
    size_t want_uploads;
    bool want_first_ok, want_second_ok;
  } cases[] = {
      {"bytes already in the running upload", false, 0, 1, true, true},
      {"bytes written after its copy", true, 0, 2, true, true},
      {"the running upload fails", false, 1, 1, false, true},
      {"both uploads fail", false, 2, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ll_ = std::make_shared<FakeInodeLayer>();
    SetUp();
    ll_->committed[1] = bytes("");
    ASSERT_TRUE(run(wal_->write(1, 0, bytes("a"))));
    ll_->gated = true;
    ll_->fail_uploads = c.failing_uploads;
    auto first = start(wal_->flush_inode(1));
    if (c.write_in_between) {
      ASSERT_TRUE(run(wal_->write(1, 1, bytes("b"))));
    }
    auto second = start(wal_->flush_inode(1));
    // The sweeper's kind of flush leaves a running one alone.
    EXPECT_TRUE(run(wal_->flush_if_idle(1)));
    EXPECT_EQ(ll_->flushes_started, 1);
    EXPECT_NE(second.wait_for(0s), std::future_status::ready);

    ll_->gated = false;
    ll_->gate.notify_one();
    settle();
    ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(first.get().has_value(), c.want_first_ok);
    EXPECT_EQ(second.get().has_value(), c.want_second_ok);
    EXPECT_EQ(ll_->uploads.size(), c.want_uploads);
    EXPECT_EQ(info(1).dirty, !c.want_second_ok);
    if (c.want_second_ok) {
      EXPECT_EQ(ll_->committed[1], c.write_in_between ? bytes("ab") : bytes("a"));
    }
  }
}

TEST_F(WriteWalTest, DiscardDropsTheEntryAndItsGuard) {
  ll_->committed[1] = bytes("committed");
  ASSERT_TRUE(run(wal_->write(1, 0, bytes("C"))));
  EXPECT_EQ(ll_->refs[1], 1);
  run(wal_->discard(1));
  EXPECT_EQ(ll_->refs[1], 0);
  EXPECT_EQ(run(wal_->read_overlay(1, 0, 100)), std::nullopt);
  EXPECT_TRUE(run(wal_->flush_inode(1)));
  EXPECT_TRUE(ll_->uploads.empty());
  ASSERT_TRUE(run(wal_->write(1, 9, bytes("!"))));  // loads anew
  EXPECT_EQ(ll_->loads, 2);
  EXPECT_EQ(run(wal_->read_overlay(1, 0, 100)), bytes("committed!"));
  run(wal_->discard(42));  // no entry: nothing happens
}

TEST_F(WriteWalTest, AFlushWaitingForAnEntryThatGoesReportsWhetherItsBytesWereStored) {
  // A flush queued behind a running upload; the entry goes once that upload ends, either only
  // when everything is stored, or dropped dirty (its file removed).
  for (const bool dropped_dirty : {false, true}) {
    SCOPED_TRACE(dropped_dirty ? "dropped dirty" : "dropped once stored");
    ll_ = std::make_shared<FakeInodeLayer>();
    SetUp();
    ll_->committed[1] = bytes("0123");
    ASSERT_TRUE(run(wal_->write(1, 0, bytes("A"))));
    ll_->gated = true;
    auto first = start(wal_->flush_inode(1));
    ASSERT_TRUE(run(wal_->write(1, 0, bytes("B"))));
    auto second = start(wal_->flush_inode(1));
    // Dirty: only an outright discard removes it.
    EXPECT_FALSE(run(wal_->discard_if_stored(1)));
    EXPECT_TRUE(info(1).dirty);
    if (dropped_dirty) start(wal_->discard(1));
    ll_->gated = false;
    ll_->gate.notify_one();
    settle();
    ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    auto queued = second.get();
    if (dropped_dirty) {
      // "B" was never stored: the queued flush must not say it was.
      ASSERT_FALSE(queued);
      EXPECT_TRUE(queued.error().backend()->is<errors::LlError::Stale>());
      EXPECT_EQ(ll_->committed[1], bytes("A123"));
    } else {
      ASSERT_TRUE(queued);
      EXPECT_EQ(ll_->committed[1], bytes("B123"));
      EXPECT_TRUE(run(wal_->discard_if_stored(1)));
      EXPECT_EQ(run(wal_->entry_info(1)), std::nullopt);
      EXPECT_EQ(ll_->refs[1], 0);
    }
  }
}

TEST_F(WriteWalTest, FailuresOfTheWriteLogItself) {
  // No content to load: the inode layer's error, and no entry.
  auto missing = run(wal_->write(7, 0, bytes("x")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::debug_string(missing.error()), "Backend(Posix(2))");
  EXPECT_EQ(run(wal_->read_overlay(7, 0, 1)), std::nullopt);

  ll_->committed[1] = bytes("abc");
  auto overflow = run(wal_->write(1, ~uint64_t{0} - 1, bytes("xyz")));
  ASSERT_FALSE(overflow);
  ASSERT_NE(overflow.error().fault(), nullptr);
  EXPECT_EQ(overflow.error().fault()->error().to_string(), "write offset overflow");
  EXPECT_EQ(run(wal_->read_overlay(1, 0, 10)), bytes("abc"));  // unchanged
  EXPECT_FALSE(info(1).dirty);

  auto too_big = run(wal_->truncate(1, uint64_t{1} << 62));  // no chunk can be sized for it
  ASSERT_FALSE(too_big);
  ASSERT_NE(too_big.error().fault(), nullptr);
  EXPECT_EQ(too_big.error().fault()->kind(), base::Fault::Kind::System);
  EXPECT_EQ(run(wal_->read_overlay(1, 0, 10)), bytes("abc"));
}

TEST_F(WriteWalTest, TheInodeLayerGoneFailsLoadsAndFlushes) {
  ll_->committed[1] = bytes("abc");
  ASSERT_TRUE(run(wal_->write(1, 0, bytes("A"))));
  ll_.reset();
  auto flushed = run(wal_->flush_inode(1));
  ASSERT_FALSE(flushed);
  EXPECT_NE(base::debug_string(flushed.error()).find("TolvLL dropped before WAL backend call"),
            std::string::npos);
  EXPECT_TRUE(info(1).dirty);
  auto loaded = run(wal_->ensure_entry(2));
  ASSERT_FALSE(loaded);
  EXPECT_NE(base::debug_string(loaded.error()).find("TolvLL dropped before WAL backend call"),
            std::string::npos);
}

}  // namespace
}  // namespace tolv::storage

namespace tolv::storage {
namespace {

// The inode layer for many threads: every call under one mutex.
class LockedInodeLayer : public WalInodeLayer {
 public:
  asio::awaitable<std::expected<base::CommitId, errors::LlError>> stored_oid(uint64_t) override {
    co_return base::CommitId{};
  }
  asio::awaitable<std::expected<std::vector<uint8_t>, errors::LlError>> read_full_blob(
      uint64_t) override {
    co_return std::vector<uint8_t>{};
  }
  asio::awaitable<std::expected<base::CommitId, errors::LlError>> flush_stored_content(
      uint64_t addr, base::SharedBytes bytes) override {
    std::vector<uint8_t> content(bytes.span().begin(), bytes.span().end());
    std::lock_guard lock(mu);
    if (++calls % 7 == 0) co_return std::unexpected(errors::LlError(errors::LlError::Posix{EIO}));
    committed[addr] = std::move(content);
    co_return base::CommitId{};
  }
  void acquire_inode(uint64_t addr) override {
    std::lock_guard lock(mu);
    ++refs[addr];
  }
  void release_inode(uint64_t addr) override {
    std::lock_guard lock(mu);
    --refs[addr];
  }
  std::mutex mu;
  int calls = 0;
  std::map<uint64_t, std::vector<uint8_t>> committed;
  std::map<uint64_t, int> refs;
};

// Many tasks on several threads write, truncate, read and flush three files at once, with the
// sweeper's kind of flush mixed in and some uploads failing. At the end every file's stored
// content is its buffer, and no inode is held.
TEST(WriteWalStress, ConcurrentWritesAndFlushesConverge) {
  TestDir dir;
  auto ll = std::make_shared<LockedInodeLayer>();
  auto heap = MmapHeap::create(dir / "wal", 1 << 16);
  ASSERT_TRUE(heap);
  auto wal = std::make_shared<WriteWal>(std::move(*heap), base::WalConfig{}, WalBackend(ll));
  runtime::Runtime rt("wal-stress", 4);
  constexpr int kTasks = 16, kSteps = 150;
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        rt.executor(),
        [wal, t]() -> asio::awaitable<void> {
          std::mt19937 rng(t);
          for (int i = 0; i < kSteps; ++i) {
            const uint64_t addr = 1 + rng() % 3;
            switch (rng() % 6) {
              case 0:
                (void)co_await wal->flush_inode(addr);
                break;
              case 1:
                (void)co_await wal->flush_if_idle(addr);
                break;
              case 2: {
                auto truncated = co_await wal->truncate(addr, rng() % 20000);
                EXPECT_TRUE(truncated);
                break;
              }
              case 3:
                (void)co_await wal->read_overlay(addr, rng() % 10000, 5000);
                break;
              default: {
                std::vector<uint8_t> piece(1 + rng() % 3000, static_cast<uint8_t>(t));
                auto written = co_await wal->write(addr, rng() % 20000, std::move(piece));
                EXPECT_TRUE(written);
              }
            }
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  for (uint64_t addr = 1; addr <= 3; ++addr) {
    std::expected<void, errors::WalFlushError> flushed;
    do {  // every seventh upload fails: flush until one succeeds
      flushed = runtime::block_on(rt.executor(), wal->flush_inode(addr));
    } while (!flushed);
    auto info = *runtime::block_on(rt.executor(), wal->entry_info(addr));
    EXPECT_FALSE(info.dirty || info.in_flight || info.guarded);
    auto buffer = runtime::block_on(rt.executor(), wal->read_overlay(addr, 0, 1 << 20));
    std::lock_guard lock(ll->mu);
    EXPECT_EQ(ll->committed[addr], *buffer) << addr;
    EXPECT_EQ(ll->refs[addr], 0) << addr;
  }
}

}  // namespace
}  // namespace tolv::storage

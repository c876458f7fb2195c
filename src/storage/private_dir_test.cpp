/*
 * Checks private directories on the real file system, inside a temporary directory made for each
 * test. The first test covers how a fresh directory gets its name, mode and lock; the second lets
 * use_temp_base clean a base holding both dead and live leftovers. Other owners are played within
 * this one process: flock locks belong to an open file description, so a lock taken through a
 * separately opened descriptor conflicts as one from another process would.
 */
#include "storage/private_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "storage/test_dir.hpp"

namespace tolv::storage {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::TestDir;

void leave_file(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(WorkDirs, AFreshDirectoryIsPrivateLockedAndNeverTakenOver) {
  TestDir t;
  const fs::path planted = t / "tolvfs-wal-1-0-planted";
  fs::create_directory(planted);
  int draws = 0;
  // The wanted path already exists, so a name has to come from the callback. The counter goes into
  // that name: ending up at "tolvfs-wal-1-1-drawn" shows that the first draw was used and the
  // planted directory was left alone.
  auto made = PrivateDir::create_fresh(
      planted, [&] { return t / ("tolvfs-wal-1-" + std::to_string(++draws) + "-drawn"); });
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->path(), t / "tolvfs-wal-1-1-drawn");
  EXPECT_EQ(mode_of(made->path()), 0700u);
  const int other = ::open(made->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "held for its whole life";
  ::close(other);
}

// Leftovers under a base: dead processes' (removed), and live processes' that name a pid that
// runs nowhere (kept): one locked at its top, one only below it (as a heap's directory is), and
// one this process made.
TEST(WorkDirs, LeftoversGoInTheBackgroundButNothingLockedAtAnyLevel) {
  TestDir t;
  // Many, so that the clean-up has looked at the live ones too by the time these are gone.
  std::vector<fs::path> dead;
  for (int i = 0; i < 200; ++i) {
    dead.push_back(t / ("tolvfs-wal-999999999-1" + std::to_string(i) + "-0123456789abcdef"));
    fs::create_directories(dead.back() / "heap_chunks");
    leave_file(dead.back() / "heap_chunks" / "chunk_0.bin");
  }
  const auto any_dead = [&] {
    return std::any_of(dead.begin(), dead.end(), [](const fs::path& p) { return fs::exists(p); });
  };
  const fs::path top_locked = t / "tolvfs-wal-999999999-2-0123456789abcdef";
  fs::create_directory(top_locked);
  leave_file(top_locked / "chunk_0.bin");
  const fs::path below_locked = t / "tolvfs-ephemeral-999999999-3-0123456789abcdef";
  fs::create_directories(below_locked / "heap_chunks");
  leave_file(below_locked / "heap_chunks" / "chunk_0.bin");
  // Both descriptors stay open until the last expectation, since closing one would end its lock
  // and make its directory look dead.
  const int top_lock = ::open(top_locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int below_lock =
      ::open((below_locked / "heap_chunks").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(top_lock, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::flock(below_lock, LOCK_EX | LOCK_NB), 0);
  // The name carries this process's own pid and is free in the new base, so the callback's empty
  // path should never be needed.
  auto own = PrivateDir::create_fresh(
      t / ("tolvfs-wal-" + std::to_string(::getpid()) + "-4-0123456789abcdef"),
      [] { return fs::path(); });
  ASSERT_TRUE(own);
  leave_file(own->path() / "chunk_0.bin");

  const auto started = std::chrono::steady_clock::now();
  use_temp_base(t.path());
  // Returning within a second shows that the caller does not wait for the 200 removals.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // Polls until the dead directories are gone, giving up 20 seconds after the start, so a quick
  // clean-up ends the test early.
  for (auto end = started + std::chrono::seconds(20);
       any_dead() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(any_dead());
  EXPECT_TRUE(fs::exists(top_locked / "chunk_0.bin"));
  EXPECT_TRUE(fs::exists(below_locked / "heap_chunks" / "chunk_0.bin"));
  EXPECT_TRUE(fs::exists(own->path() / "chunk_0.bin"));
  ::close(top_lock);
  ::close(below_lock);
  fs::remove(own->path() / "chunk_0.bin");
}

}  // namespace
}  // namespace tolv::storage

/*
 * Builds real directory trees inside a TestDir and checks both what the walk returns and what it
 * leaves on disk. The trees come from chain(), and each test opens the top itself, hands that
 * descriptor to the walk and closes it afterwards. The outcomes covered are full removal, a stop
 * at a lock and a stop on request.
 */
#include "storage/dir_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "storage/test_dir.hpp"

namespace tolv::storage {
namespace {

namespace fs = std::filesystem;
using testing::TestDir;

void put_file(const fs::path& p) { std::ofstream(p) << "x"; }

int open_dir(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// The count includes the iterator's own descriptor, so only the difference between two calls tells
// anything.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A chain of `depth` directories "d" below `top` with a file and a side branch at every tenth
// level; answers the deepest.
fs::path chain(const fs::path& top, int depth) {
  fs::path at = top;
  for (int i = 0; i < depth; ++i) {
    at /= "d";
    fs::create_directory(at);
    if (i % 10 == 0) {
      put_file(at / "f");
      fs::create_directory(at / "side");
      put_file(at / "side" / "g");
    }
  }
  return at;
}

TEST(WalkTree, RemovesADeepTreeHoldingFewDescriptorsAndFollowsNoLink) {
  TestDir t;
  const fs::path top = t / "top";
  fs::create_directory(top);
  chain(top, 1500);  // far deeper than the descriptors the walk holds
  fs::create_directory(t / "outside");
  put_file(t / "outside" / "keep");
  fs::create_directory_symlink(t / "outside", top / "d" / "link");
  const int fd = open_dir(top);
  // Taken with fd already open, since the walk must leave the top open.
  const size_t before = open_descriptors();
  EXPECT_EQ(walk_tree(fd, {.stop_at_locks = true, .remove = true}), TreeWalk::kDone);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(fs::is_empty(top));
  EXPECT_TRUE(fs::exists(t / "outside" / "keep"));
  ::close(fd);
}

TEST(WalkTree, StopsAtADirectoryLockedAnywhereBelow) {
  TestDir t;
  const fs::path top = t / "top";
  fs::create_directory(top);
  const fs::path deepest = chain(top, 100);
  const fs::path locked = deepest.parent_path().parent_path();  // level 98
  // A flock belongs to the open file description, so the walk's own open of this directory
  // conflicts with it even within one process.
  const int holder = open_dir(locked);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const int fd = open_dir(top);
  EXPECT_EQ(walk_tree(fd, {.stop_at_locks = true, .remove = false}), TreeWalk::kLocked);
  EXPECT_TRUE(fs::exists(deepest));
  // Released, the same tree goes.
  ::close(holder);
  // Walking the same fd again relies on the walk rewinding: its duplicate shares the read offset,
  // which the previous walk moved.
  EXPECT_EQ(walk_tree(fd, {.stop_at_locks = true, .remove = false}), TreeWalk::kDone);
  EXPECT_EQ(walk_tree(fd, {.stop_at_locks = true, .remove = true}), TreeWalk::kDone);
  EXPECT_TRUE(fs::is_empty(top));
  ::close(fd);
}

TEST(WalkTree, StopsBetweenEntriesWhenAsked) {
  TestDir t;
  const fs::path top = t / "top";
  fs::create_directory(top);
  chain(top, 20);
  // Set beforehand, so the walk returns at its first check, with top listed but "d" not yet
  // entered.
  const std::atomic<bool> stop{true};
  const int fd = open_dir(top);
  EXPECT_EQ(walk_tree(fd, {.stop_at_locks = true, .remove = true, .stop = &stop}),
            TreeWalk::kStopped);
  EXPECT_TRUE(fs::exists(top / "d" / "d"));
  ::close(fd);
}

}  // namespace
}  // namespace tolv::storage

// Repository resets meeting operations that are still running: flushes queued behind one
// another, bytes buffered between a switch's flush and its reset, uploads the service refuses
// at the moment of the reset, and a path walk inside a directory the reset takes out.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "ll/test_support.hpp"
#include "ll/tolv_fs.hpp"

namespace tolv::ll {
namespace {

using base::RevTarget;
using nlohmann::json;

class ResetsUnderWay : public testing::LlSuite {
 protected:
  void SetUp() override {
    LlSuite::SetUp();
    id_ = seed("site", {{"a.txt", "0123456789"}, {"dir/b.txt", "bee"}})["id"];
  }
  GuardedAttr look(TolvLL& ll, const InodeGuard& parent, const std::string& name) {
    auto r = run(ll.lookup(parent, name));
    if (!r) throw std::runtime_error("lookup " + name + ": " + r.error().to_string());
    return std::move(*r);
  }
  GuardedAttr root_of(TolvLL& ll) { return look(ll, *ll.org_inode("acme"), "site"); }
  // What the repository's active change holds at `path`.
  std::string stored(TolvLL& ll, const std::string& path) {
    return stored_in(ll, "site", id_, path);
  }
  std::string stored_in(TolvLL& ll, const std::string& repo, const std::string& id,
                        const std::string& path) {
    auto change = run(ll.current_change("acme", repo));
    const json files =
        emu_->control("GET", "/repos/" + id + "/changes/" + change->first.to_string())["files"];
    if (!files.contains(path)) return "<missing>";
    return *run(ll.data()->read_blob("acme", repo, testing::oid_of_hex(files[path]["oid"]), 0, 0));
  }
  // Waits until the emulator has received `n` calls of `method`.
  void await_calls(std::string_view method, size_t n) {
    for (int i = 0; i < 400 && emu_->request_log(method).size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(emu_->request_log(method).size(), n) << method;
  }

  std::string id_;
};

std::string outcome(const LlResult<void>& r) { return r ? "ok" : r.error().to_string(); }

TEST_F(ResetsUnderWay, AFlushQueuedBehindAnUploadStoresItsBytesThoughTheRepositoryIsReset) {
  auto ll = make_ll();
  auto root = root_of(*ll);
  auto a = look(*ll, root.guard, "a.txt");
  ASSERT_TRUE(run(ll->write(a.guard, 0, "AAAA")));
  emu_->add_fault({{"method", "ApplyOps"}, {"delay_ms", 600}});
  auto first = asio::co_spawn(rt_->executor(), ll->flush_wal(a.guard), asio::use_future);
  await_calls("ApplyOps", 1);
  ASSERT_TRUE(run(ll->write(a.guard, 0, "BBBB")));
  auto second = asio::co_spawn(rt_->executor(), ll->flush_wal(a.guard), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // queued behind the first

  ASSERT_EQ(outcome(run(ll->reset_repo_state("acme", "site"))), "ok");
  EXPECT_EQ(outcome(first.get()), "ok");
  EXPECT_EQ(outcome(second.get()), "ok");
  // Both flushes said the bytes are stored: the service holds the second write.
  EXPECT_EQ(stored(*ll, "a.txt"), "BBBB456789");
  EXPECT_TRUE(ll->entry_copy(a.guard.addr())->stale);
  auto again = look(*ll, root_of(*ll).guard, "a.txt");
  EXPECT_NE(again.attr.ino, a.guard.addr());
  EXPECT_EQ(again.attr.size, 10u);
}

TEST_F(ResetsUnderWay, BytesBufferedBetweenASwitchsFlushAndItsResetAreStoredInTheNewChange) {
  auto ll = make_ll();
  auto root = root_of(*ll);
  auto a = look(*ll, root.guard, "a.txt");
  ASSERT_TRUE(run(ll->write(a.guard, 0, "zz")));
  ASSERT_EQ(outcome(run(ll->flush_wal(a.guard))), "ok");
  const auto before = run(ll->current_change("acme", "site"))->first;

  // The switch has stored what was buffered and is creating the change when the write lands.
  emu_->add_fault({{"method", "CreateChange"}, {"delay_ms", 400}});
  const size_t creates = emu_->request_log("CreateChange").size();
  auto switching =
      asio::co_spawn(rt_->executor(),
                     ll->new_change("acme", "site", RevTarget::change(before), std::string("next")),
                     asio::use_future);
  await_calls("CreateChange", creates + 1);
  ASSERT_TRUE(run(ll->write(a.guard, 0, "CCCC")));
  auto made = switching.get();
  ASSERT_TRUE(made) << made.error().to_string();

  // The write's own flush comes after the reset; it reports what happened to its bytes.
  auto flushed = run(ll->flush_wal(a.guard));
  ASSERT_EQ(outcome(flushed), "ok");
  EXPECT_NE(run(ll->current_change("acme", "site"))->first, before);
  EXPECT_EQ(stored(*ll, "a.txt"), "CCCC456789");
}

TEST_F(ResetsUnderWay, BytesTheResetCannotStoreStayAndAreStoredAtTheFilesPathLater) {
  auto ll = make_ll();
  std::optional<GuardedAttr> file;
  uint64_t dir_ino = 0;
  {
    auto root = root_of(*ll);
    auto dir = look(*ll, root.guard, "dir");
    dir_ino = dir.attr.ino;
    file = look(*ll, dir.guard, "b.txt");
    ASSERT_TRUE(run(ll->write(file->guard, 0, "BEE!")));
    emu_->add_fault({{"method", "ApplyOps"}, {"code", 9}, {"persistent", true}});
    ASSERT_EQ(outcome(run(ll->reset_repo_state("acme", "site"))), "ok");
    emu_->control("DELETE", "/faults");
  }

  // The file's directory has left the table; the file is stale and keeps its path.
  EXPECT_FALSE(ll->has_entry(dir_ino));
  const InodeEntry entry = *ll->entry_copy(file->guard.addr());
  EXPECT_TRUE(entry.stale);
  EXPECT_EQ(run(ll->walk_to_repo(file->guard.addr()))->path, "dir/b.txt");
  auto attr = run(ll->getattr(file->guard));
  ASSERT_TRUE(attr) << attr.error().to_string();
  // Reads of it still answer the buffered bytes, and its flush stores them where they belong.
  auto handle = run(ll->open(file->guard, 0));
  ASSERT_TRUE(handle);
  EXPECT_EQ(*run(ll->read(*handle, 0, 100)), "BEE!");
  ASSERT_EQ(outcome(run(ll->flush_wal(file->guard))), "ok");
  EXPECT_EQ(stored(*ll, "dir/b.txt"), "BEE!");
  // A write through it is refused as one a reset met, without buffering anything.
  auto refused = run(ll->write(file->guard, 0, "late"));
  ASSERT_FALSE(refused);
  const auto* stale = refused.error().get_if<LlError::Stale>();
  ASSERT_NE(stale, nullptr) << refused.error().to_string();
  EXPECT_TRUE(stale->by_reset);
}

TEST_F(ResetsUnderWay, AFileHeldWithStoredBytesLeavesWhenTheServiceMovedItThoughTheMoveFailedHere) {
  auto ll = make_ll();
  auto root = root_of(*ll);
  auto dir = look(*ll, root.guard, "dir");
  // Held, so its write-log entry stays after the bytes are stored.
  auto b = look(*ll, dir.guard, "b.txt");
  ASSERT_TRUE(run(ll->write(b.guard, 0, "BEE!")));
  ASSERT_EQ(outcome(run(ll->flush_wal(b.guard))), "ok");

  // The service moves the file, and the answer is lost: the move fails here.
  emu_->add_fault({{"method", "ApplyOps"}, {"code", "UNAVAILABLE"}, {"after", true}});
  ASSERT_FALSE(run(ll->rename(dir.guard, "b.txt", dir.guard, "c.txt")));
  emu_->control("DELETE", "/faults");
  // A later write's snapshot holds the move, and the view catches up with it.
  auto a = look(*ll, root.guard, "a.txt");
  ASSERT_TRUE(run(ll->write(a.guard, 0, "A")));
  ASSERT_EQ(outcome(run(ll->flush_wal(a.guard))), "ok");
  EXPECT_EQ(stored(*ll, "dir/c.txt"), "BEE!");

  std::string seen;
  for (int i = 0; i < 200; ++i) {
    auto found = run(ll->lookup(dir.guard, "b.txt"));
    seen = found ? "found" : found.error().to_string();
    if (!found && found.error().get_if<LlError::PathNotFound>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(seen, "'b.txt' not found in inode " + std::to_string(dir.attr.ino));
  auto c = run(ll->lookup(dir.guard, "c.txt"));
  ASSERT_TRUE(c) << c.error().to_string();
  auto handle = run(ll->open(c->guard, 0));
  ASSERT_TRUE(handle);
  EXPECT_EQ(*run(ll->read(*handle, 0, 100)), "BEE!");
}

TEST_F(ResetsUnderWay, ASwitchTakesOutWhatIsHeldBelowARootThatLeftTheTable) {
  auto ll = make_ll();
  const json other = emu_->control("POST", "/repos/" + id_ + "/changes",
                                   {{"files", {{"dir/b.txt", "other bee"}}}});
  std::optional<GuardedAttr> dir;
  uint64_t root_ino = 0;
  {
    auto root = root_of(*ll);
    root_ino = root.attr.ino;
    dir = look(*ll, root.guard, "dir");
  }
  ASSERT_FALSE(ll->has_entry(root_ino));  // nothing holds the root; its name stays bound

  const auto change = base::ChangeId::parse(other["change_id"].get<std::string>());
  ASSERT_TRUE(change);
  auto switched = run(ll->edit_change("acme", "site", RevTarget::change(*change), false));
  ASSERT_TRUE(switched) << switched.error().to_string();
  // The directory stood for the tree of the change left behind: it is out, and the path leads to
  // the new change's directory (a lookup would otherwise find it as it was, below the root made
  // anew under the same number).
  EXPECT_TRUE(ll->entry_copy(dir->guard.addr())->stale);
  auto root = root_of(*ll);
  auto now = look(*ll, root.guard, "dir");
  EXPECT_NE(now.attr.ino, dir->attr.ino);
  EXPECT_EQ(look(*ll, now.guard, "b.txt").attr.size, 9u);
}

TEST_F(ResetsUnderWay, CatchingUpReachesDirectoriesHeldBelowARootThatLeftTheTable) {
  auto ll = make_ll();
  std::optional<GuardedAttr> dir;
  std::optional<GuardedAttr> a;
  uint64_t root_ino = 0;
  {
    auto root = root_of(*ll);
    root_ino = root.attr.ino;
    dir = look(*ll, root.guard, "dir");
    a = look(*ll, root.guard, "a.txt");
  }
  ASSERT_FALSE(ll->has_entry(root_ino));  // nothing holds the root; its name stays bound

  // The service makes the file, and the answer is lost.
  emu_->add_fault({{"method", "ApplyOps"}, {"code", "UNAVAILABLE"}, {"after", true}});
  ASSERT_FALSE(run(ll->create(dir->guard, "p.txt", 0644)));
  emu_->control("DELETE", "/faults");
  // A later write's snapshot holds the file, and the view catches up with it.
  ASSERT_TRUE(run(ll->write(a->guard, 0, "A")));
  ASSERT_EQ(outcome(run(ll->flush_wal(a->guard))), "ok");
  EXPECT_EQ(stored(*ll, "dir/p.txt"), "");

  std::string seen;
  for (int i = 0; i < 200; ++i) {
    auto found = run(ll->lookup(dir->guard, "p.txt"));
    seen = found ? "found" : found.error().to_string();
    if (found) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(seen, "found");
}

TEST_F(ResetsUnderWay, AWalkInsideADirectoryTheResetTakesOutResolvesAgainAndPinsNothingStale) {
  auto fs = make_fs();
  TolvLL& ll = *fs->ll();
  // The walk's listing of dir is slow; the reset runs while the walk waits for it.
  emu_->add_fault({{"method", "ListTree"}, {"delay_ms", 1}});
  emu_->add_fault({{"method", "ListTree"}, {"delay_ms", 500}});
  const size_t lists = emu_->request_log("ListTree").size();
  auto writing = asio::co_spawn(rt_->executor(), fs->write_file("/acme/site/dir/b.txt", "new"),
                                asio::use_future);
  await_calls("ListTree", lists + 2);
  ASSERT_EQ(outcome(run(ll.reset_repo_state("acme", "site"))), "ok");

  auto written = writing.get();
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(stored(ll, "dir/b.txt"), "new");
  EXPECT_EQ(*run(fs->read_file("/acme/site/dir/b.txt")), "new");
  // Every pinned inode still stands for its path.
  std::vector<uint64_t> pinned;
  fs->pinned()->for_each([&](const uint64_t& ino, const InodeGuard&) { pinned.push_back(ino); });
  for (const uint64_t ino : pinned) {
    EXPECT_FALSE(ll.entry_copy(ino)->stale) << "inode " << ino << " is pinned while stale";
  }
}

TEST_F(ResetsUnderWay,
       ADirectoryEvictedAfterTheResetMarkedItIsNotMadeAgainUnmarkedUnderItsOldNumber) {
  auto ll = make_ll();
  auto root = root_of(*ll);
  std::optional<GuardedAttr> dir = look(*ll, root.guard, "dir");
  const uint64_t dir_ino = dir->attr.ino;
  {
    auto b = look(*ll, dir->guard, "b.txt");
    ASSERT_TRUE(run(ll->write(b.guard, 0, "B")));
  }
  // The reset's store of b.txt, and then of a.txt, which it finds only once it has marked what
  // its list holds, are slow: the reset pauses with dir marked and its name still bound.
  emu_->add_fault({{"method", "ApplyOps"}, {"delay_ms", 300}});
  emu_->add_fault({{"method", "ApplyOps"}, {"delay_ms", 400}});
  const size_t applies = emu_->request_log("ApplyOps").size();
  auto resetting =
      asio::co_spawn(rt_->executor(), ll->reset_repo_state("acme", "site"), asio::use_future);
  await_calls("ApplyOps", applies + 1);
  {
    auto a = look(*ll, root.guard, "a.txt");
    ASSERT_TRUE(run(ll->write(a.guard, 0, "A")));
  }
  await_calls("ApplyOps", applies + 2);

  // Nothing else holds dir: its last guard goes, and dir is looked up again meanwhile.
  ASSERT_TRUE(ll->entry_copy(dir_ino)->stale);
  dir.reset();
  auto again = look(*ll, root.guard, "dir");
  ASSERT_EQ(outcome(resetting.get()), "ok");

  // Under the number the reset is taking out, the lookup may only have met the marked inode:
  // an unmarked one would keep standing for dir after the reset unbinds the number, out of
  // every walk's reach, and the walks of what is made below it would find no parent once it
  // is evicted ("itable lookup failed on active inode").
  EXPECT_EQ(again.attr.ino, dir_ino);
  const InodeEntry entry = *ll->entry_copy(dir_ino);
  EXPECT_TRUE(entry.stale);
  auto below = run(ll->create(again.guard, "n.txt", 0644));
  ASSERT_FALSE(below);
  const auto* stale = below.error().get_if<LlError::Stale>();
  ASSERT_NE(stale, nullptr) << below.error().to_string();
  EXPECT_TRUE(stale->by_reset);
  // The path's next walk meets a new inode of dir.
  EXPECT_NE(look(*ll, root_of(*ll).guard, "dir").attr.ino, dir_ino);
  EXPECT_EQ(stored(*ll, "a.txt"), "A123456789");
  EXPECT_EQ(stored(*ll, "dir/b.txt"), "Bee");
}

// A catch-up chooses what leaves from the table as it reads it at the start; a lookup that comes
// while the catch-up waits for a listing makes an entry below a directory that is about to leave.
// Once the directory is out and evicted, that entry must still have a location to read from.
TEST_F(ResetsUnderWay, AnEntryLookedUpBelowADirectoryWhileACatchUpTakesItOutLeavesWithIt) {
  auto ll = make_ll();
  auto root = root_of(*ll);
  std::optional<GuardedAttr> dir = look(*ll, root.guard, "dir");
  const uint64_t dir_ino = dir->attr.ino;
  uint64_t b_ino = 0;
  {
    // Listed once, so that the lookup below needs no listing of its own; then evicted.
    auto b = look(*ll, dir->guard, "b.txt");
    b_ino = b.attr.ino;
  }
  ASSERT_FALSE(ll->has_entry(b_ino));

  // The service moves dir away and the answer is lost: the view catches up by itself, and is
  // held at its listing of the new root tree.
  emu_->add_fault({{"method", "ApplyOps"}, {"code", "UNAVAILABLE"}, {"after", true}});
  ASSERT_FALSE(run(ll->rename(root.guard, "dir", root.guard, "moved")));
  emu_->control("DELETE", "/faults");
  emu_->add_fault({{"method", "ListTree"}, {"delay_ms", 800}});
  const size_t lists = emu_->request_log("ListTree").size();
  await_calls("ListTree", lists + 1);

  // Meanwhile b.txt is looked up in dir, which had no child in the table when the catch-up read
  // it. Once the catch-up is done, nothing holds dir any more.
  auto b = look(*ll, dir->guard, "b.txt");
  ASSERT_EQ(b.attr.ino, b_ino);
  run(ll->reset_settled("acme", "site"));
  ASSERT_TRUE(ll->entry_copy(dir_ino)->stale) << "dir did not leave the view";
  dir.reset();
  ASSERT_FALSE(ll->has_entry(dir_ino));

  // The file still reads what it held, and went out with its directory.
  auto handle = run(ll->open(b.guard, 0));
  ASSERT_TRUE(handle) << handle.error().to_string();
  auto text = run(ll->read(*handle, 0, 64));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "bee");
  auto entry = ll->entry_copy(b_ino);
  ASSERT_TRUE(entry) << entry.error().to_string();
  EXPECT_TRUE(entry->stale);
  auto looked = run(ll->lookup(root_of(*ll).guard, "dir"));
  ASSERT_FALSE(looked);
  EXPECT_TRUE(looked.error().get_if<LlError::PathNotFound>()) << looked.error().to_string();
  EXPECT_EQ(stored(*ll, "moved/b.txt"), "bee");
}

// A lookup that passed over an absent entry and then waits for its listing may find, once it
// has it, that an inode of the name came, stored new bytes and was evicted meanwhile: the listing
// it holds is older than what the service now has under the name, so the inode it would make
// from it would read, and an append would build on, bytes that are no longer the file's.
TEST_F(ResetsUnderWay, ALookupWhoseListingIsOlderThanAStoreOfAnInodeEvictedMeanwhileListsAgain) {
  const std::string id = seed("notes", {{".gitignore", "*.tmp\n"}, {"f.txt", "v0"}})["id"];
  auto ll = make_ll();
  auto root = look(*ll, *ll->org_inode("acme"), "notes");
  // The first lookup's load of the directory's ignore file is slow; the second one's is not.
  emu_->add_fault({{"method", "GetBlob"}, {"delay_ms", 1500}});
  const size_t blobs = emu_->request_log("GetBlob").size();
  auto slow = asio::co_spawn(rt_->executor(), ll->lookup(root.guard, "f.txt"), asio::use_future);
  await_calls("GetBlob", blobs + 1);
  uint64_t ino = 0;
  {
    auto f = look(*ll, root.guard, "f.txt");
    ino = f.attr.ino;
    ASSERT_TRUE(run(ll->write(f.guard, 0, "v1")));
    ASSERT_EQ(outcome(run(ll->flush_wal(f.guard))), "ok");
  }
  // All of that before the slow listing ends: a lookup that ends first finds the written inode
  // in the table and answers it, and the test shows nothing.
  for (int i = 0; i < 250 && ll->entry_copy(ino); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(ll->entry_copy(ino)) << "the written inode was not evicted";
  ASSERT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the machine was too slow for the slow listing to be the later one";

  auto found = slow.get();
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->attr.size, 2u);
  auto handle = run(ll->open(found->guard, 0));
  ASSERT_TRUE(handle) << handle.error().to_string();
  auto text = run(ll->read(*handle, 0, 64));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "v1");
  ASSERT_TRUE(run(ll->write(found->guard, 2, "+")));
  ASSERT_EQ(outcome(run(ll->flush_wal(found->guard))), "ok");
  EXPECT_EQ(stored_in(*ll, "notes", id, "f.txt"), "v1+");
}

// Writes, appends and reads from several threads while resets keep coming, as in a busy
// multiplayer session: nothing fails, and every acknowledged line is stored exactly once. (An
// appended line went missing when a new inode of the path was made from a listing without the
// bytes the reset itself had just stored, or when a taken-out inode was evicted and made again
// under its still-bound number, so that two inodes of the path took writes.)
TEST_F(ResetsUnderWay, OperationsFromSeveralThreadsRacingResetsNeitherFailNorLoseAnything) {
  auto fs = make_fs();
  TolvLL& ll = *fs->ll();
  ASSERT_TRUE(run(fs->read_file("/acme/site/a.txt")));
  constexpr int kAppends = 25;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lk(mu);
    failures.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const std::string path = t == 2 ? "/acme/site/dir/b.txt" : "/acme/site/log.txt";
      for (int i = 0; i < kAppends; ++i) {
        auto r =
            run(fs->append_file(path, "t" + std::to_string(t) + "-" + std::to_string(i) + "\n"));
        if (!r) fail("append " + path + ": " + r.error().to_string());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 15; ++i) {
      auto r = run(fs->write_file("/acme/site/dir/n" + std::to_string(i) + ".txt", "n"));
      if (!r) fail("write: " + r.error().to_string());
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      auto r = run(fs->read_file("/acme/site/a.txt"));
      if (!r || *r != "0123456789") fail("read: " + (r ? *r : r.error().to_string()));
    }
  });
  std::thread resetter([&] {
    while (!done.load()) {
      auto r = run(ll.reset_repo_state("acme", "site"));
      if (!r) fail("reset: " + r.error().to_string());
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  resetter.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  const std::string log = stored(ll, "log.txt");
  const std::string b = stored(ll, "dir/b.txt");
  for (int t = 0; t < 3; ++t) {
    const std::string& text = t == 2 ? b : log;
    for (int i = 0; i < kAppends; ++i) {
      const std::string line = "t" + std::to_string(t) + "-" + std::to_string(i) + "\n";
      size_t times = 0;
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++times;
      }
      EXPECT_EQ(times, 1u) << line;
    }
  }
  EXPECT_EQ(b.substr(0, 3), "bee");
  for (int i = 0; i < 15; ++i) EXPECT_EQ(stored(ll, "dir/n" + std::to_string(i) + ".txt"), "n");
}

}  // namespace
}  // namespace tolv::ll

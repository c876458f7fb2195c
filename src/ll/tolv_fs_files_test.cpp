// Whole-file reads and writes by path against the emulator: what a write costs the service, that
// its completion means stored bytes, large reads, failed uploads and the sweeper, concurrent
// writers, directories, links and read-only repositories.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "ll/test_support.hpp"
#include "ll/tolv_fs.hpp"
#include "sdk/wire_check.hpp"

namespace tolv::ll {
namespace {

using nlohmann::json;
using testing::LlSuite;

class WholeFiles : public LlSuite {
 protected:
  // The write log's clock runs `skew_` hours ahead, so a test can make every buffer due.
  std::unique_ptr<TolvFs> make_fs(base::FsConfig c) {
    ++instances_;
    LlOptions options;
    options.data.executor = rt_->executor();
    options.data.registry = &registry_;
    options.data.ignore_candidates.emplace();
    options.method_executor = rt_->executor();
    options.wal_clock = [skew = skew_] {
      return std::chrono::steady_clock::now() + std::chrono::hours(skew->load());
    };
    auto fs = run(TolvFs::create(std::move(c), std::move(options)));
    if (!fs) throw std::runtime_error("TolvFs: " + fs.error().to_string());
    return std::move(*fs);
  }
  std::unique_ptr<TolvFs> site_fs(base::FsConfig c, json extra = json::object()) {
    json files = {{"a.txt", "0123456789"},
                  {"dir/b.txt", "bee"},
                  {".gitignore", "*.log\n"},
                  {"keep.log", "committed log"},
                  {"link", {{"symlink", "a.txt"}}}};
    files.update(extra);
    id_ = seed("site", files)["id"];
    return make_fs(std::move(c));
  }
  std::unique_ptr<TolvFs> site_fs() { return site_fs(config()); }

  std::string read(TolvFs& fs, const std::string& path) {
    auto bytes = run(fs.read_file(path));
    if (!bytes) throw std::runtime_error("read_file: " + bytes.error().to_string());
    return *bytes;
  }
  // What the repository's active change holds at `path`.
  std::string stored(TolvFs& fs, const std::string& path) {
    auto change = run(fs.ll()->current_change("acme", "site"));
    const json files =
        emu_->control("GET", "/repos/" + id_ + "/changes/" + change->first.to_string())["files"];
    if (!files.contains(path)) return "<missing>";
    return *run(
        fs.ll()->data()->read_blob("acme", "site", testing::oid_of_hex(files[path]["oid"]), 0, 0));
  }
  size_t count(std::string_view method) { return emu_->request_log(method).size(); }
  void clear_log() { emu_->control("DELETE", "/log"); }

  std::shared_ptr<std::atomic<int>> skew_ = std::make_shared<std::atomic<int>>(0);
  std::string id_;
};

TEST_F(WholeFiles, ANewNestedFileCostsTwoUploadsAndTwoSnapshotsAnExistingOneOneOfEach) {
  auto fs = site_fs();
  ASSERT_TRUE(run(fs->read_file("/acme/site/a.txt")));  // the change exists from here on
  ASSERT_TRUE(run(fs->write_file("/acme/site/warm.txt", "w")));
  clear_log();

  ASSERT_TRUE(run(fs->write_file("/acme/site/x/y/z.txt", "hello")));
  EXPECT_EQ(count("ApplyOps"), 2u);
  EXPECT_EQ(count("SnapshotChange"), 2u);
  EXPECT_EQ(stored(*fs, "x/y/z.txt"), "hello");
  EXPECT_EQ(read(*fs, "/acme/site/x/y/z.txt"), "hello");
  auto attr = run(fs->stat("/acme/site/x/y/z.txt"));
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->perm, 0644);
  EXPECT_EQ(attr->size, 5u);

  clear_log();
  ASSERT_TRUE(run(fs->write_file("/acme/site/a.txt", "new")));
  EXPECT_EQ(count("ApplyOps"), 1u);
  EXPECT_EQ(count("SnapshotChange"), 1u);
  EXPECT_EQ(stored(*fs, "a.txt"), "new");

  clear_log();
  ASSERT_TRUE(run(fs->append_file("/acme/site/a.txt", "+")));
  EXPECT_EQ(count("ApplyOps"), 1u);
  EXPECT_EQ(stored(*fs, "a.txt"), "new+");
}

// A new file that the snapshot's tree does not hold (the service answered with the commit from
// before its creation) has no object to store bytes into: the write and the append are refused,
// and the refusal reaches the caller with its text whole.
TEST_F(WholeFiles, ANewFileTheSnapshotDoesNotHoldIsRefusedWithItsTextWhole) {
  auto fs = site_fs();
  ASSERT_TRUE(run(fs->write_file("/acme/site/warm.txt", "w")));  // the change exists
  auto change = run(fs->ll()->current_change("acme", "site"));
  ASSERT_TRUE(change) << change.error().to_string();
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "append" : "write");
    vcs::SnapshotChangeResponse answer;
    *answer.mutable_change_id() = sdk::to_wire(change->first);
    *answer.mutable_commit_oid() = sdk::to_wire(change->second);
    emu_->add_fault(
        {{"method", "SnapshotChange"}, {"raw_hex", base::hex_encode(answer.SerializeAsString())}});
    const std::string path = append ? "/acme/site/appended.txt" : "/acme/site/written.txt";
    FsResult<void> r;
    if (append) {
      r = run(fs->append_file(path, "bytes"));
    } else {
      r = run(fs->write_file(path, "bytes"));
    }
    ASSERT_FALSE(r);
    EXPECT_NE(
        r.error().to_string().find("called on a local-only inode whose content is never stored"),
        std::string::npos)
        << r.error().to_string();
  }
}

TEST_F(WholeFiles, EmptyWritesStoreTheTruncationAndEmptyAppendsChangeNothing) {
  auto fs = site_fs();
  clear_log();
  ASSERT_TRUE(run(fs->write_file("/acme/site/a.txt", "")));
  EXPECT_EQ(count("ApplyOps"), 1u);
  EXPECT_EQ(stored(*fs, "a.txt"), "");
  EXPECT_EQ(read(*fs, "/acme/site/a.txt"), "");

  clear_log();
  ASSERT_TRUE(run(fs->write_file("/acme/site/e.txt", "")));
  EXPECT_EQ(count("ApplyOps"), 1u);  // the creation only
  EXPECT_EQ(stored(*fs, "e.txt"), "");

  clear_log();
  ASSERT_TRUE(run(fs->append_file("/acme/site/dir/b.txt", "")));
  EXPECT_EQ(count("ApplyOps"), 0u);
  ASSERT_TRUE(run(fs->append_file("/acme/site/new/m.txt", "m")));  // as a write of a new file
  EXPECT_EQ(count("ApplyOps"), 2u);
  EXPECT_EQ(stored(*fs, "new/m.txt"), "m");
}

TEST_F(WholeFiles, ReadsCrossFourMiBBoundaries) {
  std::string big((4u << 20) + 1, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  auto fs = site_fs(config(), {{"big.txt", big}, {"empty.txt", ""}});
  EXPECT_EQ(read(*fs, "/acme/site/big.txt"), big);
  EXPECT_EQ(read(*fs, "/acme/site/empty.txt"), "");

  // Buffered content past 4 MiB reads whole too. (The emulator takes no upload over 4 MiB, so
  // the bytes stay in the write log.)
  ASSERT_TRUE(run(fs->write_file("/acme/site/copy.txt", "")));
  auto copy = run(fs->resolve("/acme/site/copy.txt"));
  ASSERT_TRUE(copy);
  big += "+";
  ASSERT_TRUE(run(fs->ll()->replace_content(copy->guard, big)));
  EXPECT_EQ(read(*fs, "/acme/site/copy.txt"), big);
  // So is the local content of an ignored path.
  ASSERT_TRUE(run(fs->write_file("/acme/site/big.log", big)));
  EXPECT_EQ(read(*fs, "/acme/site/big.log"), big);
}

TEST_F(WholeFiles, AFileTheBlobCacheCannotKeepIsFetchedOncePerRead) {
  // 8 MiB of memory leaves each of the blob cache's 8 shards 800 KiB: a 9 MiB blob is never
  // kept, yet a read of its three 4 MiB ranges must not fetch it three times.
  base::FsConfig c = config();
  c.cache.memory = 8ull << 20;
  std::string big((9u << 20) + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 29);
  auto fs = site_fs(std::move(c), {{"big.bin", big}});
  read(*fs, "/acme/site/a.txt");  // the repository is open (its ignore rules read)
  for (int round = 0; round < 2; ++round) {
    clear_log();
    EXPECT_EQ(read(*fs, "/acme/site/big.bin"), big);
    EXPECT_EQ(count("GetBlob"), 1u) << "round " << round;
  }
}

TEST_F(WholeFiles, AFailedUploadKeepsTheBytesReadableAndTheSweeperStoresThemOnce) {
  auto fs = site_fs();
  emu_->add_fault({{"method", "ApplyOps"}, {"code", 7}, {"persistent", true}});
  auto written = run(fs->write_file("/acme/site/a.txt", "pending"));
  ASSERT_FALSE(written);
  EXPECT_EQ(read(*fs, "/acme/site/a.txt"), "pending");
  EXPECT_EQ(stored(*fs, "a.txt"), "0123456789");

  emu_->control("DELETE", "/faults");
  clear_log();
  skew_->store(2);  // every buffer is now due
  for (int i = 0; i < 100 && count("SnapshotChange") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(stored(*fs, "a.txt"), "pending");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several sweeps
  EXPECT_EQ(count("ApplyOps"), 1u);
}

TEST_F(WholeFiles, AWriteBehindARunningSweeperFlushReturnsOnceItsOwnBytesAreStored) {
  auto fs = site_fs();
  auto a = run(fs->resolve("/acme/site/a.txt"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(run(fs->ll()->replace_content(a->guard, "first")));
  clear_log();
  emu_->add_fault({{"method", "ApplyOps"}, {"delay_ms", 500}});
  skew_->store(2);  // the sweeper takes the buffer and uploads it slowly
  for (int i = 0; i < 100 && count("ApplyOps") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(count("ApplyOps"), 1u);
  ASSERT_TRUE(run(fs->write_file("/acme/site/a.txt", "second")));
  EXPECT_EQ(stored(*fs, "a.txt"), "second");
}

// A write answers once its bytes are stored; the new object ids along its path are learnt after
// it. Until then the file stays in the table with the buffer its reads are served from; after,
// a fresh lookup reads the new content by the new ids. A failure to learn them stores the bytes
// again.
TEST_F(WholeFiles, AWriteAnswersBeforeItsIdsAreLearntAndNothingReadsItsOldContent) {
  auto fs = site_fs(config(), {{"dir/c.txt", "sea"}});
  for (const bool learning_fails : {false, true}) {
    SCOPED_TRACE(learning_fails ? "learning the ids fails once" : "learning the ids is slow");
    const std::string name = learning_fails ? "dir/c.txt" : "dir/b.txt";
    const std::string path = "/acme/site/" + name;
    const auto dir_tree = [&] {
      auto dir = run(fs->resolve("/acme/site/dir"));
      return fs->ll()->entry_copy(dir->guard.addr())->backing.tree_id();
    };
    ASSERT_NE(read(*fs, path), "new content");
    const auto old_tree = dir_tree();
    clear_log();
    if (learning_fails) {
      emu_->add_fault({{"method", "GetCommit"}, {"code", "PERMISSION_DENIED"}});
    } else {
      emu_->add_fault({{"method", "GetCommit"}, {"delay_ms", 2000}});
    }

    ASSERT_TRUE(run(fs->write_file(path, "new content")));
    EXPECT_EQ(stored(*fs, name), "new content");
    if (!learning_fails) {
      EXPECT_EQ(dir_tree(), old_tree);  // not learnt yet
    }
    EXPECT_EQ(read(*fs, path), "new content");

    run(fs->ll()->stored_content_recorded());
    if (learning_fails) {
      skew_->store(2);  // the bytes are due again at once
      for (int i = 0; i < 200 && count("ApplyOps") < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(count("ApplyOps"), 2u);  // stored again
      for (int i = 0; i < 200 && count("GetCommit") < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      run(fs->ll()->stored_content_recorded());
      skew_->store(0);
    }
    EXPECT_NE(dir_tree(), old_tree);
    // Nothing holds the file now: it is looked up again from the new trees.
    EXPECT_EQ(read(*fs, path), "new content");
    EXPECT_EQ(read(*fs, "/acme/site/a.txt"), "0123456789");
    EXPECT_EQ(stored(*fs, name), "new content");
    emu_->control("DELETE", "/faults");
  }
}

TEST_F(WholeFiles, AWrittenConflictedFileIsStoredAndReadsAsAPlainFile) {
  auto fs = site_fs();
  const json change = emu_->control(
      "POST", "/repos/" + id_ + "/changes",
      {{"conflicts",
        {{"c.txt", {{"sides", {"left\nsame\n", "right\nsame\n"}}, {"bases", {"base\nsame\n"}}}}}}});
  ASSERT_TRUE(run(fs->edit_change(
      "acme", "site",
      base::RevTarget::change(*base::ChangeId::parse(change["change_id"].get<std::string>())),
      false)));
  const std::string rendered = read(*fs, "/acme/site/c.txt");
  EXPECT_NE(rendered.find("right"), std::string::npos);
  EXPECT_EQ(run(fs->stat("/acme/site/c.txt"))->size, rendered.size());

  auto inode = run(fs->resolve("/acme/site/c.txt"));  // held: the inode stays in the table
  ASSERT_TRUE(inode);
  ASSERT_TRUE(run(fs->write_file("/acme/site/c.txt", "resolved\n")));
  EXPECT_EQ(stored(*fs, "c.txt"), "resolved\n");
  run(fs->ll()->stored_content_recorded());  // the new id is recorded after the write answers
  EXPECT_FALSE(fs->ll()->entry_copy(inode->guard.addr())->backing.tracked_conflict());
  EXPECT_EQ(read(*fs, "/acme/site/c.txt"), "resolved\n");
  EXPECT_EQ(run(fs->stat("/acme/site/c.txt"))->size, 9u);
  // Once nothing holds it, a fresh lookup shows the stored text, not the old conflict.
  inode = run(fs->resolve("/acme/site/a.txt"));
  EXPECT_EQ(read(*fs, "/acme/site/c.txt"), "resolved\n");
}

TEST_F(WholeFiles, ConcurrentWritersOfOneFileEachLandWhole) {
  auto fs = site_fs();
  const std::vector<std::string> contents = {"short", "a much longer content than the others",
                                             "middling one", "x"};
  std::vector<std::future<FsResult<void>>> writers;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : contents) {
      writers.push_back(
          asio::co_spawn(rt_->executor(), fs->write_file("/acme/site/a.txt", c), asio::use_future));
    }
  }
  for (auto& w : writers) ASSERT_TRUE(w.get());
  const std::string final_content = read(*fs, "/acme/site/a.txt");
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end())
      << final_content;
  EXPECT_EQ(stored(*fs, "a.txt"), final_content);

  writers.clear();
  ASSERT_TRUE(run(fs->write_file("/acme/site/a.txt", "")));
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    expected += "<" + std::to_string(i) + ">";
    writers.push_back(asio::co_spawn(
        rt_->executor(), fs->append_file("/acme/site/a.txt", "<" + std::to_string(i) + ">"),
        asio::use_future));
  }
  for (auto& w : writers) ASSERT_TRUE(w.get());
  const std::string appended = stored(*fs, "a.txt");
  EXPECT_EQ(appended.size(), expected.size());
  for (int i = 0; i < 12; ++i) {
    EXPECT_NE(appended.find("<" + std::to_string(i) + ">"), std::string::npos) << i;
  }
  EXPECT_EQ(read(*fs, "/acme/site/a.txt"), appended);
}

TEST_F(WholeFiles, DirectoriesAreRefusedAndLinksLeadToTheirTargets) {
  auto fs = site_fs();
  const std::string refused = "path is a directory: \"/acme/site/dir\"";
  EXPECT_EQ(run(fs->read_file("/acme/site/dir")).error().to_string(), refused);
  EXPECT_EQ(run(fs->write_file("/acme/site/dir", "x")).error().to_string(), refused);
  EXPECT_EQ(run(fs->append_file("/acme/site/dir", "x")).error().to_string(), refused);
  auto missing = run(fs->read_file("/acme/site/none.txt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<FsError::NotFound>());

  EXPECT_EQ(read(*fs, "/acme/site/link"), "0123456789");
  ASSERT_TRUE(run(fs->write_file("/acme/site/link", "via link")));
  EXPECT_EQ(read(*fs, "/acme/site/a.txt"), "via link");
  EXPECT_EQ(stored(*fs, "a.txt"), "via link");
}

// A write whose path a link leads into another repository holds off that repository's switches,
// whichever way it reaches the file: a switch that comes while it uploads waits, and the file and
// its bytes go into the change the write started in (not an empty file there and the bytes in
// the change switched to).
TEST_F(WholeFiles, AWriteThroughALinkIntoAnotherRepositoryLandsWholeInOneChangeOfIt) {
  auto fs = site_fs(config(), {{"out", {{"symlink", "/acme/other/dir"}}}});
  const std::string other =
      seed("other", {{"dir/x.txt", "ex"}, {"dir/dangle", {{"symlink", "made.txt"}}}})["id"];
  // What change `change` of the other repository holds at `name`.
  const auto held = [&](const base::ChangeId& change, const std::string& name) -> std::string {
    const json files =
        emu_->control("GET", "/repos/" + other + "/changes/" + change.to_string())["files"];
    if (!files.contains(name)) return "<missing>";
    return *run(fs->ll()->data()->read_blob("acme", "other",
                                            testing::oid_of_hex(files[name]["oid"]), 0, 0));
  };
  struct Case {
    const char* what;
    std::string path;
    std::string name;  // in the other repository
    bool append;
  };
  const Case cases[] = {
      {"existing file", "/acme/site/out/x.txt", "dir/x.txt", false},
      {"new file", "/acme/site/out/new.txt", "dir/new.txt", false},
      {"new file by an append", "/acme/site/out/appended.txt", "dir/appended.txt", true},
      {"target of a link there", "/acme/site/out/dangle", "dir/made.txt", false},
  };
  // A new change of the other repository, holding what its main bookmark does.
  const auto new_change = [&] {
    const json made = emu_->control("POST", "/repos/" + other + "/changes", json::object());
    return *base::ChangeId::parse(made["change_id"].get<std::string>());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto from = new_change();
    const auto to = new_change();
    ASSERT_TRUE(run(fs->edit_change("acme", "other", base::RevTarget::change(from), false)));

    // The write's first upload is slow: the switch comes while it is under way.
    emu_->add_fault({{"method", "ApplyOps"}, {"delay_ms", 500}});
    const size_t uploads = count("ApplyOps");
    auto writing = asio::co_spawn(rt_->executor(),
                                  c.append ? fs->append_file(c.path, "bytes of " + c.name)
                                           : fs->write_file(c.path, "bytes of " + c.name),
                                  asio::use_future);
    for (int i = 0; i < 400 && count("ApplyOps") == uploads; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(count("ApplyOps"), uploads);
    auto switching = asio::co_spawn(
        rt_->executor(), fs->edit_change("acme", "other", base::RevTarget::change(to), false),
        asio::use_future);
    const auto written = writing.get();
    ASSERT_TRUE(written) << written.error().to_string();
    const auto switched = switching.get();
    ASSERT_TRUE(switched) << switched.error().to_string();

    EXPECT_EQ(held(from, c.name), "bytes of " + c.name);
    EXPECT_EQ(held(to, c.name), c.name == "dir/x.txt" ? "ex" : "<missing>");
  }
}

TEST_F(WholeFiles, AReadOnlyRepositoryTakesOnlyIgnoredPaths) {
  base::FsConfig c = config();
  c.orgs[0].repos.push_back(base::RepoConfig{"site", std::nullopt, true});
  auto fs = site_fs(std::move(c));
  ASSERT_TRUE(run(fs->read_file("/acme/site/a.txt")));
  clear_log();
  const std::string refused = "repo is read-only";

  EXPECT_EQ(run(fs->write_file("/acme/site/a.txt", "x")).error().to_string(), refused);
  EXPECT_EQ(run(fs->append_file("/acme/site/a.txt", "x")).error().to_string(), refused);
  EXPECT_EQ(run(fs->write_file("/acme/site/a.txt", "")).error().to_string(), refused);
  EXPECT_EQ(read(*fs, "/acme/site/a.txt"), "0123456789");
  EXPECT_EQ(run(fs->write_file("/acme/site/new.txt", "x")).error().to_string(), refused);
  EXPECT_EQ(run(fs->write_file("/acme/site/sub/new.txt", "x")).error().to_string(), refused);
  EXPECT_EQ(run(fs->append_file("/acme/site/keep.log", "x")).error().to_string(), refused);
  EXPECT_EQ(read(*fs, "/acme/site/keep.log"), "committed log");

  ASSERT_TRUE(run(fs->write_file("/acme/site/notes.log", "mine")));
  ASSERT_TRUE(run(fs->append_file("/acme/site/notes.log", "+")));
  EXPECT_EQ(read(*fs, "/acme/site/notes.log"), "mine+");
  for (const auto& r : emu_->request_log()) {
    const std::string method = r["method"];
    EXPECT_TRUE(method != "ApplyOps" && method != "CreateChange" && method != "SnapshotChange")
        << method;
  }
}

}  // namespace
}  // namespace tolv::ll

namespace tolv::ll {
namespace {

// An ignored committed file, once written, keeps its new content after the path API lets go of
// its inode: the copy lives in the ephemeral store, not only in the inode's record.
TEST_F(WholeFiles, AWrittenIgnoredCommittedFileKeepsItsContent) {
  auto fs = site_fs();
  EXPECT_EQ(read(*fs, "/acme/site/keep.log"), "committed log");
  ASSERT_TRUE(run(fs->write_file("/acme/site/keep.log", "local only")));
  EXPECT_EQ(read(*fs, "/acme/site/keep.log"), "local only");
  ASSERT_TRUE(run(fs->append_file("/acme/site/keep.log", "!")));
  EXPECT_EQ(read(*fs, "/acme/site/keep.log"), "local only!");
  EXPECT_EQ(emu_->request_log("ApplyOps").size(), 0u);  // ignored: never uploaded
}

}  // namespace
}  // namespace tolv::ll

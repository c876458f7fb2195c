// Namespace changes in the inode layer against the emulator: removing files and directories,
// renaming, symbolic links and attributes, with what reaches the service read from its request
// log and its copy of the active change.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <thread>

#include "ll/test_support.hpp"

namespace tolv::ll {
namespace {

using nlohmann::json;
using testing::LlSuite;

// Runs removals, renames, links and attribute changes on one seeded repository and checks each
// result from several sides: what the inode layer returns, which inodes the invalidator heard of,
// and what the emulator received and now holds. site() seeds the repository, builds the layer and
// empties the request log, so ops() starts from nothing and lists what the test itself caused.
// Tests keep looked-up guards in locals on purpose, because a guarded inode stays in the table
// after removal and can be seen as stale. Where timing matters, a delayed ApplyOps holds one
// operation open while a second one runs against it.
class Namespace : public LlSuite {
 protected:
  // Members are destroyed in reverse order, so the guard in root goes before this struct lets go
  // of the layer it points into. site() fills the struct by position, so a reordering here must be
  // made there as well.
  struct Site {
    std::shared_ptr<TolvLL> ll;
    std::shared_ptr<testing::RecordingInvalidator> hook;
    GuardedAttr root;
    std::string id;
  };

  // Repository "site": files at three depths, a link, ignore rules for "*.log" and "build/",
  // and a committed file those rules match.
  Site site(base::FsConfig c) {
    // Directories are not seeded on their own; they exist through the paths of the files below
    // them. That is why dir/sub can be emptied by deleting the single file d.txt.
    const json rec = seed("site", {{"a.txt", "alpha"},
                                   {"dir/b.txt", "bee"},
                                   {"dir/c.txt", "sea"},
                                   {"dir/sub/d.txt", "dee"},
                                   {"link", {{"symlink", "a.txt"}}},
                                   {".gitignore", "*.log\nbuild/\n"},
                                   {"keep.log", "committed log"}});
    auto hook = std::make_shared<testing::RecordingInvalidator>();
    auto ll = make_ll(std::move(c), hook);
    auto root = look(*ll, *ll->org_inode("acme"), "site");
    // Seeding and the lookup above may have left requests in the log. Clearing it last lets tests
    // compare ops() with an exact list.
    emu_->control("DELETE", "/log");
    return Site{std::move(ll), std::move(hook), std::move(root), rec["id"]};
  }
  Site site() { return site(config()); }
  base::FsConfig read_only_config() {
    base::FsConfig c = config();
    // The trailing true is what turns "site" read-only; the entry goes into the first configured
    // organisation, so config() must supply at least one.
    c.orgs[0].repos.push_back(base::RepoConfig{"site", std::nullopt, true});
    return c;
  }

  // Throws instead of using ASSERT_*, which only works in functions returning void; gtest reports
  // the exception as a failure of the running test. The result is moved out so that the caller
  // becomes the holder of the guard.
  GuardedAttr look(TolvLL& ll, const InodeGuard& parent, const std::string& name) {
    auto r = run(ll.lookup(parent, name));
    if (!r) throw std::runtime_error("lookup " + name + ": " + r.error().to_string());
    return std::move(*r);
  }
  // Folding success and error into one string lets a single comparison check both, and a mismatch
  // prints the error's own text.
  static std::string failure(const LlResult<void>& r) { return r ? "ok" : r.error().to_string(); }
  // Reads through open and read as a client of the layer would, so bytes still buffered in the
  // write log are seen too. It is one read of up to 1 MiB (1u << 20), enough for the short texts
  // used here.
  std::string content(TolvLL& ll, const InodeGuard& file) {
    auto handle = run(ll.open(file, 0));
    if (!handle) throw std::runtime_error("open: " + handle.error().to_string());
    auto bytes = run(ll.read(*handle, 0, 1u << 20));
    if (!bytes) throw std::runtime_error("read: " + bytes.error().to_string());
    return *bytes;
  }
  // False means either a live entry or no entry at all. A true result therefore also proves that
  // the entry is still in the table, while a test expecting false needs another check, such as
  // looking the name up again, to show that the file is alive.
  bool stale(TolvLL& ll, uint64_t ino) {
    auto e = ll.entry_copy(ino);
    return e && e->stale;
  }

  // Every operation the service was asked for, in order, as "kind path" ("move_path a -> b",
  // "set_mode a 100755", "set_symlink l -> t").
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const json& call : emu_->request_log("ApplyOps")) {
      // One request can carry several operations, so the size of ops() counts operations and not
      // requests.
      for (const json& op : call["request"]["ops"]) {
        for (const char* kind : {"create_file", "modify_file", "delete_path", "move_path",
                                 "set_mode", "set_symlink"}) {
          // A kind that is present but null counts as absent, so an operation that spells out its
          // unused kinds still yields one line.
          if (!op.contains(kind) || op[kind].is_null()) continue;
          const json& o = op[kind];
          std::string line = std::string(kind) + " ";
          if (o.contains("from_path")) {
            line += o["from_path"].get<std::string>() + " -> " + o["to_path"].get<std::string>();
          } else {
            line += o["path"].get<std::string>();
          }
          // The mode is printed in decimal just as it was received. The expected "100755" is thus
          // the number one hundred thousand and so on; an octal 0100755 would show up as 33261.
          if (std::string(kind) == "set_mode") line += " " + std::to_string(o["mode"].get<int>());
          if (std::string(kind) == "set_symlink") line += " -> " + o["target"].get<std::string>();
          out.push_back(line);
        }
      }
    }
    return out;
  }
  // The active change's files at the service: path → content (a link's is its target).
  std::map<std::string, std::string> service_files(Site& s) {
    // The listing comes from the emulator and the bytes are then fetched by object id, past the
    // inode layer. Buffered writes are therefore not in the map until they have been flushed.
    auto change = run(s.ll->current_change("acme", "site"));
    const json got =
        emu_->control("GET", "/repos/" + s.id + "/changes/" + change->first.to_string());
    std::map<std::string, std::string> out;
    // Callers that index the map get an empty string for a path that is not there, so comparing
    // with a non-empty text also catches a missing file. Absence itself has to be tested with
    // contains().
    for (const auto& [path, file] : got["files"].items()) {
      auto oid = testing::oid_of_hex(file["oid"].get<std::string>());
      out[path] = *run(s.ll->data()->read_blob("acme", "site", oid, 0, 0));
    }
    return out;
  }
};

// ---- refusals shared by every namespace operation ----

TEST_F(Namespace, TheRootOrganisationsAndStaleParentsAreRefused) {
  Site s = site();
  TolvLL& ll = *s.ll;
  auto root = ll.guard(kRootIno);
  auto org = *ll.org_inode("acme");
  auto dir = look(ll, s.root.guard, "dir");
  // Both levels above a repository are tried, and rename is tried with the bad parent at either
  // end, since source and destination each need the check. The names need not exist: the parent is
  // refused before they matter.
  for (const InodeGuard* parent : {&root, &org}) {
    const std::string outside =
        "inode " + std::to_string(parent->addr()) + " is outside any repo interior";
    EXPECT_EQ(failure(run(ll.rmdir(*parent, "x"))), outside);
    EXPECT_EQ(failure(run(ll.unlink(*parent, "x"))), outside);
    EXPECT_EQ(failure(run(ll.rename(*parent, "x", dir.guard, "y"))), outside);
    EXPECT_EQ(failure(run(ll.rename(dir.guard, "b.txt", *parent, "y"))), outside);
    auto linked = run(ll.symlink(*parent, "x", "t"));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().to_string(), outside);
  }
  // The repository's root can be the parent of an operation, as the other tests show, but its own
  // attributes cannot be set.
  auto on_root = run(ll.setattr(s.root.guard, SetAttrRequest{std::nullopt, 0755, {}, {}}));
  ASSERT_FALSE(on_root);
  EXPECT_TRUE(on_root.error().is<LlError::NotRepoInterior>());

  ll.detach_inode(s.root.guard.addr(), "dir");  // `dir` is still guarded here: it turns stale
  const std::string stale = "inode " + std::to_string(dir.guard.addr()) + " is stale (detached)";
  EXPECT_EQ(failure(run(ll.unlink(dir.guard, "b.txt"))), stale);
  EXPECT_EQ(failure(run(ll.rmdir(dir.guard, "sub"))), stale);
  // The source side is sound here, a live parent and an existing file, so the error can only come
  // from the stale destination.
  EXPECT_EQ(failure(run(ll.rename(s.root.guard, "a.txt", dir.guard, "a.txt"))), stale);
  EXPECT_TRUE(ops().empty());
}

// ---- unlink ----

TEST_F(Namespace, UnlinkDeletesAFileAndItsBufferAndAHeldGuardCannotBringItBack) {
  Site s = site();
  TolvLL& ll = *s.ll;
  auto dir = look(ll, s.root.guard, "dir");
  auto b = look(ll, dir.guard, "b.txt");
  // Leaves bytes in the write log without storing them. The single delete_path expected below
  // shows that the unlink drops them and does not flush them first.
  ASSERT_TRUE(run(ll.write(b.guard, 0, "unflushed")));

  ASSERT_EQ(failure(run(ll.unlink(dir.guard, "b.txt"))), "ok");
  EXPECT_EQ(ops(), std::vector<std::string>{"delete_path dir/b.txt"});
  EXPECT_FALSE(service_files(s).contains("dir/b.txt"));
  EXPECT_FALSE(run(ll.file_wal()->entry_info(b.guard.addr())));
  EXPECT_TRUE(stale(ll, b.guard.addr()));
  EXPECT_EQ(s.hook->detached(), std::vector<uint64_t>{b.guard.addr()});

  // The guard still held writes nothing and stores nothing.
  auto late = run(ll.write(b.guard, 0, "late"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is<LlError::Stale>());
  // Flushing a removed file succeeds because nothing is left to store, unlike the write above,
  // which fails as stale. The count of one operation after it proves that nothing was sent.
  EXPECT_TRUE(run(ll.flush_wal(b.guard)));
  EXPECT_EQ(ops().size(), 1u);

  // The parent is alive, so the name is simply not found; staleness belongs to the old inode and
  // is not passed on to its former name.
  auto again = run(ll.lookup(dir.guard, "b.txt"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<LlError::PathNotFound>());
  // The name made anew is a new inode.
  auto made = run(ll.create(dir.guard, "b.txt", 0644));
  ASSERT_TRUE(made) << made.error().to_string();
  // The old guard is still held, so sharing the number would tie it to the new file and let a late
  // write through it land there.
  EXPECT_NE(made->attr.ino, b.guard.addr());
}

TEST_F(Namespace, UnlinkWaitsForAFlushAlreadyUnderWay) {
  Site s = site();
  TolvLL& ll = *s.ll;
  auto a = look(ll, s.root.guard, "a.txt");
  ASSERT_TRUE(run(ll.write(a.guard, 0, "ALPHA")));
  // Keeps the flush's request open for 300 ms, which gives the unlink time to arrive in the middle
  // of it.
  emu_->add_fault({{"method", "ApplyOps"}, {"delay_ms", 300}});
  auto flushing = asio::co_spawn(rt_->executor(), ll.flush_wal(a.guard), asio::use_future);
  // Polls for up to 200 × 5 ms, one second, until the write log reports the bytes as being stored.
  // Running out of turns is not a failure, since the check at the end accepts both orders.
  for (int i = 0; i < 200; ++i) {
    auto info = run(ll.file_wal()->entry_info(a.guard.addr()));
    if (info && info->in_flight) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(failure(run(ll.unlink(s.root.guard, "a.txt"))), "ok");
  // The flush either stored its bytes before the unlink took the repository's handle, or it
  // found the file unlinked under the handle and stored nothing; never a store after the delete.
  if (flushing.get()) {
    EXPECT_EQ(ops(), (std::vector<std::string>{"modify_file a.txt", "delete_path a.txt"}));
  } else {
    EXPECT_EQ(ops(), (std::vector<std::string>{"delete_path a.txt"}));
  }
  EXPECT_FALSE(service_files(s).contains("a.txt"));
}

// The mark of a file on its way out refuses the removal's own flush, so the bytes stay dirty in
// the write log while the service is asked; the sweeper, coming then, lends them and waits for
// the repository's handle. By the time it has it, the removal has dropped the bytes and nothing
// holds the inode any more: the store ends as one of a file marked out, and stores nothing. A
// rename holds the handle until the replaced entry has gone; an unlink lets it go first, and the
// store then finds the entry either marked or gone.
TEST_F(Namespace, AStoreThatOutlivesTheRemovalOfItsFileEndsWithTheFile) {
  // One row for each way a file can lose its name. The final state differs between them: after the
  // unlink a.txt is gone, after the rename it holds the bytes of dir/c.txt.
  struct Case {
    const char* name;
    bool rename;  // replaced by a rename onto its name, else unlinked
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {"unlink", false, {"delete_path a.txt"}},
      {"rename onto it", true, {"move_path dir/c.txt -> a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row takes a.txt away, so the emulator and the fixture are set up again to give the next
    // row the full repository.
    emu_->reset();
    SetUp();
    Site s = site();
    TolvLL& ll = *s.ll;
    auto dir = look(ll, s.root.guard, "dir");
    // Only the number leaves the block below. A guard still held would keep the entry in the
    // table, and the later check that has_entry() is false could not pass.
    uint64_t ino = 0;
    {
      auto a = look(ll, s.root.guard, "a.txt");
      ino = a.guard.addr();
      ASSERT_TRUE(run(ll.write(a.guard, 0, "ALPHA")));
    }
    emu_->add_fault({{"method", "ApplyOps"}, {"delay_ms", 500}});
    auto removing = asio::co_spawn(rt_->executor(),
                                   c.rename ? ll.rename(dir.guard, "c.txt", s.root.guard, "a.txt")
                                            : ll.unlink(s.root.guard, "a.txt"),
                                   asio::use_future);
    // Waits up to 400 × 5 ms, two seconds, for the removal's request to show in the log. From then
    // on the file is marked as on its way out and the answer is still held back, which is the
    // moment the sweep has to hit.
    for (int i = 0; i < 400 && emu_->request_log("ApplyOps").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(emu_->request_log("ApplyOps").empty());
    auto info = run(ll.file_wal()->entry_info(ino));
    // Confirms the setup: the bytes must still be in the write log at this point, or the sweep
    // would have nothing to lend and the test would prove nothing.
    ASSERT_TRUE(info && info->dirty);
    auto sweeping =
        asio::co_spawn(rt_->executor(), ll.file_wal()->flush_if_idle(ino), asio::use_future);

    ASSERT_EQ(failure(removing.get()), "ok");
    auto swept = sweeping.get();
    ASSERT_FALSE(swept);
    // The write log wraps the inode layer's error in one of its own. A null pointer here would
    // mean that the sweep failed for a reason inside the log and not because the store was
    // refused.
    const LlError* error = swept.error().backend();
    ASSERT_NE(error, nullptr);
    const auto* stale = error->get_if<LlError::Stale>();
    ASSERT_NE(stale, nullptr) << error->to_string();
    EXPECT_EQ(stale->addr, ino);
    // Tells the two causes of staleness apart: the store ended because the file was removed, not
    // because of a reset.
    EXPECT_FALSE(stale->by_reset);

    EXPECT_FALSE(ll.has_entry(ino));
    EXPECT_FALSE(run(ll.file_wal()->entry_info(ino)));
    // One operation in total, the removal itself, so "ALPHA" did not reach the service under any
    // name.
    EXPECT_EQ(ops(), c.ops);
    auto files = service_files(s);
    if (c.rename) {
      EXPECT_EQ(files["a.txt"], "sea");
    } else {
      EXPECT_FALSE(files.contains("a.txt"));
    }
  }
}

TEST_F(Namespace, AnUnlinkTheServiceRefusesLeavesTheFileAsItWas) {
  // The two refusals differ in where they arise. A read-only repository is turned down by its
  // configuration, while in the other case the service answers the request with an error after the
  // layer has begun the removal.
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "service failure");
    emu_->reset();
    SetUp();
    Site s = site(read_only ? read_only_config() : config());
    TolvLL& ll = *s.ll;
    auto a = look(ll, s.root.guard, "a.txt");
    if (!read_only) {
      ASSERT_TRUE(run(ll.write(a.guard, 0, "ALPHA")));
      // The unlink's request has to use this fault up, because the flush near the end of the test
      // needs ApplyOps to succeed.
      emu_->add_fault({{"method", "ApplyOps"}, {"code", 9}});
    }
    auto r = run(ll.unlink(s.root.guard, "a.txt"));
    ASSERT_FALSE(r);
    if (read_only) {
      EXPECT_EQ(r.error().to_string(), "repo is read-only");
    }
    EXPECT_FALSE(stale(ll, a.guard.addr()));
    // The same number under the same name shows that the removal was undone on the entry itself
    // and that no second inode took its place.
    EXPECT_EQ(look(ll, s.root.guard, "a.txt").guard.addr(), a.guard.addr());
    if (!read_only) {
      EXPECT_EQ(content(ll, a.guard), "ALPHA");  // still buffered, and stored on the next flush
      ASSERT_TRUE(run(ll.flush_wal(a.guard)));
      EXPECT_EQ(service_files(s)["a.txt"], "ALPHA");
    }
  }
}

TEST_F(Namespace, IgnoredLocalNamesAreRemovedWithoutTheService) {
  Site s = site(read_only_config());
  TolvLL& ll = *s.ll;
  // A local ignored file goes from the ephemeral tree alone, also in a read-only repository.
  auto made = run(ll.create(s.root.guard, "new.log", 0644));
  ASSERT_TRUE(made) << made.error().to_string();
  ASSERT_EQ(failure(run(ll.unlink(s.root.guard, "new.log"))), "ok");
  EXPECT_FALSE(run(ll.lookup(s.root.guard, "new.log")));
  // An ignored name that is nowhere is no error.
  EXPECT_EQ(failure(run(ll.unlink(s.root.guard, "none.log"))), "ok");
  EXPECT_TRUE(emu_->request_log("ApplyOps").empty());
  // A committed file is deleted in the change even though its path is ignored; a read-only
  // repository refuses that rather than reporting it removed.
  EXPECT_EQ(failure(run(ll.unlink(s.root.guard, "keep.log"))), "repo is read-only");
}

TEST_F(Namespace, ACommittedFileIsDeletedAlsoWhenItsPathIsIgnored) {
  Site s = site();
  ASSERT_EQ(failure(run(s.ll->unlink(s.root.guard, "keep.log"))), "ok");
  EXPECT_EQ(ops(), std::vector<std::string>{"delete_path keep.log"});
  EXPECT_FALSE(run(s.ll->lookup(s.root.guard, "keep.log")));
  EXPECT_FALSE(service_files(s).contains("keep.log"));
  // A directory handed to unlink is refused with EISDIR, whatever it contains; rmdir is the way to
  // remove one.
  EXPECT_EQ(failure(run(s.ll->unlink(s.root.guard, "dir"))),
            "posix errno " + std::to_string(EISDIR));
}

TEST_F(Namespace, ALocalCopyIsRemovedAndMovedAloneAndTheCommittedFileShowsAgain) {
  Site s = site();
  TolvLL& ll = *s.ll;
  auto dir = look(ll, s.root.guard, "dir");
  // Writing to keep.log, which is committed but ignored, makes a local copy that hides the
  // committed file. The name is looked up afresh on each call, so no step relies on an inode that
  // the step before removed or moved.
  auto copy = [&](const std::string& text) {
    auto keep = look(ll, s.root.guard, "keep.log");
    ASSERT_TRUE(run(ll.write(keep.guard, 0, text)));
    ASSERT_EQ(content(ll, look(ll, s.root.guard, "keep.log").guard), text);
  };
  // Removed: the change keeps its file, which the path shows again.
  copy("a first local copy");
  ASSERT_EQ(failure(run(ll.unlink(s.root.guard, "keep.log"))), "ok");
  EXPECT_EQ(content(ll, look(ll, s.root.guard, "keep.log").guard), "committed log");
  // Moved to an ignored path: it stays local there.
  copy("a second local copy");
  ASSERT_EQ(failure(run(ll.rename(s.root.guard, "keep.log", dir.guard, "kept.log"))), "ok");
  EXPECT_EQ(content(ll, look(ll, dir.guard, "kept.log").guard), "a second local copy");
  EXPECT_EQ(content(ll, look(ll, s.root.guard, "keep.log").guard), "committed log");
  EXPECT_TRUE(ops().empty());
  // Moved to a path the rules track: its bytes become the change's file there.
  copy("a third local copy");
  // The service does not know the local bytes, so it cannot be asked to move them. The layer sends
  // them as a new file, hence create_file and no move_path in the list below.
  ASSERT_EQ(failure(run(ll.rename(s.root.guard, "keep.log", dir.guard, "kept.txt"))), "ok");
  EXPECT_EQ(content(ll, look(ll, dir.guard, "kept.txt").guard), "a third local copy");
  EXPECT_EQ(content(ll, look(ll, s.root.guard, "keep.log").guard), "committed log");
  EXPECT_EQ(ops(), std::vector<std::string>{"create_file dir/kept.txt"});
  auto files = service_files(s);
  EXPECT_EQ(files["keep.log"], "committed log");
  EXPECT_EQ(files["dir/kept.txt"], "a third local copy");
  // The second copy was moved to an ignored path and stayed local, so the change must not list it
  // even after the third copy was stored beside it.
  EXPECT_FALSE(files.contains("dir/kept.log"));
}

// ---- rmdir ----

TEST_F(Namespace, RmdirRemovesEmptyDirectoriesAndRefusesOthers) {
  Site s = site();
  TolvLL& ll = *s.ll;
  auto made = run(ll.mkdir(s.root.guard, "fresh", 0755));
  ASSERT_TRUE(made);
  // The inner directory makes "fresh" non-empty although neither is known to the service, so the
  // emptiness check has to count local directories too.
  auto inner = run(ll.mkdir(made->guard, "inner", 0755));
  ASSERT_TRUE(inner);
  const std::string fresh_not_empty =
      "'fresh' in inode " + std::to_string(s.root.guard.addr()) + " is not empty";
  EXPECT_EQ(failure(run(ll.rmdir(s.root.guard, "fresh"))), fresh_not_empty);
  // A committed directory with content is refused before anything is asked of the service.
  EXPECT_EQ(failure(run(ll.rmdir(s.root.guard, "dir"))),
            "'dir' in inode " + std::to_string(s.root.guard.addr()) + " is not empty");
  EXPECT_EQ(failure(run(ll.rmdir(s.root.guard, "a.txt"))),
            "posix errno " + std::to_string(ENOTDIR));
  EXPECT_EQ(failure(run(ll.rmdir(s.root.guard, "nope"))),
            "'nope' not found in inode " + std::to_string(s.root.guard.addr()));

  // The inner directory must go first, and the invalidator's list below keeps that order: inner,
  // then fresh.
  ASSERT_EQ(failure(run(ll.rmdir(made->guard, "inner"))), "ok");
  ASSERT_EQ(failure(run(ll.rmdir(s.root.guard, "fresh"))), "ok");
  EXPECT_EQ(s.hook->detached(), (std::vector<uint64_t>{inner->guard.addr(), made->guard.addr()}));
  EXPECT_TRUE(stale(ll, made->guard.addr()));  // still guarded here
  // Creating through the guard of the removed directory must fail, or the new file would hang
  // below a parent that no path reaches.
  auto below = run(ll.create(made->guard, "x.txt", 0644));
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().is<LlError::Stale>());
  EXPECT_FALSE(run(ll.lookup(s.root.guard, "fresh")));
  EXPECT_TRUE(emu_->request_log("ApplyOps").empty());
}

TEST_F(Namespace, ACommittedDirectoryEmptiedFileByFileIsRemovedLocally) {
  Site s = site();
  TolvLL& ll = *s.ll;
  auto dir = look(ll, s.root.guard, "dir");
  auto sub = look(ll, dir.guard, "sub");
  ASSERT_EQ(failure(run(ll.unlink(sub.guard, "d.txt"))), "ok");
  // The tree no longer lists `dir/sub`; it stays as an empty local directory until removed.
  ASSERT_EQ(failure(run(ll.rmdir(dir.guard, "sub"))), "ok");
  // The file's deletion is the only request; removing the emptied directory adds none.
  EXPECT_EQ(ops(), std::vector<std::string>{"delete_path dir/sub/d.txt"});
  EXPECT_FALSE(run(ll.lookup(dir.guard, "sub")));
}

// ---- rename ----

TEST_F(Namespace, ARenamedFileIsWrittenUnderItsNewPath) {
  Site s = site();
  TolvLL& ll = *s.ll;
  auto dir = look(ll, s.root.guard, "dir");
  auto a = look(ll, s.root.guard, "a.txt");
  ASSERT_TRUE(run(ll.write(a.guard, 0, "ALPHA")));  // buffered: stored before the move

  ASSERT_EQ(failure(run(ll.rename(s.root.guard, "a.txt", dir.guard, "moved.txt"))), "ok");
  // The order matters: the buffered bytes are stored under a.txt while the service still has that
  // path, and the move then carries them along. Were the move sent first, modify_file would name a
  // path that is gone.
  EXPECT_EQ(ops(),
            (std::vector<std::string>{"modify_file a.txt", "move_path a.txt -> dir/moved.txt"}));
  // The move changes parent and name on the existing entry, so guards taken before it stay usable,
  // as the write through the old guard further down shows.
  auto entry = ll.entry_copy(a.guard.addr());
  EXPECT_EQ(entry->parent, dir.guard.addr());
  EXPECT_EQ(entry->name, "moved.txt");
  EXPECT_EQ(look(ll, dir.guard, "moved.txt").guard.addr(), a.guard.addr());
  EXPECT_FALSE(run(ll.lookup(s.root.guard, "a.txt")));

  ASSERT_TRUE(run(ll.write(a.guard, 0, "later")));
  ASSERT_TRUE(run(ll.flush_wal(a.guard)));
  // The path is worked out when the bytes are stored, not when the file was opened or looked up.
  EXPECT_EQ(ops().back(), "modify_file dir/moved.txt");
  auto files = service_files(s);
  EXPECT_EQ(files["dir/moved.txt"], "later");
  EXPECT_FALSE(files.contains("a.txt"));
}

TEST_F(Namespace, AMovedDirectoryCarriesTheBuffersBelowIt) {
  Site s = site();
  TolvLL& ll = *s.ll;
  auto dir = look(ll, s.root.guard, "dir");
  auto sub = look(ll, dir.guard, "sub");
  auto d = look(ll, sub.guard, "d.txt");
  // The dirty file lies two levels below the directory that moves, so the flush before the move
  // has to cover everything under it and not just its direct children.
  ASSERT_TRUE(run(ll.write(d.guard, 0, "DEE")));
  auto target = run(ll.mkdir(s.root.guard, "target", 0755));  // local until the move fills it
  ASSERT_TRUE(target);

  ASSERT_EQ(failure(run(ll.rename(s.root.guard, "dir", target->guard, "renamed"))), "ok");
  EXPECT_EQ(ops(), (std::vector<std::string>{"modify_file dir/sub/d.txt",
                                             "move_path dir -> target/renamed"}));
  auto files = service_files(s);
  EXPECT_EQ(files["target/renamed/sub/d.txt"], "DEE");
  EXPECT_EQ(files["target/renamed/b.txt"], "bee");
  EXPECT_FALSE(files.contains("dir/b.txt"));

  // Inodes below the moved directory keep their numbers and follow it.
  auto renamed = look(ll, target->guard, "renamed");
  EXPECT_EQ(renamed.guard.addr(), dir.guard.addr());
  EXPECT_EQ(content(ll, look(ll, renamed.guard, "b.txt").guard), "bee");
  // Offset 3 is the end of "DEE", so this appends one byte and gives "DEE!". The guard dates from
  // before the move and still leads to the right file.
  ASSERT_TRUE(run(ll.write(d.guard, 3, "!")));
  ASSERT_TRUE(run(ll.flush_wal(d.guard)));
  EXPECT_EQ(service_files(s)["target/renamed/sub/d.txt"], "DEE!");
}

TEST_F(Namespace, ARenameOntoAFileReplacesItAndItsBuffer) {
  Site s = site();
  TolvLL& ll = *s.ll;
  auto dir = look(ll, s.root.guard, "dir");
  auto b = look(ll, dir.guard, "b.txt");
  auto c = look(ll, dir.guard, "c.txt");
  ASSERT_TRUE(run(ll.write(b.guard, 0, "doomed")));

  ASSERT_EQ(failure(run(ll.rename(dir.guard, "c.txt", dir.guard, "b.txt"))), "ok");
  // There is no delete_path for the old dir/b.txt: the move replaces it at the service in one
  // operation, so the name is at no point missing there.
  EXPECT_EQ(ops(), std::vector<std::string>{"move_path dir/c.txt -> dir/b.txt"});
  EXPECT_EQ(s.hook->detached(), std::vector<uint64_t>{b.guard.addr()});
  EXPECT_TRUE(stale(ll, b.guard.addr()));
  EXPECT_FALSE(run(ll.file_wal()->entry_info(b.guard.addr())));
  EXPECT_TRUE(run(ll.flush_wal(b.guard)));  // the replaced file's bytes are never stored
  // The name now leads to the inode that was c.txt; the replaced one lives on only through the
  // guard held here.
  EXPECT_EQ(look(ll, dir.guard, "b.txt").guard.addr(), c.guard.addr());
  auto files = service_files(s);
  EXPECT_EQ(files["dir/b.txt"], "sea");
  EXPECT_FALSE(files.contains("dir/c.txt"));
  EXPECT_EQ(ops().size(), 1u);
}

TEST_F(Namespace, LocalEntriesMoveInTheEphemeralTreeAlone) {
  // In a read-only repository a request to change files would be refused, so each success below
  // also shows that the step stayed local.
  Site s = site(read_only_config());
  TolvLL& ll = *s.ll;
  auto dir = look(ll, s.root.guard, "dir");
  auto log = run(ll.create(s.root.guard, "x.log", 0644));
  ASSERT_TRUE(log);
  ASSERT_TRUE(run(ll.write(log->guard, 0, "local")));
  ASSERT_EQ(failure(run(ll.rename(s.root.guard, "x.log", dir.guard, "y.log"))), "ok");
  EXPECT_EQ(content(ll, look(ll, dir.guard, "y.log").guard), "local");
  EXPECT_FALSE(run(ll.lookup(s.root.guard, "x.log")));

  // An ignored directory moves with what is in it.
  auto build = run(ll.mkdir(s.root.guard, "build", 0755));
  ASSERT_TRUE(build) << build.error().to_string();
  ASSERT_TRUE(run(ll.mkdir(build->guard, "inner", 0755)));
  // "dir/moved" is not matched by the rule "build/", yet the move stays local, since nothing below
  // the directory is part of the change.
  ASSERT_EQ(failure(run(ll.rename(s.root.guard, "build", dir.guard, "moved"))), "ok");
  auto moved = look(ll, dir.guard, "moved");
  EXPECT_EQ(moved.guard.addr(), build->guard.addr());
  EXPECT_TRUE(run(ll.lookup(moved.guard, "inner")));
  EXPECT_FALSE(run(ll.lookup(s.root.guard, "build")));
  EXPECT_TRUE(emu_->request_log("ApplyOps").empty());

  // A committed entry of the same repository is refused.
  EXPECT_EQ(failure(run(ll.rename(s.root.guard, "a.txt", dir.guard, "a.txt"))),
            "repo is read-only");
}

TEST_F(Namespace, ADirectoryMadeLocallyMovesWithoutTheService) {
  Site s = site();
  TolvLL& ll = *s.ll;
  auto dir = look(ll, s.root.guard, "dir");
  auto made = run(ll.mkdir(s.root.guard, "fresh", 0755));
  ASSERT_TRUE(made);
  ASSERT_TRUE(run(ll.mkdir(made->guard, "inner", 0755)));
  ASSERT_EQ(failure(run(ll.rename(s.root.guard, "fresh", dir.guard, "moved"))), "ok");
  auto moved = look(ll, dir.guard, "moved");
  EXPECT_EQ(moved.guard.addr(), made->guard.addr());
  EXPECT_TRUE(run(ll.lookup(moved.guard, "inner")));
  EXPECT_FALSE(run(ll.lookup(s.root.guard, "fresh")));
  EXPECT_TRUE(emu_->request_log("ApplyOps").empty());
  // A file written below it afterwards lands under the new path.
  auto file = run(ll.create(moved.guard, "f.txt", 0644));
  ASSERT_TRUE(file) << file.error().to_string();
  // The directory's own move was not sent, so this is the first the service hears of dir/moved,
  // through the path of the file in it.
  EXPECT_EQ(ops(), std::vector<std::string>{"create_file dir/moved/f.txt"});
}

TEST_F(Namespace, RenamesThatCannotBeDoneAreRefusedBeforeAnyRequest) {
  seed("other", {{"o.txt", "o"}});
  Site s = site();
  TolvLL& ll = *s.ll;
  auto dir = look(ll, s.root.guard, "dir");
  auto sub = look(ll, dir.guard, "sub");
  auto other = look(ll, *ll.org_inode("acme"), "other");
  const auto posix = [](int e) { return "posix errno " + std::to_string(e); };
  struct Case {
    // The rows point at guards held by the locals above, which therefore have to outlive the
    // table.
    const InodeGuard* from;
    std::string name;
    const InodeGuard* to;
    std::string new_name;
    std::string expected;
  };
  const std::string root = std::to_string(s.root.guard.addr());
  // In order: into another repository, a directory into its own subtree (dir to dir/sub/x), a file
  // onto a directory, a directory onto a file, a directory onto its own non-empty parent, a
  // missing source, and a name onto itself. The last succeeds without doing anything.
  const std::vector<Case> cases = {
      {&s.root.guard, "a.txt", &other.guard, "a.txt", posix(EXDEV)},
      {&s.root.guard, "dir", &sub.guard, "x", posix(EINVAL)},
      {&s.root.guard, "a.txt", &s.root.guard, "dir", posix(EISDIR)},
      {&dir.guard, "sub", &s.root.guard, "a.txt", posix(ENOTDIR)},
      {&dir.guard, "sub", &s.root.guard, "dir", "'dir' in inode " + root + " is not empty"},
      {&s.root.guard, "nope", &dir.guard, "x", "'nope' not found in inode " + root},
      {&s.root.guard, "a.txt", &s.root.guard, "a.txt", "ok"},
  };
  // All rows share one repository, which works because none of them changes it: a.txt, for one,
  // serves as source or target in several.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.new_name);
    EXPECT_EQ(failure(run(ll.rename(*c.from, c.name, *c.to, c.new_name))), c.expected);
  }
  EXPECT_TRUE(emu_->request_log("ApplyOps").empty());
}

// ---- symlink ----

TEST_F(Namespace, LinksAreMadeInTheChangeOrLocallyAndNeverOverAName) {
  Site s = site();
  TolvLL& ll = *s.ll;
  auto dir = look(ll, s.root.guard, "dir");
  auto made = run(ll.symlink(dir.guard, "up", "../a.txt"));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(ops(), std::vector<std::string>{"set_symlink dir/up -> ../a.txt"});
  EXPECT_EQ(made->attr.itype, InodeType::Symlink);
  // A link's size is the length of its target text, and "../a.txt" has 8 characters.
  EXPECT_EQ(made->attr.size, 8u);
  EXPECT_EQ(made->attr.perm, 0777);
  EXPECT_EQ(made->attr.crtime, made->attr.mtime);
  auto target = run(ll.readlink(made->guard));
  ASSERT_TRUE(target);
  EXPECT_EQ(std::string(target->begin(), target->end()), "../a.txt");

  // The name matches "*.log", so the link is kept locally; the operation count at the end stays at
  // the one from dir/up.
  auto local = run(ll.symlink(s.root.guard, "l.log", "anywhere"));
  ASSERT_TRUE(local) << local.error().to_string();
  target = run(ll.readlink(look(ll, s.root.guard, "l.log").guard));
  EXPECT_EQ(std::string(target->begin(), target->end()), "anywhere");

  const std::string exists = "posix errno " + std::to_string(EEXIST);
  // Covers the different ways a name can be taken: a committed file, a directory, a committed
  // link, a committed file on an ignored path, and the local link made just above.
  for (const char* taken : {"a.txt", "dir", "link", "keep.log", "l.log"}) {
    SCOPED_TRACE(taken);
    auto over = run(ll.symlink(s.root.guard, taken, "x"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), exists);
  }
  EXPECT_EQ(ops().size(), 1u);
  EXPECT_EQ(content(ll, look(ll, s.root.guard, "a.txt").guard), "alpha");
}

// ---- setattr ----

TEST_F(Namespace, OnlyAChangeOfAFilesExecuteBitReachesTheService) {
  Site s = site();
  TolvLL& ll = *s.ll;
  auto a = look(ll, s.root.guard, "a.txt");
  auto dir = look(ll, s.root.guard, "dir");
  auto link = look(ll, s.root.guard, "link");
  // Returns the mode the layer reports afterwards, which can differ from the one asked for. The
  // other fields are left empty, so only the mode is subject to change.
  auto chmod = [&](const InodeGuard& g, uint32_t mode) {
    auto r = run(ll.setattr(g, SetAttrRequest{std::nullopt, mode, std::nullopt, std::nullopt}));
    if (!r) throw std::runtime_error("setattr: " + r.error().to_string());
    return r->perm;
  };
  // A tracked file has two possible modes, 0755 or 0644, and the execute bit in the request
  // decides. So 0744 becomes 0755 and is sent, 0711 changes nothing and is not sent, and 0600
  // becomes 0644 and is sent: two operations in all.
  EXPECT_EQ(chmod(a.guard, 0744), 0755);
  EXPECT_EQ(ops(), std::vector<std::string>{"set_mode a.txt 100755"});
  EXPECT_EQ(chmod(a.guard, 0711), 0755);  // the execute bit is already set
  EXPECT_EQ(chmod(a.guard, 0600), 0644);
  EXPECT_EQ(ops().back(), "set_mode a.txt 100644");
  // Directories and links keep their fixed modes. The request succeeds without effect, so a
  // client's chmod on them does not fail.
  EXPECT_EQ(chmod(dir.guard, 0700), 0755);
  EXPECT_EQ(chmod(link.guard, 0600), 0777);
  auto log = run(ll.create(s.root.guard, "x.log", 0644));
  ASSERT_TRUE(log);
  EXPECT_EQ(chmod(log->guard, 0755), 0755);  // a local file keeps its bits locally
  EXPECT_EQ(ops().size(), 2u);
  EXPECT_EQ(ll.entry_copy(a.guard.addr())->perm, 0644);

  const WallTime when = WallTime(std::chrono::seconds(1'000'000'000));
  auto timed = run(ll.setattr(a.guard, SetAttrRequest{std::nullopt, std::nullopt, when, when}));
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->mtime, when);
  // Times are kept in the layer alone: a later getattr shows them, while the operation count stays
  // at two.
  EXPECT_EQ(run(ll.getattr(a.guard))->mtime, when);
  EXPECT_EQ(ops().size(), 2u);
}

TEST_F(Namespace, AReadOnlyRepositoryRefusesOnlyModesThatWouldChange) {
  Site s = site(read_only_config());
  auto a = look(*s.ll, s.root.guard, "a.txt");
  // Mode 0600 has no execute bit and neither has a.txt, so there is nothing to store and the call
  // succeeds. Mode 0755 would flip the bit and is refused, which means the comparison has to come
  // before the read-only check.
  auto same = run(s.ll->setattr(a.guard, SetAttrRequest{std::nullopt, 0600, {}, {}}));
  ASSERT_TRUE(same);
  auto changed = run(s.ll->setattr(a.guard, SetAttrRequest{std::nullopt, 0755, {}, {}}));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(), "repo is read-only");
  EXPECT_TRUE(emu_->request_log("ApplyOps").empty());
}

}  // namespace
}  // namespace tolv::ll

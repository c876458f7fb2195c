// Removing, copying and moving by path, and attributes and links by path, against the emulator:
// the order of requests read from its log and the files its copy of the change holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <thread>

#include "ll/test_support.hpp"
#include "ll/tolv_fs.hpp"

namespace tolv::ll {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::LlSuite;

// Drives the path calls of a file system over a seeded repository and checks both what the caller
// gets back and what was sent to the emulator. The tests build their file system through one
// helper, which seeds, opens and then clears the request log, so later counts start from the
// test's own calls. Changes are checked through the ApplyOps entries of that log, flattened to
// short texts, and by reading the paths back through the same file system. Failures are compared
// by their full text, so the path an error names is part of what is tested.
class PathNamespace : public LlSuite {
 protected:
  std::unique_ptr<TolvFs> site_fs(const json& files) {
    seed("site", files);
    auto fs = make_fs();
    // Cleared last, so that requests made by seeding and by opening the file system don't appear
    // in ops() or apply_calls().
    emu_->control("DELETE", "/log");
    return fs;
  }

  // Turns success into "ok" and a failure into its text, so a failed comparison prints the reason.
  static std::string outcome(const FsResult<void>& r) { return r ? "ok" : r.error().to_string(); }
  // A failed read returns the error's text in place of the contents, so a comparison with the
  // expected contents shows why it failed.
  static std::string read(TolvFs& fs, const std::string& path) {
    auto r = run(fs.read_file(path));
    return r ? *r : r.error().to_string();
  }
  static bool exists(TolvFs& fs, const std::string& path) { return run(fs.exists(path)); }

  // The requests of one kind of file operation, in order: "path" or "from -> to".
  std::vector<std::string> ops(std::string_view kind) {
    // One request may carry several operations, so the result follows the order of requests and,
    // inside a request, the order of its operations.
    std::vector<std::string> out;
    for (const json& call : emu_->request_log("ApplyOps")) {
      for (const json& op : call["request"]["ops"]) {
        // A kind that is present but null counts as absent.
        if (!op.contains(kind) || op[kind].is_null()) continue;
        const json& o = op[kind];
        // The fields present choose the form: a source path means a move, a target a link, a mode
        // a mode change. What has none of these is listed by its path alone.
        if (o.contains("from_path")) {
          out.push_back(o["from_path"].get<std::string>() + " -> " +
                        o["to_path"].get<std::string>());
        } else if (o.contains("target")) {
          out.push_back(o["path"].get<std::string>() + " -> " + o["target"].get<std::string>());
        } else if (o.contains("mode")) {
          // The mode is a JSON number printed in decimal, so the expected "a.txt 100755" is the
          // decimal number 100755, not an octal value converted.
          out.push_back(o["path"].get<std::string>() + " " + std::to_string(o["mode"].get<int>()));
        } else {
          out.push_back(o["path"].get<std::string>());
        }
      }
    }
    return out;
  }
  // Counts requests, not operations: one request with three operations adds one.
  size_t apply_calls() { return emu_->request_log("ApplyOps").size(); }
};

// ---- rm ----

TEST_F(PathNamespace, RmRemovesDepthFirstAndTheCallersDirectoryLast) {
  auto fs = site_fs({{"keep.txt", "k"},
                     {"d/a.txt", "a"},
                     {"d/e/f.txt", "f"},
                     {"d/g/h.txt", "h"},
                     {"dirlink", {{"symlink", "d"}}}});
  // These two directories hold no file, so their removal below must add no delete_path.
  ASSERT_TRUE(run(fs->mkdir("/acme/site/d/local/deeper", true)));

  // The first flag lets a directory go with its contents, the second forgives a missing path.
  auto plain = run(fs->rm("/acme/site/d", false, false));
  EXPECT_EQ(outcome(plain), "path is a directory: \"/acme/site/d\"");
  // A link to a directory goes itself; the directory stays.
  ASSERT_EQ(outcome(run(fs->rm("/acme/site/dirlink", false, false))), "ok");
  EXPECT_TRUE(exists(*fs, "/acme/site/d/a.txt"));

  // The log still holds the link's removal, so the list below starts with "dirlink". Then a.txt
  // goes while d is listed, and g is emptied before e because it was listed after it.
  ASSERT_EQ(outcome(run(fs->rm("/acme/site/d", true, false))), "ok");
  // Files go as their directory is listed; of the subdirectories the last listed goes first.
  // Committed directories leave the tree with their last file and are then removed locally.
  EXPECT_THAT(ops("delete_path"), ElementsAre("dirlink", "d/a.txt", "d/g/h.txt", "d/e/f.txt"));
  EXPECT_FALSE(exists(*fs, "/acme/site/d"));
  EXPECT_TRUE(exists(*fs, "/acme/site/keep.txt"));
  auto names = run(fs->readdir_names("/acme/site"));
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, ElementsAre("keep.txt"));
}

TEST_F(PathNamespace, ForceForgivesOnlyAMissingPath) {
  auto fs = site_fs({{"a.txt", "a"}});
  EXPECT_EQ(outcome(run(fs->rm("/acme/site/nope", false, false))),
            "path not found: \"/acme/site/nope\"");
  EXPECT_EQ(outcome(run(fs->rm("/acme/site/nope", false, true))), "ok");
  // Forgiveness also covers missing parents, not just a missing last name.
  EXPECT_EQ(outcome(run(fs->rm("/acme/site/no/parent/x", true, true))), "ok");
  // A file in the middle of the path is a different failure from a missing name, so force doesn't
  // hide it. The error names the file, not the path asked for.
  EXPECT_EQ(outcome(run(fs->rm("/acme/site/a.txt/x", false, true))),
            "path is not a directory: \"/acme/site/a.txt\"");
  // A repository root is refused before anything in it is removed.
  const uint64_t org = *fs->ll()->org_ino("acme");
  // The refusal carries the inode of the organisation, the directory that holds the repository and
  // lies outside it.
  EXPECT_EQ(outcome(run(fs->rm("/acme/site", true, false))),
            "inode " + std::to_string(org) + " is outside any repo interior");
  EXPECT_EQ(outcome(run(fs->rm("/", true, false))),
            "invalid argument: path has no parent directory");
  EXPECT_TRUE(exists(*fs, "/acme/site/a.txt"));
  // The forgiven removals count here too: they succeed without sending a request.
  EXPECT_EQ(apply_calls(), 0u);
}

// ---- cp ----

TEST_F(PathNamespace, CpCopiesFilesAndTreesWithTheirLinks) {
  auto fs = site_fs({{"top.txt", "top"},
                     {"src/a.txt", "A"},
                     {"src/sub/b.txt", "B"},
                     {"src/up", {{"symlink", "../top.txt"}}},
                     {"srclink", {{"symlink", "src"}}}});
  // The missing directories x and x/y are made on the way, unlike mv, which fails when the
  // destination's parent is missing.
  ASSERT_EQ(outcome(run(fs->cp("/acme/site/top.txt", "/acme/site/x/y/top.txt", false))), "ok");
  EXPECT_EQ(read(*fs, "/acme/site/x/y/top.txt"), "top");

  EXPECT_EQ(outcome(run(fs->cp("/acme/site/src", "/acme/site/copy", false))),
            "path is a directory: \"/acme/site/src\"");
  // The source link is followed; a link inside the tree is copied as a link.
  ASSERT_EQ(outcome(run(fs->cp("/acme/site/srclink", "/acme/site/copy", true))), "ok");
  EXPECT_EQ(read(*fs, "/acme/site/copy/a.txt"), "A");
  EXPECT_EQ(read(*fs, "/acme/site/copy/sub/b.txt"), "B");
  EXPECT_EQ(*run(fs->readlink("/acme/site/copy/up")), "../top.txt");
  // The link's text is copied unchanged and still resolves, because copy sits at the same depth as
  // src: ".." from /acme/site/copy leads to /acme/site.
  EXPECT_EQ(read(*fs, "/acme/site/copy/up"), "top");
  EXPECT_THAT(ops("set_symlink"), ElementsAre("copy/up -> ../top.txt"));

  // The count is taken here to show that an existing destination is refused before a request is
  // sent.
  const size_t before = apply_calls();
  EXPECT_EQ(outcome(run(fs->cp("/acme/site/src", "/acme/site/copy", true))),
            "path already exists: \"/acme/site/copy\"");
  EXPECT_EQ(apply_calls(), before);
}

TEST_F(PathNamespace, ACopyIntoItsOwnSubtreeIsRefused) {
  auto fs = site_fs({{"src/a.txt", "A"}, {"srclink", {{"symlink", "src"}}}});
  // The second path isn't under the source as text; it is found to be inside only once srclink is
  // resolved to src. The third is the source itself.
  for (const char* into : {"/acme/site/src/inner", "/acme/site/srclink/inner", "/acme/site/src"}) {
    SCOPED_TRACE(into);
    auto r = run(fs->cp("/acme/site/src", into, true));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<FsError::InvalidArgument>()) << r.error().to_string();
  }
  EXPECT_FALSE(exists(*fs, "/acme/site/src/inner"));
  EXPECT_EQ(apply_calls(), 0u);
  // A sibling whose name merely starts like the source is no subtree.
  ASSERT_EQ(outcome(run(fs->cp("/acme/site/src", "/acme/site/src2", true))), "ok");
  EXPECT_EQ(read(*fs, "/acme/site/src2/a.txt"), "A");
}

// ---- mv ----

TEST_F(PathNamespace, MvMovesFilesAndDirectoriesWithinAndAcrossDirectories) {
  // Seeded before site_fs clears the log; it serves as the destination in another repository
  // further down.
  seed("other", {{"o.txt", "o"}});
  auto fs = site_fs({{"a.txt", "alpha"}, {"b/x.txt", "x"}});
  // The moves build on one another: a.txt becomes b/c.txt, b becomes b2 with both files in it, and
  // b2 becomes z/b3. A directory move is one operation, however many files it holds.
  ASSERT_EQ(outcome(run(fs->mv("/acme/site/a.txt", "/acme/site/b/c.txt"))), "ok");
  ASSERT_EQ(outcome(run(fs->mv("/acme/site/b", "/acme/site/b2"))), "ok");
  ASSERT_TRUE(run(fs->mkdir("/acme/site/z", false)));
  ASSERT_EQ(outcome(run(fs->mv("/acme/site/b2", "/acme/site/z/b3"))), "ok");
  EXPECT_THAT(ops("move_path"), ElementsAre("a.txt -> b/c.txt", "b -> b2", "b2 -> z/b3"));
  EXPECT_EQ(read(*fs, "/acme/site/z/b3/c.txt"), "alpha");
  EXPECT_EQ(read(*fs, "/acme/site/z/b3/x.txt"), "x");
  EXPECT_FALSE(exists(*fs, "/acme/site/a.txt"));
  EXPECT_FALSE(exists(*fs, "/acme/site/b"));
  // A file moved earlier is written under where it now is.
  ASSERT_TRUE(run(fs->write_file("/acme/site/z/b3/c.txt", "again")));
  EXPECT_THAT(ops("modify_file"), ElementsAre("z/b3/c.txt"));

  // The destination's parent must exist, and the error names that parent rather than the full
  // destination.
  EXPECT_EQ(outcome(run(fs->mv("/acme/site/z/b3/x.txt", "/acme/site/q/x.txt"))),
            "path not found: \"/acme/site/q\"");
  // A move between repositories fails with EXDEV, the POSIX error for a rename across file
  // systems. The read after it shows that the source stayed.
  EXPECT_EQ(outcome(run(fs->mv("/acme/site/z/b3/x.txt", "/acme/other/x.txt"))),
            "posix errno " + std::to_string(EXDEV));
  EXPECT_EQ(read(*fs, "/acme/site/z/b3/x.txt"), "x");
}

TEST_F(PathNamespace, MvWhoseSourceDirectoryAResetTakesOutMidWayResolvesItAgain) {
  auto fs = site_fs({{"src/a.txt", "a"}, {"dst/sub/keep.txt", "k"}});
  // This lookup is what puts the source's directory at hand, so the delayed listing below is the
  // destination's.
  ASSERT_TRUE(exists(*fs, "/acme/site/src/a.txt"));
  // The source's directory is at hand; the destination's takes a slow listing, during which
  // the repository is reset and the source's directory taken out with everything else.
  emu_->add_fault({{"method", "ListTree"}, {"delay_ms", 500}});
  // Taken before the move starts; a higher count later means that the move's listing has reached
  // the emulator.
  const size_t lists = emu_->request_log("ListTree").size();
  // The move runs on the runtime's executor and reports through a future, which leaves the test's
  // thread free to reset the repository meanwhile.
  auto moving = asio::co_spawn(
      rt_->executor(), fs->mv("/acme/site/src/a.txt", "/acme/site/dst/sub/a.txt"),
      asio::use_future);
  // Polls up to 400 times with 5 ms pauses, about two seconds. The reset has to fall within the
  // listing's 500 ms delay, so the loop stops at the first new request.
  for (int i = 0; i < 400 && emu_->request_log("ListTree").size() <= lists; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(emu_->request_log("ListTree").size(), lists);
  ASSERT_TRUE(run(fs->ll()->reset_repo_state("acme", "site")));
  EXPECT_EQ(outcome(moving.get()), "ok");
  // One entry shows that resolving the source again didn't send the move twice.
  EXPECT_THAT(ops("move_path"), ElementsAre("src/a.txt -> dst/sub/a.txt"));
  EXPECT_EQ(read(*fs, "/acme/site/dst/sub/a.txt"), "a");

  // A source that is not there is a path not found, as a removal of it is.
  EXPECT_EQ(outcome(run(fs->mv("/acme/site/src/a.txt", "/acme/site/dst/b.txt"))),
            "path not found: \"/acme/site/src/a.txt\"");
}

// ---- attributes ----

TEST_F(PathNamespace, ChmodSendsAModeOnlyWhenTheExecuteBitChanges) {
  auto fs = site_fs({{"a.txt", "a"}, {"d/b.txt", "b"}});
  // Pairs of the mode passed and the permissions stat then shows. The first step sends 100755,
  // 0700 changes nothing, 0100644 sends 100644, 0600 changes nothing and 0744 sends 100755: three
  // operations for five steps.
  const std::vector<std::pair<uint32_t, uint16_t>> steps = {
      {0755, 0755}, {0700, 0755}, {0100644, 0644}, {0600, 0644}, {0744, 0755}};
  for (const auto& [mode, perm] : steps) {
    // The trace prints the mode in decimal, so 0755 appears as 493.
    SCOPED_TRACE(mode);
    ASSERT_EQ(outcome(run(fs->chmod("/acme/site/a.txt", mode))), "ok");
    EXPECT_EQ(run(fs->stat("/acme/site/a.txt"))->perm, perm);
  }
  // On a directory the call succeeds without effect: the permissions stay 0755 and no set_mode is
  // sent.
  ASSERT_EQ(outcome(run(fs->chmod("/acme/site/d", 0700))), "ok");
  EXPECT_EQ(run(fs->stat("/acme/site/d"))->perm, 0755);
  EXPECT_THAT(ops("set_mode"), ElementsAre("a.txt 100755", "a.txt 100644", "a.txt 100755"));

  const size_t before = apply_calls();
  const WallTime when = WallTime(std::chrono::seconds(1'500'000'000));
  // Times are kept without a request: stat shows the new one while the count of ApplyOps stays the
  // same.
  ASSERT_EQ(outcome(run(fs->utimes("/acme/site/d/b.txt", when, when))), "ok");
  EXPECT_EQ(run(fs->stat("/acme/site/d/b.txt"))->mtime, when);
  EXPECT_EQ(apply_calls(), before);
}

TEST_F(PathNamespace, StatFollowsLinksAndLstatDoesNot) {
  auto fs = site_fs({{"a.txt", "hello"},
                     {"a/link", {{"symlink", "../d"}}},
                     {"d/x", "x"},
                     {"to_a", {{"symlink", "a.txt"}}},
                     {"dangling", {{"symlink", "missing/y"}}}});
  EXPECT_EQ(run(fs->stat("/acme/site/to_a"))->itype, InodeType::File);
  EXPECT_EQ(run(fs->lstat("/acme/site/to_a"))->itype, InodeType::Symlink);
  EXPECT_EQ(run(fs->lstat("/acme/site/a.txt"))->itype, InodeType::File);
  EXPECT_EQ(run(fs->stat("/"))->ino, kRootIno);

  // The link in the middle is taken from its own directory: "../d" from /acme/site/a gives
  // /acme/site/d, and x follows.
  EXPECT_EQ(*run(fs->realpath("/acme/site/a/link/x")), "/acme/site/d/x");
  EXPECT_EQ(*run(fs->realpath("/acme/site/to_a")), "/acme/site/a.txt");
  auto dangling = run(fs->realpath("/acme/site/dangling"));
  ASSERT_FALSE(dangling);
  // The error names the path after the link was replaced by its target, not the link.
  EXPECT_EQ(dangling.error().to_string(), "path not found: \"/acme/site/missing/y\"");

  EXPECT_TRUE(exists(*fs, "/"));
  EXPECT_TRUE(exists(*fs, "/acme/site/a/link"));
  EXPECT_FALSE(exists(*fs, "/acme/site/dangling"));
  // A relative path is answered with false rather than an error.
  EXPECT_FALSE(exists(*fs, "acme/site/a.txt"));
}

// ---- links ----

TEST_F(PathNamespace, SymlinkTargetsAreBoundedAndNamesNotReplaced) {
  auto fs = site_fs({{"a.txt", "a"}, {"d/b.txt", "b"}});
  // Exactly at the limit, so it is accepted; one more character below makes 4097 and fails.
  const std::string longest(kMaxSymlinkTarget, 't');
  ASSERT_EQ(outcome(run(fs->symlink(longest, "/acme/site/long"))), "ok");
  EXPECT_EQ(*run(fs->readlink("/acme/site/long")), longest);
  // Too long or not UTF-8 fails before the parent is looked for.
  EXPECT_EQ(outcome(run(fs->symlink(longest + "t", "/acme/site/missing/l"))),
            "name too long: 4097 > 4096");
  EXPECT_EQ(outcome(run(fs->symlink("\xff", "/acme/site/missing/l"))),
            "invalid argument: invalid UTF-8 in symlink target");
  // The same missing parent with a valid target does report the parent, which shows that the two
  // failures above came first.
  EXPECT_EQ(outcome(run(fs->symlink("x", "/acme/site/missing/l"))),
            "path not found: \"/acme/site/missing\"");
  EXPECT_EQ(outcome(run(fs->symlink("x", "/acme/site/a.txt"))),
            "path already exists: \"/acme/site/a.txt\"");
  EXPECT_EQ(read(*fs, "/acme/site/a.txt"), "a");

  EXPECT_EQ(outcome(run(fs->link("/acme/site/a.txt", "/acme/site/hard"))),
            "'hard links' is not supported");
  auto on_dir = run(fs->readlink("/acme/site/d"));
  ASSERT_FALSE(on_dir);
  EXPECT_EQ(on_dir.error().to_string(), "invalid argument: not a symlink");
  // The one accepted link reached the emulator; the refused ones left no operation.
  EXPECT_THAT(ops("set_symlink"), ElementsAre("long -> " + longest));
}

}  // namespace
}  // namespace tolv::ll

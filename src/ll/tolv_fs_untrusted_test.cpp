// Names and paths the path API must not trust, against the emulator: entry names of a
// misbehaving service's tree listings, NUL bytes in callers' paths and link targets, and
// writes and directories made through symbolic links whose targets are missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "ll/test_support.hpp"
#include "ll/tolv_fs.hpp"
#include "runtime/trace_capture.hpp"

namespace tolv::ll {
namespace {

using nlohmann::json;
using ::testing::Each;
using testing::LlSuite;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
namespace trace = runtime::trace;

// The length argument is what keeps the byte: built from the literal alone, the string would stop
// at the terminator and come out empty.
const std::string kNul("\0", 1);

// The helpers turn results into plain strings, so a test can compare success, content and error
// text with one expected value. What the filesystem did is checked a second way, through the
// operations the emulator logged.
class UntrustedPaths : public LlSuite {
 protected:
  // Success becomes "ok" and a failure its message, so one comparison covers both and a mismatch
  // prints the error.
  static std::string outcome(const FsResult<void>& r) { return r ? "ok" : r.error().to_string(); }
  // Drops the value and keeps the error, so that calls with different result types, such as stat
  // and readlink, fit one table of functions returning a void result.
  template <class T>
  static FsResult<void> outcome_of(FsResult<T> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  // A failed read yields the error's text in place of the content, so it shows up as a mismatch
  // instead of dereferencing an empty result.
  static std::string read(TolvFs& fs, const std::string& path) {
    auto r = run(fs.read_file(path));
    return r ? *r : r.error().to_string();
  }
  static bool exists(TolvFs& fs, const std::string& path) { return run(fs.exists(path)); }

  // The paths of one kind of file operation the service was sent, in order.
  std::vector<std::string> ops(std::string_view kind) {
    std::vector<std::string> out;
    // One ApplyOps request can carry several operations, so they are flattened here in log order
    // across requests.
    for (const json& call : emu_->request_log("ApplyOps")) {
      for (const json& op : call["request"]["ops"]) {
        // The contains check has to come first: op is const, and indexing a const json object with
        // a key it lacks is undefined. A kind that is present but null counts as absent.
        if (op.contains(kind) && !op[kind].is_null()) out.push_back(op[kind]["path"]);
      }
    }
    return out;
  }
};

// ---- names from tree listings ----

TEST_F(UntrustedPaths, ListedNamesThatAreNoPathComponentAreLeftOut) {
  const json record =
      seed("site", {{"d/x.txt", "x"}, {"d/sub/y.txt", "y"}, {"f.txt", "f"}, {"g.txt", "g"}});
  // The root's tree serves as the target of the added entries, so following one would bring in
  // f.txt and g.txt, which the checks below would notice.
  const std::string root = record["tree"];
  // Every listing also holds these: "..", "" and "." as directories (the repository root's
  // tree, so a path through them would lead out of the listed directory or round in it), and
  // files named "a/b" and "n\0l".
  json extra = json::array();
  for (const std::string name : {"..", "", "."}) {
    extra.push_back({{"name", name}, {"kind", 2}, {"target", root}});
  }
  // The second name has three bytes; written as one plain literal it would be cut at the NUL and
  // leave the ordinary name "n".
  for (const std::string& name : {std::string("a/b"), "n" + kNul + "l"}) {
    extra.push_back({{"name", name}, {"kind", 1}, {"target", root}});
  }
  emu_->add_fault({{"method", "ListTree"}, {"persistent", true}, {"extra_entries", extra}});
  auto cap = trace::global_capture();
  // Events captured before this point are dropped, so that the warnings examined at the end come
  // from the calls below.
  cap->clear();
  auto fs = make_fs();

  auto top = run(fs->readdir_names("/acme/site"));
  ASSERT_TRUE(top) << top.error().to_string();
  // The three seeded names remain and the five added ones, three directories and two files, are
  // gone.
  EXPECT_THAT(*top, UnorderedElementsAre("d", "f.txt", "g.txt"));
  auto inside = run(fs->readdir_names("/acme/site/d"));
  ASSERT_TRUE(inside) << inside.error().to_string();
  EXPECT_THAT(*inside, UnorderedElementsAre("x.txt", "sub"));

  // Nothing outside the directory is read, written or removed.
  ASSERT_EQ(outcome(run(fs->cp("/acme/site/d", "/acme/site/e", true))), "ok");
  // Two files lie under d, so two are created. Had an added directory been followed to the root's
  // tree, copies of f.txt and g.txt would be among the paths as well.
  EXPECT_THAT(ops("create_file"), UnorderedElementsAre("e/x.txt", "e/sub/y.txt"));
  EXPECT_THAT(*run(fs->readdir_names("/acme/site/e")), UnorderedElementsAre("x.txt", "sub"));
  ASSERT_EQ(outcome(run(fs->rm("/acme/site/d", true, false))), "ok");
  // The recursive removal sends one delete per file and none for the directories d and d/sub
  // themselves.
  EXPECT_THAT(ops("delete_path"), UnorderedElementsAre("d/x.txt", "d/sub/y.txt"));
  EXPECT_EQ(read(*fs, "/acme/site/f.txt"), "f");
  EXPECT_EQ(read(*fs, "/acme/site/g.txt"), "g");
  EXPECT_FALSE(exists(*fs, "/acme/site/d"));

  // One WARN per listing fetched, naming its tree: a listing kept in the cache is safe.
  auto warned =
      cap->events_with_message("tree listing holds names that are no path component — left out");
  // Without this check, a run with no warnings would pass the loop unnoticed and then call front()
  // on an empty list.
  ASSERT_FALSE(warned.empty());
  std::set<std::string> trees;
  for (const auto& e : warned) {
    EXPECT_EQ(e.level, trace::Level::Warn);
    const auto* tree = e.field("tree");
    ASSERT_NE(tree, nullptr);
    trees.insert(e.text());
  }
  // The set holds whole event texts, so equal sizes mean that no two warnings read alike. The same
  // listing reported twice with the same text would make the set smaller.
  EXPECT_EQ(trees.size(), warned.size());
  // The repository root was the first directory listed, so the first warning names its tree.
  EXPECT_THAT(warned.front().text(), ::testing::HasSubstr(root));
  EXPECT_THAT(warned.front().text(), ::testing::HasSubstr("\"n\\0l\""));
}

// The added entry repeats a real one in both directories, because x.txt and d/x.txt are seeded
// with the same content. The listings of the root and of d must therefore both drop one duplicate.
TEST_F(UntrustedPaths, ATreeListingThatNamesAnEntryTwiceListsItOnce) {
  seed("site", {{"x.txt", "x"}, {"d/x.txt", "x"}, {"d/y.txt", "y"}});
  // Every listing also names "x.txt" (the blob "x") once more.
  const std::string blob_x = "c1b0730e0133447badcfd47fd144e254807b06e1";
  emu_->add_fault({{"method", "ListTree"},
                   {"persistent", true},
                   {"extra_entries", {{{"name", "x.txt"}, {"kind", 1}, {"target", blob_x}}}}});
  auto cap = trace::global_capture();
  cap->clear();
  auto fs = make_fs();
  EXPECT_THAT(*run(fs->readdir_names("/acme/site")), UnorderedElementsAre("x.txt", "d"));
  EXPECT_THAT(*run(fs->readdir_names("/acme/site/d")), UnorderedElementsAre("x.txt", "y.txt"));
  // A recursive removal removes each entry once, and all of them.
  ASSERT_EQ(outcome(run(fs->rm("/acme/site/d", true, false))), "ok");
  // The matcher counts repeats: a second delete of d/x.txt would give three elements and fail,
  // just as a missing d/y.txt would.
  EXPECT_THAT(ops("delete_path"), UnorderedElementsAre("d/x.txt", "d/y.txt"));
  EXPECT_FALSE(exists(*fs, "/acme/site/d"));
  // The root's x.txt shares its content with the removed d/x.txt but is a separate entry, so it
  // stays.
  EXPECT_EQ(read(*fs, "/acme/site/x.txt"), "x");
  // One WARN per listing fetched, naming the name listed again.
  auto warned = cap->events_with_message(
      "tree listing holds names more than once — the first of each kept");
  ASSERT_FALSE(warned.empty());
  for (const auto& e : warned) {
    EXPECT_EQ(e.level, trace::Level::Warn);
    EXPECT_THAT(e.text(), ::testing::HasSubstr("[\"x.txt\"]"));
  }
}

// The service's reply is replaced by a made-up list, while n and N are really seeded so that their
// files can be read. Of the eight names listed, five are no path component and one is a repeat,
// which leaves two.
TEST_F(UntrustedPaths, TheOrganisationListingLeavesOutNamesThatAreNoPathComponent) {
  seed("n", {{"f.txt", "f"}});
  seed("N", {{"g.txt", "g"}});
  auto record = [](const std::string& name) {
    return json{{"id", "r-" + name},
                {"org", "acme"},
                {"name", name},
                {"default_bookmark", "main"},
                {"head_change_id", "k"},
                {"created_at", "2024-05-01T10:00:00Z"},
                {"tags", json::object()}};
  };
  json repos = json::array();
  // The order matters: the expected listing and the names quoted in the warning both follow it.
  for (const std::string& name :
       {std::string("n"), std::string(".."), std::string("."), std::string(""), std::string("a/b"),
        "x" + kNul + "y", std::string("n"), std::string("N")}) {
    repos.push_back(record(name));
  }
  emu_->add_fault({{"method", "ListRepos"},
                   {"persistent", true},
                   {"status", 200},
                   {"body", {{"repos", repos}, {"has_more", false}}}});
  auto cap = trace::global_capture();
  cap->clear();
  auto fs = make_fs();
  auto names = run(fs->readdir_names("/acme"));
  ASSERT_TRUE(names) << names.error().to_string();
  // Compared as a vector because the service's order is kept. Names that differ in case alone are
  // different repositories, so "N" is no repeat of "n".
  EXPECT_EQ(*names, (std::vector<std::string>{"n", "N"}));
  EXPECT_EQ(read(*fs, "/acme/n/f.txt"), "f");
  EXPECT_EQ(read(*fs, "/acme/N/g.txt"), "g");
  auto unsafe = cap->events_with_message(
      "repository listing holds names that are no path component — left out");
  // The five rejected names share a single event instead of causing one each.
  ASSERT_EQ(unsafe.size(), 1u);
  EXPECT_EQ(unsafe[0].level, trace::Level::Warn);
  // In a raw literal, x\0y holds a backslash and a zero, which is how the event spells the NUL
  // byte.
  EXPECT_THAT(unsafe[0].text(), ::testing::HasSubstr(R"(["..", ".", "", "a/b", "x\0y"])"));
  auto repeated = cap->events_with_message(
      "repository listing holds names more than once — the first of each kept");
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_THAT(repeated[0].text(), ::testing::HasSubstr(R"(["n"])"));
}

// ---- NUL bytes ----

TEST_F(UntrustedPaths, NulBytesInPathsAndLinkTargetsAreRefusedBeforeAnyRequest) {
  seed("site", {{"f.txt", "f"}});
  auto fs = make_fs();
  // Seeding and setup may have sent requests, so the log is emptied here; the count at the end
  // then covers the calls below alone.
  emu_->control("DELETE", "/log");
  const std::string bad = "/acme/site/a" + kNul + "b";
  const std::string good = "/acme/site/f.txt";
  const WallTime when = WallTime(std::chrono::seconds(1'500'000'000));
  // The lambdas capture fs, bad, good and when by reference, so the table must not outlive them.
  // The calls that take two paths or a link target appear twice, with the NUL in one argument and
  // then in the other.
  const std::vector<std::pair<std::string, std::function<FsResult<void>()>>> calls = {
      {"write", [&] { return run(fs->write_file(bad, "x")); }},
      {"append", [&] { return run(fs->append_file(bad, "x")); }},
      {"read", [&] { return outcome_of(run(fs->read_file(bad))); }},
      {"mkdir", [&] { return run(fs->mkdir(bad, false)); }},
      {"mkdir -p", [&] { return run(fs->mkdir(bad + "/c", true)); }},
      {"readdir", [&] { return outcome_of(run(fs->readdir(bad))); }},
      {"rm", [&] { return run(fs->rm(bad, true, true)); }},
      {"cp from", [&] { return run(fs->cp(bad, good, false)); }},
      {"cp to", [&] { return run(fs->cp(good, bad, false)); }},
      {"mv from", [&] { return run(fs->mv(bad, good)); }},
      {"mv to", [&] { return run(fs->mv(good, bad)); }},
      {"stat", [&] { return outcome_of(run(fs->stat(bad))); }},
      {"stat repo", [&] { return outcome_of(run(fs->stat("/acme/site" + kNul))); }},
      {"lstat", [&] { return outcome_of(run(fs->lstat(bad))); }},
      {"realpath", [&] { return outcome_of(run(fs->realpath(bad))); }},
      {"chmod", [&] { return run(fs->chmod(bad, 0644)); }},
      {"utimes", [&] { return run(fs->utimes(bad, when, when)); }},
      {"symlink path", [&] { return run(fs->symlink("t", bad)); }},
      {"symlink target", [&] { return run(fs->symlink("t" + kNul + "u", "/acme/site/l")); }},
      {"readlink", [&] { return outcome_of(run(fs->readlink(bad))); }},
      {"set metadata",
       [&] {
         return run(fs->set_metadata(bad, {{"k", "v"}}));
       }},
      {"get metadata", [&] { return outcome_of(run(fs->get_metadata(bad))); }},
      {"clear metadata", [&] { return run(fs->clear_metadata(bad)); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    auto r = call();
    // Reading error() is valid only on a failed result, hence ASSERT: the test ends at the first
    // call that succeeds.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<FsError::InvalidArgument>()) << r.error().to_string();
    const std::string text = r.error().to_string();
    // The raw byte must not reach the message, since a reader that treats it as a C string would
    // lose everything after it.
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_THAT(text, ::testing::HasSubstr("contains a NUL byte"));
    EXPECT_THAT(text, ::testing::HasSubstr("\\0"));
  }
  // Here the NUL ends the repository name itself: the path has 11 bytes, and the message shows the
  // last one as the two characters \0.
  EXPECT_EQ(run(fs->stat("/acme/site" + kNul)).error().to_string(),
            "invalid argument: path contains a NUL byte: '/acme/site\\0'");
  // This returns a plain bool with no room for an error, so a refused path reads as false.
  EXPECT_FALSE(exists(*fs, bad));
  EXPECT_FALSE(tolv_fs::normalize_path(bad));
  // This also covers the stat and exists calls just above. If a request did get out, the dump
  // shows which one.
  EXPECT_EQ(emu_->request_log().size(), 0u) << emu_->request_log().dump();
}

// ---- symbolic links whose targets are missing ----

TEST_F(UntrustedPaths, WritesThroughADanglingLinkCreateItsTargetAndKeepTheLink) {
  seed("other", {{"o.txt", "o"}});
  // Relative targets start from the link's own directory, /acme/site. So "../other/x.txt" means
  // /acme/other/x.txt, while "../../../x.txt" climbs three levels from a directory two deep, one
  // past the root.
  seed("site", {{"d/keep.txt", "kept"},
                {"w", {{"symlink", "w.txt"}}},
                {"a", {{"symlink", "d/a.txt"}}},
                {"c", {{"symlink", "c.txt"}}},
                {"abs", {{"symlink", "/acme/site/d/abs.txt"}}},
                {"chain", {{"symlink", "chain2"}}},
                {"chain2", {{"symlink", "chained.txt"}}},
                {"nodir", {{"symlink", "missing/x.txt"}}},
                {"out", {{"symlink", "../other/x.txt"}}},
                {"above", {{"symlink", "../../../x.txt"}}}});
  auto fs = make_fs();
  // The link is a name under /acme/site, and the outcome is the exact text expected: "ok" or the
  // full error message.
  struct Case {
    std::string what;
    std::function<FsResult<void>()> call;
    std::string link;
    std::string outcome;
    std::string created;  // the path read back afterwards, empty when nothing is made
    std::string content;
  };
  // The cases share one filesystem and run in order, so they use different links and targets. A
  // target made by one case would otherwise leave a later link no longer dangling.
  const std::vector<Case> cases = {
      {"write", [&] { return run(fs->write_file("/acme/site/w", "W")); }, "w", "ok",
       "/acme/site/w.txt", "W"},
      {"append", [&] { return run(fs->append_file("/acme/site/a", "A")); }, "a", "ok",
       "/acme/site/d/a.txt", "A"},
      {"cp", [&] { return run(fs->cp("/acme/site/d/keep.txt", "/acme/site/c", false)); }, "c", "ok",
       "/acme/site/c.txt", "kept"},
      {"absolute target", [&] { return run(fs->write_file("/acme/site/abs", "B")); }, "abs", "ok",
       "/acme/site/d/abs.txt", "B"},
      {"chain of links", [&] { return run(fs->write_file("/acme/site/chain", "C")); }, "chain",
       "ok", "/acme/site/chained.txt", "C"},
      {"target's directory missing", [&] { return run(fs->write_file("/acme/site/nodir", "N")); },
       "nodir", "path not found: \"/acme/site/missing/x.txt\"", "", ""},
      {"target in another repository", [&] { return run(fs->write_file("/acme/site/out", "O")); },
       "out", "path not found: \"/acme/other/x.txt\"", "", ""},
      {"target above the root", [&] { return run(fs->append_file("/acme/site/above", "U")); },
       "above", "invalid argument: cannot navigate above root directory", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(c.call()), c.outcome);
    const std::string link = "/acme/site/" + c.link;
    auto kind = run(fs->lstat(link));
    ASSERT_TRUE(kind) << kind.error().to_string();
    // lstat looks at the link itself, so this holds after success and failure alike: the call has
    // not replaced the link with a file.
    EXPECT_EQ(kind->itype, InodeType::Symlink);
    if (!c.created.empty()) {
      EXPECT_EQ(read(*fs, c.created), c.content);
      // The second read goes through the link, which shows that it now leads to the new file.
      EXPECT_EQ(read(*fs, link), c.content);
    }
  }
  // The failed write must not leave its target's parent directory behind.
  EXPECT_FALSE(exists(*fs, "/acme/site/missing"));
  EXPECT_FALSE(exists(*fs, "/acme/other/x.txt"));
  // The links themselves were never sent as files.
  EXPECT_THAT(ops("create_file"),
              UnorderedElementsAre("w.txt", "d/a.txt", "c.txt", "d/abs.txt", "chained.txt"));
  // Each also passes on an empty list, so content may be sent with the creation alone or in later
  // changes to the same files.
  EXPECT_THAT(ops("modify_file"),
              Each(::testing::AnyOf("w.txt", "d/a.txt", "c.txt", "d/abs.txt", "chained.txt")));
  // An absent deletion shows that no link was removed and made anew.
  EXPECT_TRUE(ops("delete_path").empty());
}

// Read as text, most of these targets look like paths inside "site". For example, via leads to
// tom/via.txt, and following tom turns that into /acme/m/via.txt, which must not appear.
TEST_F(UntrustedPaths, ADanglingLinkDoesNotCreateItsTargetInAnotherRepository) {
  seed("m", {{"keep.txt", "k"}});
  // "tom" leads into "m"; the other links name paths in "site" that lead there through it.
  seed("site", {{"tom", {{"symlink", "../m"}}},
                {"via", {{"symlink", "tom/via.txt"}}},
                {"chained", {{"symlink", "hop"}}},
                {"hop", {{"symlink", "tom/chained.txt"}}},
                {"deep", {{"symlink", "tom/keep.txt/../deep.txt"}}},
                {"abs", {{"symlink", "/acme/site/tom/abs.txt"}}}});
  auto fs = make_fs();
  // The last member is the file name that would turn up in "m" if the call went through.
  const std::vector<std::tuple<std::string, std::function<FsResult<void>()>, std::string>> cases = {
      {"write", [&] { return run(fs->write_file("/acme/site/via", "V")); }, "via.txt"},
      {"append through a chain", [&] { return run(fs->append_file("/acme/site/chained", "C")); },
       "chained.txt"},
      {"climbing out of a file", [&] { return run(fs->write_file("/acme/site/deep", "D")); },
       "deep.txt"},
      {"absolute target", [&] { return run(fs->write_file("/acme/site/abs", "A")); }, "abs.txt"},
      {"cp", [&] { return run(fs->cp("/acme/m/keep.txt", "/acme/site/via", false)); }, "via.txt"},
  };
  // The final case uses via again, which still dangles because the first case must fail to create
  // via.txt.
  for (const auto& [what, call, name] : cases) {
    SCOPED_TRACE(what);
    // Only the start is compared; it requires the error to name a path in "site", not one in "m".
    EXPECT_THAT(outcome(call()), StartsWith("path not found: \"/acme/site/"));
    EXPECT_FALSE(exists(*fs, "/acme/m/" + name));
  }
  EXPECT_THAT(*run(fs->readdir_names("/acme/m")), UnorderedElementsAre("keep.txt"));
  EXPECT_EQ(emu_->request_log("ApplyOps").size(), 0u);
}

TEST_F(UntrustedPaths, DirectoriesAreNotMadeOverOrThroughADanglingLink) {
  seed("site",
       {{"d/keep.txt", "kept"}, {"gone", {{"symlink", "nowhere"}}}, {"todir", {{"symlink", "d"}}}});
  auto fs = make_fs();
  const std::vector<std::pair<std::string, std::function<FsResult<void>()>>> calls = {
      {"mkdir", [&] { return run(fs->mkdir("/acme/site/gone", false)); }},
      {"mkdir -p", [&] { return run(fs->mkdir("/acme/site/gone", true)); }},
      {"mkdir -p through", [&] { return run(fs->mkdir("/acme/site/gone/x/y", true)); }},
      {"mkdir of a linked directory", [&] { return run(fs->mkdir("/acme/site/todir", false)); }},
      {"write through", [&] { return run(fs->write_file("/acme/site/gone/f.txt", "F")); }},
      {"append through", [&] { return run(fs->append_file("/acme/site/gone/f.txt", "F")); }},
      {"cp through",
       [&] { return run(fs->cp("/acme/site/d/keep.txt", "/acme/site/gone/k", false)); }},
      {"cp -r onto", [&] { return run(fs->cp("/acme/site/d", "/acme/site/gone", true)); }},
  };
  // Matched to the calls by position, so both lists must be kept in step. Making gone itself finds
  // the link in the way, making gone/x/y reports the link's target, and writing below gone reports
  // gone.
  const std::vector<std::string> want = {
      "path already exists: \"/acme/site/gone\"", "path already exists: \"/acme/site/gone\"",
      "path not found: \"/acme/site/nowhere\"",   "path already exists: \"/acme/site/todir\"",
      "path not found: \"/acme/site/gone\"",      "path not found: \"/acme/site/gone\"",
      "path not found: \"/acme/site/gone\"",      "path already exists: \"/acme/site/gone\"",
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].first);
    EXPECT_EQ(outcome(calls[i].second()), want[i]);
    // Checked after each call, because the later expectations mean nothing once the link has
    // become a directory.
    EXPECT_EQ(run(fs->lstat("/acme/site/gone"))->itype, InodeType::Symlink);
  }
  auto names = run(fs->readdir("/acme/site"));
  ASSERT_TRUE(names);
  // The links are listed unfollowed: todir counts as a Symlink though it leads to a directory, and
  // no entry called nowhere has appeared.
  EXPECT_THAT(*names, UnorderedElementsAre(ListedName{"d", InodeType::Directory},
                                           ListedName{"gone", InodeType::Symlink},
                                           ListedName{"todir", InodeType::Symlink}));
  // Through a link to a directory, the missing directories are made in its target.
  ASSERT_EQ(outcome(run(fs->mkdir("/acme/site/todir/n/m", true))), "ok");
  // Looked up under d and not under todir, to show where n and m were really made.
  EXPECT_TRUE(exists(*fs, "/acme/site/d/n/m"));
  // Nothing hides under the link: it is removed as a link.
  EXPECT_EQ(emu_->request_log("ApplyOps").size(), 0u);
  // Neither flag is needed to remove a link. The log was still empty after n and m were made, so
  // this deletion is the first operation sent.
  ASSERT_EQ(outcome(run(fs->rm("/acme/site/gone", false, false))), "ok");
  EXPECT_THAT(ops("delete_path"), UnorderedElementsAre("gone"));
  EXPECT_FALSE(exists(*fs, "/acme/site/gone"));
}

}  // namespace
}  // namespace tolv::ll

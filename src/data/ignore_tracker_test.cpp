// The per-repository ignore rules: the tracker alone (how the rules of several directories and
// the global rules layer), then the data layer loading a repository's ".gitignore" and
// ".tolvignore" files from the emulator's trees and deciding through `TolvData::is_ignored`.
#include "data/ignore_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/test_support.hpp"
#include "data/tolv_data.hpp"
#include "runtime/trace_capture.hpp"
#include "storage/global_ignore.hpp"
#include "storage/test_dir.hpp"

namespace tolv::data {
namespace {

namespace trace = runtime::trace;
using storage::IgnoreMatcher;

struct Decision {
  std::string path;
  bool is_dir;
  bool ignored;
};

void expect_decisions(const std::function<bool(const std::string&, bool)>& is_ignored,
                      const std::vector<Decision>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(is_ignored(c.path, c.is_dir), c.ignored)
        << "'" << c.path << "'" << (c.is_dir ? " as a directory" : "");
  }
}

// A tracker whose directories were loaded with these joined rule texts.
std::unique_ptr<IgnoreTracker> tracker_with(const std::map<std::string, std::string>& dirs,
                                            std::shared_ptr<const IgnoreMatcher> global) {
  auto t = std::make_unique<IgnoreTracker>(std::move(global));
  for (const auto& [dir, rules] : dirs) {
    t->finish_load(dir, compile_dir_ignore(dir, rules), t->generation());
  }
  return t;
}

std::shared_ptr<const IgnoreMatcher> default_global() {
  return storage::compile_global_ignore(storage::kDefaultTolvignore);
}

// ---- the tracker alone ----

TEST(IgnoreTrackerTest, DeepestLoadedDirectoryDecidesThenGlobalRules) {
  auto t = tracker_with({{"", "*.tmp\n/x\nout/\nbuild/\n!build/keep.txt\n"},
                         {"a", "!x.tmp\nx\n/z\nb/y\n.tolvignore\n!core\n"},
                         {"a/c", "!x\n"}},
                        default_global());
  expect_decisions([&](const std::string& p, bool d) { return t->is_ignored(p, d); },
                   {
                       // A deeper whitelist re-includes what a shallower rule ignores.
                       {"a/x.tmp", false, false},
                       {"b/x.tmp", false, true},
                       {"a/b/x.tmp", false, false},
                       // Each directory's rules are relative to it: anchored at it, not above.
                       {"x", false, true},
                       {"c/x", false, false},
                       {"a/x", false, true},
                       {"a/d/x", false, true},
                       {"a/c/x", false, false},
                       {"a/z", false, true},
                       {"a/d/z", false, false},
                       {"z", false, false},
                       {"a/b/y", false, true},
                       {"a/b/y/z", false, true},
                       {"a/c/b/y", false, false},
                       {"b/y", false, false},
                       // Directory-only rules: the path itself only with is_dir, parents always.
                       {"out", true, true},
                       {"out", false, false},
                       {"out/a.o", false, true},
                       {"a/out/a.o", false, true},
                       // The path is tested before its parents within one matcher.
                       {"build/keep.txt", false, false},
                       {"build/other.txt", false, true},
                       // No directory answers: the global rules do.
                       {".DS_Store", false, true},
                       {"a/b/.DS_Store", false, true},
                       {"core", false, true},
                       {"a/core", false, false},
                       {"notes.txt", false, false},
                       // The global guard protects ".tolvignore" only where no directory rule
                       // names it.
                       {".tolvignore", false, false},
                       {"a/.tolvignore", false, true},
                   });
}

TEST(IgnoreTrackerTest, RootWhitelistBeatsGlobalRuleUntilADeeperDirectoryNamesIt) {
  auto t = tracker_with({{"", "!.DS_Store\n"}, {"d", ".DS_Store\n"}}, default_global());
  expect_decisions([&](const std::string& p, bool d) { return t->is_ignored(p, d); },
                   {
                       {".DS_Store", false, false},
                       {"e/f/.DS_Store", false, false},
                       {"d/.DS_Store", false, true},
                       {"d/e/.DS_Store", false, true},
                       {"x.swp", false, true},
                   });
}

TEST(IgnoreTrackerTest, WithoutGlobalMatcherOnlyDirectoryRulesIgnore) {
  auto t = tracker_with({{"a", "*.o\n"}}, nullptr);
  EXPECT_TRUE(t->is_ignored("a/m.o", false));
  EXPECT_FALSE(t->is_ignored("m.o", false));
  EXPECT_FALSE(t->is_ignored(".DS_Store", false));
  EXPECT_FALSE(global_ignores(nullptr, ".DS_Store", false));
  EXPECT_TRUE(global_ignores(default_global().get(), "a/.DS_Store", false));
}

TEST(IgnoreTrackerTest, DirectoryRulesSkipMalformedLinesAndReadCrlf) {
  auto t = tracker_with({{"", "*.a\r\nb[c\r\n*.b\r\n"}}, nullptr);
  EXPECT_TRUE(t->is_ignored("x.a", false));
  EXPECT_TRUE(t->is_ignored("x.b", false));
  EXPECT_FALSE(t->is_ignored("bc", false));
  EXPECT_EQ(dir_ignore_root(""), "/tolv/");
  EXPECT_EQ(dir_ignore_root("a/b"), "/tolv/a/b/");
}

TEST(IgnoreTrackerTest, FirstMatcherOfADirectoryStays) {
  IgnoreTracker t(nullptr);
  t.finish_load("a", compile_dir_ignore("a", "*.o\n"), 0);
  t.finish_load("a", compile_dir_ignore("a", "!*.o\n"), 0);
  t.finish_load("b", nullptr, 0);
  EXPECT_TRUE(t.is_ignored("a/x.o", false));
  EXPECT_TRUE(t.is_loaded("a"));
  EXPECT_TRUE(t.is_loaded("b"));
  EXPECT_FALSE(t.is_loaded(""));
  EXPECT_EQ(t.matcher_count(), 1u);
  EXPECT_EQ(t.loaded_count(), 2u);
}

// The rules a refresh finds are read again at each directory's next load; a directory not loaded
// since keeps answering with its last rules, and a load begun before the refresh neither replaces
// them nor counts as the new load.
TEST(IgnoreTrackerTest, RefreshKeepsLastRulesUntilEachDirectoryIsReadAgain) {
  IgnoreTracker t(nullptr);
  t.finish_load("", compile_dir_ignore("", "*.log\n"), t.generation());
  t.finish_load("a", compile_dir_ignore("a", "*.o\n"), t.generation());
  const uint64_t before = t.generation();
  t.refresh(before + 1);
  EXPECT_FALSE(t.is_loaded(""));
  EXPECT_FALSE(t.is_loaded("a"));
  EXPECT_TRUE(t.is_ignored("x.log", false));
  EXPECT_TRUE(t.is_ignored("a/x.o", false));

  t.finish_load("", compile_dir_ignore("", "*.tmp\n"), before);
  EXPECT_FALSE(t.is_loaded(""));
  EXPECT_TRUE(t.is_ignored("x.log", false));
  EXPECT_FALSE(t.is_ignored("x.tmp", false));
  t.finish_load("new", compile_dir_ignore("new", "*.c\n"), before);  // fills a new directory
  EXPECT_TRUE(t.is_ignored("new/x.c", false));
  EXPECT_FALSE(t.is_loaded("new"));

  t.finish_load("", compile_dir_ignore("", "*.tmp\n"), t.generation());
  t.finish_load("a", nullptr, t.generation());
  EXPECT_TRUE(t.is_loaded(""));
  EXPECT_TRUE(t.is_loaded("a"));
  EXPECT_FALSE(t.is_ignored("x.log", false));
  EXPECT_TRUE(t.is_ignored("x.tmp", false));
  EXPECT_FALSE(t.is_ignored("a/x.o", false));
  EXPECT_EQ(t.matcher_count(), 2u);  // "" and "new"
}

// A directory that left the tree is never loaded again: its rules go when a load of a directory
// above it lists no directory on its way, and a load of the old tree that ends later does not
// bring them back. Loaded again from a tree that holds it, it has rules once more.
TEST(IgnoreTrackerTest, RulesOfADirectoryGoneFromItsParentsListingGo) {
  IgnoreTracker t(nullptr);
  t.finish_load("", nullptr, t.generation());
  t.finish_load("gone", compile_dir_ignore("gone", "*.tmp\n"), t.generation());
  t.finish_load("a", compile_dir_ignore("a", "*.o\n"), t.generation());
  t.finish_load("a/b/c", compile_dir_ignore("a/b/c", "*.c\n"), t.generation());
  auto below_root = t.rule_dirs_below("");
  std::sort(below_root.begin(), below_root.end());
  EXPECT_EQ(below_root, (std::vector<std::string>{"a", "a/b/c", "gone"}));
  EXPECT_EQ(t.rule_dirs_below("a"), (std::vector<std::string>{"a/b/c"}));
  EXPECT_TRUE(t.rule_dirs_below("a/b/c").empty());

  const uint64_t before = t.generation();
  t.refresh(before + 1);
  EXPECT_TRUE(t.is_ignored("gone/f.tmp", false));  // last rules, until the root is read again
  t.finish_load("", nullptr, t.generation(), {"gone"});
  t.finish_load("a", compile_dir_ignore("a", "*.o\n"), t.generation(), {"a/b/c"});
  expect_decisions(
      [&](const std::string& p, bool d) { return t.is_ignored(p, d); },
      {{"gone/f.tmp", false, false}, {"a/b/c/x.c", false, false}, {"a/x.o", false, true}});
  EXPECT_FALSE(t.is_loaded("gone"));

  // A load of the old tree, begun before the refresh, ends now: the rules stay gone.
  t.finish_load("gone", compile_dir_ignore("gone", "*.tmp\n"), before);
  EXPECT_FALSE(t.is_ignored("gone/f.tmp", false));
  // The directory is back in the tree with rules of its own.
  t.finish_load("gone", compile_dir_ignore("gone", "*.tmp\n"), t.generation());
  EXPECT_TRUE(t.is_ignored("gone/f.tmp", false));
  EXPECT_EQ(t.matcher_count(), 2u);  // "a" and "gone"
}

// ---- through TolvData, against the emulator ----

constexpr const char* kOrg = "acme";
constexpr const char* kRepo = "rules";

// The root's ".gitignore" ends without a line feed; "sub" uses CRLF; "bad" has a ".gitignore"
// that is not UTF-8 ("ok\n" then 0xFF); in "nest" ".gitignore" is a directory; "empty" has two
// empty ignore files; in "bom" both files start with a byte-order mark.
const nlohmann::json kFiles = {
    {".gitignore", "*.log\n/x\nout/"},
    {".tolvignore", "!keep.log\nbuild/\n!build/keep.txt\n"},
    {"a.txt", "a\n"},
    {"sub/.gitignore", "!x.log\r\n*.tmp\r\nlocal\r\n"},
    {"sub/.tolvignore", ".tolvignore\n"},
    {"sub/deep/f.txt", "f\n"},
    {"bad/.gitignore", {{"content_base64", "b2sK/w=="}}},
    {"bad/.tolvignore", "*.o\n"},
    {"nest/.gitignore/readme", "not rules\n"},
    {"nest/.tolvignore", "*.z\n"},
    {"empty/.gitignore", ""},
    {"empty/.tolvignore", ""},
    {"bom/.gitignore", "\xEF\xBB\xBF*.a\n"},
    {"bom/.tolvignore", "\xEF\xBB\xBF*.b\n"},
};

class TolvDataIgnoreTest : public testing::DataSuite {
 protected:
  void SetUp() override {
    DataSuite::SetUp();
    emu_->add_repo({{"org", kOrg}, {"name", kRepo}, {"files", kFiles}});
    capture_ = trace::global_capture();
    open_data({});
    capture_->clear();
  }
  // The registry must outlive the data layer's claim on it.
  void TearDown() override { made_.data.reset(); }

  // A data layer with the global rules found among `candidates` (none: the built-in rules),
  // with the repository open on its default bookmark.
  void open_data(std::vector<std::filesystem::path> candidates) {
    DataOptions options;
    options.ignore_candidates = std::move(candidates);
    made_.data.reset();
    made_ = make_data({}, std::move(options));
    auto opened =
        run(made_.data->ensure_repo_state(kOrg, kRepo, base::RevTarget::bookmark("main")));
    if (!opened) throw std::runtime_error("ensure_repo_state: " + opened.error().to_string());
  }

  // The listing of directory `dir`, walked down from the root tree as the inode layer does.
  std::vector<TreeItem> listing(const std::string& dir) {
    auto root = run(made_.data->resolve_root_tree(kOrg, kRepo));
    EXPECT_TRUE(root.has_value());
    auto entries = run(made_.data->list_tree(kOrg, kRepo, *root));
    EXPECT_TRUE(entries.has_value());
    std::string_view rest = dir;
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      const std::string_view name = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      const TreeItem* sub = nullptr;
      for (const auto& e : *entries) {
        if (e.name == name) sub = &e;
      }
      if (sub == nullptr) throw std::runtime_error("no directory " + dir);
      entries = run(made_.data->list_tree(kOrg, kRepo, std::get<TreeItem::Tree>(sub->object).oid));
      EXPECT_TRUE(entries.has_value());
    }
    return *entries;
  }

  void load(const std::string& dir) {
    const uint64_t listed_at = made_.data->ignore_generation();
    const auto entries = listing(dir);
    run(made_.data->load_dir_ignore_rules(kOrg, kRepo, dir, entries, listed_at));
  }

  bool ignored(const std::string& path, bool is_dir = false) {
    return run(made_.data->is_ignored(kOrg, kRepo, path, is_dir));
  }

  std::shared_ptr<IgnoreTracker> tracker() {
    return run(made_.data->get_or_create_ignore_tracker(kOrg, kRepo));
  }

  size_t blob_requests() { return emu_->request_log("GetBlob").size(); }
  size_t blob_reads() const {
    size_t n = 0;
    for (const auto& s : capture_->spans()) n += s.name == "TolvData::read_blob";
    return n;
  }

  Made made_;
  std::shared_ptr<trace::CaptureLayer> capture_;
};

TEST_F(TolvDataIgnoreTest, LoadedDirectoriesDecideWithTheirOwnRules) {
  for (const char* dir : {"", "sub", "bad", "nest", "empty"}) load(dir);
  expect_decisions([&](const std::string& p, bool d) { return ignored(p, d); },
                   {
                       // .tolvignore after .gitignore in one directory.
                       {"app.log", false, true},
                       {"keep.log", false, false},
                       // The .gitignore's last line without a line feed still applies.
                       {"out", true, true},
                       {"out", false, false},
                       {"out/a.o", false, true},
                       {"x", false, true},
                       {"sub/x", false, false},
                       {"build/keep.txt", false, false},
                       {"build/y.txt", false, true},
                       // "sub" (CRLF) whitelists below the root's rule, relative to itself.
                       {"sub/x.log", false, false},
                       {"sub/y.log", false, true},
                       {"sub/a.tmp", false, true},
                       {"sub/deep/local", false, true},
                       {"local", false, false},
                       {"sub/.tolvignore", false, true},
                       {".tolvignore", false, false},
                       // The unreadable .gitignore is skipped, its .tolvignore still counts;
                       // a directory named .gitignore is passed over.
                       {"bad/m.o", false, true},
                       {"nest/f.z", false, true},
                       {"a.txt", false, false},
                       {".DS_Store", false, true},
                       {"empty/.DS_Store", false, true},
                   });
}

TEST_F(TolvDataIgnoreTest, EachIgnoreFileMayStartWithAByteOrderMark) {
  // Each file's mark is dropped, not only the one at the start of the joined rules, where the
  // second file's would become part of its first rule.
  load("bom");
  expect_decisions([&](const std::string& p, bool d) { return ignored(p, d); },
                   {{"bom/x.a", false, true}, {"bom/x.b", false, true}, {"bom/x.c", false, false}});
}

TEST_F(TolvDataIgnoreTest, LoadRecordsSkippedFilesAndRuleSizes) {
  for (const char* dir : {"", "bad", "nest", "empty"}) load(dir);

  const auto non_utf8 = capture_->events_with_message("non-utf8 ignore blob, skipping");
  ASSERT_EQ(non_utf8.size(), 1u);
  EXPECT_EQ(non_utf8[0].level, trace::Level::Warn);
  EXPECT_EQ(*non_utf8[0].field("name"), trace::FieldValue(std::string(".gitignore")));
  EXPECT_EQ(*non_utf8[0].field("dir_path"), trace::FieldValue(std::string("bad")));
  EXPECT_EQ(*non_utf8[0].field("err"),
            trace::FieldValue(
                trace::DebugText{"NonUtf8Text { bytes: [111, 107, 10, 255], valid_up_to: 3 }"}));

  std::map<std::string, uint64_t> loaded_bytes;
  for (const auto& e : capture_->events_with_message("loaded per-dir ignore rules")) {
    loaded_bytes[std::get<std::string>(*e.field("dir_path"))] =
        std::get<uint64_t>(*e.field("bytes"));
  }
  const std::string root_rules = "*.log\n/x\nout/\n!keep.log\nbuild/\n!build/keep.txt\n";
  EXPECT_EQ(loaded_bytes,
            (std::map<std::string, uint64_t>{{"", root_rules.size()}, {"bad", 4}, {"nest", 4}}));
  EXPECT_TRUE(capture_->events_with_message("failed to read ignore blob").empty());

  // Two empty files: loaded, without a matcher.
  auto t = tracker();
  EXPECT_TRUE(t->is_loaded("empty"));
  EXPECT_EQ(t->loaded_count(), 4u);
  EXPECT_EQ(t->matcher_count(), 3u);
}

TEST_F(TolvDataIgnoreTest, DirectoryIsReadOncePerTrackerUntilCleared) {
  const size_t requests_before = blob_requests();
  load("");
  EXPECT_EQ(blob_requests(), requests_before + 2);
  EXPECT_EQ(blob_reads(), 2u);
  auto first = tracker();

  load("");
  EXPECT_EQ(blob_requests(), requests_before + 2);
  EXPECT_EQ(blob_reads(), 2u);
  EXPECT_EQ(tracker(), first);

  made_.data->clear_ignore_tracker(kOrg, kRepo);
  // Without a tracker only the global rules decide.
  EXPECT_FALSE(ignored("app.log"));
  EXPECT_TRUE(ignored(".DS_Store"));

  load("");
  EXPECT_EQ(blob_reads(), 4u);  // read again (from the blobs cache)
  EXPECT_EQ(blob_requests(), requests_before + 2);
  EXPECT_NE(tracker(), first);
  EXPECT_TRUE(ignored("app.log"));
}

TEST_F(TolvDataIgnoreTest, FailedBlobReadSkipsThatFileUntilCleared) {
  emu_->add_fault({{"method", "GetBlob"}, {"code", 7}, {"times", 1}});
  load("");

  const auto failed = capture_->events_with_message("failed to read ignore blob");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, trace::Level::Warn);
  EXPECT_EQ(*failed[0].field("name"), trace::FieldValue(std::string(".gitignore")));
  EXPECT_EQ(*failed[0].field("dir_path"), trace::FieldValue(std::string("")));
  EXPECT_TRUE(std::holds_alternative<trace::DebugText>(*failed[0].field("err")));
  EXPECT_FALSE(ignored("app.log"));
  EXPECT_TRUE(ignored("build/y.txt"));

  const size_t requests = blob_requests();
  load("");
  EXPECT_EQ(blob_requests(), requests);
  EXPECT_FALSE(ignored("app.log"));

  made_.data->clear_ignore_tracker(kOrg, kRepo);
  load("");
  EXPECT_TRUE(ignored("app.log"));
}

TEST_F(TolvDataIgnoreTest, RepositoryWithoutTrackerIsJudgedByGlobalRules) {
  storage::testing::TestDir dir;
  std::ofstream(dir / "config.toml").put('\n');
  std::ofstream(dir / ".tolvignore") << "*.secret\n";
  open_data({dir / "config.toml"});

  EXPECT_TRUE(ignored("k.secret"));
  EXPECT_TRUE(ignored("sub/k.secret"));
  EXPECT_FALSE(ignored(".DS_Store"));  // the global file replaces the built-in rules
  EXPECT_FALSE(ignored("app.log"));

  load("");
  EXPECT_TRUE(ignored("app.log"));
  EXPECT_TRUE(ignored("k.secret"));
}

}  // namespace
}  // namespace tolv::data

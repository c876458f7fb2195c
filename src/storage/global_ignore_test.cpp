// The global ignore rules: the built-in text, what the compiled global matcher decides, the
// candidate order of the global file, the fall-backs to the built-in text, and the records.
#include "storage/global_ignore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "runtime/trace_capture.hpp"
#include "storage/ignore_test_support.hpp"
#include "storage/test_dir.hpp"

namespace tolv::storage {

namespace {

namespace fs = std::filesystem;
namespace trace = runtime::trace;
using namespace std::chrono_literals;
using enum IgnoreMatch;
using storage::testing::TestDir;

// Missing parent directories are made first, so a test can name a deep path at once. Binary mode
// keeps "\r\n" and invalid UTF-8 bytes exactly as given, and a second call for the same path
// replaces the earlier content.
void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// The compiled global matcher's answer for a repository path.
IgnoreMatch decide(const IgnoreMatcher& m, std::string_view path, bool is_dir = false) {
  // matched() answers None for a path that does not begin with its root, so the root is put in
  // front here: "a/.DS_Store" is asked as "/tolv/a/.DS_Store".
  return m.matched(std::string(kIgnoreRoot) + std::string(path), is_dir);
}

// Pins the built-in text by size, line count, both ends and two lines holding a multi-byte dash,
// then counts its rules. An intended change of the text has to change these numbers, and the 38
// expected by the loading tests, along with it.
TEST(GlobalIgnore, BuiltInTextIsTheAgreedText) {
  EXPECT_EQ(kDefaultTolvignore.size(), 1148u);
  EXPECT_EQ(std::count(kDefaultTolvignore.begin(), kDefaultTolvignore.end(), '\n'), 67);
  EXPECT_TRUE(kDefaultTolvignore.ends_with("core\ncore.[0-9]*\n"));
  EXPECT_TRUE(kDefaultTolvignore.starts_with("# Tolv ignore rules. Files matching these"));
  EXPECT_TRUE(kDefaultTolvignore.find("# JetBrains \xe2\x80\x94 per-user workspace files only") !=
              std::string_view::npos);
  EXPECT_TRUE(kDefaultTolvignore.find("# VS Code \xe2\x80\x94 crash reports") !=
              std::string_view::npos);
  EXPECT_TRUE(is_valid_utf8(kDefaultTolvignore));

  // This builder gets the text alone, without the guard that compile_global_ignore() appends.
  // add_line() also succeeds for comments and blank lines but stores nothing for them: of the 67
  // lines, 1 + 36 = 37 become rules and 30 do not.
  IgnoreMatcherBuilder b("/tolv/");
  for (auto line : split_ignore_lines(kDefaultTolvignore)) ASSERT_TRUE(b.add_line(line));
  auto m = b.build();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->num_whitelists(), 1u);
  EXPECT_EQ(m->num_ignores(), 36u);

  // The guard is the one rule more: 37 + 1 = 38.
  const auto global = compile_global_ignore(kDefaultTolvignore);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->num_ignores() + global->num_whitelists(), 38u);
}

// The edge cases of the global rules, as decisions of the compiled global matcher.
TEST(GlobalIgnore, DecidesTheTableOfCases) {
  const std::string defaults(kDefaultTolvignore);
  // `is_dir` describes `path` itself only. When no rule matches it, matched() goes on to each
  // parent as a directory, so ".direnv/cache/x" with false is still ignored through ".direnv".
  struct Case {
    std::string text;
    std::string path;
    bool is_dir;
    IgnoreMatch want;
  };
  // The rule with the highest index that matches a tested path wins, and the path itself is tested
  // before its parents. For "a/b/.tolvignore" under "*", both "*" and the later guard match the
  // full path; the guard wins and the search ends before "a/b", which "*" alone would ignore. The
  // last built-in rule, "core.[0-9]*", takes "core.1234" but not "core.x", whose "x" is outside
  // the class.
  const std::vector<Case> cases = {
      // The built-in rules at any depth.
      {defaults, ".DS_Store", false, Ignore},
      {defaults, "a/b/.DS_Store", false, Ignore},
      {defaults, "src/main.c.swp", false, Ignore},
      {defaults, "notes.txt~", false, Ignore},
      {defaults, "a/.main.c.swa", false, Ignore},
      {defaults, "a/.main.c.swq", false, None},
      {defaults, "#draft#", false, Ignore},
      {defaults, "a/.#draft", false, Ignore},
      {defaults, "core", false, Ignore},
      {defaults, "core.1234", false, Ignore},
      {defaults, "core.x", false, None},
      {defaults, "lib/._resource", false, Ignore},
      {defaults, ".Trash-1000", true, Ignore},
      {defaults, "$RECYCLE.BIN", true, Ignore},
      {defaults, "$RECYCLE.BIN", false, None},
      {defaults, "src/main.c", false, None},
      {defaults, ".idea", true, None},
      // A rule with a slash applies at the top of each repository only.
      {defaults, ".idea/workspace.xml", false, Ignore},
      {defaults, "sub/.idea/workspace.xml", false, None},
      {defaults, ".idea/shelf/x.patch", false, Ignore},
      {defaults, "sub/.idea/shelf/x.patch", false, None},
      // A directory-only rule: the directory and everything below it, not a file.
      {defaults, ".direnv", true, Ignore},
      {defaults, "a/.direnv", true, Ignore},
      {defaults, ".direnv", false, None},
      {defaults, ".direnv/cache/x", false, Ignore},
      {defaults, ".hg/store/data", false, Ignore},
      // The guard: no global rule makes a ".tolvignore" ignored.
      {defaults, ".tolvignore", false, Whitelist},
      {".tolvignore\n*ignore\n.*\n*\n", ".tolvignore", false, Whitelist},
      {".tolvignore\n*ignore\n.*\n*\n", "a/b/.tolvignore", false, Whitelist},
      {".tolvignore\n*ignore\n.*\n*\n", "a/b/.gitignore", false, Ignore},
      {"*\n", ".tolvignore", true, Whitelist},
      // An empty global file: only the guard.
      {"", ".DS_Store", false, None},
      {"", ".tolvignore", false, Whitelist},
      // CRLF line ends count as line ends; a missing final line feed changes nothing.
      {"*.log\r\n!keep.log\r\n", "a/x.log", false, Ignore},
      {"*.log\r\n!keep.log\r\n", "a/keep.log", false, Whitelist},
      {"*.log\r\n!keep.log", "a/keep.log", false, Whitelist},
      // A malformed line is skipped; the lines around it still apply.
      {"*.a\n[oops\n*.b\n", "x.a", false, Ignore},
      {"*.a\n[oops\n*.b\n", "x.b", false, Ignore},
  };
  for (const Case& c : cases) {
    // A matcher is expected even for an empty text or one with a malformed line, because the guard
    // is still there to compile.
    const auto m = compile_global_ignore(c.text);
    ASSERT_TRUE(m);
    EXPECT_EQ(decide(*m, c.path, c.is_dir), c.want)
        << "text \"" << c.text.substr(0, 40) << "\" path \"" << c.path << "\" is_dir " << c.is_dir;
  }
}

TEST(GlobalIgnore, CrlfFileDecidesLikeLfFile) {
  const std::string lf(kDefaultTolvignore);
  std::string crlf;
  // Each of the 67 line feeds gains a carriage return, so the text grows from 1148 to 1215 bytes.
  // split_ignore_lines() drops the one before each line feed; left in place it would become part
  // of the pattern, and "core\r" would no longer match "core".
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto a = compile_global_ignore(lf);
  const auto b = compile_global_ignore(crlf);
  ASSERT_TRUE(a && b);
  // Equal counts show that blank lines stayed blank: a leftover "\r" is not a trailing space to
  // add_line() and would count as a rule.
  EXPECT_EQ(a->num_ignores(), b->num_ignores());
  EXPECT_EQ(a->num_whitelists(), b->num_whitelists());
  for (const char* p : {".DS_Store", "x/y.swp", ".idea/workspace.xml", "core.12", "Thumbs.db",
                        "a/.vscode-server", "ok.txt", ".tolvignore"}) {
    // Both kinds are asked because directory-only rules answer differently for them. Only
    // agreement between the two matchers is checked here; the table test above fixes the answers
    // themselves.
    for (bool dir : {false, true}) EXPECT_EQ(decide(*a, p, dir), decide(*b, p, dir)) << p;
  }
}

TEST(GlobalIgnore, MalformedLineIsLoggedOnceWithItsSource) {
  auto capture = trace::global_capture();
  // The capture keeps the records of earlier work, so it is emptied before the call whose records
  // are counted.
  capture->clear();
  // In "foo[" the class opens at index 3 and the pattern ends there, so scan_class() reports it
  // unclosed and the line is refused.
  const auto m = compile_global_ignore("*.a\nfoo[\n*.b\n");
  ASSERT_TRUE(m);
  const auto warns = capture->events_with_message("skipping malformed .tolvignore rule");
  ASSERT_EQ(warns.size(), 1u);
  const auto& w = warns[0];
  EXPECT_EQ(w.level, trace::Level::Warn);
  EXPECT_EQ(w.target, "tolv_core::tolv_data");
  ASSERT_NE(w.field("source"), nullptr);
  EXPECT_EQ(*w.field("source"), trace::FieldValue(std::string("tolvignore")));
  EXPECT_EQ(*w.field("line"), trace::FieldValue(std::string("foo[")));
  // `err` is the debug form of the IgnoreRuleError, which carries the whole refused line in
  // quotes, and it is recorded as DebugText rather than as a plain string.
  EXPECT_EQ(*w.field("err"),
            trace::FieldValue(trace::DebugText{"UnclosedCharacterClass { line: \"foo[\" }"}));
  // "*.a" and "*.b" remain. The guard is a whitelist rule and does not enter this count.
  EXPECT_EQ(m->num_ignores(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Candidates.

struct EnvCase {
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::optional<std::string> password;
  std::vector<std::string> want;
};

TEST(GlobalIgnore, CandidateOrder) {
  const std::string etc = "/etc/tolv/config.toml";
  const std::vector<EnvCase> cases = {
      {"/x", "/h", "/pw", {"/x/tolv/config.toml", "/h/.config/tolv/config.toml", etc}},
      {"/x/", "/h", "/pw", {"/x/tolv/config.toml", "/h/.config/tolv/config.toml", etc}},
      // A relative or empty XDG_CONFIG_HOME is disregarded: candidate 2 is then tried twice.
      {"rel/dir", "/h", "/pw", {"/h/.config/tolv/config.toml", "/h/.config/tolv/config.toml", etc}},
      {"", "/h", "/pw", {"/h/.config/tolv/config.toml", "/h/.config/tolv/config.toml", etc}},
      {std::nullopt,
       "/h",
       "/pw",
       {"/h/.config/tolv/config.toml", "/h/.config/tolv/config.toml", etc}},
      // HOME unset or empty: the password database's home.
      {std::nullopt,
       std::nullopt,
       "/pw",
       {"/pw/.config/tolv/config.toml", "/pw/.config/tolv/config.toml", etc}},
      {std::nullopt,
       "",
       "/pw",
       {"/pw/.config/tolv/config.toml", "/pw/.config/tolv/config.toml", etc}},
      {"/x", "", "/pw", {"/x/tolv/config.toml", "/pw/.config/tolv/config.toml", etc}},
      // No home directory at all.
      {"/x", std::nullopt, std::nullopt, {"/x/tolv/config.toml", etc}},
      {"/x", "", "", {"/x/tolv/config.toml", etc}},
      {std::nullopt, std::nullopt, std::nullopt, {etc}},
      {"rel", std::nullopt, std::nullopt, {etc}},
  };
  for (const EnvCase& c : cases) {
    // Counts the calls of the lookup below, which captures this counter and the case by reference
    // and so must not outlive this round of the loop.
    int asked = 0;
    ConfigEnvironment env{c.xdg, c.home, [&] {
                            ++asked;
                            return c.password;
                          }};
    std::vector<std::string> got;
    // Compared as strings, because fs::path equality treats doubled separators as one and would
    // let "/x//tolv/config.toml" pass for "/x/tolv/config.toml".
    for (const auto& p : config_file_candidates(env)) got.push_back(p.string());
    EXPECT_EQ(got, c.want) << "XDG_CONFIG_HOME " << c.xdg.value_or("(unset)") << ", HOME "
                           << c.home.value_or("(unset)");
    // The password database is asked only without HOME, and then once.
    EXPECT_EQ(asked, c.home && !c.home->empty() ? 0 : 1);
  }
}

// Sets or unsets one environment variable for a scope and puts the former state back at its end.
// The environment belongs to the whole process, so no other thread may be using it meanwhile.
class ScopedEnv {
 public:
  // A null `value` unsets the variable, which is not the same as setting it to "". Only the
  // pointer to the name is kept, so the name must outlive the object; string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv() and unsetenv() may invalidate the
    // pointer getenv() returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable was not set before, so that the destructor unsets it again instead of
  // leaving an empty value behind.
  std::optional<std::string> old_;
};

TEST(GlobalIgnore, ProcessEnvironmentFeedsTheCandidates) {
  {
    // Both objects end with the block, so the next block starts from the environment the process
    // came with.
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    ScopedEnv home("HOME", "/home/someone");
    const auto c = config_file_candidates();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], fs::path("/cfg/tolv/config.toml"));
    EXPECT_EQ(c[1], fs::path("/home/someone/.config/tolv/config.toml"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    const struct passwd* pw = ::getpwuid(::getuid());
    const auto c = config_file_candidates();
    // The outcome depends on the account running the test: with a home directory in its entry
    // there are three candidates, without one only the "/etc" path is left.
    if (pw && pw->pw_dir && *pw->pw_dir) {
      ASSERT_EQ(c.size(), 3u);
      // With XDG_CONFIG_HOME unset, candidate 1 falls back to the home directory too, so the first
      // entry already shows the password database's answer.
      EXPECT_EQ(c[0], fs::path(pw->pw_dir) / ".config/tolv/config.toml");
    } else {
      EXPECT_EQ(c, std::vector<fs::path>{"/etc/tolv/config.toml"});
    }
  }
}

// Three candidate config.toml paths below a temporary directory, standing for the XDG, home
// and /etc locations.
struct CandidateDirs {
  // Must stay declared before `candidates`, whose initialiser uses it: members are initialised in
  // order of declaration.
  TestDir dir;
  std::vector<fs::path> candidates = {dir / "xdg/tolv/config.toml",
                                      dir / "home/.config/tolv/config.toml",
                                      dir / "etc/tolv/config.toml"};
  // The place of the global file beside candidate `i` (0 to 2). Nothing is created here, and a new
  // CandidateDirs has none of its candidates on disk.
  fs::path ignore(size_t i) const { return candidates[i].parent_path() / ".tolvignore"; }
};

// Candidates are created from the last to the first, so each new one has to take the decision away
// from one that already exists.
TEST(GlobalIgnore, FirstExistingCandidateDecides) {
  CandidateDirs c;
  EXPECT_EQ(global_ignore_path(c.candidates), std::nullopt);

  write_file(c.candidates[2], "");
  write_file(c.ignore(2), "*.x\n");
  EXPECT_EQ(global_ignore_path(c.candidates), c.ignore(2));

  // Candidate 2 exists with no .tolvignore beside it: it still decides.
  write_file(c.candidates[1], "not read");
  EXPECT_EQ(global_ignore_path(c.candidates), c.ignore(1));

  // Any kind of object counts, a directory too.
  fs::create_directories(c.candidates[0]);
  EXPECT_EQ(global_ignore_path(c.candidates), c.ignore(0));
}

TEST(GlobalIgnore, UnreadableCandidatesArePassedOver) {
  CandidateDirs c;
  write_file(c.candidates[2], "");
  // A dangling symbolic link does not exist; one to an existing file does.
  fs::create_directories(c.candidates[1].parent_path());
  fs::create_symlink(c.dir / "nowhere", c.candidates[1]);
  // The link's target is missing, so its metadata cannot be read and the search goes on to
  // candidate 3.
  EXPECT_EQ(global_ignore_path(c.candidates), c.ignore(2));
  // Creating the target brings the unchanged link to life, and candidate 2 now decides.
  write_file(c.dir / "nowhere", "");
  EXPECT_EQ(global_ignore_path(c.candidates), c.ignore(1));

  if (::geteuid() != 0) {  // permissions do not stop root
    fs::create_directories(c.candidates[0].parent_path());
    write_file(c.candidates[0], "");
    // Without search permission on the directory, the metadata of the file in it cannot be read,
    // so an existing candidate 1 is passed over like a missing one.
    fs::permissions(c.candidates[0].parent_path(), fs::perms::none);
    EXPECT_EQ(global_ignore_path(c.candidates), c.ignore(1));
    // Access is given back so that the tree can be entered and removed again. The check above is
    // an EXPECT, which does not leave the test on failure, so this line is still reached.
    fs::permissions(c.candidates[0].parent_path(), fs::perms::owner_all);
  }
}

// ---------------------------------------------------------------------------------------------
// Loading.

struct LoadRecord {
  uint64_t rule_count;
  bool from_disk;
};

// Needs a capture cleared just before the load. One event in all and one with this message
// together prove that the load logged nothing else, no warning either. EXPECT is used because
// ASSERT cannot stand in a function that returns a value; without a usable record the result is 0
// and false.
LoadRecord only_info_record(const trace::CaptureLayer& capture) {
  const auto events = capture.events();
  EXPECT_EQ(events.size(), 1u);
  const auto infos = capture.events_with_message("compiled global tolvignore matcher");
  EXPECT_EQ(infos.size(), 1u);
  if (infos.empty()) return {};
  const auto& e = infos[0];
  EXPECT_EQ(e.level, trace::Level::Info);
  EXPECT_EQ(e.target, "tolv_core::tolv_data");
  const auto* rc = e.field("rule_count");
  const auto* fd = e.field("from_disk");
  // The exact types are checked first, since std::get would throw if a field held another type,
  // such as a signed count.
  if (!rc || !fd || !std::holds_alternative<uint64_t>(*rc) || !std::holds_alternative<bool>(*fd)) {
    ADD_FAILURE() << "fields: " << e.text();
    return {};
  }
  return {std::get<uint64_t>(*rc), std::get<bool>(*fd)};
}

TEST(GlobalIgnore, NoCandidateLoadsTheBuiltInRules) {
  auto capture = trace::global_capture();
  capture->clear();
  CandidateDirs c;
  const GlobalIgnore g = load_global_ignore(c.candidates);
  ASSERT_TRUE(g.matcher);
  EXPECT_FALSE(g.from_disk);
  EXPECT_EQ(g.rule_count, 38u);
  EXPECT_EQ(decide(*g.matcher, "deep/down/.DS_Store"), Ignore);
  const LoadRecord r = only_info_record(*capture);
  EXPECT_EQ(r.rule_count, 38u);
  EXPECT_FALSE(r.from_disk);
}

TEST(GlobalIgnore, GlobalFileReplacesTheBuiltInRules) {
  auto capture = trace::global_capture();
  capture->clear();
  CandidateDirs c;
  write_file(c.candidates[0], "");
  write_file(c.ignore(0), "*.tmp\r\n!keep.tmp\r\n");
  const GlobalIgnore g = load_global_ignore(c.candidates);
  ASSERT_TRUE(g.matcher);
  EXPECT_TRUE(g.from_disk);
  // "*.tmp", "!keep.tmp" and the guard make 3.
  EXPECT_EQ(g.rule_count, 3u);
  EXPECT_EQ(decide(*g.matcher, "a/b.tmp"), Ignore);
  // "keep.tmp" matches both lines of the file, and the later one wins.
  EXPECT_EQ(decide(*g.matcher, "a/keep.tmp"), Whitelist);
  // The file takes the place of the built-in rules and is not added to them.
  EXPECT_EQ(decide(*g.matcher, ".DS_Store"), None);
  const LoadRecord r = only_info_record(*capture);
  EXPECT_EQ(r.rule_count, 3u);
  EXPECT_TRUE(r.from_disk);
}

TEST(GlobalIgnore, ByteOrderMarkBeforeTheFirstRuleIsDropped) {
  CandidateDirs c;
  write_file(c.candidates[0], "");
  write_file(c.ignore(0), "\xEF\xBB\xBF*.tmp\n!keep.tmp\n");
  const GlobalIgnore g = load_global_ignore(c.candidates);
  ASSERT_TRUE(g.matcher);
  EXPECT_TRUE(g.from_disk);
  EXPECT_EQ(g.rule_count, 3u);
  // The count alone would not show a mark left in place: the first rule would then demand a name
  // beginning with those three bytes, still count as one rule, and miss "b.tmp".
  EXPECT_EQ(decide(*g.matcher, "a/b.tmp"), Ignore);
  EXPECT_EQ(decide(*g.matcher, "a/keep.tmp"), Whitelist);
}

// A FIFO or a device where the global file belongs is no global file: loading never waits for a
// writer or reads a device. A link to a regular file is one.
TEST(GlobalIgnore, OnlyARegularFileIsAGlobalFile) {
  struct Case {
    std::string name;
    // Makes the object at the path of the global file. Its directory already exists by then,
    // because "config.toml" is written beside it first.
    std::function<void(const fs::path&)> make;
    bool from_disk;
  };
  // Reading "/dev/null" would give an empty text, which is a valid global file holding only the
  // guard. The expected false for `from_disk` therefore shows that the device was not taken as
  // one.
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a link to a FIFO",
       [](const fs::path& p) {
         ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(p.string() + ".fifo", p);
       },
       false},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, false},
      {"a link to a regular file",
       [](const fs::path& p) {
         write_file(p.string() + ".real", "*.tmp\n");
         fs::create_symlink(p.string() + ".real", p);
       },
       true},
  };
  for (const auto& f : cases) {
    SCOPED_TRACE(f.name);
    CandidateDirs c;
    write_file(c.candidates[0], "");
    f.make(c.ignore(0));
    // Loading runs on its own thread because opening a FIFO for reading blocks until a writer
    // comes; on this thread such a wait would hang the test instead of failing it.
    auto loading = std::async(std::launch::async, [&] { return load_global_ignore(c.candidates); });
    if (loading.wait_for(5s) != std::future_status::ready) {
      // Release the waiting open so that the test can end, then fail.
      const int fd = ::open(c.ignore(0).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "loading the global rules waited on the file";
    }
    const GlobalIgnore g = loading.get();
    ASSERT_TRUE(g.matcher);
    EXPECT_EQ(g.from_disk, f.from_disk);
    // "*.tmp" stands only in the linked file and ".DS_Store" is covered only by the built-in text,
    // so the two decisions tell which text was compiled.
    EXPECT_EQ(decide(*g.matcher, "x.tmp"), f.from_disk ? Ignore : None);
    EXPECT_EQ(decide(*g.matcher, ".DS_Store"), f.from_disk ? None : Ignore);
  }
}

TEST(GlobalIgnore, EmptyGlobalFileHoldsOnlyTheGuard) {
  auto capture = trace::global_capture();
  capture->clear();
  CandidateDirs c;
  write_file(c.candidates[1], "");
  // An empty file is readable and valid UTF-8, so it counts as a global file and switches the
  // built-in rules off; it does not cause a fall-back.
  write_file(c.ignore(1), "");
  const GlobalIgnore g = load_global_ignore(c.candidates);
  ASSERT_TRUE(g.matcher);
  EXPECT_TRUE(g.from_disk);
  EXPECT_EQ(g.rule_count, 1u);
  EXPECT_EQ(decide(*g.matcher, ".DS_Store"), None);
  EXPECT_EQ(only_info_record(*capture).rule_count, 1u);
}

TEST(GlobalIgnore, MissingUnreadableOrNonUtf8FileFallsBackToTheBuiltInRules) {
  struct Fallback {
    std::string name;
    std::function<void(const fs::path&)> make;  // makes the .tolvignore
  };
  // Some entries put a good "*.tmp" line before the bad bytes: one invalid sequence rejects the
  // whole file, not just its line. In "truncated", the lead byte e2 calls for two more bytes and
  // the text ends after one.
  const std::vector<Fallback> cases = {
      {"missing", [](const fs::path&) {}},
      {"not UTF-8", [](const fs::path& p) { write_file(p, "*.tmp\n\xff\xfe\n"); }},
      {"surrogate", [](const fs::path& p) { write_file(p, "\xed\xa0\x80\n"); }},
      {"overlong", [](const fs::path& p) { write_file(p, "\xc0\xaf\n"); }},
      {"truncated", [](const fs::path& p) { write_file(p, "*.tmp\n\xe2\x80"); }},
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }},
      {"unreadable",
       [](const fs::path& p) {
         write_file(p, "*.tmp\n");
         // Permissions go last, since the file could not be written after losing them.
         fs::permissions(p, fs::perms::none);
       }},
  };
  auto capture = trace::global_capture();
  for (const auto& f : cases) {
    if (f.name == "unreadable" && ::geteuid() == 0) continue;  // root reads it anyway
    SCOPED_TRACE(f.name);
    // Cleared in each round, because only_info_record() accepts exactly one event.
    capture->clear();
    CandidateDirs c;
    write_file(c.candidates[0], "");
    // A global file beside a later candidate is never consulted.
    write_file(c.candidates[2], "");
    write_file(c.ignore(2), "*.tmp\n");
    f.make(c.ignore(0));
    const GlobalIgnore g = load_global_ignore(c.candidates);
    ASSERT_TRUE(g.matcher);
    EXPECT_FALSE(g.from_disk);
    EXPECT_EQ(g.rule_count, 38u);
    // None shows that neither the rejected file's "*.tmp" nor the one beside candidate 3 was used.
    EXPECT_EQ(decide(*g.matcher, "x.tmp"), None);
    EXPECT_EQ(decide(*g.matcher, ".DS_Store"), Ignore);
    const LoadRecord r = only_info_record(*capture);  // and no other record
    EXPECT_FALSE(r.from_disk);
  }
}

TEST(GlobalIgnore, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  // Valid sequences of two, three and four bytes, ending with f4 8f bf bf, which is U+10FFFF, the
  // highest value allowed.
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"));
  EXPECT_FALSE(is_valid_utf8("\x80"));
  // The bits give 0x7f, which fits in one byte. The next two work the same way: 0x7ff fits in two
  // bytes and 0xffff in three.
  EXPECT_FALSE(is_valid_utf8("\xc1\xbf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xe0\x9f\xbf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xf0\x8f\xbf\xbf"));  // overlong
  // U+DFFF, the last surrogate; the fall-back test above uses the first, U+D800.
  EXPECT_FALSE(is_valid_utf8("\xed\xbf\xbf"));      // surrogate
  // 0x110000, one past the highest value, so this and the valid f4 8f bf bf above enclose the
  // limit from both sides.
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xf5\x80\x80\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));  // truncated
  // The lead byte e2 needs continuation bytes from 80 to bf, and 28 is an ordinary "(".
  EXPECT_FALSE(is_valid_utf8("\xe2\x28\xa1"));
}

}  // namespace
}  // namespace tolv::storage

// The matcher against git itself: each single pattern, hand-picked or generated, is given to
// `git check-ignore` and to the matcher over one corpus of file and directory paths, and the
// answers must agree wherever the pattern matches none of the path's parent directories (git
// decides parents first, the matcher the path first; elsewhere the two procedures agree).
//
// The repository is made afresh in a temporary directory for every run. A pattern is written
// to "f/.gitignore" and "d/.gitignore" of a slot directory: file paths are asked below "f/"
// (they need not exist), directory paths below "d/", where they are created so that git sees
// directories.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/ignore_matcher.hpp"

namespace tolv::storage {
namespace {

namespace fs = std::filesystem;

// Directory names used at every depth, and the last components of file paths.
const std::vector<std::string> kDirNames = {"a", "b", "ab", "foo", ".a"};
const std::vector<std::string> kLeafNames = {
    "a",    "b",        "ab",  "ba",  "aab",  "foo",  ".a", "x.b", "foo.txt",
    "a.c",  "b.log",    "*",   "a b", "a ",   "#a",   "!a", "[a]", "core.12",
    "core", "\xc3\xa9", "a*b", "f?o", "a\\b", "fooa", "-",  "]",   "a.b.c"};

struct Corpus {
  std::vector<std::string> dirs;   // relative, "a", "a/b", ... up to three levels
  std::vector<std::string> files;  // leaves below the root and below dirs of up to two levels
};

Corpus make_corpus() {
  Corpus c;
  std::vector<std::string> level = {""};
  for (int depth = 1; depth <= 3; ++depth) {
    std::vector<std::string> next;
    for (const auto& parent : level) {
      for (const auto& leaf : kLeafNames) {
        c.files.push_back(parent.empty() ? leaf : parent + "/" + leaf);
      }
      for (const auto& name : kDirNames) {
        next.push_back(parent.empty() ? name : parent + "/" + name);
      }
    }
    c.dirs.insert(c.dirs.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return c;
}

std::string parent_of(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

class GitRepo {
 public:
  GitRepo() {
    // A run creates and removes thousands of directories: on a memory file system when the
    // machine has one, since on some disks removing them takes far longer than the test.
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    if (::access("/dev/shm", W_OK | X_OK) == 0) base = "/dev/shm";
    std::string tmpl = base + "/tolv-ignore-git-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    // Keep the user's and the system's git settings (and global excludes) out of the run.
    env_ = "env HOME='" + dir_ + "' XDG_CONFIG_HOME='" + dir_ + "' GIT_CONFIG_NOSYSTEM=1 LC_ALL=C ";
    ok_ = run("git init -q repo") == 0;
    repo_ = dir_ + "/repo";
  }
  ~GitRepo() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }
  const std::string& repo() const { return repo_; }

  // Runs `command` in `subdir` of the temporary directory.
  int run(const std::string& command, const std::string& subdir = ".") const {
    const std::string full = "cd '" + dir_ + "/" + subdir + "' && " + env_ + command;
    const int status = std::system(full.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void write(const std::string& rel, const std::string& content) const {
    std::ofstream out(repo_ + "/" + rel, std::ios::binary | std::ios::trunc);
    out << content;
  }

  // For each path, the pattern that git reports as the deciding one ("" when none).
  std::vector<std::string> check_ignore(const std::vector<std::string>& paths,
                                        std::string& error) const {
    std::string input;
    for (const auto& p : paths) {
      input += p;
      input += '\0';
    }
    write("../in", input);
    const int rc =
        run("git -c core.ignorecase=false check-ignore --stdin -z -v -n --non-matching "
            "< ../in > ../out",
            "repo");
    if (rc != 0 && rc != 1) {
      error = "git check-ignore exited with " + std::to_string(rc);
      return {};
    }
    std::ifstream in(dir_ + "/out", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string out = ss.str();
    // Records of four NUL-terminated fields: source, line number, pattern, path.
    std::vector<std::string> fields;
    size_t begin = 0;
    while (begin < out.size()) {
      const size_t end = out.find('\0', begin);
      if (end == std::string::npos) break;
      fields.push_back(out.substr(begin, end - begin));
      begin = end + 1;
    }
    if (fields.size() != paths.size() * 4) {
      error = "git check-ignore answered " + std::to_string(fields.size()) + " fields";
      return {};
    }
    std::vector<std::string> patterns;
    for (size_t i = 0; i < fields.size(); i += 4) {
      if (fields[i + 3] != paths[i / 4]) {
        error = "git check-ignore answered out of order at " + paths[i / 4];
        return {};
      }
      patterns.push_back(fields[i + 2]);
    }
    return patterns;
  }

 private:
  std::string dir_;
  std::string repo_;
  std::string env_;
  bool ok_ = false;
};

// Patterns chosen to reach every part of the syntax, malformed ones included.
// clang-format off
const std::vector<std::string> kHandPicked = {
    "a", "/a", "a/", "/a/", "a/b", "a/b/", "/a/b", "a/b/a", "*.b", "*b", "a*", "*a*", "a*b", "?",
    "??", "?b", "a?", "*", "**", "**/", "/**", "**/a", "**/a/", "**/b/*", "**/*.c", "a/**", "a/**/",
    "a/**/b", "/**/a", "a/**/**/b", "**/**/a", "***/a", "a**", "**a", "a**/b", "a/b**", "ab**/a",
    "*/a", "*/", "*/*", "*/b/", "a/*/b", "a/*", "/*", "/*.b", "a/*a", ".a", ".*", "x.*", "*.b/",
    "[ab]", "[!a]", "[^a]b", "[a-b]*", "[]a]*", "[!]a]", "[a-]*", "[-a]", "[[:alpha:]]*",
    "[[:digit:]]*", "[[:punct:]]", "[[:space:]]*", "[[:al]", "[[:]]", "[a-\\]]", "[\\]]",
    "[[:upper:][:lower:]]*", "\\*", "\\?", "\\[a]", "\\!a", "\\#a", "#a", "!a", "!a/", "!/a",
    "!*.b", "!**/b", "!a/**", "a ", "a\\ ", "a\\ \\ ", "a\\ b", "a b", "\\a", "a\\/b", "a/\\**",
    "**\\/a", "a//b", "a//", "//a", "/", "!", "!/", "a[", "a\\", "[[:nope:]]", "[", "x[\\", "foo*/",
    "f*o", "f?o*", "*.txt", "foo.txt", "**/*.log", "b.log", "core.[0-9]*", "core", "\xc3\xa9",
    "?\xc3\xa9", "*o.txt", "*.*", "a*a*b", "a*/a", "*a/", "a/*/", "ab/**/a/", "a/b/**/*", "*/a/*",
    "*\\*", "a\\*b", "[*]", "a.b.*", "*.b.c", "[a-c]*b", "fo[o", "\\", "   ", "  a", "-", "]", "!]",
    "/a?b", "/a?a", "a?b/", "/a*b", "/a[!x]b", "/a[^a]a", "*/?", "a/?", "/?/a", "a?/b", "/a?ab",
    "/[!x]/a",
};
// clang-format on

// Patterns built from random pieces, to reach combinations nobody thought of.
std::vector<std::string> generated_patterns(size_t count) {
  static const std::vector<std::string> pieces = {
      "a", "b",    "ab",   "foo",   ".",   "x",   "*",           "**", "?",  "/",
      "/", "[ab]", "[!a]", "[a-c]", "\\*", "\\a", "[[:alpha:]]", "o",  ".a", "b/"};
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> len(1, 5);
  std::uniform_int_distribution<int> coin(0, 5);
  std::vector<std::string> out;
  while (out.size() < count) {
    std::string p = coin(rng) == 0 ? "!" : "";
    const int n = len(rng);
    for (int i = 0; i < n; ++i) p += pieces[piece(rng)];
    out.push_back(p);
  }
  return out;
}

IgnoreMatch git_answer(const std::string& pattern_reported, const std::string& line) {
  if (pattern_reported.empty()) return IgnoreMatch::None;
  return line.starts_with('!') ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
}

// Judges the matcher on one pattern, given git's answer (the reported pattern or "") for
// every directory and then every file of the corpus. Returns each disagreement (a few at most).
std::vector<std::string> judge(const Corpus& corpus, const std::string& line,
                               std::span<const std::string> reported) {
  // The matcher gets the same line; a line it refuses must be one git never matches.
  IgnoreMatcherBuilder b("/tolv/");
  const bool accepted = b.add_line(line).has_value();
  auto m = b.build();
  if (!m) return {"build failed"};

  std::map<std::string, IgnoreMatch> dir_answer;  // git's answer per directory
  for (size_t i = 0; i < corpus.dirs.size(); ++i) {
    dir_answer[corpus.dirs[i]] = git_answer(reported[i], line);
  }
  auto parent_matched = [&](std::string p) {
    for (p = parent_of(p); !p.empty(); p = parent_of(p)) {
      if (dir_answer[p] != IgnoreMatch::None) return true;
    }
    return false;
  };
  std::vector<std::string> failures;
  size_t compared = 0;
  for (size_t i = 0; i < reported.size() && failures.size() < 5; ++i) {
    const bool is_dir = i < corpus.dirs.size();
    const std::string& rel = is_dir ? corpus.dirs[i] : corpus.files[i - corpus.dirs.size()];
    const IgnoreMatch want = git_answer(reported[i], line);
    if (!accepted) {
      if (want != IgnoreMatch::None) failures.push_back("git matches the refused line at " + rel);
      continue;
    }
    if (parent_matched(rel)) continue;
    ++compared;
    const IgnoreMatch got = m->matched("/tolv/" + rel, is_dir);
    if (got != want) {
      failures.push_back(std::string(is_dir ? "directory" : "file") + " \"" + rel + "\": git " +
                         std::string(to_string(want)) + ", matcher " + std::string(to_string(got)));
    }
  }
  if (accepted && compared == 0) failures.push_back("no path left to compare");
  return failures;
}

// Patterns per git run: pattern slot k lives in "k/f/.gitignore" and "k/d/.gitignore", so one
// run of git answers for many patterns (its start-up dominates the time).
constexpr size_t kSlots = 24;

// Compares every pattern on a few workers, each with its own repository.
void expect_agreement(const std::vector<std::string>& patterns) {
  ASSERT_EQ(std::system("git --version > /dev/null 2>&1"), 0) << "git is needed";
  const Corpus corpus = make_corpus();
  const size_t per_pattern = corpus.dirs.size() + corpus.files.size();
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  std::vector<std::vector<std::string>> failures(patterns.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> setup_failed{false};
  std::vector<std::thread> threads;
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      GitRepo git;
      if (!git.ok()) {
        setup_failed = true;
        return;
      }
      for (size_t k = 0; k < kSlots; ++k) {
        const std::string slot = git.repo() + "/" + std::to_string(k);
        for (const auto& d : corpus.dirs) fs::create_directories(slot + "/d/" + d);
        fs::create_directories(slot + "/f");
      }
      for (size_t first; (first = next.fetch_add(kSlots)) < patterns.size();) {
        const size_t count = std::min(kSlots, patterns.size() - first);
        std::vector<std::string> paths;
        for (size_t k = 0; k < count; ++k) {
          const std::string& line = patterns[first + k];
          const std::string slot = std::to_string(k);
          git.write(slot + "/f/.gitignore", line + "\n");
          git.write(slot + "/d/.gitignore", line + "\n");
          for (const auto& d : corpus.dirs) paths.push_back(slot + "/d/" + d);
          for (const auto& f : corpus.files) paths.push_back(slot + "/f/" + f);
        }
        std::string error;
        const std::vector<std::string> reported = git.check_ignore(paths, error);
        for (size_t k = 0; k < count; ++k) {
          failures[first + k] =
              error.empty() ? judge(corpus, patterns[first + k],
                                    std::span(reported).subspan(k * per_pattern, per_pattern))
                            : std::vector<std::string>{error};
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(setup_failed) << "could not make a git repository";
  for (size_t i = 0; i < patterns.size(); ++i) {
    for (const auto& f : failures[i]) ADD_FAILURE() << "pattern \"" << patterns[i] << "\": " << f;
  }
}

TEST(IgnoreMatcherAgainstGit, HandPickedPatternsAgree) { expect_agreement(kHandPicked); }

TEST(IgnoreMatcherAgainstGit, GeneratedPatternsAgree) { expect_agreement(generated_patterns(400)); }

}  // namespace
}  // namespace tolv::storage

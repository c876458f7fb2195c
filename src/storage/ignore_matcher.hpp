// Gitignore-style matching: the rules of one ignore file (or of the global rules) compiled into
// a matcher that decides whether a path is ignored.
//
// Rule lines follow git's ignore-file format, byte for byte as git reads them:
//   - a line beginning with "#" is a comment; a line that is empty once trailing spaces are
//     dropped is no rule; trailing spaces are dropped unless escaped with "\";
//   - a leading "!" makes a whitelist rule; "\#" and "\!" escape a leading "#" or "!";
//   - a trailing "/" restricts the rule to directories;
//   - a rule with a "/" anywhere else (leading or inner) is anchored at the matcher's root and
//     matched against the whole relative path; one without is matched against the last
//     component at any depth;
//   - "*" and "?" never match "/"; "**" matches across directories when it stands as a whole
//     component ("**/x", "x/**", "x/**/y"), elsewhere it is a plain "*" (except that, as in
//     git, a rule with "/" compares its plain leading part first, after which a "**" counts as
//     a whole component: "foo**/bar" matches "foo/x/bar"); "[...]" classes take ranges, "!" or
//     "^" negation and the [:name:] classes; "\" escapes any character.
// Matching is case-sensitive and works on bytes, as git's does: "?" and a class stand for one
// byte, so they never match a multi-byte UTF-8 character.
//
// Lines that git would keep but that can never match anything (an unclosed class, an unknown
// [:name:] class, a dangling "\" at the end) are rejected with an `IgnoreRuleError`, so that
// callers can report them; a rejected line leaves the builder and its earlier rules as they were.
//
// The decision for one path: the path is tested first (with the caller's directory flag), then
// each parent directory below the root, nearest first, as a directory. The first test that
// matches any rule decides, and within one test the rule added last wins. (git tests parents
// first; the two agree wherever no parent directory matches.)
//
// An `IgnoreMatcher` is immutable: share it freely (for example as
// std::shared_ptr<const IgnoreMatcher>) and query it from any thread without locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug_form.hpp"

namespace tolv::storage {

// The answer of a match query.
enum class IgnoreMatch { None, Ignore, Whitelist };

std::string_view to_string(IgnoreMatch m);
void debug_fmt(base::DebugWriter& w, IgnoreMatch m);

// A rule line the builder refused.
class IgnoreRuleError {
 public:
  enum class Kind {
    UnclosedCharacterClass,  // "[" without its closing "]"
    UnknownCharacterClass,   // "[:name:]" with a name that is no class
    DanglingEscape,          // "\" as the last character of the pattern
  };

  IgnoreRuleError(Kind kind, std::string line) : kind_(kind), line_(std::move(line)) {}

  Kind kind() const { return kind_; }
  // The line as it was offered.
  const std::string& line() const { return line_; }

  // "unclosed character class in ignore rule \"a[b\"", ...
  std::string to_string() const;
  // UnclosedCharacterClass { line: "a[b" }
  void debug_fmt(base::DebugWriter& w) const;
  bool operator==(const IgnoreRuleError&) const = default;

 private:
  Kind kind_;
  std::string line_;
};

// A builder that cannot produce a matcher.
class IgnoreBuildError {
 public:
  enum class Kind {
    RelativeRoot,  // the root does not begin with "/"
  };

  IgnoreBuildError(Kind kind, std::string root) : kind_(kind), root_(std::move(root)) {}

  Kind kind() const { return kind_; }
  const std::string& root() const { return root_; }

  // "ignore matcher root is not an absolute path: \"tolv\""
  std::string to_string() const;
  // RelativeRoot { root: "tolv" }
  void debug_fmt(base::DebugWriter& w) const;
  bool operator==(const IgnoreBuildError&) const = default;

 private:
  Kind kind_;
  std::string root_;
};

// Splits an ignore file's text into the lines offered to a builder: at each line feed, with a
// carriage return directly before it dropped; a last line without a line feed counts, a final
// line feed yields no further empty line. A UTF-8 byte-order mark at the very start of the text
// is dropped; nothing else is trimmed.
std::vector<std::string_view> split_ignore_lines(std::string_view text);

class IgnoreMatcher;

// Collects rule lines for one matcher. Not thread-safe; build once, then share the matcher.
class IgnoreMatcherBuilder {
 public:
  // `root` is the directory the rules are relative to, as an absolute "/"-separated path
  // ("/tolv/" or "/tolv/a/b/"); a missing trailing "/" is supplied to a non-empty root.
  explicit IgnoreMatcherBuilder(std::string root);

  // Adds one line (without its line end). Comments and blank lines are accepted and add no
  // rule. A line that is refused adds nothing and leaves the builder usable.
  std::expected<void, IgnoreRuleError> add_line(std::string_view line);

  // Compiles the rules added so far. Fails only when the root is empty or not absolute.
  std::expected<IgnoreMatcher, IgnoreBuildError> build() const;

 private:
  // One accepted rule line, parsed.
  struct Rule {
    std::string pattern;  // without "!", the trailing "/" and an anchoring leading "/"
    bool whitelist;       // written with a leading "!"
    bool dir_only;        // written with a trailing "/"
    bool anchored;        // held a "/" elsewhere: matched against the whole relative path
  };
  friend class IgnoreMatcher;
  std::string root_;
  std::vector<Rule> rules_;
};

class IgnoreMatcher {
 public:
  IgnoreMatcher(IgnoreMatcher&&) noexcept;
  IgnoreMatcher& operator=(IgnoreMatcher&&) noexcept;
  IgnoreMatcher(const IgnoreMatcher&) = delete;
  IgnoreMatcher& operator=(const IgnoreMatcher&) = delete;
  ~IgnoreMatcher();

  // Decides `path`, an absolute "/"-separated path without a trailing "/"; `is_dir` says
  // whether the path itself is a directory (its parents always are). A path that does not
  // lie below the root, or is the root itself, answers None. Allocates nothing.
  IgnoreMatch matched(std::string_view path, bool is_dir) const;

  // Number of rules without / with a leading "!". Comments and blank lines are no rules.
  size_t num_ignores() const { return num_ignores_; }
  size_t num_whitelists() const { return num_whitelists_; }
  bool empty() const { return num_ignores_ + num_whitelists_ == 0; }
  // The root with its trailing "/".
  const std::string& root() const { return root_; }

 private:
  friend class IgnoreMatcherBuilder;
  struct Compiled;

  IgnoreMatcher() = default;
  std::string root_;
  size_t num_ignores_ = 0;
  size_t num_whitelists_ = 0;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace tolv::storage

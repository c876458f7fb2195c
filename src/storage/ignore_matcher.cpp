// Gitignore-style matcher: rule parsing, git's wildcard semantics, and an index that answers
// the common rule shapes (plain names, "*.ext", "name*", plain paths) by hash lookups so that
// only the remaining globs are tried one by one.
#include "storage/ignore_matcher.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tolv::storage {

namespace {

using uchar = unsigned char;

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// ---------------------------------------------------------------------------------------------
// Character classes. One walk over "[...]" serves both validation (at add time) and matching,
// so that the two can never disagree about where a class ends.

enum class ClassScan { Ok, Unclosed, UnknownName };

bool named_class_contains(std::string_view name, uchar c) {
  // ASCII only, with git's notion of space (tab, line feed, carriage return, space).
  const bool ascii = c < 0x80;
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool print = c >= 0x20 && c < 0x7f;
  if (name == "alnum") return upper || lower || digit;
  if (name == "alpha") return upper || lower;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return ascii && (c < 0x20 || c == 0x7f);
  if (name == "digit") return digit;
  if (name == "graph") return print && c != ' ';
  if (name == "lower") return lower;
  if (name == "print") return print;
  if (name == "punct") return print && c != ' ' && !(upper || lower || digit);
  if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

bool is_class_name(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kNames = {"alnum", "alpha", "blank", "cntrl",
                                                              "digit", "graph", "lower", "print",
                                                              "punct", "space", "upper", "xdigit"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Walks the class whose "[" stands at pat[open]. On Ok, `close` is the index of its "]" and
// `matched` tells whether byte `t` is in the class (negation applied; "/" never is).
ClassScan scan_class(std::string_view pat, size_t open, uchar t, size_t& close, bool& matched) {
  const size_t n = pat.size();
  size_t p = open + 1;
  bool negated = false;
  if (p < n && (pat[p] == '!' || pat[p] == '^')) {
    negated = true;
    ++p;
  }
  bool in = false;
  uchar prev = 0;
  // The first member is taken even when it is "]".
  for (bool first = true;; first = false) {
    if (!first) {
      ++p;
      if (p < n && pat[p] == ']') break;
    }
    if (p >= n) return ClassScan::Unclosed;
    uchar c = static_cast<uchar>(pat[p]);
    if (c == '\\') {
      if (++p >= n) return ClassScan::Unclosed;
      c = static_cast<uchar>(pat[p]);
      if (t == c) in = true;
      prev = c;
    } else if (c == '-' && prev != 0 && p + 1 < n && pat[p + 1] != ']') {
      c = static_cast<uchar>(pat[++p]);
      if (c == '\\') {
        if (++p >= n) return ClassScan::Unclosed;
        c = static_cast<uchar>(pat[p]);
      }
      if (t <= c && t >= prev) in = true;
      prev = 0;  // a range ends a possible range chain
    } else if (c == '[' && p + 1 < n && pat[p + 1] == ':') {
      const size_t name_start = p + 2;
      const size_t end = pat.find(']', name_start);
      if (end == std::string_view::npos) return ClassScan::Unclosed;
      if (end == name_start || pat[end - 1] != ':') {
        // No ":]" before the first "]": the "[" is an ordinary member.
        if (t == '[') in = true;
        prev = '[';
        continue;
      }
      const std::string_view name = pat.substr(name_start, end - 1 - name_start);
      if (!is_class_name(name)) return ClassScan::UnknownName;
      if (named_class_contains(name, t)) in = true;
      p = end;
      prev = 0;
    } else {
      if (t == c) in = true;
      prev = c;
    }
  }
  close = p;
  matched = in != negated && t != '/';
  return ClassScan::Ok;
}

// ---------------------------------------------------------------------------------------------
// git's wildcard matching with path semantics. The abort results prune hopeless retries of an
// enclosing "*" without changing the outcome.

enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

Wild wild(std::string_view pat, size_t p, std::string_view text, size_t t) {
  // A "**" counts as a whole component when it opens the pattern given to this call; callers
  // that strip a literal prefix rely on that, as git does.
  const size_t start = p;
  const size_t pn = pat.size();
  const size_t tn = text.size();
  for (; p < pn; ++t, ++p) {
    uchar pc = static_cast<uchar>(pat[p]);
    if (t >= tn && pc != '*') return Wild::AbortAll;
    const uchar tc = t < tn ? static_cast<uchar>(text[t]) : 0;
    switch (pc) {
      case '\\':
        // Validation guarantees a following character.
        pc = static_cast<uchar>(pat[++p]);
        [[fallthrough]];
      default:
        if (tc != pc) return Wild::NoMatch;
        continue;
      case '?':
        if (tc == '/') return Wild::NoMatch;
        continue;
      case '[': {
        size_t close = 0;
        bool matched = false;
        if (scan_class(pat, p, tc, close, matched) != ClassScan::Ok) return Wild::AbortAll;
        if (!matched) return Wild::NoMatch;
        p = close;
        continue;
      }
      case '*': {
        const size_t first_star = p;
        bool match_slash = false;
        if (++p < pn && pat[p] == '*') {
          while (p < pn && pat[p] == '*') ++p;
          const bool after_boundary = first_star == start || pat[first_star - 1] == '/';
          const bool before_boundary =
              p == pn || pat[p] == '/' || (pat[p] == '\\' && p + 1 < pn && pat[p + 1] == '/');
          if (after_boundary && before_boundary) {
            // "**/" may stand for no directory at all.
            if (p < pn && pat[p] == '/' && wild(pat, p + 1, text, t) == Wild::Match) {
              return Wild::Match;
            }
            match_slash = true;
          }
        }
        if (p == pn) {
          if (!match_slash && text.find('/', t) != std::string_view::npos) return Wild::NoMatch;
          return Wild::Match;
        }
        if (!match_slash && pat[p] == '/') {
          // "*/" takes the rest of the current component.
          const size_t slash = text.find('/', t);
          if (slash == std::string_view::npos) return Wild::NoMatch;
          t = slash;
          break;  // the loop steps over the "/" in both
        }
        while (t < tn) {
          if (!is_glob_special(pat[p])) {
            // Skip ahead to the next occurrence of the literal that follows the star.
            const char want = pat[p];
            while (t < tn && (match_slash || text[t] != '/') && text[t] != want) ++t;
            if (t >= tn || text[t] != want) return Wild::NoMatch;
          }
          const Wild m = wild(pat, p, text, t);
          if (m != Wild::NoMatch) {
            if (!match_slash || m != Wild::AbortToStarStar) return m;
          } else if (!match_slash && text[t] == '/') {
            return Wild::AbortToStarStar;
          }
          ++t;
        }
        return Wild::AbortAll;
      }
    }
  }
  return t < tn ? Wild::NoMatch : Wild::Match;
}

bool wild_match(std::string_view pat, std::string_view text) {
  return wild(pat, 0, text, 0) == Wild::Match;
}

// ---------------------------------------------------------------------------------------------
// Line parsing.

// Drops trailing spaces, keeping a space escaped with "\" (and any text after a final "\").
std::string_view trim_trailing_spaces(std::string_view s) {
  size_t last_space = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case ' ':
        if (last_space == std::string_view::npos) last_space = i;
        break;
      case '\\':
        if (++i >= s.size()) return s;
        [[fallthrough]];
      default:
        last_space = std::string_view::npos;
    }
  }
  return last_space == std::string_view::npos ? s : s.substr(0, last_space);
}

std::optional<IgnoreRuleError::Kind> validate_pattern(std::string_view pat) {
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == '\\') {
      if (++i >= pat.size()) return IgnoreRuleError::Kind::DanglingEscape;
    } else if (pat[i] == '[') {
      size_t close = 0;
      bool matched = false;
      switch (scan_class(pat, i, 0, close, matched)) {
        case ClassScan::Ok:
          i = close;
          break;
        case ClassScan::Unclosed:
          return IgnoreRuleError::Kind::UnclosedCharacterClass;
        case ClassScan::UnknownName:
          return IgnoreRuleError::Kind::UnknownCharacterClass;
      }
    }
  }
  return std::nullopt;
}

// The text a pattern stands for when it holds no wildcard (escapes resolved), else nothing.
std::optional<std::string> literal_of(std::string_view pat) {
  std::string out;
  out.reserve(pat.size());
  for (size_t i = 0; i < pat.size(); ++i) {
    const char c = pat[i];
    if (c == '*' || c == '?' || c == '[') return std::nullopt;
    if (c == '\\') {
      if (++i >= pat.size()) return std::nullopt;
      out += pat[i];
    } else {
      out += c;
    }
  }
  return out;
}

// Length of the leading part free of wildcards and escapes; git compares it before globbing.
size_t plain_prefix_length(std::string_view pat) {
  size_t i = 0;
  while (i < pat.size() && !is_glob_special(pat[i])) ++i;
  return i;
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string_view to_string(IgnoreMatch m) {
  switch (m) {
    case IgnoreMatch::None:
      return "None";
    case IgnoreMatch::Ignore:
      return "Ignore";
    case IgnoreMatch::Whitelist:
      return "Whitelist";
  }
  return "None";
}

void debug_fmt(base::DebugWriter& w, IgnoreMatch m) { w.raw(to_string(m)); }

namespace {
std::string_view rule_error_name(IgnoreRuleError::Kind k) {
  switch (k) {
    case IgnoreRuleError::Kind::UnclosedCharacterClass:
      return "UnclosedCharacterClass";
    case IgnoreRuleError::Kind::UnknownCharacterClass:
      return "UnknownCharacterClass";
    case IgnoreRuleError::Kind::DanglingEscape:
      return "DanglingEscape";
  }
  return "";
}
}  // namespace

std::string IgnoreRuleError::to_string() const {
  std::string what;
  switch (kind_) {
    case Kind::UnclosedCharacterClass:
      what = "unclosed character class";
      break;
    case Kind::UnknownCharacterClass:
      what = "unknown character class name";
      break;
    case Kind::DanglingEscape:
      what = "dangling escape at end of pattern";
      break;
  }
  what += " in ignore rule ";
  base::append_quoted(what, line_);
  return what;
}

void IgnoreRuleError::debug_fmt(base::DebugWriter& w) const {
  w.record(rule_error_name(kind_)).field("line", line_).finish();
}

std::string IgnoreBuildError::to_string() const {
  std::string s = "ignore matcher root is not an absolute path: ";
  base::append_quoted(s, root_);
  return s;
}

void IgnoreBuildError::debug_fmt(base::DebugWriter& w) const {
  w.record("RelativeRoot").field("root", root_).finish();
}

std::vector<std::string_view> split_ignore_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Some editors start a UTF-8 text with a byte-order mark; it is dropped, as git does.
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    size_t stop = end;
    if (stop > begin && text[stop - 1] == '\r') --stop;
    lines.push_back(text.substr(begin, stop - begin));
    begin = end + 1;
  }
  return lines;
}

// ---------------------------------------------------------------------------------------------
// Builder.

IgnoreMatcherBuilder::IgnoreMatcherBuilder(std::string root) : root_(std::move(root)) {
  if (!root_.empty() && root_.back() != '/') root_ += '/';
}

std::expected<void, IgnoreRuleError> IgnoreMatcherBuilder::add_line(std::string_view line) {
  if (line.empty() || line.front() == '#') return {};
  std::string_view pat = trim_trailing_spaces(line);
  if (pat.empty()) return {};
  Rule rule{};
  if (pat.front() == '!') {
    rule.whitelist = true;
    pat.remove_prefix(1);
  }
  if (!pat.empty() && pat.back() == '/') {
    rule.dir_only = true;
    pat.remove_suffix(1);
  }
  if (auto bad = validate_pattern(pat)) {
    return std::unexpected(IgnoreRuleError(*bad, std::string(line)));
  }
  rule.anchored = pat.find('/') != std::string_view::npos;
  if (rule.anchored && pat.front() == '/') pat.remove_prefix(1);
  // An empty pattern ("!", "/", "//") can match no path; it is accepted and is no rule.
  if (pat.empty()) return {};
  rule.pattern = std::string(pat);
  rules_.push_back(std::move(rule));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Compiled form.

struct IgnoreMatcher::Compiled {
  // Highest rule index under one key, over all rules and over those not restricted to
  // directories.
  struct Slot {
    int32_t any = -1;
    int32_t non_dir = -1;
    int32_t get(bool is_dir) const { return is_dir ? any : non_dir; }
  };
  using Table = std::unordered_map<std::string, Slot, StringHash, std::equal_to<>>;

  enum class ScanKind : uint8_t {
    BasenameSuffix,  // "*lit": the last component ends with `tail`
    BasenamePrefix,  // "lit*": the last component begins with `prefix`
    BasenameGlob,    // any other pattern without "/", against the last component
    PathGlob,        // a pattern with "/", against the relative path
  };
  // A rule tried one by one. `prefix` and `tail` are literal texts that every match begins
  // and ends with; they reject most paths before the wildcard matching runs.
  struct Scan {
    int32_t index;
    ScanKind kind;
    bool dir_only;
    std::string pattern;  // globs only
    std::string prefix;
    std::string tail;
  };

  // Scans are grouped by what a path must show for them to match: the first byte of their
  // prefix, else the last byte of their tail, else nothing (tried for every path). Separate
  // groups for rules on the last component and rules on the whole path; each group is kept
  // in descending rule order so that a search stops at the first match.
  enum Group : uint32_t {
    kBaseFirst = 0,
    kBaseLast = 256,
    kPathFirst = 512,
    kPathLast = 768,
    kBaseAlways = 1024,
    kPathAlways = 1025,
    kGroups = 1026,
  };

  std::vector<bool> whitelist;  // per rule index
  Table basenames;              // plain names
  Table extensions;             // "*.ext" with one dot: keyed by ".ext"
  Table paths;                  // plain anchored paths
  std::vector<Scan> scans;
  std::vector<uint32_t> group_start;  // kGroups + 1 offsets into `grouped`, empty without scans
  std::vector<uint32_t> grouped;      // scan positions, by group, by descending rule index

  static void put(Table& table, std::string key, int32_t index, bool dir_only) {
    Slot& slot = table[std::move(key)];
    slot.any = index;
    if (!dir_only) slot.non_dir = index;
  }

  static int32_t lookup(const Table& table, std::string_view key, bool is_dir) {
    if (table.empty()) return -1;
    auto it = table.find(key);
    return it == table.end() ? -1 : it->second.get(is_dir);
  }

  // The literal text every match of a glob ends with: its longest ending free of wildcards,
  // escapes, class brackets and "/" (a "**/" may match no directory, taking its "/" along).
  static std::string literal_tail(std::string_view pat) {
    size_t i = pat.size();
    while (i > 0 && std::string_view("*?[]\\/").find(pat[i - 1]) == std::string_view::npos) --i;
    return std::string(pat.substr(i));
  }

  void add_basename_rule(std::string_view pat, int32_t index, bool dir_only) {
    if (auto lit = literal_of(pat)) {
      put(basenames, std::move(*lit), index, dir_only);
      return;
    }
    if (pat.front() == '*') {
      if (auto lit = literal_of(pat.substr(1))) {
        if (!lit->empty() && lit->front() == '.' && lit->find('.', 1) == std::string::npos) {
          put(extensions, std::move(*lit), index, dir_only);
        } else {
          scans.push_back({index, ScanKind::BasenameSuffix, dir_only, {}, {}, std::move(*lit)});
        }
        return;
      }
    }
    if (pat.back() == '*') {
      if (auto lit = literal_of(pat.substr(0, pat.size() - 1))) {
        scans.push_back({index, ScanKind::BasenamePrefix, dir_only, {}, std::move(*lit), {}});
        return;
      }
    }
    scans.push_back({index, ScanKind::BasenameGlob, dir_only, std::string(pat),
                     std::string(pat.substr(0, plain_prefix_length(pat))), literal_tail(pat)});
  }

  void add(const IgnoreMatcherBuilder::Rule& rule, int32_t index) {
    std::string_view pat = rule.pattern;
    if (!rule.anchored) {
      add_basename_rule(pat, index, rule.dir_only);
      return;
    }
    // "**/x" with no other "/" matches exactly where "x" matches the last component.
    if (pat.starts_with("**/") && pat.size() > 3 && pat.find('/', 3) == std::string_view::npos) {
      add_basename_rule(pat.substr(3), index, rule.dir_only);
      return;
    }
    if (auto lit = literal_of(pat)) {
      put(paths, std::move(*lit), index, rule.dir_only);
      return;
    }
    scans.push_back({index, ScanKind::PathGlob, rule.dir_only, std::string(pat),
                     std::string(pat.substr(0, plain_prefix_length(pat))), literal_tail(pat)});
  }

  static uint32_t group_of(const Scan& s) {
    const bool on_path = s.kind == ScanKind::PathGlob;
    if (!s.prefix.empty()) {
      return (on_path ? kPathFirst : kBaseFirst) + static_cast<uchar>(s.prefix.front());
    }
    if (!s.tail.empty()) {
      return (on_path ? kPathLast : kBaseLast) + static_cast<uchar>(s.tail.back());
    }
    return on_path ? kPathAlways : kBaseAlways;
  }

  void group_scans() {
    if (scans.empty()) return;
    std::vector<std::pair<uint32_t, uint32_t>> keyed;  // (group, position)
    for (uint32_t i = 0; i < scans.size(); ++i) keyed.emplace_back(group_of(scans[i]), i);
    // By group, then by descending rule index (scans were added in ascending order).
    std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
      return x.first != y.first ? x.first < y.first : x.second > y.second;
    });
    group_start.assign(kGroups + 1, 0);
    for (const auto& [g, i] : keyed) {
      ++group_start[g + 1];
      grouped.push_back(i);
    }
    for (uint32_t g = 0; g < kGroups; ++g) group_start[g + 1] += group_start[g];
  }

  static bool scan_matches(const Scan& s, std::string_view rel, std::string_view base) {
    const std::string_view text = s.kind == ScanKind::PathGlob ? rel : base;
    if (!text.starts_with(s.prefix) || !text.ends_with(s.tail)) return false;
    switch (s.kind) {
      case ScanKind::BasenameSuffix:
      case ScanKind::BasenamePrefix:
        return true;
      case ScanKind::BasenameGlob:
        return wild_match(s.pattern, base);
      case ScanKind::PathGlob:
        // The plain prefix is compared apart, as git does: a "**" right after it then counts
        // as a whole component.
        return wild(std::string_view(s.pattern).substr(s.prefix.size()), 0,
                    rel.substr(s.prefix.size()), 0) == Wild::Match;
    }
    return false;
  }

  // Raises `best` to the index of the first scan of group `g` that matches and lies above it.
  void search(uint32_t g, std::string_view rel, std::string_view base, bool is_dir,
              int32_t& best) const {
    for (uint32_t k = group_start[g]; k < group_start[g + 1]; ++k) {
      const Scan& s = scans[grouped[k]];
      if (s.index <= best) return;
      if (s.dir_only && !is_dir) continue;
      if (scan_matches(s, rel, base)) {
        best = s.index;
        return;
      }
    }
  }
};

std::expected<IgnoreMatcher, IgnoreBuildError> IgnoreMatcherBuilder::build() const {
  if (root_.empty() || root_.front() != '/') {
    return std::unexpected(IgnoreBuildError(IgnoreBuildError::Kind::RelativeRoot, root_));
  }
  IgnoreMatcher m;
  m.root_ = root_;
  auto c = std::make_unique<IgnoreMatcher::Compiled>();
  c->whitelist.reserve(rules_.size());
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule& r = rules_[i];
    (r.whitelist ? m.num_whitelists_ : m.num_ignores_)++;
    c->whitelist.push_back(r.whitelist);
    c->add(r, static_cast<int32_t>(i));
  }
  c->group_scans();
  m.compiled_ = std::move(c);
  return m;
}

// ---------------------------------------------------------------------------------------------
// Queries.

IgnoreMatcher::IgnoreMatcher(IgnoreMatcher&&) noexcept = default;
IgnoreMatcher& IgnoreMatcher::operator=(IgnoreMatcher&&) noexcept = default;
IgnoreMatcher::~IgnoreMatcher() = default;

int32_t IgnoreMatcher::last_match(std::string_view rel, bool is_dir) const {
  using C = Compiled;
  const C& c = *compiled_;
  const size_t slash = rel.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  int32_t best = C::lookup(c.basenames, base, is_dir);
  best = std::max(best, C::lookup(c.paths, rel, is_dir));
  if (!c.extensions.empty()) {
    const size_t dot = base.rfind('.');
    if (dot != std::string_view::npos) {
      best = std::max(best, C::lookup(c.extensions, base.substr(dot), is_dir));
    }
  }
  if (!c.group_start.empty()) {
    if (!base.empty()) {
      c.search(C::kBaseFirst + static_cast<uchar>(base.front()), rel, base, is_dir, best);
      c.search(C::kBaseLast + static_cast<uchar>(base.back()), rel, base, is_dir, best);
    }
    c.search(C::kPathFirst + static_cast<uchar>(rel.front()), rel, base, is_dir, best);
    c.search(C::kPathLast + static_cast<uchar>(rel.back()), rel, base, is_dir, best);
    c.search(C::kBaseAlways, rel, base, is_dir, best);
    c.search(C::kPathAlways, rel, base, is_dir, best);
  }
  return best;
}

IgnoreMatch IgnoreMatcher::matched(std::string_view path, bool is_dir) const {
  if (!compiled_ || empty() || !path.starts_with(root_)) return IgnoreMatch::None;
  std::string_view rel = path.substr(root_.size());
  if (rel.empty()) return IgnoreMatch::None;
  for (;;) {
    const int32_t hit = last_match(rel, is_dir);
    if (hit >= 0) return compiled_->whitelist[hit] ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
    const size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return IgnoreMatch::None;
    rel = rel.substr(0, slash);
    is_dir = true;
  }
}

}  // namespace tolv::storage

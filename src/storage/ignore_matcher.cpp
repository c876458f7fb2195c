// Gitignore-style matcher: rule parsing, git's wildcard semantics, and a compiled form that
// files every rule under a literal text of the paths it can match (see "Compiled form"), so
// that a decision walks a few bytes of the path instead of trying the rules one by one.
#include "storage/ignore_matcher.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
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

// Length of the leading part free of wildcards and escapes; git compares it before globbing.
size_t plain_prefix_length(std::string_view pat) {
  size_t i = 0;
  while (i < pat.size() && !is_glob_special(pat[i])) ++i;
  return i;
}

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
//
// A decision must not try two hundred rules one by one. Every rule is filed under a literal
// text that any path it matches has to show, so that a test walks a few bytes of the path
// through byte tries and meets only the rules whose text is there:
//   - a rule whose last component has a literal start or end is filed under that text of the
//     last component: plain names and "*.ext" in a trie of reversed endings (a name only where
//     it is the whole component), "name*" in a trie of beginnings;
//   - any other rule with a "/" under the literal start of the relative path;
//   - the few left ("*.py[cod]", "**/x/**") are tried for every test.
// A rule met there is confirmed with whatever its key did not settle: nothing for names,
// "*.ext" and "name*", the length and the other end for "head*tail", git's wildcard matching
// otherwise. Every list of rules is kept last rule first, so a search stops at the first rule
// that matches or at the first that could not beat the best found so far.

namespace {

// The literal texts of a pattern: what every match begins and ends with, the longest literal
// run between wildcards, and the wildcards it holds. Escapes are resolved; a run of "*" counts
// as one wildcard.
struct GlobShape {
  std::string head;  // the literal bytes before the first wildcard (all of them without one)
  std::string tail;  // the literal bytes after the last wildcard
  std::string longest;
  int wildcards = 0;
  bool only_star = false;  // exactly one wildcard, and it is a "*" run
  bool star_star = false;  // holds a run of two or more "*"
};

GlobShape shape_of(std::string_view pat) {
  GlobShape s;
  std::string run;
  auto end_run = [&] {
    if (run.size() > s.longest.size()) s.longest = run;
    run.clear();
  };
  for (size_t i = 0; i < pat.size(); ++i) {
    char c = pat[i];
    if (c == '*' || c == '?' || c == '[') {
      if (c == '*') {
        const size_t first = i;
        while (i + 1 < pat.size() && pat[i + 1] == '*') ++i;
        if (i > first) s.star_star = true;
      } else if (c == '[') {
        size_t close = i;
        bool matched = false;
        // Validated when the line was added.
        (void)scan_class(pat, i, 0, close, matched);
        i = close;
      }
      s.only_star = s.wildcards == 0 && c == '*';
      ++s.wildcards;
      s.tail.clear();
      end_run();
      continue;
    }
    if (c == '\\') c = pat[++i];  // validation guarantees a following character
    if (s.wildcards == 0) s.head += c;
    s.tail += c;
    if (c == '/') {
      end_run();
    } else {
      run += c;
    }
  }
  end_run();
  if (s.wildcards != 1) s.only_star = false;
  return s;
}

// Where the last component of a pattern begins: just past its last "/" outside a class (an
// escaped "/" counts), or 0.
size_t last_component_start(std::string_view pat) {
  size_t start = 0;
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == '\\') {
      if (++i < pat.size() && pat[i] == '/') start = i + 1;
    } else if (pat[i] == '[') {
      size_t close = i;
      bool matched = false;
      (void)scan_class(pat, i, 0, close, matched);
      i = close;
    } else if (pat[i] == '/') {
      start = i + 1;
    }
  }
  return start;
}

std::string reversed(std::string_view s) { return std::string(s.rbegin(), s.rend()); }

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;

// The top bit of every byte of `word` that equals `c`, and no other bit.
uint64_t bytes_equal(uint64_t word, uchar c) {
  const uint64_t x = word ^ (kOnes * c);
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// A byte trie whose nodes hold lists of rule indices, each list in descending order. A node
// has two lists: rules that apply wherever a walk reaches the node, and rules that apply only
// when the node is reached with the whole text consumed.
//
// Laid out for the walk: the children of a node are consecutive nodes, found through a table
// at the root and at nodes with many children, elsewhere by comparing the byte with all (up
// to eight) edge bytes of the node at once in one machine word.
class RuleTrie {
 public:
  struct alignas(32) Node {
    // The bytes of up to 8 edges, the first in the lowest byte, unused bytes repeating the
    // first (so they never find another child).
    uint64_t edge_bytes = 0;
    uint32_t first_child = 0;
    uint32_t table = 0;      // 1 + the first of the node's 256 entries in tables_, or 0
    uint32_t rules = 0;      // the node's "anywhere" list is rules_[rules, whole)
    uint32_t whole = 0;      // its "whole text" list is rules_[whole, rules_end)
    uint32_t rules_end = 0;  // nothing filed when rules == rules_end
  };

  RuleTrie() : building_(1) {}

  void add(std::string_view key, int32_t rule, bool whole_only) {
    uint32_t n = 0;
    for (const char c : key) {
      const auto byte = static_cast<uchar>(c);
      auto& children = building_[n].children;
      auto it = std::find_if(children.begin(), children.end(),
                             [&](const auto& e) { return e.first == byte; });
      if (it == children.end()) {
        const auto child = static_cast<uint32_t>(building_.size());
        children.emplace_back(byte, child);
        building_.emplace_back();
        n = child;
      } else {
        n = it->second;
      }
    }
    (whole_only ? building_[n].whole : building_[n].anywhere).push_back(rule);
    empty_ = false;
  }

  // Lays the trie out for queries; call once, after the last add.
  void freeze() {
    // Breadth first, so that the children of each node get consecutive numbers.
    std::vector<uint32_t> order = {0};
    std::vector<uint32_t> number(building_.size());
    for (size_t i = 0; i < order.size(); ++i) {
      auto& children = building_[order[i]].children;
      std::sort(children.begin(), children.end());
      for (const auto& [byte, child] : children) {
        number[child] = static_cast<uint32_t>(order.size());
        order.push_back(child);
      }
    }
    nodes_.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      BuildNode& b = building_[order[i]];
      Node& node = nodes_[i];
      if (!b.children.empty()) node.first_child = number[b.children.front().second];
      if (i == 0 || b.children.empty() || b.children.size() > 8) {
        // Childless nodes share one table of nothing but zeros.
        if (b.children.empty() && empty_table_ != 0) {
          node.table = empty_table_;
        } else {
          node.table = static_cast<uint32_t>(tables_.size()) + 1;
          tables_.resize(tables_.size() + 256, 0);
          if (b.children.empty()) empty_table_ = node.table;
        }
        for (const auto& [byte, child] : b.children) tables_[node.table - 1 + byte] = number[child];
      } else {
        for (size_t k = 0; k < 8; ++k) {
          const uchar byte = b.children[k < b.children.size() ? k : 0].first;
          node.edge_bytes |= uint64_t{byte} << (8 * k);
        }
      }
      // Rules were added in ascending order.
      node.rules = static_cast<uint32_t>(rules_.size());
      rules_.insert(rules_.end(), b.anywhere.rbegin(), b.anywhere.rend());
      node.whole = static_cast<uint32_t>(rules_.size());
      rules_.insert(rules_.end(), b.whole.rbegin(), b.whole.rend());
      node.rules_end = static_cast<uint32_t>(rules_.size());
    }
    building_.clear();
    building_.shrink_to_fit();
  }

  bool empty() const { return empty_; }
  const int32_t* rules() const { return rules_.data(); }

  // Walks `text` from its start (or, kBackward, from its end) as far as the trie goes, calling
  // visit(node, consumed) for every node reached that holds rules, the root included, with
  // the number of bytes of `text` consumed there.
  template <bool kBackward, typename Visit>
  void walk(std::string_view text, Visit&& visit) const {
    const size_t len = text.size();
    const Node* node = nodes_.data();
    for (size_t k = 0;; ++k) {
      if (node->rules != node->rules_end) visit(*node, k);
      if (k == len) return;
      const auto byte = static_cast<uchar>(kBackward ? text[len - 1 - k] : text[k]);
      const uint32_t n = child(*node, byte);
      if (n == 0) return;  // the root is no node's child
      node = nodes_.data() + n;
    }
  }

 private:
  struct BuildNode {
    std::vector<std::pair<uchar, uint32_t>> children;
    std::vector<int32_t> anywhere;
    std::vector<int32_t> whole;
  };

  uint32_t child(const Node& node, uchar byte) const {
    if (node.table != 0) return tables_[node.table - 1 + byte];
    // The lowest zero byte of x is the edge sought; the usual zero-byte test may also flag
    // bytes above a zero byte, never below one.
    const uint64_t x = node.edge_bytes ^ (kOnes * byte);
    const uint64_t zero = (x - kOnes) & ~x & (kOnes << 7);
    if (zero == 0) return 0;
    return node.first_child + static_cast<uint32_t>(std::countr_zero(zero) >> 3);
  }

  std::vector<BuildNode> building_;
  bool empty_ = true;
  std::vector<Node> nodes_;
  std::vector<uint32_t> tables_;
  uint32_t empty_table_ = 0;
  std::vector<int32_t> rules_;
};

// How a rule met under its key is confirmed.
enum class Confirm : uint8_t {
  Nothing,   // the key decides
  Ends,      // a last component "head*tail": its length and both ends
  Literal,   // the relative path equals `text`
  BaseGlob,  // git's wildcard matching of `text` against the last component
  PathGlob,  // git's wildcard matching of `text` against the relative path, `head` compared apart
};

struct CompiledRule {
  Confirm confirm = Confirm::Nothing;
  bool dir_only = false;
  bool whitelist = false;
  std::string text;  // Literal: the path; BaseGlob, PathGlob: the pattern
  std::string head;  // Ends: the start of the component; PathGlob: the pattern's plain prefix
  std::string tail;  // Ends: the end of the component
  std::string must;  // BaseGlob, PathGlob: a literal text that every match holds, or empty
};

bool confirms(const CompiledRule& r, std::string_view rel, std::string_view base) {
  switch (r.confirm) {
    case Confirm::Nothing:
      return true;
    case Confirm::Ends:
      return base.size() >= r.head.size() + r.tail.size() && base.starts_with(r.head) &&
             base.ends_with(r.tail);
    case Confirm::Literal:
      return rel == r.text;
    case Confirm::BaseGlob:
      return (r.must.empty() || base.find(r.must) != std::string_view::npos) &&
             wild_match(r.text, base);
    case Confirm::PathGlob:
      // The plain prefix is compared apart, as git does: a "**" right after it then counts as
      // a whole component.
      return rel.starts_with(r.head) &&
             (r.must.empty() || rel.find(r.must) != std::string_view::npos) &&
             wild(std::string_view(r.text).substr(r.head.size()), 0, rel.substr(r.head.size()),
                  0) == Wild::Match;
  }
  return false;
}

}  // namespace

struct IgnoreMatcher::Compiled {
  std::vector<CompiledRule> rules;  // by rule index
  RuleTrie endings;                 // reversed ends of the last component
  RuleTrie beginnings;              // starts of the last component
  RuleTrie paths;                   // starts of the relative path
  // Rules filed under no key, tried in every test, descending. Most hold a literal text
  // (`must`), and every relative path tested in one decision, and every last component, is
  // part of the path: an `always` rule whose text the path lacks is left out of all its tests.
  std::vector<int32_t> always;

  // Files a rule under the longer of the literal start and end of its last component; a rule
  // whose component has neither goes to `always`.
  void file_by_component(const GlobShape& s, int32_t index) {
    if (s.wildcards == 0) {
      endings.add(reversed(s.head), index, /*whole_only=*/true);
    } else if (!s.tail.empty() && s.tail.size() >= s.head.size()) {
      endings.add(reversed(s.tail), index, false);
    } else if (!s.head.empty()) {
      beginnings.add(s.head, index, false);
    } else if (s.only_star) {
      endings.add({}, index, false);  // "*": every component
    } else {
      always.push_back(index);
    }
  }

  void add(const IgnoreMatcherBuilder::Rule& rule, int32_t index) {
    CompiledRule& r = rules.emplace_back();
    r.dir_only = rule.dir_only;
    r.whitelist = rule.whitelist;
    std::string_view pat = rule.pattern;
    bool on_base = !rule.anchored;
    // "**/x" with no other "/" matches exactly where "x" matches the last component.
    if (pat.starts_with("**/") && pat.size() > 3 && pat.find('/', 3) == std::string_view::npos) {
      pat.remove_prefix(3);
      on_base = true;
    }
    if (on_base) {
      // Within one component a run of "*" is one "*".
      const GlobShape s = shape_of(pat);
      if (s.wildcards == 0) {
        r.confirm = Confirm::Nothing;
      } else if (s.only_star) {
        r.confirm = s.head.empty() || s.tail.empty() ? Confirm::Nothing : Confirm::Ends;
        r.head = s.head;
        r.tail = s.tail;
      } else {
        r.confirm = Confirm::BaseGlob;
        r.text = std::string(pat);
        if (s.longest != s.head && s.longest != s.tail) r.must = s.longest;
      }
      file_by_component(s, index);
      return;
    }
    const GlobShape whole = shape_of(pat);
    if (whole.wildcards == 0) {
      r.confirm = Confirm::Literal;
      r.text = whole.head;
    } else {
      r.confirm = Confirm::PathGlob;
      r.text = std::string(pat);
      r.head = std::string(pat.substr(0, plain_prefix_length(pat)));  // compared apart
      const GlobShape rest = shape_of(pat.substr(r.head.size()));
      r.must = rest.longest;
    }
    // Every match ends in a last component that matches the pattern's last component, unless
    // a "**" there reaches across directories, or a "**" right after the plain prefix (which
    // counts as a whole component there) may match no directory and take the "/" after it
    // along: "foo**/bar" matches "foobar".
    const size_t plain = plain_prefix_length(pat);
    const bool joins = plain > 0 && pat[plain - 1] != '/' && pat.substr(plain).starts_with("**");
    const GlobShape last = shape_of(pat.substr(last_component_start(pat)));
    if (!joins && !last.star_star &&
        (last.wildcards == 0 || !last.head.empty() || !last.tail.empty())) {
      if (r.must == last.head || r.must == last.tail) r.must.clear();
      file_by_component(last, index);
    } else if (!whole.head.empty()) {
      paths.add(whole.head, index, false);
    } else {
      always.push_back(index);
    }
  }

  void freeze() {
    endings.freeze();
    beginnings.freeze();
    paths.freeze();
    std::reverse(always.begin(), always.end());
    must_byte_of.resize(std::min<size_t>(always.size(), 64));
    for (size_t k = 0; k < must_byte_of.size(); ++k) {
      const std::string& must = rules[always[k]].must;
      if (must.empty()) {
        always_unfiltered |= uint64_t{1} << k;
        continue;
      }
      auto it = std::find(must_bytes.begin(), must_bytes.end(), static_cast<uchar>(must[0]));
      if (it == must_bytes.end()) it = must_bytes.insert(it, static_cast<uchar>(must[0]));
      must_byte_of[k] = static_cast<uint8_t>(it - must_bytes.begin());
    }
    // Each byte looked for costs a few operations per eight bytes of a path.
    if (must_bytes.size() > kMaxMustBytes) must_bytes.clear();
  }

  // Set up by freeze() for start(). Bit k of always_unfiltered: always[k] holds no literal
  // text. For the others of the first 64, must_bytes[must_byte_of[k]] is the byte their text
  // begins with; with more such bytes than kMaxMustBytes, must_bytes is empty and start()
  // searches for each text instead.
  static constexpr size_t kMaxMustBytes = 8;
  uint64_t always_unfiltered = 0;
  std::vector<uchar> must_bytes;
  std::vector<uint8_t> must_byte_of;

  // What one decision works out once for all its tests. Every relative path it tests is a
  // prefix of the first one: its "/" are found once; an `always` rule whose literal text the
  // first path lacks can be left out of every test; and the walk of the first path through
  // `paths` holds the walk of each shorter one.
  struct Decision {
    static constexpr size_t kMaxPathNodes = 16;
    uint64_t live = 0;       // bit k: always[k] may match; entries from 64 on are always tried
    bool long_path = false;  // over 64 bytes: each test looks for its own "/"
    uint64_t slashes = 0;    // bit i: the path has a "/" at byte i
    // The nodes holding rules that the walk reaches, by depth; left uninitialised.
    size_t path_depths[kMaxPathNodes];
    const RuleTrie::Node* path_nodes[kMaxPathNodes];
    size_t num_path_nodes = 0;
    bool walk_paths_per_test = false;  // more nodes than path_nodes holds
  };

  // Bit k of the result: byte k of `word` equals `c`.
  static uint64_t byte_mask(uint64_t word, uchar c) {
    // The top bits gathered into the top byte; no two products meet, so nothing carries.
    return ((bytes_equal(word, c) >> 7) * 0x0102040810204080) >> 56;
  }

  // `rel` is the end of `path`, whose bytes before it may be read too.
  void start(std::string_view path, std::string_view rel, Decision& d) const {
    d.live = always_unfiltered;
    const size_t n = rel.size();
    // Where each byte that begins a literal text stands in the path (bit i: byte i).
    uint64_t found[kMaxMustBytes] = {};
    const bool by_words = n <= 64 && path.size() >= 8;
    if (by_words) {
      // Eight bytes at a time; the last word is the path's last eight bytes with the part
      // already seen shifted out.
      for (size_t i = 0; i < n; i += 8) {
        const size_t len = std::min<size_t>(8, n - i);
        uint64_t word = 0;
        std::memcpy(&word, rel.data() + i + len - 8, 8);
        if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
        if (len < 8) word >>= 8 * (8 - len);
        const uint64_t valid = (uint64_t{1} << len) - 1;
        d.slashes |= (byte_mask(word, '/') & valid) << i;
        for (size_t m = 0; m < must_bytes.size(); ++m) {
          found[m] |= (byte_mask(word, must_bytes[m]) & valid) << i;
        }
      }
    } else if (n <= 64) {
      for (size_t i = 0; i < n; ++i) {
        if (rel[i] == '/') d.slashes |= uint64_t{1} << i;
      }
    } else {
      d.long_path = true;
    }
    for (size_t k = 0; k < must_byte_of.size(); ++k) {
      const std::string& must = rules[always[k]].must;
      if (must.empty()) continue;
      if (!by_words || must_bytes.empty()) {
        if (rel.find(must) != std::string_view::npos) d.live |= uint64_t{1} << k;
        continue;
      }
      for (uint64_t at = found[must_byte_of[k]]; at != 0; at &= at - 1) {
        if (rel.substr(std::countr_zero(at)).starts_with(must)) {
          d.live |= uint64_t{1} << k;
          break;
        }
      }
    }
    if (paths.empty()) return;
    paths.walk<false>(rel, [&](const RuleTrie::Node& node, size_t consumed) {
      if (d.num_path_nodes == Decision::kMaxPathNodes) {
        d.walk_paths_per_test = true;
      } else {
        d.path_depths[d.num_path_nodes] = consumed;
        d.path_nodes[d.num_path_nodes++] = &node;
      }
    });
  }

  // One test of relative path `rel` whose last component is `base`.
  struct Test {
    std::string_view rel;
    std::string_view base;
    bool is_dir;
    int32_t best;  // the highest rule index found to match so far, or -1
  };

  // Raises t.best to the first rule of the descending list [it, end) that lies above it and
  // matches.
  void offer(const int32_t* it, const int32_t* end, Test& t) const {
    for (; it != end; ++it) {
      const int32_t index = *it;
      if (index <= t.best) return;
      if (offer_one(index, t)) return;
    }
  }

  bool offer_one(int32_t index, Test& t) const {
    const CompiledRule& r = rules[index];
    if (r.dir_only && !t.is_dir) return false;
    if (!confirms(r, t.rel, t.base)) return false;
    t.best = index;
    return true;
  }

  void offer_node(const RuleTrie& trie, const RuleTrie::Node& node, bool whole, Test& t) const {
    const int32_t* rules = trie.rules();
    offer(rules + node.rules, rules + node.whole, t);
    if (whole) offer(rules + node.whole, rules + node.rules_end, t);
  }

  // The highest index of a rule that matches in this one test, or -1.
  int32_t best_rule(std::string_view rel, std::string_view base, bool is_dir,
                    const Decision& d) const {
    Test t{rel, base, is_dir, -1};
    if (!endings.empty()) {
      endings.walk<true>(base, [&](const RuleTrie::Node& n, size_t consumed) {
        offer_node(endings, n, consumed == base.size(), t);
      });
    }
    if (!beginnings.empty()) {
      beginnings.walk<false>(
          base, [&](const RuleTrie::Node& n, size_t) { offer_node(beginnings, n, false, t); });
    }
    if (d.walk_paths_per_test) {
      paths.walk<false>(rel,
                        [&](const RuleTrie::Node& n, size_t) { offer_node(paths, n, false, t); });
    } else {
      for (size_t i = 0; i < d.num_path_nodes && d.path_depths[i] <= rel.size(); ++i) {
        offer_node(paths, *d.path_nodes[i], false, t);
      }
    }
    for (uint64_t live = d.live; live != 0; live &= live - 1) {
      const int32_t index = always[std::countr_zero(live)];
      if (index <= t.best || offer_one(index, t)) return t.best;
    }
    for (size_t k = 64; k < always.size(); ++k) {
      const int32_t index = always[k];
      if (index <= t.best || offer_one(index, t)) break;
    }
    return t.best;
  }
};

std::expected<IgnoreMatcher, IgnoreBuildError> IgnoreMatcherBuilder::build() const {
  if (root_.empty() || root_.front() != '/') {
    return std::unexpected(IgnoreBuildError(IgnoreBuildError::Kind::RelativeRoot, root_));
  }
  IgnoreMatcher m;
  m.root_ = root_;
  auto c = std::make_unique<IgnoreMatcher::Compiled>();
  c->rules.reserve(rules_.size());
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule& r = rules_[i];
    (r.whitelist ? m.num_whitelists_ : m.num_ignores_)++;
    c->add(r, static_cast<int32_t>(i));
  }
  c->freeze();
  m.compiled_ = std::move(c);
  return m;
}

// ---------------------------------------------------------------------------------------------
// Queries.

IgnoreMatcher::IgnoreMatcher(IgnoreMatcher&&) noexcept = default;
IgnoreMatcher& IgnoreMatcher::operator=(IgnoreMatcher&&) noexcept = default;
IgnoreMatcher::~IgnoreMatcher() = default;

IgnoreMatch IgnoreMatcher::matched(std::string_view path, bool is_dir) const {
  if (!compiled_ || empty() || !path.starts_with(root_)) return IgnoreMatch::None;
  const std::string_view rel = path.substr(root_.size());
  if (rel.empty()) return IgnoreMatch::None;
  Compiled::Decision d;
  compiled_->start(path, rel, d);
  // The path itself, then each parent: the path cut before its last "/", and so on.
  size_t end = rel.size();
  for (;;) {
    const std::string_view tested = rel.substr(0, end);
    size_t slash = std::string_view::npos;
    if (d.long_path) {
      const auto* found = static_cast<const char*>(memrchr(tested.data(), '/', tested.size()));
      if (found != nullptr) slash = static_cast<size_t>(found - tested.data());
    } else {
      const uint64_t before = end == 64 ? d.slashes : d.slashes & ((uint64_t{1} << end) - 1);
      if (before != 0) slash = static_cast<size_t>(63 - std::countl_zero(before));
    }
    const std::string_view base =
        slash == std::string_view::npos ? tested : tested.substr(slash + 1);
    const int32_t hit = compiled_->best_rule(tested, base, is_dir, d);
    if (hit >= 0) {
      return compiled_->rules[hit].whitelist ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
    }
    if (slash == std::string_view::npos) return IgnoreMatch::None;
    end = slash;
    is_dir = true;
  }
}

}  // namespace tolv::storage

#include "conflicts/diff.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace tolv::conflicts::diff {

namespace {

// A token keeps its position in a histogram list only while the list holds this many or
// fewer, so a recorded count never exceeds kMaxPositions + 1.
constexpr std::uint32_t kMaxPositions = 100;
constexpr Position kNone = std::numeric_limits<Position>::max();

// The hash key is chosen once per process, so that crafted contents cannot aim at
// collisions; no result depends on it because equal hashes are always confirmed by bytes.
std::uint64_t process_hash_key() {
  static const std::uint64_t key = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  return key;
}

inline std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint64_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

std::uint64_t hash_line(std::string_view s, std::uint64_t key) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t h = key ^ mix(n ^ 0x9e3779b97f4a7c15ull, 0xa0761d6478bd642full);
  while (n > 16) {
    h = mix(load64(p) ^ 0xe7037ed1a0b428dbull, load64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  std::uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    a = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
        (std::uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8) |
        static_cast<unsigned char>(p[n - 1]);
  }
  return mix(a ^ 0x8ebc6af09c88c6e3ull ^ h, b ^ 0x589965cc75374cc3ull);
}

// One bit (the high bit of the byte) for every byte of `word` that is a line feed. Exact per
// byte: no carry crosses from one byte into the next.
static_assert(std::endian::native == std::endian::little, "byte order of the line scan");
inline std::uint64_t line_feed_bits(std::uint64_t word) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  const std::uint64_t x = word ^ 0x0a0a0a0a0a0a0a0aull;  // a line feed becomes zero
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Line boundaries: 0, the offset after every "\n", and the end when the last line lacks one.
// Scans eight bytes at a time; a first pass counts the lines so the list is allocated once.
void split_lines(std::string_view text, std::vector<std::size_t>& bounds) {
  const char* p = text.data();
  const std::size_t n = text.size();
  const std::size_t words = n / 8;
  std::size_t line_feeds = 0;
  for (std::size_t w = 0; w < words; ++w) {
    // One bit per byte at most: the multiplication sums the eight byte flags into the top byte.
    line_feeds += ((line_feed_bits(load64(p + 8 * w)) >> 7) * 0x0101010101010101ull) >> 56;
  }
  for (std::size_t i = 8 * words; i < n; ++i) line_feeds += p[i] == '\n';

  bounds.clear();
  bounds.reserve(line_feeds + 2);
  bounds.push_back(0);
  for (std::size_t w = 0; w < words; ++w) {
    for (std::uint64_t bits = line_feed_bits(load64(p + 8 * w)); bits != 0; bits &= bits - 1) {
      bounds.push_back(8 * w + static_cast<std::size_t>(std::countr_zero(bits)) / 8 + 1);
    }
  }
  for (std::size_t i = 8 * words; i < n; ++i) {
    if (p[i] == '\n') bounds.push_back(i + 1);
  }
  if (bounds.back() != n) bounds.push_back(n);
}

// Number of lines of `text`: one per "\n", plus an unterminated last line. Eight bytes at a
// time; the multiplication sums the (at most one per byte) line-feed flags into the top byte.
std::size_t count_lines(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  const std::size_t words = n / 8;
  std::size_t line_feeds = 0;
  for (std::size_t w = 0; w < words; ++w) {
    line_feeds += ((line_feed_bits(load64(p + 8 * w)) >> 7) * 0x0101010101010101ull) >> 56;
  }
  for (std::size_t i = 8 * words; i < n; ++i) line_feeds += p[i] == '\n';
  return line_feeds + (n != 0 && p[n - 1] != '\n');
}

// Calls on_line(k, begin, end) for every line k of `text` in order, after storing its end in
// bounds[k + 1] (bounds[0] is 0), so that on_line may read the bounds of the lines so far.
template <typename Offset, typename OnLine>
void scan_lines(std::string_view text, Offset* bounds, OnLine&& on_line) {
  const char* p = text.data();
  const std::size_t n = text.size();
  const std::size_t words = n / 8;
  Position k = 0;
  std::size_t begin = 0;
  bounds[0] = 0;
  auto line = [&](std::size_t end) {
    bounds[k + 1] = static_cast<Offset>(end);
    on_line(k, begin, end);
    ++k;
    begin = end;
  };
  for (std::size_t w = 0; w < words; ++w) {
    for (std::uint64_t bits = line_feed_bits(load64(p + 8 * w)); bits != 0; bits &= bits - 1) {
      line(8 * w + static_cast<std::size_t>(std::countr_zero(bits)) / 8 + 1);
    }
  }
  for (std::size_t i = 8 * words; i < n; ++i) {
    if (p[i] == '\n') line(i + 1);
  }
  if (begin != n) line(n);
}

// Longest strictly increasing subsequence of values[0, n) by patience sorting. The top of each
// pile is the most recent element with that chain length and also the smallest value among
// them, so taking the top of the previous pile as the predecessor picks the nearest earlier
// element that gives the longest chain. Returns the index where the chain ends: the first
// index at which the longest length was reached; predecessor[] leads back from it (kNone ends).
Position longest_chain(const Position* values, Position n, Position* tops, Position* predecessor) {
  Position num_tops = 0, best_end = 0;
  for (Position i = 0; i < n; ++i) {
    const Position v = values[i];
    Position pile;
    if (num_tops == 0 || values[tops[num_tops - 1]] < v) {
      pile = num_tops;  // the common case: the chain grows
    } else {
      pile = static_cast<Position>(
          std::partition_point(tops, tops + num_tops,
                               [&](Position top) { return values[top] < v; }) -
          tops);
    }
    predecessor[i] = pile > 0 ? tops[pile - 1] : kNone;
    tops[pile] = i;
    if (pile == num_tops) {
      ++num_tops;
      best_end = i;
    }
  }
  return best_end;
}

// A thread's scratch space is kept for its next diff up to this size (files of about 200 000
// lines), and given back after a larger one: every worker of the runtime may diff, and what
// they keep counts against the process's memory budget.
constexpr std::size_t kRetainedScratch = std::size_t{16} << 20;

// One slot of the line table: the id of a distinct base line, the high half of its hash (the
// slot index already holds the low bits) and where the line begins in the base input, so that
// a lookup reaches the bytes to compare without going through other tables. Empty slots have
// id kEmpty.
template <typename Offset>
struct LineSlot {
  std::uint32_t id;
  std::uint32_t hash_high;
  Offset begin;
};
constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
// The id of every line of another input that the base input lacks: it can never be aligned.
constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max() - 1;

// Everything a diff needs besides its result, kept per thread across diffs.
struct DiffScratch {
  TokenAligner aligner;
  detail::ScratchArray<std::uint32_t> bounds32;
  detail::ScratchArray<std::uint64_t> bounds64;
  detail::ScratchArray<LineSlot<std::uint32_t>> slots32;
  detail::ScratchArray<LineSlot<std::uint64_t>> slots64;
  detail::ScratchArray<std::uint32_t> ids;
  detail::ScratchArray<Position> matches;  // per other input: partner of each base position

  std::uint32_t* bounds(std::uint32_t*, std::size_t n) { return bounds32.get(n); }
  std::uint64_t* bounds(std::uint64_t*, std::size_t n) { return bounds64.get(n); }
  LineSlot<std::uint32_t>* slots(std::uint32_t*, std::size_t n) { return slots32.get(n); }
  LineSlot<std::uint64_t>* slots(std::uint64_t*, std::size_t n) { return slots64.get(n); }

  std::size_t bytes() const {
    return aligner.retained_bytes() + bounds32.bytes() + bounds64.bytes() + slots32.bytes() +
           slots64.bytes() + ids.bytes() + matches.bytes();
  }
  void release() {
    aligner.release();
    bounds32.release();
    bounds64.release();
    slots32.release();
    slots64.release();
    ids.release();
    matches.release();
  }
};

DiffScratch& thread_scratch() {
  thread_local DiffScratch scratch;
  return scratch;
}

// Hashes every line of `text` (see scan_lines) and hands it to probe(k, begin, end, hash)
// sixteen lines later, after asking for its table slot to be fetched: at a million lines the
// table is far larger than the caches, and waiting for each slot in turn would dominate.
template <typename Offset, typename Slot, typename Probe>
void scan_and_probe(std::string_view text, Offset* bounds, std::uint64_t key, const Slot* slots,
                    std::size_t mask, Probe&& probe) {
  struct Pending {
    std::uint64_t hash;
    std::size_t begin, end;
    Position k;
  };
  constexpr std::size_t kAhead = 16;
  Pending ring[kAhead];
  std::size_t pushed = 0;
  scan_lines(text, bounds, [&](Position k, std::size_t begin, std::size_t end) {
    const std::uint64_t h = hash_line(text.substr(begin, end - begin), key);
    __builtin_prefetch(&slots[h & mask]);
    Pending& entry = ring[pushed % kAhead];
    if (pushed >= kAhead) probe(entry.k, entry.begin, entry.end, entry.hash);
    entry = {h, begin, end, k};
    ++pushed;
  });
  for (std::size_t i = pushed > kAhead ? pushed - kAhead : 0; i < pushed; ++i) {
    const Pending& entry = ring[i % kAhead];
    probe(entry.k, entry.begin, entry.end, entry.hash);
  }
}

// Line ids and bounds of every input, then the alignment of each other input against the base
// input, then the regions. Offset is the type of a byte offset: 32 bits whenever every input
// is below 4 GiB, which halves the bounds and the line table.
template <typename Offset>
void build_diff(std::span<const std::string_view> inputs, std::span<const Position> num_lines,
                DiffScratch& scratch, std::vector<std::string_view>& inputs_out,
                std::vector<UnchangedRange>& regions) {
  const std::size_t num_inputs = inputs.size();
  std::vector<std::size_t> bounds_at(num_inputs), ids_at(num_inputs);
  std::size_t total_ids = 0, total_bounds = 0;
  for (std::size_t i = 0; i < num_inputs; ++i) {
    bounds_at[i] = total_bounds;
    ids_at[i] = total_ids;
    total_bounds += num_lines[i] + 1;
    total_ids += num_lines[i];
  }
  Offset* const bounds = scratch.bounds(static_cast<Offset*>(nullptr), total_bounds);
  std::uint32_t* const ids = scratch.ids.get(total_ids);

  // Every distinct line of the base input gets one small id, in order of first occurrence;
  // lines of the other inputs are only looked up. Lookups test the hash first and the bytes
  // only when it agrees.
  const Position base_lines = num_lines[0];
  std::size_t capacity = 16;
  while (capacity < std::size_t{base_lines} * 2) capacity <<= 1;
  const std::size_t mask = capacity - 1;
  LineSlot<Offset>* const slots = scratch.slots(static_cast<Offset*>(nullptr), capacity);
  std::memset(static_cast<void*>(slots), 0xff, capacity * sizeof(LineSlot<Offset>));
  std::uint32_t num_ids = 0;
  const std::uint64_t key = process_hash_key();
  const std::string_view base = inputs[0];
  // Whether the base line that begins at `begin` is `line`. A line holds no "\n" but its last
  // byte, so equal bytes make equal lines when `line` ends with one; an unterminated line
  // must also end where the base input does.
  auto is_base_line = [&](Offset begin, std::string_view line) {
    return base.size() - begin >= line.size() &&
           std::memcmp(base.data() + begin, line.data(), line.size()) == 0 &&
           (line.back() == '\n' || begin + line.size() == base.size());
  };

  scan_and_probe(base, bounds, key, slots, mask,
                 [&](Position k, std::size_t begin, std::size_t end, std::uint64_t h) {
                   const std::string_view line = base.substr(begin, end - begin);
                   const auto high = static_cast<std::uint32_t>(h >> 32);
                   for (std::size_t i = h & mask;; i = (i + 1) & mask) {
                     LineSlot<Offset>& slot = slots[i];
                     if (slot.id == kEmpty) {
                       slot = LineSlot<Offset>{num_ids, high, static_cast<Offset>(begin)};
                       ids[k] = num_ids++;
                       return;
                     }
                     if (slot.hash_high == high && is_base_line(slot.begin, line)) {
                       ids[k] = slot.id;
                       return;
                     }
                   }
                 });
  for (std::size_t input = 1; input < num_inputs; ++input) {
    const std::string_view text = inputs[input];
    std::uint32_t* const input_ids = ids + ids_at[input];
    scan_and_probe(text, bounds + bounds_at[input], key, slots, mask,
                   [&](Position k, std::size_t begin, std::size_t end, std::uint64_t h) {
                     const std::string_view line = text.substr(begin, end - begin);
                     const auto high = static_cast<std::uint32_t>(h >> 32);
                     for (std::size_t i = h & mask;; i = (i + 1) & mask) {
                       const LineSlot<Offset>& slot = slots[i];
                       if (slot.id == kEmpty) {
                         input_ids[k] = kAbsent;
                         return;
                       }
                       if (slot.hash_high == high && is_base_line(slot.begin, line)) {
                         input_ids[k] = slot.id;
                         return;
                       }
                     }
                   });
  }

  // The partner of every base position in each other input, or kNone. A base position is
  // unchanged when every other input has a partner for it.
  const std::size_t num_others = num_inputs - 1;
  Position* const matches = scratch.matches.get(std::max<std::size_t>(num_others * base_lines, 1));
  std::memset(matches, 0xff, num_others * base_lines * sizeof(Position));
  const std::span<const std::uint32_t> base_ids(ids, base_lines);
  if (num_others > 0) scratch.aligner.reset(num_ids);
  for (std::size_t j = 0; j < num_others; ++j) {
    const std::span<const std::uint32_t> other_ids(ids + ids_at[j + 1], num_lines[j + 1]);
    scratch.aligner.align(base_ids, {0, base_lines}, other_ids, {0, num_lines[j + 1]},
                          matches + j * base_lines);
  }

  // One region per unchanged line between an empty start and an empty end region, merged
  // with its predecessor whenever the two touch in every input. Lines are never empty, so
  // touching line positions and touching byte offsets are the same thing.
  std::vector<Position> cur_first(num_inputs, 0), cur_end(num_inputs, 0);
  auto flush = [&] {
    UnchangedRange region;
    region.base = {bounds[cur_first[0]], bounds[cur_end[0]]};
    region.others.reserve(num_others);
    for (std::size_t i = 1; i < num_inputs; ++i) {
      const Offset* b = bounds + bounds_at[i];
      region.others.push_back({b[cur_first[i]], b[cur_end[i]]});
    }
    regions.push_back(std::move(region));
  };
  for (Position p = 0; p < base_lines; ++p) {
    bool kept = true;
    bool touches = cur_end[0] == p;
    for (std::size_t j = 0; j < num_others && kept; ++j) {
      const Position m = matches[j * base_lines + p];
      kept = m != kNone;
      touches = touches && cur_end[j + 1] == m;
    }
    if (!kept) continue;
    if (!touches) {
      flush();
      cur_first[0] = p;
      for (std::size_t j = 0; j < num_others; ++j) cur_first[j + 1] = matches[j * base_lines + p];
    }
    cur_end[0] = p + 1;
    for (std::size_t j = 0; j < num_others; ++j) cur_end[j + 1] = matches[j * base_lines + p] + 1;
  }
  bool touches_end = true;
  for (std::size_t i = 0; i < num_inputs && touches_end; ++i) {
    touches_end = cur_end[i] == num_lines[i];
  }
  if (!touches_end) {
    flush();
    for (std::size_t i = 0; i < num_inputs; ++i) cur_first[i] = cur_end[i] = num_lines[i];
  }
  flush();
  inputs_out.assign(inputs.begin(), inputs.end());
}

}  // namespace

std::vector<ByteRange> line_ranges(std::string_view text) {
  std::vector<std::size_t> bounds;
  split_lines(text, bounds);
  std::vector<ByteRange> lines;
  lines.reserve(bounds.size() - 1);
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) lines.push_back({bounds[k], bounds[k + 1]});
  return lines;
}

std::vector<PositionPair> find_lcs(std::span<const Position> values) {
  std::vector<PositionPair> chain;
  if (values.empty()) return chain;
  const auto n = static_cast<Position>(values.size());
  std::vector<Position> tops(n), predecessor(n);
  for (Position i = longest_chain(values.data(), n, tops.data(), predecessor.data()); i != kNone;
       i = predecessor[i]) {
    chain.emplace_back(values[i], i);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

void TokenAligner::reset(std::size_t num_ids) {
  // Grown states start at zero; the ones already there were left at zero by the last range.
  state_.get_zeroed(std::max<std::size_t>(num_ids, 1));
  num_ids_ = num_ids;
  if (dirty_) {
    std::memset(static_cast<void*>(state_.data()), 0, state_.bytes());
    dirty_ = false;
  }
}

std::size_t TokenAligner::retained_bytes() const {
  return state_.bytes() + touched_.bytes() + values_.bytes() + right_pos_.bytes() + tops_.bytes() +
         predecessor_.bytes() + occurrences_.bytes() + seen_.bytes() + right_of_left_.bytes() +
         tasks_.capacity() * sizeof(Task);
}

void TokenAligner::release() {
  state_.release();
  touched_.release();
  values_.release();
  right_pos_.release();
  tops_.release();
  predecessor_.release();
  occurrences_.release();
  seen_.release();
  right_of_left_.release();
  tasks_ = {};
  num_ids_ = 0;
  dirty_ = false;
}

void TokenAligner::unchanged_words(std::span<const std::uint32_t> left, TokenRange left_range,
                                   std::span<const std::uint32_t> right, TokenRange right_range,
                                   std::vector<PositionPair>& out) {
  const Position n = left_range.size();
  Position* const right_of_left = right_of_left_.get(std::max<Position>(n, 1));
  std::fill(right_of_left, right_of_left + n, kNone);
  align(left, left_range, right, right_range, right_of_left);
  for (Position i = 0; i < n; ++i) {
    if (right_of_left[i] != kNone) out.emplace_back(left_range.first + i, right_of_left[i]);
  }
}

void TokenAligner::align(std::span<const std::uint32_t> left, TokenRange left_range,
                         std::span<const std::uint32_t> right, TokenRange right_range,
                         Position* right_of_left) {
  // The recursion into the gaps between anchors runs on an explicit stack, so that no input,
  // however it nests, can exhaust the thread's stack. Pairs are written by left position, so
  // the order in which the gaps are aligned does not matter.
  if (left_range.empty() || right_range.empty()) return;
  // The whole ranges bound every later range: size the scratch space for them once.
  const Position most_pairs = std::min(left_range.size(), right_range.size());
  touched_.get(std::min<std::size_t>(left_range.size(), std::max<std::size_t>(num_ids_, 1)));
  values_.get(most_pairs);
  right_pos_.get(most_pairs);
  tops_.get(most_pairs);
  predecessor_.get(most_pairs);
  dirty_ = true;
  tasks_.clear();
  tasks_.push_back({left_range.first, left_range.end, right_range.first, right_range.end});
  while (!tasks_.empty()) {
    const Task task = tasks_.back();
    tasks_.pop_back();
    align_range(left, right, task, left_range.first, right_of_left);
  }
  dirty_ = false;
}

void TokenAligner::align_range(std::span<const std::uint32_t> left,
                               std::span<const std::uint32_t> right, const Task& task,
                               Position base, Position* right_of_left) {
  const Position l0 = task.left_first, l1 = task.left_end;
  const Position r0 = task.right_first, r1 = task.right_end;
  if (l0 == l1 || r0 == r1) return;
  IdState* const state = state_.data();
  std::uint32_t* const touched = touched_.data();

  // Histogram of the left range: recorded counts capped at kMaxPositions + 1, and the first
  // position of each token.
  std::size_t num_touched = 0;
  for (Position p = l0; p < l1; ++p) {
    IdState& s = state[left[p]];
    if (s.left == 0) {
      touched[num_touched++] = left[p];
      s.aux = p;
    }
    if (s.left <= kMaxPositions) ++s.left;
  }
  std::uint32_t smallest_left = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t t = 0; t < num_touched; ++t) {
    smallest_left = std::min<std::uint32_t>(smallest_left, state[touched[t]].left);
  }

  // The anchors: the tokens of the smallest left count whose right count is the same.
  std::uint32_t anchor_count = std::numeric_limits<std::uint32_t>::max();
  if (smallest_left <= kMaxPositions) {
    for (Position q = r0; q < r1; ++q) {
      const std::uint32_t id = right[q];
      if (id >= num_ids_) continue;
      IdState& s = state[id];
      if (s.left != 0 && s.right <= kMaxPositions) ++s.right;
    }
    for (std::size_t t = 0; t < num_touched; ++t) {
      const IdState& s = state[touched[t]];
      if (s.left == s.right) anchor_count = std::min<std::uint32_t>(anchor_count, s.left);
    }
  }
  const bool has_anchors = anchor_count != std::numeric_limits<std::uint32_t>::max();

  // The anchor occurrences in right order: the left position of each one's partner (its k-th
  // left occurrence for its k-th right one) and its right position. Left positions keep the
  // order of the ranks among the left occurrences, so the chain can be searched on them.
  Position* const values = values_.data();
  Position* const right_pos = right_pos_.data();
  Position num_values = 0;
  if (has_anchors && anchor_count == 1) {
    // Lines that occur once on each side: the common case, with the partner at hand.
    for (Position q = r0; q < r1; ++q) {
      const std::uint32_t id = right[q];
      if (id >= num_ids_) continue;
      const IdState& s = state[id];
      if (s.left == 1 && s.right == 1) {
        values[num_values] = s.aux;
        right_pos[num_values++] = q;
      }
    }
  } else if (has_anchors) {
    std::uint32_t num_slots = 0;
    for (std::size_t t = 0; t < num_touched; ++t) {
      IdState& s = state[touched[t]];
      if (s.left == anchor_count && s.right == anchor_count) s.aux = num_slots++;
    }
    std::uint32_t* const seen = seen_.get(num_slots);
    Position* const occurrences = occurrences_.get(std::size_t{num_slots} * anchor_count);
    std::fill(seen, seen + num_slots, 0u);
    for (Position p = l0; p < l1; ++p) {
      const IdState& s = state[left[p]];
      if (s.left != anchor_count || s.right != anchor_count) continue;
      const std::uint32_t k = seen[s.aux]++;
      if (k < anchor_count) occurrences[std::size_t{s.aux} * anchor_count + k] = p;
    }
    std::fill(seen, seen + num_slots, 0u);
    for (Position q = r0; q < r1; ++q) {
      const std::uint32_t id = right[q];
      if (id >= num_ids_) continue;
      const IdState& s = state[id];
      if (s.left != anchor_count || s.right != anchor_count) continue;
      const std::uint32_t k = seen[s.aux]++;
      if (k >= anchor_count) continue;
      values[num_values] = occurrences[std::size_t{s.aux} * anchor_count + k];
      right_pos[num_values++] = q;
    }
  }
  for (std::size_t t = 0; t < num_touched; ++t) state[touched[t]] = IdState{};

  if (!has_anchors) {
    // Nothing to anchor on: match the common beginning, then the common end of the rest.
    const Position shorter = std::min(l1 - l0, r1 - r0);
    Position lead = 0;
    while (lead < shorter && left[l0 + lead] == right[r0 + lead]) {
      right_of_left[l0 + lead - base] = r0 + lead;
      ++lead;
    }
    Position trail = 0;
    while (trail < shorter - lead && left[l1 - 1 - trail] == right[r1 - 1 - trail]) {
      right_of_left[l1 - 1 - trail - base] = r1 - 1 - trail;
      ++trail;
    }
    return;
  }

  // Keep the chain, from its end back, and leave each gap around it that is non-empty on both
  // sides to be aligned in turn.
  Position next_l = l1, next_r = r1;
  for (Position i = longest_chain(values, num_values, tops_.data(), predecessor_.data());
       i != kNone; i = predecessor_.data()[i]) {
    const Position lp = values[i], rp = right_pos[i];
    if (lp + 1 < next_l && rp + 1 < next_r) tasks_.push_back({lp + 1, next_l, rp + 1, next_r});
    right_of_left[lp - base] = rp;
    next_l = lp;
    next_r = rp;
  }
  if (l0 < next_l && r0 < next_r) tasks_.push_back({l0, next_l, r0, next_r});
}

std::expected<Diff, ConflictError> Diff::for_tokenizer(std::span<const std::string_view> inputs) {
  if (inputs.empty()) return std::unexpected(ConflictError::internal("inputs must not be empty"));
  std::vector<Position> num_lines(inputs.size());
  bool small_offsets = true;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::size_t n = count_lines(inputs[i]);
    // Positions are 32-bit; a file of 4 billion lines is far beyond what the file system holds.
    if (n >= kNone) return std::unexpected(ConflictError::internal("too many lines to diff"));
    num_lines[i] = static_cast<Position>(n);
    small_offsets = small_offsets && inputs[i].size() <= std::numeric_limits<std::uint32_t>::max();
  }
  DiffScratch& scratch = thread_scratch();
  Diff diff;
  if (small_offsets) {
    build_diff<std::uint32_t>(inputs, num_lines, scratch, diff.inputs_, diff.regions_);
  } else {
    build_diff<std::uint64_t>(inputs, num_lines, scratch, diff.inputs_, diff.regions_);
  }
  if (scratch.bytes() > kRetainedScratch) scratch.release();
  return diff;
}

std::vector<DiffHunk> Diff::all_hunks() const {
  std::vector<DiffHunk> out;
  HunkIterator it = hunks();
  while (auto h = it.next_hunk()) out.push_back(std::move(*h));
  return out;
}

std::optional<DiffHunk> HunkIterator::next_hunk() {
  const auto& regions = diff_->regions_;
  const std::size_t n = diff_->inputs_.size();
  while (region_ < regions.size()) {
    const UnchangedRange& current = regions[region_];
    if (before_region_) {
      before_region_ = false;
      if (current.empty()) continue;
      DiffHunk hunk{HunkKind::Matching, {}};
      hunk.slices.reserve(n);
      hunk.slices.push_back(diff_->slice(0, current.base));
      for (std::size_t i = 1; i < n; ++i)
        hunk.slices.push_back(diff_->slice(i, current.others[i - 1]));
      return hunk;
    }
    ++region_;
    before_region_ = true;
    if (region_ == regions.size()) break;
    const UnchangedRange& next = regions[region_];
    DiffHunk hunk{HunkKind::Different, {}};
    hunk.slices.reserve(n);
    hunk.slices.push_back(diff_->slice(0, {current.base.end, next.base.begin}));
    for (std::size_t i = 1; i < n; ++i) {
      hunk.slices.push_back(diff_->slice(i, {current.others[i - 1].end, next.others[i - 1].begin}));
    }
    return hunk;
  }
  return std::nullopt;
}

}  // namespace tolv::conflicts::diff

#include "conflicts/diff.hpp"

#include <algorithm>
#include <bit>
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

// Gives every distinct line of the base input one small id. Lines of the other inputs are
// only looked up: a line that the base input lacks can never be aligned, so all such lines
// share the id kAbsent. Lookups test the hash first and the bytes only when it agrees.
class LineInterner {
 public:
  static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max() - 1;

  LineInterner(std::string_view base, const std::vector<std::size_t>& bounds)
      : base_(base), bounds_(bounds) {
    std::size_t cap = 16;
    while (cap < (bounds.size() - 1) * 2) cap <<= 1;
    slots_.assign(cap, Slot{kEmpty, 0});
    mask_ = cap - 1;
    first_pos_.reserve(bounds.size() - 1);
  }

  // The id of base line `pos`, made on its first occurrence.
  std::uint32_t intern_base(Position pos) {
    const std::string_view line = base_line(pos);
    const std::uint64_t h = hash_line(line, key_);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id == kEmpty) {
        slot = Slot{static_cast<std::uint32_t>(first_pos_.size()),
                    static_cast<std::uint32_t>(h >> 32)};
        first_pos_.push_back(pos);
        return slot.id;
      }
      if (slot.hash_high == static_cast<std::uint32_t>(h >> 32) &&
          base_line(first_pos_[slot.id]) == line) {
        return slot.id;
      }
    }
  }

  // The id of a line of another input, or kAbsent.
  std::uint32_t find(std::string_view line) const {
    const std::uint64_t h = hash_line(line, key_);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.id == kEmpty) return kAbsent;
      if (slot.hash_high == static_cast<std::uint32_t>(h >> 32) &&
          base_line(first_pos_[slot.id]) == line) {
        return slot.id;
      }
    }
  }

  std::size_t size() const { return first_pos_.size(); }

 private:
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    std::uint32_t id;
    std::uint32_t hash_high;  // the slot index already holds the low bits
  };
  std::string_view base_line(Position pos) const {
    return base_.substr(bounds_[pos], bounds_[pos + 1] - bounds_[pos]);
  }

  std::string_view base_;
  const std::vector<std::size_t>& bounds_;
  std::uint64_t key_ = process_hash_key();
  std::vector<Slot> slots_;
  std::size_t mask_;
  std::vector<Position> first_pos_;
};

// Line boundaries and line ids of one input.
struct TokenizedInput {
  std::vector<std::size_t> bounds;  // bounds[k] .. bounds[k + 1] is line k
  std::vector<std::uint32_t> ids;
};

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

// Longest strictly increasing subsequence by patience sorting, into `chain`. The top of each
// pile is the most recent element with that chain length and also the smallest value among
// them, so taking the top of the previous pile as the predecessor picks the nearest earlier
// element that gives the longest chain.
void longest_chain(std::span<const Position> values, std::vector<Position>& tops,
                   std::vector<Position>& predecessor, std::vector<PositionPair>& chain) {
  constexpr Position kNoPredecessor = std::numeric_limits<Position>::max();
  chain.clear();
  if (values.empty()) return;
  tops.clear();
  predecessor.assign(values.size(), kNoPredecessor);
  std::size_t best_length = 0;
  Position best_end = 0;
  for (Position i = 0; i < values.size(); ++i) {
    const Position v = values[i];
    std::size_t pile;
    if (tops.empty() || values[tops.back()] < v) {
      pile = tops.size();  // the common case: the chain grows
    } else {
      pile = static_cast<std::size_t>(
          std::partition_point(tops.begin(), tops.end(),
                               [&](Position top) { return values[top] < v; }) -
          tops.begin());
    }
    if (pile > 0) predecessor[i] = tops[pile - 1];
    if (pile == tops.size()) {
      tops.push_back(i);
    } else {
      tops[pile] = i;
    }
    if (pile + 1 > best_length) {
      best_length = pile + 1;
      best_end = i;
    }
  }
  chain.resize(best_length);
  for (Position i = best_end, k = static_cast<Position>(best_length); i != kNoPredecessor;
       i = predecessor[i]) {
    chain[--k] = {values[i], i};
  }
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
  std::vector<Position> tops, predecessor;
  std::vector<PositionPair> chain;
  longest_chain(values, tops, predecessor, chain);
  return chain;
}

TokenAligner::TokenAligner(std::size_t num_ids)
    : count_left_(num_ids, 0), count_right_(num_ids, 0), anchor_slot_(num_ids, -1) {}

void TokenAligner::unchanged_words(std::span<const std::uint32_t> left, TokenRange left_range,
                                   std::span<const std::uint32_t> right, TokenRange right_range,
                                   std::vector<PositionPair>& out) {
  // The recursion into the gaps between anchors runs on an explicit stack, so that no input,
  // however it nests, can exhaust the thread's stack. Each range appends its own pairs at once
  // and leaves its gaps on the stack, so the pairs arrive out of order; they are put back in
  // order at the end. Every pair of a range lies strictly between its neighbouring anchors,
  // so ordering by left position orders by right position too.
  const std::size_t first_new = out.size();
  // The whole ranges bound every later list; reserving them once avoids regrowth.
  const Position most_pairs = std::min(left_range.size(), right_range.size());
  out.reserve(first_new + most_pairs);
  touched_.reserve(left_range.size());
  left_pos_.reserve(most_pairs);
  right_pos_.reserve(most_pairs);
  ranks_.reserve(most_pairs);
  lcs_tops_.reserve(most_pairs);
  lcs_predecessor_.reserve(most_pairs);
  chain_.reserve(most_pairs);
  tasks_.clear();
  tasks_.push_back({left_range.first, left_range.end, right_range.first, right_range.end});
  while (!tasks_.empty()) {
    const Task task = tasks_.back();
    tasks_.pop_back();
    align_range(left, right, task, out);
  }
  const auto appended = std::span(out).subspan(first_new);
  if (std::is_sorted(appended.begin(), appended.end())) return;
  // Left positions are distinct: place each pair at its left position, then read them back.
  right_of_left_.assign(left_range.size(), kNone);
  for (const auto& [l, r] : appended) right_of_left_[l - left_range.first] = r;
  std::size_t k = first_new;
  for (Position i = 0; i < right_of_left_.size(); ++i) {
    if (right_of_left_[i] != kNone) out[k++] = {left_range.first + i, right_of_left_[i]};
  }
}

void TokenAligner::align_range(std::span<const std::uint32_t> left,
                               std::span<const std::uint32_t> right, const Task& task,
                               std::vector<PositionPair>& out) {
  const Position l0 = task.left_first, l1 = task.left_end;
  const Position r0 = task.right_first, r1 = task.right_end;
  if (l0 == l1 || r0 == r1) return;

  // Histogram of the left range: recorded counts capped at kMaxPositions + 1.
  touched_.clear();
  for (Position p = l0; p < l1; ++p) {
    const std::uint32_t id = left[p];
    if (count_left_[id] == 0) touched_.push_back(id);
    if (count_left_[id] <= kMaxPositions) ++count_left_[id];
  }
  std::uint32_t smallest_left = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t id : touched_) smallest_left = std::min(smallest_left, count_left_[id]);

  // The anchors: the tokens of the smallest left count whose right count is the same.
  std::uint32_t anchor_count = std::numeric_limits<std::uint32_t>::max();
  if (smallest_left <= kMaxPositions) {
    for (Position q = r0; q < r1; ++q) {
      const std::uint32_t id = right[q];
      if (id < count_left_.size() && count_left_[id] != 0 && count_right_[id] <= kMaxPositions) {
        ++count_right_[id];
      }
    }
    for (std::uint32_t id : touched_) {
      if (count_left_[id] == count_right_[id])
        anchor_count = std::min(anchor_count, count_left_[id]);
    }
  }
  const bool has_anchors = anchor_count != std::numeric_limits<std::uint32_t>::max();

  if (has_anchors) {
    std::size_t num_slots = 0;
    for (std::uint32_t id : touched_) {
      if (count_left_[id] == anchor_count && count_right_[id] == anchor_count) {
        anchor_slot_[id] = static_cast<std::int32_t>(num_slots++);
      }
    }
    // Pair the k-th left occurrence of each anchor with its k-th right occurrence. Left
    // occurrences are ranked by position; the ranks, read in right order, feed the chain.
    seen_.assign(num_slots, 0);
    rank_of_.resize(num_slots * anchor_count);
    left_pos_.clear();
    for (Position p = l0; p < l1; ++p) {
      const std::int32_t slot = anchor_slot_[left[p]];
      if (slot < 0) continue;
      const std::uint32_t k = seen_[slot]++;
      if (k >= anchor_count) continue;
      rank_of_[static_cast<std::size_t>(slot) * anchor_count + k] =
          static_cast<Position>(left_pos_.size());
      left_pos_.push_back(p);
    }
    seen_.assign(num_slots, 0);
    ranks_.clear();
    right_pos_.clear();
    for (Position q = r0; q < r1; ++q) {
      const std::int32_t slot = slot_right(right[q]);
      if (slot < 0) continue;
      const std::uint32_t k = seen_[slot]++;
      if (k >= anchor_count) continue;
      ranks_.push_back(rank_of_[static_cast<std::size_t>(slot) * anchor_count + k]);
      right_pos_.push_back(q);
    }
  }
  for (std::uint32_t id : touched_) {
    count_left_[id] = 0;
    count_right_[id] = 0;
    anchor_slot_[id] = -1;
  }

  if (!has_anchors) {
    // Nothing to anchor on: match the common beginning, then the common end of the rest.
    const Position shorter = std::min(l1 - l0, r1 - r0);
    Position lead = 0;
    while (lead < shorter && left[l0 + lead] == right[r0 + lead]) {
      out.emplace_back(l0 + lead, r0 + lead);
      ++lead;
    }
    Position trail = 0;
    while (trail < shorter - lead && left[l1 - 1 - trail] == right[r1 - 1 - trail]) ++trail;
    for (Position k = trail; k > 0; --k) out.emplace_back(l1 - k, r1 - k);
    return;
  }

  // Append the chain, and leave each gap around it that is non-empty on both sides to be
  // aligned in turn.
  longest_chain(ranks_, lcs_tops_, lcs_predecessor_, chain_);
  Position gap_l = l0, gap_r = r0;
  for (const auto& [rank, index] : chain_) {
    const Position lp = left_pos_[rank], rp = right_pos_[index];
    if (gap_l < lp && gap_r < rp) tasks_.push_back({gap_l, lp, gap_r, rp});
    out.emplace_back(lp, rp);
    gap_l = lp + 1;
    gap_r = rp + 1;
  }
  if (gap_l < l1 && gap_r < r1) tasks_.push_back({gap_l, l1, gap_r, r1});
}

std::expected<Diff, ConflictError> Diff::for_tokenizer(std::span<const std::string_view> inputs) {
  if (inputs.empty()) return std::unexpected(ConflictError::internal("inputs must not be empty"));
  const std::size_t num_inputs = inputs.size();
  const std::size_t num_others = num_inputs - 1;

  std::vector<TokenizedInput> tokens(num_inputs);
  for (std::size_t i = 0; i < num_inputs; ++i) {
    split_lines(inputs[i], tokens[i].bounds);
    // Positions are 32-bit; a file of 4 billion lines is far beyond what the file system holds.
    if (tokens[i].bounds.size() - 1 >= kNone) {
      return std::unexpected(ConflictError::internal("too many lines to diff"));
    }
  }
  LineInterner interner(inputs[0], tokens[0].bounds);
  for (std::size_t i = 0; i < num_inputs; ++i) {
    const auto& bounds = tokens[i].bounds;
    auto& ids = tokens[i].ids;
    const auto num_lines = static_cast<Position>(bounds.size() - 1);
    ids.resize(num_lines);
    for (Position k = 0; k < num_lines; ++k) {
      ids[k] = i == 0 ? interner.intern_base(k)
                      : interner.find(inputs[i].substr(bounds[k], bounds[k + 1] - bounds[k]));
    }
  }

  // Base positions kept by every other input, with the partner position in each of them
  // (partners[j][k] belongs to kept[k]).
  const auto& base_ids = tokens[0].ids;
  const auto base_lines = static_cast<Position>(base_ids.size());
  std::vector<Position> kept;
  std::vector<std::vector<Position>> partners(num_others);
  if (num_others == 0) {
    kept.resize(base_lines);
    for (Position p = 0; p < base_lines; ++p) kept[p] = p;
  } else {
    TokenAligner aligner(interner.size());
    std::vector<PositionPair> pairs;
    for (std::size_t j = 0; j < num_others; ++j) {
      const auto& other_ids = tokens[j + 1].ids;
      pairs.clear();
      aligner.unchanged_words(base_ids, {0, base_lines}, other_ids,
                              {0, static_cast<Position>(other_ids.size())}, pairs);
      if (j == 0) {
        kept.reserve(pairs.size());
        partners[0].reserve(pairs.size());
        for (const auto& [l, r] : pairs) {
          kept.push_back(l);
          partners[0].push_back(r);
        }
        continue;
      }
      // Both lists are in increasing base position: one merging walk keeps the common ones.
      std::size_t write = 0;
      std::size_t next_pair = 0;
      for (std::size_t k = 0; k < kept.size(); ++k) {
        while (next_pair < pairs.size() && pairs[next_pair].first < kept[k]) ++next_pair;
        if (next_pair == pairs.size()) break;
        if (pairs[next_pair].first != kept[k]) continue;
        kept[write] = kept[k];
        for (std::size_t o = 0; o < j; ++o) partners[o][write] = partners[o][k];
        partners[j].push_back(pairs[next_pair].second);
        ++write;
      }
      kept.resize(write);
      for (std::size_t o = 0; o < j; ++o) partners[o].resize(write);
    }
  }

  // One region per kept line between an empty start and an empty end region, merged with its
  // predecessor whenever the two touch in every input. Lines are never empty, so touching
  // line positions and touching byte offsets are the same thing.
  Diff diff;
  diff.inputs_.assign(inputs.begin(), inputs.end());
  std::vector<Position> cur_first(num_inputs, 0), cur_end(num_inputs, 0);
  auto flush = [&] {
    UnchangedRange region;
    region.base = {tokens[0].bounds[cur_first[0]], tokens[0].bounds[cur_end[0]]};
    region.others.reserve(num_others);
    for (std::size_t i = 1; i < num_inputs; ++i) {
      region.others.push_back({tokens[i].bounds[cur_first[i]], tokens[i].bounds[cur_end[i]]});
    }
    diff.regions_.push_back(std::move(region));
  };
  auto position = [&](std::size_t input, std::size_t k) {
    return input == 0 ? kept[k] : partners[input - 1][k];
  };
  for (std::size_t k = 0; k < kept.size(); ++k) {
    bool touches = true;
    for (std::size_t i = 0; i < num_inputs && touches; ++i) touches = cur_end[i] == position(i, k);
    if (!touches) {
      flush();
      for (std::size_t i = 0; i < num_inputs; ++i) cur_first[i] = position(i, k);
    }
    for (std::size_t i = 0; i < num_inputs; ++i) cur_end[i] = position(i, k) + 1;
  }
  bool touches_end = true;
  for (std::size_t i = 0; i < num_inputs && touches_end; ++i) {
    touches_end = cur_end[i] == tokens[i].ids.size();
  }
  if (!touches_end) {
    flush();
    for (std::size_t i = 0; i < num_inputs; ++i) {
      cur_first[i] = cur_end[i] = static_cast<Position>(tokens[i].ids.size());
    }
  }
  flush();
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

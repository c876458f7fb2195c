#include "conflicts/diff.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

namespace tolv::conflicts::diff {

namespace {

// A token keeps its position in a histogram list only while the list holds this many or
// fewer, so a recorded count never exceeds kMaxPositions + 1.
constexpr std::uint32_t kMaxPositions = 100;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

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

// Gives every distinct line content one small id, so that the alignment compares integers.
// Lookups test the 64-bit hash first and the bytes only when it agrees.
class LineInterner {
 public:
  explicit LineInterner(std::size_t max_lines) {
    std::size_t cap = 16;
    while (cap < max_lines * 2) cap <<= 1;
    slots_.assign(cap, Slot{0, kEmpty});
    mask_ = cap - 1;
  }

  std::uint32_t intern(std::string_view line) {
    const std::uint64_t h = hash_line(line, key_);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id == kEmpty) {
        slot = Slot{h, static_cast<std::uint32_t>(texts_.size())};
        texts_.push_back(line);
        return slot.id;
      }
      if (slot.hash == h && texts_[slot.id] == line) return slot.id;
    }
  }

  std::size_t size() const { return texts_.size(); }

 private:
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    std::uint64_t hash;
    std::uint32_t id;
  };
  std::uint64_t key_ = process_hash_key();
  std::vector<Slot> slots_;
  std::size_t mask_;
  std::vector<std::string_view> texts_;
};

// Line boundaries and line ids of one input.
struct TokenizedInput {
  std::vector<std::size_t> bounds;  // bounds[k] .. bounds[k + 1] is line k
  std::vector<std::uint32_t> ids;
};

void split_lines(std::string_view text, std::vector<std::size_t>& bounds) {
  bounds.clear();
  bounds.push_back(0);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    pos = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1
             : text.size();
    bounds.push_back(pos);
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

// Patience sorting. The top of each pile is the most recent element with that chain length
// and also the smallest value among them, so taking the top of the previous pile as the
// predecessor picks the nearest earlier element that gives the longest chain.
std::vector<std::pair<std::size_t, std::size_t>> find_lcs(std::span<const std::size_t> values) {
  std::vector<std::pair<std::size_t, std::size_t>> chain;
  if (values.empty()) return chain;
  std::vector<std::size_t> tops;  // index of the top element of each pile
  std::vector<std::size_t> predecessor(values.size(), kNone);
  std::size_t best_length = 0;
  std::size_t best_end = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t v = values[i];
    const auto pile = static_cast<std::size_t>(
        std::partition_point(tops.begin(), tops.end(),
                             [&](std::size_t top) { return values[top] < v; }) -
        tops.begin());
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
  for (std::size_t i = best_end, k = best_length; i != kNone; i = predecessor[i]) {
    chain[--k] = {values[i], i};
  }
  return chain;
}

TokenAligner::TokenAligner(std::size_t num_ids)
    : count_left_(num_ids, 0), count_right_(num_ids, 0), anchor_slot_(num_ids, -1) {}

void TokenAligner::unchanged_words(std::span<const std::uint32_t> left, TokenRange left_range,
                                   std::span<const std::uint32_t> right, TokenRange right_range,
                                   std::vector<std::pair<std::size_t, std::size_t>>& out) {
  // The recursion into the gaps between anchors runs on an explicit stack, so that no input,
  // however it nests, can exhaust the thread's stack. Popping in reverse push order keeps the
  // output in increasing order.
  tasks_.clear();
  tasks_.push_back({left_range.first, left_range.end, right_range.first, right_range.end, false});
  while (!tasks_.empty()) {
    const Task task = tasks_.back();
    tasks_.pop_back();
    if (task.emit) {
      out.emplace_back(task.left_first, task.right_first);
    } else {
      align_range(left, right, task, out);
    }
  }
}

void TokenAligner::align_range(std::span<const std::uint32_t> left,
                               std::span<const std::uint32_t> right, const Task& task,
                               std::vector<std::pair<std::size_t, std::size_t>>& out) {
  const std::size_t l0 = task.left_first, l1 = task.left_end;
  const std::size_t r0 = task.right_first, r1 = task.right_end;
  if (l0 == l1 || r0 == r1) return;

  // Histogram of the left range: recorded counts capped at kMaxPositions + 1.
  touched_.clear();
  for (std::size_t p = l0; p < l1; ++p) {
    const std::uint32_t id = left[p];
    if (count_left_[id] == 0) touched_.push_back(id);
    if (count_left_[id] <= kMaxPositions) ++count_left_[id];
  }
  std::uint32_t smallest_left = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t id : touched_) smallest_left = std::min(smallest_left, count_left_[id]);

  // The anchors: the tokens of the smallest left count whose right count is the same.
  std::uint32_t anchor_count = std::numeric_limits<std::uint32_t>::max();
  if (smallest_left <= kMaxPositions) {
    for (std::size_t q = r0; q < r1; ++q) {
      const std::uint32_t id = right[q];
      if (count_left_[id] != 0 && count_right_[id] <= kMaxPositions) ++count_right_[id];
    }
    for (std::uint32_t id : touched_) {
      if (count_left_[id] == count_right_[id]) anchor_count = std::min(anchor_count, count_left_[id]);
    }
  }
  const bool has_anchors = anchor_count != std::numeric_limits<std::uint32_t>::max();

  std::size_t num_slots = 0;
  if (has_anchors) {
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
    for (std::size_t p = l0; p < l1; ++p) {
      const std::int32_t slot = anchor_slot_[left[p]];
      if (slot < 0) continue;
      const std::uint32_t k = seen_[slot]++;
      if (k >= anchor_count) continue;
      rank_of_[static_cast<std::size_t>(slot) * anchor_count + k] = left_pos_.size();
      left_pos_.push_back(p);
    }
    seen_.assign(num_slots, 0);
    ranks_.clear();
    right_pos_.clear();
    for (std::size_t q = r0; q < r1; ++q) {
      const std::int32_t slot = anchor_slot_[right[q]];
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
    const std::size_t shorter = std::min(l1 - l0, r1 - r0);
    std::size_t lead = 0;
    while (lead < shorter && left[l0 + lead] == right[r0 + lead]) {
      out.emplace_back(l0 + lead, r0 + lead);
      ++lead;
    }
    std::size_t trail = 0;
    while (trail < shorter - lead && left[l1 - 1 - trail] == right[r1 - 1 - trail]) ++trail;
    for (std::size_t k = trail; k > 0; --k) out.emplace_back(l1 - k, r1 - k);
    return;
  }

  const auto chain = find_lcs(ranks_);
  // Tasks run in reverse push order: the gap before the first pair, the first pair, the gap
  // before the second pair, ..., and last the gap after the last pair.
  const auto& [last_rank, last_index] = chain.back();
  tasks_.push_back({left_pos_[last_rank] + 1, l1, right_pos_[last_index] + 1, r1, false});
  for (std::size_t i = chain.size(); i-- > 0;) {
    const std::size_t lp = left_pos_[chain[i].first];
    const std::size_t rp = right_pos_[chain[i].second];
    tasks_.push_back({lp, lp, rp, rp, true});
    const std::size_t gap_l = i > 0 ? left_pos_[chain[i - 1].first] + 1 : l0;
    const std::size_t gap_r = i > 0 ? right_pos_[chain[i - 1].second] + 1 : r0;
    tasks_.push_back({gap_l, lp, gap_r, rp, false});
  }
}

std::expected<Diff, ConflictError> Diff::for_tokenizer(std::span<const std::string_view> inputs) {
  if (inputs.empty()) return std::unexpected(ConflictError::internal("inputs must not be empty"));
  const std::size_t num_inputs = inputs.size();
  const std::size_t num_others = num_inputs - 1;

  std::vector<TokenizedInput> tokens(num_inputs);
  std::size_t total_lines = 0;
  for (std::size_t i = 0; i < num_inputs; ++i) {
    split_lines(inputs[i], tokens[i].bounds);
    total_lines += tokens[i].bounds.size() - 1;
  }
  if (total_lines >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ConflictError::internal("too many lines to diff"));
  }
  LineInterner interner(total_lines);
  for (std::size_t i = 0; i < num_inputs; ++i) {
    const auto& bounds = tokens[i].bounds;
    auto& ids = tokens[i].ids;
    ids.reserve(bounds.size() - 1);
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      ids.push_back(interner.intern(inputs[i].substr(bounds[k], bounds[k + 1] - bounds[k])));
    }
  }

  // Base positions kept by every other input, with the partner position in each of them
  // (partners[j][k] belongs to kept[k]).
  const auto& base_ids = tokens[0].ids;
  std::vector<std::size_t> kept;
  std::vector<std::vector<std::size_t>> partners(num_others);
  if (num_others == 0) {
    kept.resize(base_ids.size());
    for (std::size_t p = 0; p < kept.size(); ++p) kept[p] = p;
  } else {
    TokenAligner aligner(interner.size());
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t j = 0; j < num_others; ++j) {
      const auto& other_ids = tokens[j + 1].ids;
      pairs.clear();
      aligner.unchanged_words(base_ids, {0, base_ids.size()}, other_ids, {0, other_ids.size()},
                              pairs);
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
  std::vector<std::size_t> cur_first(num_inputs, 0), cur_end(num_inputs, 0);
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
    for (std::size_t i = 0; i < num_inputs; ++i) cur_first[i] = cur_end[i] = tokens[i].ids.size();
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
      for (std::size_t i = 1; i < n; ++i) hunk.slices.push_back(diff_->slice(i, current.others[i - 1]));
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

// Multi-input line diff: a histogram alignment of every input against the first one.
//
// `Diff::for_tokenizer` splits each input into lines (a line keeps its "\n"; the last line of
// an input may lack it) and finds the regions that are equal in every input. Each other input
// is aligned against the base input (the first) with a histogram diff: lines that occur
// rarely, and equally often on both sides, serve as anchors; the longest order-preserving
// chain of anchors is kept and the gaps between anchors are aligned the same way; where
// nothing can be anchored the two ranges match at their common beginning and end. A base line
// is unchanged only when every other input keeps it. `hunks()` then hands out the file as
// an alternation of matching and differing hunks.
//
// Pure computation over the caller's bytes, which must outlive the `Diff`. Work and memory
// are linear in the input size at each level of the alignment; a line that occurs more than
// 100 times in a range is never an anchor for that range. Each thread keeps the scratch space
// of its diffs (about 80 bytes per line of a two-way diff) for the next one, up to 16 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "conflicts/error.hpp"

namespace tolv::conflicts::diff {

// A half-open byte range [begin, end) of one input.
struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }
  bool empty() const { return begin == end; }
  bool operator==(const ByteRange&) const = default;
};

// The position of a token (line) in its input. An input list holds fewer than 2^32 lines.
using Position = std::uint32_t;
// Aligned tokens: (left position, right position), or a chain element (value, index).
using PositionPair = std::pair<Position, Position>;

// A half-open run [first, end) of one input's token positions.
struct TokenRange {
  Position first = 0;
  Position end = 0;

  Position size() const { return end - first; }
  bool empty() const { return first == end; }
};

// The lines of `text`, in order: each ends just after its "\n", the last one may end at the
// end of the text without one. An empty text has no lines.
std::vector<ByteRange> line_ranges(std::string_view text);

// The longest strictly increasing subsequence of `values`, as pairs (value, index) in
// increasing order. Among equally long chains, each element's predecessor is the nearest
// earlier one that gives the longest chain, and the chain ends at the first index where the
// longest length is reached. So of two swapped elements, the one that comes first stays.
std::vector<PositionPair> find_lcs(std::span<const Position> values);

namespace detail {

// An uninitialised array that grows without keeping its contents and is reused across calls,
// so that large scratch space is allocated, and its pages first touched, once per thread
// rather than once per diff.
template <typename T>
class ScratchArray {
 public:
  ScratchArray() = default;
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;
  ~ScratchArray() { release(); }

  // At least `n` elements; their contents are whatever an earlier call left.
  T* get(std::size_t n) {
    if (n > capacity_) grow(n, /*zeroed=*/false);
    return data_;
  }
  // At least `n` elements; elements that had to be allocated are zero, the others keep what an
  // earlier call left.
  T* get_zeroed(std::size_t n) {
    if (n > capacity_) grow(n, /*zeroed=*/true);
    return data_;
  }
  T* data() const { return data_; }
  std::size_t bytes() const { return capacity_ * sizeof(T); }
  void release() {
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  // An eighth more than asked, so that inputs that grow a little from call to call do not
  // reallocate every time. Fresh pages from calloc cost nothing until they are touched.
  void grow(std::size_t n, bool zeroed) {
    release();
    const std::size_t capacity = n + n / 8;
    void* p = zeroed ? std::calloc(capacity, sizeof(T)) : std::malloc(capacity * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace detail

// Aligns token ranges of two inputs. Tokens are given as small integers: equal integers mean
// equal lines, and an id of `num_ids` or more on the right stands for a line that the left
// input does not have. Left ids must be below the `num_ids` the aligner was last made or reset
// for. The aligner keeps its scratch space across calls; one aligner serves one thread.
class TokenAligner {
 public:
  explicit TokenAligner(std::size_t num_ids = 0) { reset(num_ids); }

  // Makes the aligner ready for ids below `num_ids`, keeping the space it already has.
  void reset(std::size_t num_ids);

  // Appends to `out` the pairs (left position, right position) of tokens that the histogram
  // alignment of `left_range` of `left` with `right_range` of `right` keeps, in increasing
  // order of both positions. Positions are positions in the whole inputs.
  void unchanged_words(std::span<const std::uint32_t> left, TokenRange left_range,
                       std::span<const std::uint32_t> right, TokenRange right_range,
                       std::vector<PositionPair>& out);

  // The same alignment, written by left position: for every kept pair (l, r) sets
  // `right_of_left[l - left_range.first] = r` and leaves the other entries as they are.
  void align(std::span<const std::uint32_t> left, TokenRange left_range,
             std::span<const std::uint32_t> right, TokenRange right_range, Position* right_of_left);

  std::size_t retained_bytes() const;
  void release();

 private:
  struct Task {
    Position left_first, left_end, right_first, right_end;
  };
  // What one range's histograms know of a token id. Zero for every id between ranges.
  struct IdState {
    Position aux;        // first left position, then the anchor's slot when anchors repeat
    std::uint8_t left;   // recorded count in the left range (at most 101)
    std::uint8_t right;  // recorded count in the right range, counted only when left != 0
  };
  void align_range(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right,
                   const Task& task, Position base, Position* right_of_left);

  std::size_t num_ids_ = 0;
  bool dirty_ = false;  // an alignment was cut short: the id states may not be zero
  detail::ScratchArray<IdState> state_;
  detail::ScratchArray<std::uint32_t> touched_;
  detail::ScratchArray<Position> values_;     // left partner of each anchor occurrence, right order
  detail::ScratchArray<Position> right_pos_;  // right position of the same occurrence
  detail::ScratchArray<Position> tops_;       // chain search: top of each pile
  detail::ScratchArray<Position> predecessor_;  // chain search: predecessor of each element
  detail::ScratchArray<Position> occurrences_;  // repeated anchors: left positions by slot
  detail::ScratchArray<std::uint32_t> seen_;    // repeated anchors: occurrences seen per slot
  detail::ScratchArray<Position> right_of_left_;
  std::vector<Task> tasks_;
};

// One region equal in every input: its byte range in the base input and in each other input
// (in input order). The ranges hold equal bytes.
struct UnchangedRange {
  ByteRange base;
  std::vector<ByteRange> others;

  bool empty() const { return base.empty(); }
  bool operator==(const UnchangedRange&) const = default;
};

enum class HunkKind { Matching, Different };

// One hunk of a diff: an unchanged region (`Matching`, all slices equal) or the gap between
// two of them (`Different`, non-empty in at least one input). One slice per input, in input
// order.
struct DiffHunk {
  HunkKind kind;
  std::vector<std::string_view> slices;

  bool operator==(const DiffHunk&) const = default;
};

class Diff;

// Walks the hunks of a `Diff` in file order. REQUIRES: the `Diff` outlives the iterator.
class HunkIterator {
 public:
  explicit HunkIterator(const Diff& diff) : diff_(&diff) {}
  // The next hunk, or nothing at the end. A `Different` hunk never follows another one.
  std::optional<DiffHunk> next_hunk();

 private:
  const Diff* diff_;
  std::size_t region_ = 0;
  bool before_region_ = true;  // the current region has not been offered as `Matching` yet
};

class Diff {
 public:
  // The line diff of `inputs`: the first is the base input, every other one is aligned
  // against it. Fails with "inputs must not be empty" for an empty list.
  static std::expected<Diff, ConflictError> for_tokenizer(std::span<const std::string_view> inputs);

  std::span<const std::string_view> inputs() const { return inputs_; }
  // The maximal unchanged regions in file order. The first starts at 0 and the last ends at the
  // end of every input (either may be empty); neighbours do not touch in every input.
  const std::vector<UnchangedRange>& regions() const { return regions_; }

  HunkIterator hunks() const { return HunkIterator(*this); }
  // All hunks at once; convenient for small inputs and tests.
  std::vector<DiffHunk> all_hunks() const;

 private:
  friend class HunkIterator;
  Diff() = default;
  std::string_view slice(std::size_t input, ByteRange r) const {
    return inputs_[input].substr(r.begin, r.size());
  }

  std::vector<std::string_view> inputs_;
  std::vector<UnchangedRange> regions_;
};

}  // namespace tolv::conflicts::diff

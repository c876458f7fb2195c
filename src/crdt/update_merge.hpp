// The merge of two updates' struct lists as Yjs merges updates: how it keeps the structs that
// wait for missing dependencies (each held-back rest merged into what already waits) and how it
// encodes a state while something waits (the store's structs merged with the waiting ones).
// Where both lists hold a clock, which struct is kept, how a struct is cut and which neighbours
// join decide what a peer later integrates and the bytes of the encoded state, so the walk
// below follows Yjs step by step, odd corners included.
#pragma once

#include <cstdint>
#include <vector>

#include "crdt/store.hpp"

namespace tolv::crdt {

// One struct of a list as the merge sees it. `src` and `index` name the struct it was cut from,
// `offset` how much of that struct's start was cut away.
struct MergePiece {
  enum Kind : std::uint8_t {
    kItem,
    kGc,
    kSkip,
    // Stands for all structs of a client only one list holds (they pass unchanged; only their
    // client takes part in the walk).
    kMarker,
  };
  Id id;
  std::uint64_t length = 0;
  Kind kind = kItem;
  std::uint8_t src = 0;
  std::size_t index = 0;
  std::uint64_t offset = 0;

  std::uint64_t end() const { return id.clock + length; }
};

// Merges two lists, each ordered by client (highest first) and then by clock, without skips.
// The result is in the same order, with skips over gaps inside a client; a struct of the result
// is one of the input structs, maybe with its start cut away, except that neighbouring collected
// ranges join into one.
std::vector<MergePiece> merge_pieces(const std::vector<MergePiece>& a,
                                     const std::vector<MergePiece>& b);

}  // namespace tolv::crdt

#include "crdt/update_merge.hpp"

#include <array>

namespace tolv::crdt {
namespace {

// The order in which Yjs sorts two lists by their current structs: the higher client first,
// then the lower clock. At one clock the order stays as it was when both are of one kind, and
// flips when they are not (its comparison answers "first" for either, and a two-element sort
// asks about the second one).
int compare(const MergePiece& x, const MergePiece& y) {
  if (x.id.client == y.id.client) {
    if (x.id.clock == y.id.clock) {
      const bool x_gc = x.kind == MergePiece::kGc, y_gc = y.kind == MergePiece::kGc;
      return x_gc == y_gc ? 0 : -1;
    }
    return x.id.clock < y.id.clock ? -1 : 1;
  }
  return x.id.client > y.id.client ? -1 : 1;
}

// Only collected ranges and skips join: decoded items never do (an item joins only its own
// right neighbour in a document's list, and decoded items have none).
bool join(MergePiece& left, const MergePiece& right) {
  const bool both_gc = left.kind == MergePiece::kGc && right.kind == MergePiece::kGc;
  const bool both_skip = left.kind == MergePiece::kSkip && right.kind == MergePiece::kSkip;
  if (!both_gc && !both_skip) return false;
  left.length += right.length;
  return true;
}

MergePiece cut(MergePiece p, std::uint64_t diff) {
  p.id.clock += diff;
  p.length -= diff;
  p.offset += diff;
  return p;
}

}  // namespace

std::vector<MergePiece> merge_pieces(const std::vector<MergePiece>& a,
                                     const std::vector<MergePiece>& b) {
  const std::array<const std::vector<MergePiece>*, 2> lists{&a, &b};
  std::array<std::size_t, 2> pos{0, 0};
  auto current = [&](int d) -> const MergePiece* {
    return pos[d] < lists[d]->size() ? &(*lists[d])[pos[d]] : nullptr;
  };
  std::array<int, 2> order{0, 1};
  std::size_t live = 2;
  std::vector<MergePiece> out;
  out.reserve(a.size() + b.size());
  MergePiece write;
  bool writing = false;

  while (true) {
    // Drop finished lists (for good), then sort the rest.
    std::size_t n = 0;
    for (std::size_t i = 0; i < live; ++i) {
      if (current(order[i])) order[n++] = order[i];
    }
    live = n;
    if (live == 0) break;
    if (live == 2 && compare(*current(order[1]), *current(order[0])) < 0) {
      std::swap(order[0], order[1]);
    }
    const int d = order[0];
    const ClientId first_client = current(d)->id.client;

    if (writing) {
      const MergePiece* curr = current(d);
      bool iterated = false;
      // Pass over what has been written already.
      while (curr && curr->end() <= write.end() && curr->id.client >= write.id.client) {
        ++pos[d];
        curr = current(d);
        iterated = true;
      }
      if (!curr || curr->id.client != first_client || (iterated && curr->id.clock > write.end())) {
        continue;
      }
      if (first_client != write.id.client) {
        out.push_back(write);
        write = *curr;
        ++pos[d];
      } else if (write.end() < curr->id.clock) {
        if (write.kind == MergePiece::kSkip) {
          write.length = curr->end() - write.id.clock;
        } else {
          out.push_back(write);
          MergePiece gap;
          gap.kind = MergePiece::kSkip;
          gap.id = {first_client, write.end()};
          gap.length = curr->id.clock - write.end();
          write = gap;
        }
      } else {
        const std::uint64_t diff = write.end() - curr->id.clock;
        MergePiece next = *curr;
        if (diff > 0) {
          // A skip gives way: the other struct may carry content.
          if (write.kind == MergePiece::kSkip) {
            write.length -= diff;
          } else {
            next = cut(next, diff);
          }
        }
        if (!join(write, next)) {
          out.push_back(write);
          write = next;
          ++pos[d];
        }
      }
    } else {
      write = *current(d);
      writing = true;
      ++pos[d];
    }
    // The same list's structs that follow on without a gap go out as they are.
    for (const MergePiece* next = current(d);
         next && next->id.client == first_client && next->id.clock == write.end() &&
         next->kind != MergePiece::kSkip;
         next = current(d)) {
      out.push_back(write);
      write = *next;
      ++pos[d];
    }
  }
  if (writing) out.push_back(write);
  return out;
}

}  // namespace tolv::crdt

// Documents, transactions and the integration of structs (the YATA algorithm as Yjs runs it),
// deletion, garbage collection and struct merging; see doc.hpp and store.hpp.
#include "crdt/doc.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <unordered_set>

#include "base/large_buffers.hpp"
#include "crdt/freed_hook.hpp"
#include "crdt/store.hpp"
#include "crdt/update_merge.hpp"

namespace tolv::crdt {
namespace {

// Cuts `content` after `offset` units, keeps the left part in place and returns the right one.
// Units are those the clock counts: values in a list, UTF-16 code units in a string. A string of 5
// units cut at 2 keeps 2 and returns 3. The caller must adjust the item's own length.
Content splice_content(Content& content, std::uint64_t offset) {
  return std::visit(
      [&](auto& c) -> Content {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ContentDeleted>) {
          ContentDeleted right{c.len - offset};
          c.len = offset;
          return right;
        } else if constexpr (std::is_same_v<T, ContentJson>) {
          T right;
          right.values.assign(std::make_move_iterator(c.values.begin() + offset),
                              std::make_move_iterator(c.values.end()));
          c.values.resize(offset);
          return right;
        } else if constexpr (std::is_same_v<T, ContentAny>) {
          return ContentAny{c.values.split(offset)};
        } else if constexpr (std::is_same_v<T, ContentString>) {
          auto [l, r] = split_utf16(c.utf8, offset);
          // The right length is worked out from `len16` before that field is overwritten with the
          // left length.
          ContentString right{std::move(r), c.len16 - offset};
          c.utf8 = std::move(l);
          c.len16 = offset;
          return right;
        } else {
          // Kinds of length 1 are never split.
          return ContentDeleted{0};
        }
      },
      content);
}

// Appends `right` to `left` if both are of the same kind and that kind can be longer than one
// unit. On success the values of `right` may have been moved out, so the caller has to discard it.
// Other kinds, nested types among them, refuse, so an item that holds a type is never joined to a
// neighbour.
bool merge_content(Content& left, Content& right) {
  if (left.index() != right.index()) return false;
  return std::visit(
      [&](auto& l) -> bool {
        using T = std::decay_t<decltype(l)>;
        auto& r = std::get<T>(right);
        if constexpr (std::is_same_v<T, ContentDeleted>) {
          l.len += r.len;
          return true;
        } else if constexpr (std::is_same_v<T, ContentJson>) {
          l.values.insert(l.values.end(), std::make_move_iterator(r.values.begin()),
                          std::make_move_iterator(r.values.end()));
          return true;
        } else if constexpr (std::is_same_v<T, ContentAny>) {
          l.values.append(std::move(r.values));
          return true;
        } else if constexpr (std::is_same_v<T, ContentString>) {
          l.utf8 += r.utf8;
          l.len16 += r.len16;
          return true;
        } else {
          return false;
        }
      },
      left);
}

// Two absent ids are equal whatever their unused values hold, so the flags are compared first.
bool opt_id_equal(bool ha, const Id& a, bool hb, const Id& b) {
  return ha == hb && (!ha || a == b);
}

// Item.mergeWith / GC.mergeWith of Yjs.
bool merge_structs(Item& left, Item& right) {
  if (left.is_gc != right.is_gc) return false;
  // Collected ranges have no list links or content. Callers pass neighbours from one client's
  // list, where clocks follow on without a gap, so adding the lengths is enough.
  if (left.is_gc) {
    left.length += right.length;
    return true;
  }
  // The two may join only if split_item could cut them apart again with the same result: the right
  // one has the last unit of the left one as its origin, shares its right origin, follows it in
  // the list and continues its clock. For example, clocks 5 to 7 and 8 to 9 join only if the
  // origin of the second is clock 7.
  if (!(right.has_origin && right.origin == left.last_id()) || left.right != &right ||
      !opt_id_equal(left.has_right_origin, left.right_origin, right.has_right_origin,
                    right.right_origin) ||
      left.id.client != right.id.client || left.id.clock + left.length != right.id.clock ||
      left.deleted != right.deleted || left.content.index() != right.content.index()) {
    return false;
  }
  if (!merge_content(left.content, right.content)) return false;
  // The mark has to survive the join, because commit spares items that carry it from collection.
  if (right.keep) left.keep = true;
  // Only the list links are repaired here. try_merge_with_lefts moves the map entry and takes
  // `right` out of the client's list.
  left.right = right.right;
  if (left.right) left.right->left = &left;
  left.length += right.length;
  return true;
}

// Items are identified by client and clock, so two writers under one id would give the same
// identity to different items. A random id makes that unlikely without any coordination.
ClientId random_client_id() {
  std::random_device rd;
  return static_cast<ClientId>(rd());
}

}  // namespace

// Keeps a single value directly in `value_` and two or more as an array inside it. A single value
// may itself be an array, so only `n_` tells the two forms apart, and every method must keep form
// and count in step.
AnyList::AnyList(std::vector<Any> values) : n_(static_cast<std::uint32_t>(values.size())) {
  if (n_ == 1) {
    value_ = std::move(values[0]);
  } else if (n_ > 1) {
    value_ = Any(std::move(values));
  }
}

// Changes from the single form to the array form but leaves `n_` at 1. The caller must add at
// least one more value and raise the count, or the list would be read in the wrong form.
void AnyList::spread() {
  Any::Array all;
  all.reserve(2);
  all.push_back(std::move(value_));
  value_ = Any(std::move(all));
}

void AnyList::push_back(Any v) {
  if (n_ == 0) {
    value_ = std::move(v);
  } else {
    if (n_ == 1) spread();
    many().push_back(std::move(v));
  }
  ++n_;
}

// Keeps the first `offset` values and returns the rest. Three values cut at 1 leave a single value
// here, which goes back to the single form, and a list of two on the right. A cut at 0 hands over
// everything, and one at or past the end returns an empty list.
AnyList AnyList::split(std::size_t offset) {
  if (offset >= n_) return AnyList();
  if (offset == 0) return std::exchange(*this, AnyList());
  // Two or more values, cut between them.
  auto& all = many();
  AnyList right(
      Any::Array(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(offset)),
                 std::make_move_iterator(all.end())));
  all.resize(offset);
  n_ = static_cast<std::uint32_t>(offset);
  if (n_ == 1) {
    // `all` lives inside `value_`, so the element is moved out before `value_` is overwritten and
    // the array destroyed.
    Any one = std::move(all[0]);
    value_ = std::move(one);
  }
  return right;
}

void AnyList::append(AnyList&& other) {
  if (other.n_ == 0) return;
  if (n_ == 0) {
    *this = std::move(other);
    return;
  }
  if (n_ == 1) spread();
  auto& all = many();
  all.reserve(n_ + other.n_);
  // `other` may be in either form, and a single value that is an array must be added as one
  // element, not spread out.
  if (other.n_ == 1) {
    all.push_back(std::move(other.value_));
  } else {
    for (Any& v : other.many()) all.push_back(std::move(v));
  }
  n_ += other.n_;
  // Resets the count together with the values, which have been moved out.
  other = AnyList();
}

// ---------------------------------------------------------------- store

namespace {

// Arrays from 256 KiB on are mapped by us, in 64 KiB steps, and kept for reuse when freed (up to
// 64 MiB): left to glibc, whether they were reused or trimmed away and faulted in afresh for
// the next document depended on where the heap happened to lie, and loading a 100 000-entry
// update took 25 ms in one process and 130 ms in the next.
// A block of more than a quarter of that is not kept: it is the decoded form of a whole large
// document, which a process seldom decodes twice, and kept it would stay resident beside the
// document (62 MiB beside a 100 000-file one). Blocks are base's mapped buffers (from 2 MiB on
// they ask for huge pages, so that a fresh one costs a few faults rather than one per 4 KiB).
constexpr std::size_t kLargeBlock = std::size_t{256} << 10;
static_assert(kLargeBlock >= base::kMappedBytes, "large blocks are mappings of their own");
constexpr std::size_t kBlockGranule = std::size_t{64} << 10;
constexpr std::size_t kCachedBytes = std::size_t{64} << 20;
constexpr std::size_t kLargestCached = kCachedBytes / 4;
std::atomic<LargeDocumentFreed> large_document_freed{nullptr};

// Multiplies to 128 bits and folds the halves together, so the high bits of the product also reach
// the result.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  auto r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// Drawn once per process, so hash values differ from run to run and must not be stored or sent
// anywhere.
const std::uint64_t key_seed = [] {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}();

}  // namespace

// Takes eight bytes at a time and pads the tail with zeros: 11 bytes are one full word and a tail
// of 3. The length goes into the start value, which keeps keys apart that differ only in trailing
// zero bytes. The words are read with memcpy because a key need not be aligned.
std::size_t hash_key(std::string_view s) {
  constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xBF58476D1CE4E5B9ull;
  std::uint64_t h = key_seed ^ (s.size() * k1);
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = fold(h ^ w, k2);
  }
  std::uint64_t w = 0;
  if (n) std::memcpy(&w, p, n);
  return fold(fold(h ^ w, k2), k1);
}

namespace {

// Freed large blocks kept for reuse by the next array of the same size, up to a bound.
struct BlockCache {
  std::mutex mutex;
  std::vector<std::pair<void*, std::size_t>> blocks;  // oldest first
  // The sum of the sizes in `blocks`. Both change together under the mutex.
  std::size_t bytes = 0;
};

BlockCache& block_cache() {
  static auto* cache = new BlockCache;  // never destroyed: documents may outlive statics
  return *cache;
}

// Rounds up to whole granules: 300 KiB becomes 320 KiB. Allocation and release both call this, so
// the same byte count leads to the same size and no header is needed in the block.
std::size_t block_size(std::size_t bytes) {
  return (bytes + kBlockGranule - 1) / kBlockGranule * kBlockGranule;
}

}  // namespace

// Large requests first look for a cached block, newest first. Only an exact size is taken, because
// free_block works out the size from the byte count and would misstate a larger block.
void* allocate_block(std::size_t bytes) {
  if (bytes < kLargeBlock) return ::operator new(bytes);
  const std::size_t size = block_size(bytes);
  {
    auto& cache = block_cache();
    std::lock_guard lock(cache.mutex);
    for (auto it = cache.blocks.rbegin(); it != cache.blocks.rend(); ++it) {
      if (it->second == size) {
        void* p = it->first;
        // The base of a reverse iterator points one past its element, so it is advanced once
        // before the erase.
        cache.blocks.erase(std::next(it).base());
        cache.bytes -= size;
        return p;
      }
    }
  }
  // The lock is released by now, so a new mapping does not hold up other threads.
  return base::map_bytes(size);
}

// `bytes` must be the figure given to allocate_block. It decides whether the block came from
// operator new or from a mapping, and how long the mapping is.
void free_block(void* p, std::size_t bytes) noexcept {
  if (bytes < kLargeBlock) {
    ::operator delete(p);
    return;
  }
  const std::size_t size = block_size(bytes);
  if (size <= kLargestCached) {
    auto& cache = block_cache();
    std::lock_guard lock(cache.mutex);
    // The oldest blocks make room. A block that gets here is at most a quarter of the bound, so
    // the loop ends at the latest when the cache is empty.
    while (cache.bytes + size > kCachedBytes) {
      auto [old, old_size] = cache.blocks.front();
      cache.blocks.erase(cache.blocks.begin());
      cache.bytes -= old_size;
      base::unmap_bytes(old, old_size);
    }
    // Growing the vector can throw, and this function is noexcept. The failure is caught, and the
    // block is unmapped below instead.
    try {
      cache.blocks.emplace_back(p, size);
      cache.bytes += size;
      return;
    } catch (const std::bad_alloc&) {
      // Not kept, then.
    }
  }
  base::unmap_bytes(p, size);
}

// The list is swapped out under the lock and unmapped after it, so other threads are not kept
// waiting by the system calls.
void release_cached_blocks() noexcept {
  std::vector<std::pair<void*, std::size_t>> blocks;
  {
    auto& cache = block_cache();
    std::lock_guard lock(cache.mutex);
    blocks.swap(cache.blocks);
    cache.bytes = 0;
  }
  for (auto [p, size] : blocks) base::unmap_bytes(p, size);
}

void on_large_document_freed(LargeDocumentFreed hook) noexcept {
  large_document_freed.store(hook, std::memory_order_relaxed);
}

// One counter serves all documents, so a number stands for one commit of one document.
// MapRef::resolve relies on this to tell whether a remembered item pointer still holds.
std::uint64_t new_epoch() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Items in the graveyard have already left the client lists, so the two loops release each item
// once. The hook runs after the items have gone back to the pool but before the members of this
// object are destroyed.
DocState::~DocState() {
  std::size_t released = 0;
  if (txn) {
    for (Item* i : txn->graveyard) pool.release(i);
  }
  for (auto& [client, structs] : clients) {
    for (Item* i : structs) pool.release(i);
    released += structs.size();
  }
  if (released >= kLargeDocumentStructs) {
    if (auto hook = large_document_freed.load(std::memory_order_relaxed)) hook();
  }
}

// Creates an empty list for an unknown client, so it belongs to code that holds the write lock.
// The last list is remembered because structs of one client tend to come in runs.
Structs& DocState::structs_of(ClientId c) {
  if (last_structs && last_client == c) return *last_structs;
  auto& s = clients[c];
  last_client = c;
  last_structs = &s;
  return s;
}

// Uses the remembered list but does not update it: several readers may be in here at once under
// the shared lock.
const Structs* DocState::find_structs(ClientId c) const {
  if (last_structs && last_client == c) return last_structs;
  auto it = clients.find(c);
  return it == clients.end() ? nullptr : &it->second;
}

// Gives the next clock expected from the client, which is also the number of units stored for it.
// A last struct at clock 10 with length 3 gives 13; an unknown client gives 0.
std::uint64_t DocState::get_state(ClientId c) const {
  const Structs* s = find_structs(c);
  if (!s || s->empty()) return 0;
  const auto& last = *s->back();
  return last.id.clock + last.length;
}

StateVector DocState::state_vector() const {
  StateVector sv;
  for (const auto& [client, structs] : clients) {
    if (!structs.empty()) sv.set(client, structs.back()->id.clock + structs.back()->length);
  }
  return sv;
}

// Binary search for the struct that covers `clock`, not only one that starts there. With structs
// starting at 0, 5 and 9, clock 7 gives index 1. The size of the list is returned when nothing
// covers it, so callers must test for that before they index.
std::size_t DocState::find_index(const Structs& structs, std::uint64_t clock) const {
  std::size_t lo = 0, hi = structs.size();
  while (lo < hi) {
    auto mid = lo + (hi - lo) / 2;
    const auto& s = *structs[mid];
    if (s.id.clock <= clock) {
      if (clock < s.id.clock + s.length) return mid;
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return structs.size();
}

// The result may start before `id.clock`. Callers that need an exact start compare the clocks or
// use get_item_clean_start.
Item* DocState::find_struct(Id id) {
  const Structs* s = find_structs(id.client);
  if (!s) return nullptr;
  auto i = find_index(*s, id.clock);
  return i < s->size() ? (*s)[i] : nullptr;
}

// Cuts `left` after `diff` units, where 0 < diff < length, and puts the new right half behind it
// both in the list and in the client's structs. An item at clock 10 with length 5 cut at 2 keeps
// 10 and 11, and the new one holds 12 to 14 with clock 11 as its origin. `left` keeps its address,
// so pointers to its start stay good.
Item* DocState::split_item(Item* left, std::uint64_t diff) {
  auto& structs = structs_of(left->id.client);
  auto index = find_index(structs, left->id.clock);
  Item* right = pool.make();
  right->id = {left->id.client, left->id.clock + diff};
  right->length = left->length - diff;
  right->left = left;
  right->has_origin = true;
  right->origin = {left->id.client, left->id.clock + diff - 1};
  right->right = left->right;
  right->has_right_origin = left->has_right_origin;
  right->right_origin = left->right_origin;
  right->parent = left->parent;
  right->parent_sub = left->parent_sub;
  right->content = splice_content(left->content, diff);
  right->deleted = left->deleted;
  right->keep = left->keep;
  Item* r = right;
  left->right = r;
  if (r->right) r->right->left = r;
  // Remembered so that commit can join the halves again if nothing came between them.
  if (txn) txn->merge_structs.push_back(r->id);
  // A map entry points at the rightmost item of its key, which is now the right half.
  if (r->parent_sub && r->right == nullptr) r->parent_sub->item = r;
  left->length = diff;
  structs.insert(structs.begin() + static_cast<std::ptrdiff_t>(index) + 1, r);
  return r;
}

// Returns the struct whose last unit is `id`, splitting behind it if needed. Collected ranges are
// returned whole, so for them the end may lie past `id`.
Item* DocState::get_item_clean_end(Id id) {
  Item* s = find_struct(id);
  if (s && id.clock != s->id.clock + s->length - 1 && !s->is_gc) {
    split_item(s, id.clock - s->id.clock + 1);
  }
  return s;
}

// Returns the struct that starts at `id`, which after a split is the new right half. A collected
// range comes back whole and may start earlier.
Item* DocState::get_item_clean_start(Id id) {
  Item* s = find_struct(id);
  if (s && s->id.clock < id.clock && !s->is_gc) return split_item(s, id.clock - s->id.clock);
  return s;
}

// The struct must begin exactly at the client's current state, as find_index and get_state depend
// on a sorted list without gaps.
void DocState::add_struct(Item* s) { structs_of(s->id.client).push_back(s); }

// Reads the remembered root without changing it, for the same reason as find_structs: readers run
// side by side.
Type* DocState::find_root(std::string_view name) const {
  if (last_root && last_root->name == name) return last_root;
  auto it = share.find(std::string(name));
  return it == share.end() ? nullptr : it->second.get();
}

// Creates the root if it is not there yet. An update may name a root before local code asks for
// it, and then its kind stays open until get_or_create_map sets it.
Type* DocState::root(std::string_view name) {
  Type* t = find_root(name);
  if (!t) {
    auto& slot = share[std::string(name)];
    slot = std::make_unique<Type>();
    slot->name = name;
    t = slot.get();
  }
  last_root = t;
  return t;
}

// ---------------------------------------------------------------- integration

std::optional<ClientId> DocState::get_missing(StructRef& ref, Resolved& out) {
  // Names the first client whose structs must arrive before `ref`, or fills `out` with its
  // neighbours and parent. Dependencies on the ref's own client are not reported here;
  // integrate_structs takes each client's structs in clock order.
  if (ref.kind != StructRef::kItem) return std::nullopt;
  // A state of 8 means that clocks 0 to 7 are present, so an origin at clock 8 is still missing.
  // All three tests come before the first split, so a ref that has to wait leaves the store as it
  // was.
  if (ref.has_origin && ref.origin.client != ref.id.client &&
      ref.origin.clock >= get_state(ref.origin.client)) {
    return ref.origin.client;
  }
  if (ref.has_right_origin && ref.right_origin.client != ref.id.client &&
      ref.right_origin.clock >= get_state(ref.right_origin.client)) {
    return ref.right_origin.client;
  }
  if (ref.parent_kind == StructRef::kIdParent && ref.parent_id.client != ref.id.client &&
      ref.parent_id.clock >= get_state(ref.parent_id.client)) {
    return ref.parent_id.client;
  }
  Resolved r;
  if (ref.has_origin) {
    r.left = get_item_clean_end(ref.origin);
    // If the neighbour is a collected range it was not cut, and its last unit can lie past the
    // named origin. The ref then takes on the id actually found.
    if (r.left) ref.origin = r.left->last_id();
  }
  if (ref.has_right_origin) {
    r.right = get_item_clean_start(ref.right_origin);
    if (r.right) ref.right_origin = r.right->id;
  }
  // The right origin must lie right of the origin; a forged update can name them the other way
  // round. Such an item has no consistent place (its position would depend on how the runs
  // happen to be split, so every reload would move it); it is dropped like an item of a
  // collected parent. Where the two fall in one struct, the right origin is the left neighbour
  // itself, or splitting at it shortened the left neighbour. Otherwise only the order of the
  // list tells, not where the structs happen to be split: the right origin must be reached going
  // right from the left neighbour (the walk is the one integration makes anyway when other
  // items sit between them).
  bool crossed = false;
  if (r.left && r.right) {
    crossed = r.left == r.right || r.left->last_id() != ref.origin;
    if (!crossed) {
      const Item* o = r.left->right;
      while (o && o != r.right) o = o->right;
      crossed = o == nullptr;
    }
  }
  // A null parent is the signal to integrate that the item has no place and is to be stored as a
  // collected range.
  if (crossed || (r.left && r.left->is_gc) || (r.right && r.right->is_gc)) {
    r.parent = nullptr;
  } else if (ref.parent_kind == StructRef::kNoParent) {
    // The ref names no parent, so the parent and the map entry are taken over from a neighbour.
    // The left one is preferred, though both must agree.
    Item* from = r.left ? r.left : r.right;
    if (from) {
      r.parent = from->parent;
      r.entry = from->parent_sub;
      r.has_parent_sub = r.entry != nullptr;
      if (r.entry) r.parent_sub = r.entry->key;
    }
    // Neighbours from two different parents (only a forged update has them): drop the item.
    if (r.left && r.right &&
        (r.left->parent != r.right->parent || r.left->parent_sub != r.right->parent_sub)) {
      r.parent = nullptr;
    }
  } else if (ref.parent_kind == StructRef::kRootParent) {
    r.parent = root(ref.parent_name);
    r.has_parent_sub = ref.has_parent_sub;
    r.parent_sub = ref.parent_sub;
  } else {
    Item* p = find_struct(ref.parent_id);
    // The parent must be a live item that holds a type. Otherwise `r.parent` stays null and the
    // new item is stored as collected.
    if (p && !p->is_gc && std::holds_alternative<ContentType>(p->content)) {
      r.parent = std::get<ContentType>(p->content).type.get();
      r.has_parent_sub = ref.has_parent_sub;
      r.parent_sub = ref.parent_sub;
    }
  }
  // Written only here, so the caller's value is untouched when a missing client is returned.
  out = r;
  return std::nullopt;
}

// Stores `ref` without its first `offset` units, which are already present. With state 13 and a
// ref at clock 10 of length 5, the offset is 3 and the new item covers 13 and 14. It must run
// after get_missing, whose splits and neighbours arrive in `r`.
void DocState::integrate(StructRef& ref, std::uint64_t offset, Resolved r) {
  Item* item = pool.make();
  item->id = ref.id;
  item->length = ref.length;
  if (ref.kind == StructRef::kGc) {
    item->is_gc = true;
    item->deleted = true;
    item->id.clock += offset;
    item->length -= offset;
    add_struct(item);
    return;
  }
  item->has_origin = ref.has_origin;
  item->origin = ref.origin;
  item->has_right_origin = ref.has_right_origin;
  item->right_origin = ref.right_origin;
  item->left = r.left;
  item->right = r.right;
  item->parent = r.parent;
  item->content = std::move(ref.content);
  // The remainder continues the client's own previous unit, so its left neighbour and origin are
  // set to that unit in place of the ones from the ref.
  if (offset > 0) {
    item->id.clock += offset;
    item->content = splice_content(item->content, offset);
    item->length -= offset;
    item->left = get_item_clean_end({item->id.client, item->id.clock - 1});
    // If the stored beginning sits under another parent or key, or was collected, the remainder
    // cannot follow it and is given up as well.
    const Item* l = item->left;
    if (!l || l->is_gc || l->parent != item->parent ||
        (l->parent_sub != nullptr) != r.has_parent_sub ||
        (l->parent_sub && l->parent_sub->key != r.parent_sub)) {
      item->parent = nullptr;
    } else {
      item->origin = l->last_id();
      item->has_origin = true;
    }
  }
  if (item->parent == nullptr) {
    // Stored as a collected range in its place.
    Id id = item->id;
    // Id and length are saved first, because the item is destroyed and built anew in the same
    // memory to drop its content and links. The range must still be stored: a hole in the clocks
    // would block everything that follows from this client.
    std::uint64_t length = item->length;
    std::destroy_at(item);
    ::new (static_cast<void*>(item)) Item();
    item->id = id;
    item->length = length;
    item->is_gc = true;
    item->deleted = true;
    add_struct(item);
    return;
  }
  // An entry found through a neighbour is used directly, which saves a lookup by key.
  if (r.has_parent_sub) item->parent_sub = r.entry ? r.entry : item->parent->entry(r.parent_sub);
  integrate_item(item);
}

// Finds the place of `self` among concurrent items, links it in, updates the map entry and the
// parent's length, and applies what its content implies. Every replica must reach the same order
// whatever the order of arrival, so the scan decides by ids and origins alone. It needs an open
// transaction, because deletions are recorded there.
void DocState::integrate_item(Item* self) {
  Type* parent = self->parent;
  // The entry holds the rightmost item of its key, so the first one is found by walking left.
  auto map_head = [&]() -> Item* {
    Item* o = self->parent_sub->item;
    while (o && o->left) o = o->left;
    return o;
  };
  // The scan is skipped when the two neighbours still touch, as nothing can dispute the place
  // between them. Without a left neighbour this means that the right one is the first in its list.
  if ((!self->left && (!self->right || self->right->left != nullptr)) ||
      (self->left && self->left->right != self->right)) {
    Item* left = self->left;
    Item* o;
    if (left) {
      o = left->right;
    } else if (self->parent_sub) {
      o = map_head();
    } else {
      o = parent->start;
    }
    // `conflicting` holds the items passed since the place was last moved, `before_origin` every
    // item passed in the scan. The difference between the two tells whether an item's origin lies
    // left of the chosen place.
    std::unordered_set<Item*> conflicting;
    std::unordered_set<Item*> before_origin;
    while (o && o != self->right) {
      before_origin.insert(o);
      conflicting.insert(o);
      // Items with the same origin are ordered by client, the lower one first. If clients 3 and 7
      // both insert after X, the item of 3 comes first on every replica: 7 moves past 3, and 3
      // stops before 7 when their right origins agree.
      if (opt_id_equal(self->has_origin, self->origin, o->has_origin, o->origin)) {
        if (o->id.client < self->id.client) {
          left = o;
          conflicting.clear();
        } else if (opt_id_equal(self->has_right_origin, self->right_origin, o->has_right_origin,
                                o->right_origin)) {
          break;
        }
      } else if (o->has_origin && before_origin.contains(find_struct(o->origin))) {
        // `o` hangs on an item passed earlier. If that item is already left of the chosen place,
        // `o` belongs there too and `self` moves behind it; if not, `o` stays undecided along with
        // its origin.
        if (!conflicting.contains(find_struct(o->origin))) {
          left = o;
          conflicting.clear();
        }
      } else {
        // The origin of `o` lies before the scanned stretch, so neither `o` nor what follows
        // competes for this place.
        break;
      }
      o = o->right;
    }
    self->left = left;
  }
  if (self->left) {
    // The right neighbour is read again from the list, because the scan may have moved the place.
    self->right = self->left->right;
    self->left->right = self;
  } else {
    Item* r;
    if (self->parent_sub) {
      r = map_head();
    } else {
      r = parent->start;
      parent->start = self;
    }
    self->right = r;
  }
  if (self->right) {
    self->right->left = self;
  } else if (self->parent_sub) {
    // As the rightmost item, `self` becomes the current value of its key and the previous value is
    // deleted.
    self->parent_sub->item = self;
    if (self->left) delete_item(self->left);
  }
  // Only live items outside maps count towards the length. This has to come before the deletion at
  // the end, since delete_item takes the same amount off again.
  if (!self->parent_sub && self->countable() && !self->deleted) parent->length += self->length;
  add_struct(self);
  // Content integration.
  if (auto* del = std::get_if<ContentDeleted>(&self->content)) {
    txn->delete_set.add(self->id.client, self->id.clock, del->len);
    self->deleted = true;
  } else if (auto* t = std::get_if<ContentType>(&self->content)) {
    // The way back from a nested type to its item. The check for a deleted parent and entry_under
    // both climb through it.
    t->type->item = self;
  }
  // Content that arrives under a deleted parent is deleted at once. A map item with something to
  // its right has lost to a concurrent write, so one value per key remains.
  if ((parent->item && parent->item->deleted) || (self->parent_sub && self->right)) {
    delete_item(self);
  }
}

// Deletes the item and everything below it with a work list, so deep nesting does not use up the
// call stack. Items already deleted are passed over, which makes a repeated call harmless and
// keeps the parent's length right.
void DocState::delete_item(Item* first) {
  std::vector<Item*> work{first};
  while (!work.empty()) {
    Item* item = work.back();
    work.pop_back();
    if (item->deleted) continue;
    if (item->countable() && !item->parent_sub) item->parent->length -= item->length;
    item->deleted = true;
    txn->delete_set.add(item->id.client, item->id.clock, item->length);
    if (auto* t = std::get_if<ContentType>(&item->content)) {
      auto visit = [&](Item* child) {
        if (!child->deleted) {
          work.push_back(child);
        } else {
          auto it = txn->before_state.find(child->id.client);
          // A child deleted in an earlier transaction is in no range of this delete set, yet it
          // may become joinable once the parent is collected. New children need no note, as commit
          // goes over all new structs anyway.
          if (it != txn->before_state.end() && child->id.clock < it->second) {
            txn->merge_structs.push_back(child->id);
          }
        }
      };
      for (Item* c = t->type->start; c; c = c->right) visit(c);
      // Only the current value of each key is visited, because older values were deleted when they
      // were replaced.
      t->type->for_each_entry([&](const std::string&, Item* c) { visit(c); });
    }
  }
}

// Empties a deleted item but leaves it in its list, while everything below it is replaced by
// collected ranges. Clocks and lengths do not change, so ids from other replicas can still be
// found.
void DocState::gc_item(Item* item, bool) {
  // Collect the whole subtree first (children of collected types become GC structs), without
  // recursion: nesting depth is chosen by peers.
  std::vector<Item*> descendants;
  std::vector<Item*> work{item};
  while (!work.empty()) {
    Item* it = work.back();
    work.pop_back();
    if (auto* t = std::get_if<ContentType>(&it->content)) {
      for (Item* c = t->type->start; c; c = c->right) {
        descendants.push_back(c);
        work.push_back(c);
      }
      t->type->for_each_entry([&](const std::string&, Item* c) {
        // Replaced values of a key are reached only through the left links of the current one.
        for (Item* x = c; x; x = x->left) {
          descendants.push_back(x);
          work.push_back(x);
        }
      });
    }
  }
  for (Item* d : descendants) {
    auto& structs = structs_of(d->id.client);
    auto idx = find_index(structs, d->id.clock);
    // The slot may already hold a replacement from an earlier call, as a nested item can be
    // collected both by itself and through its parent.
    if (idx >= structs.size() || structs[idx] != d) continue;
    Item* gc = pool.make();
    gc->id = d->id;
    gc->length = d->length;
    gc->is_gc = true;
    gc->deleted = true;
    // The old struct is kept until the end of commit, because other items still link to it.
    txn->graveyard.push_back(structs[idx]);
    structs[idx] = gc;
  }
  if (auto* t = std::get_if<ContentType>(&item->content)) {
    // The type outlives this call for the same reason: replaced children still point to it as
    // their parent.
    txn->dead_types.push_back(std::move(t->type));
  }
  item->content = ContentDeleted{item->length};
}

// Deletes the stored part of each range and passes the rest on to `unapplied`. With state 10, a
// range at clock 8 of length 5 deletes 8 and 9 and leaves 10 to 12 waiting.
void DocState::apply_delete_set(const DeleteSet& ds, DeleteSet& unapplied) {
  for (const auto& [client, ranges] : ds.clients) {
    auto state = get_state(client);
    for (const auto& r : ranges) {
      auto clock = r.clock, end = r.clock + r.len;
      if (clock >= state) {
        unapplied.add(client, clock, r.len);
        continue;
      }
      if (state < end) unapplied.add(client, state, end - state);
      auto& structs = structs_of(client);
      auto index = find_index(structs, clock);
      // The clock is below the state, so a struct covering it exists and the index is valid.
      Item* s = structs[index];
      // Only a live struct has to be cut at the start of the range. After the cut, the walk begins
      // with the right half.
      if (!s->deleted && s->id.clock < clock) {
        split_item(s, clock - s->id.clock);
        ++index;
      }
      while (index < structs.size()) {
        s = structs[index++];
        if (s->id.clock >= end) break;
        if (!s->deleted) {
          // The half behind the range is inserted at `index`, so the next round sees a clock at or
          // past `end` and stops.
          if (end < s->id.clock + s->length) split_item(s, end - s->id.clock);
          delete_item(s);
        }
      }
    }
  }
}

std::map<ClientId, Refs> DocState::integrate_structs(std::map<ClientId, Refs>& structs,
                                                     std::map<ClientId, std::uint64_t>& missing) {
  auto note_missing = [&](ClientId client, std::uint64_t clock) {
    // Keeps the lowest missing clock for each client, so that a retry happens as soon as the first
    // useful struct arrives.
    auto [it, fresh] = missing.try_emplace(client, clock);
    if (!fresh && it->second > clock) it->second = clock;
  };

  struct Target {
    // `i` is the next ref to take. A target becomes inactive once its remaining refs have been
    // moved to `rest`.
    Refs* refs;
    std::size_t i = 0;
    bool active = true;
  };
  std::map<ClientId, Target> targets;
  std::vector<ClientId> ids;
  for (auto& [client, refs] : structs) {
    if (refs.empty()) continue;
    targets.emplace(client, Target{&refs});
    ids.push_back(client);  // ascending (std::map order); the highest is taken first
    auto& store = structs_of(client);
    // Capacity at least doubles when it has to grow. Reserving the exact size would copy the whole
    // list again on each small update.
    if (store.capacity() < store.size() + refs.size()) {
      store.reserve(std::max(store.size() + refs.size(), 2 * store.capacity()));
    }
  }
  std::map<ClientId, Refs> rest;
  std::vector<StructRef*> stack;
  // The next expected clock of each client, read from the store once and then kept up to date
  // here.
  std::unordered_map<ClientId, std::uint64_t> state;

  auto next_target = [&]() -> Target* {
    while (!ids.empty()) {
      // Clients that are used up or inactive are dropped from the back until one with refs left is
      // found. Some may have been emptied on behalf of others that depended on them.
      auto& t = targets.at(ids.back());
      if (t.active && t.i < t.refs->size()) return &t;
      ids.pop_back();
    }
    return nullptr;
  };
  auto stack_to_rest = [&]() {
    for (StructRef* ref : stack) {
      ClientId client = ref->id.client;
      auto it = targets.find(client);
      if (it != targets.end() && it->second.active) {
        auto& t = it->second;
        --t.i;
        auto& out = rest[client];
        out.assign(std::make_move_iterator(t.refs->begin() + static_cast<std::ptrdiff_t>(t.i)),
                   std::make_move_iterator(t.refs->end()));
        t.active = false;
      } else {
        Refs one;
        one.push_back(std::move(*ref));
        rest[client] = std::move(one);
      }
      // A client whose refs were set aside must not be picked again, since its later structs
      // cannot be stored before the earlier ones.
      std::erase(ids, client);
    }
    stack.clear();
  };

  Target* cur = next_target();
  if (cur) {
    StructRef* head = &(*cur->refs)[cur->i++];
    // Each round handles one ref. One that depends on another client waits on `stack` while that
    // client's next ref is tried, so dependencies are stored first without recursion.
    while (true) {
      if (head->kind != StructRef::kSkip) {
        auto [sit, fresh] = state.try_emplace(head->id.client, 0);
        if (fresh) sit->second = get_state(head->id.client);
        std::uint64_t local = sit->second;
        // There is a gap before this ref. With state 5 and a ref at clock 8, clock 7 is noted as
        // missing, and pending_ready turns true once the state has reached 8.
        if (local < head->id.clock) {
          stack.push_back(head);
          note_missing(head->id.client, head->id.clock - 1);
          stack_to_rest();
        } else {
          Resolved resolved;
          auto missing_client = get_missing(*head, resolved);
          if (missing_client) {
            stack.push_back(head);
            auto it = targets.find(*missing_client);
            if (it == targets.end() || !it->second.active ||
                it->second.i >= it->second.refs->size()) {
              // Noted only where the chain of waiting structs ends, as Yjs notes it: a Yjs peer
              // retries its waiting structs on exactly these arrivals, and a document that
              // retried earlier would integrate structs such a peer still holds back.
              note_missing(*missing_client, get_state(*missing_client));
              stack_to_rest();
            } else {
              // The dependency's client still has refs here, so its next one is taken before the
              // waiting ref is tried again.
              head = &(*it->second.refs)[it->second.i++];
              continue;
            }
          } else {
            std::uint64_t offset = local - head->id.clock;
            // An offset that reaches the full length means that the struct is already stored, as
            // when an update arrives twice, and it is dropped.
            if (offset == 0 || offset < head->length) {
              integrate(*head, offset, std::move(resolved));
              state[head->id.client] = head->id.clock + head->length;
            }
          }
        }
      }
      // Waiting refs go first, as the one they waited for has just been handled. Then comes the
      // rest of the current client, then the next client.
      if (!stack.empty()) {
        head = stack.back();
        stack.pop_back();
      } else if (cur && cur->active && cur->i < cur->refs->size()) {
        head = &(*cur->refs)[cur->i++];
      } else {
        cur = next_target();
        if (!cur) break;
        head = &(*cur->refs)[cur->i++];
      }
    }
  }
  return rest;
}

namespace {

MergePiece piece_of(const StructRef& ref, std::uint8_t src, std::size_t index) {
  MergePiece p;
  p.id = ref.id;
  p.length = ref.length;
  p.kind = ref.kind == StructRef::kGc ? MergePiece::kGc : MergePiece::kItem;
  // 0 stands for a struct that was already waiting and 1 for one from the new rest. `index` then
  // finds it in the matching vector of merge_pending.
  p.src = src;
  p.index = index;
  return p;
}

// The struct a merge piece stands for: its source with `offset` cut from its start (the rest
// keeps its place after its own previous clock, as any cut struct does), and joined collected
// ranges as one.
StructRef take_piece(StructRef& source, const MergePiece& p) {
  StructRef ref = std::move(source);
  if (p.offset > 0 && ref.kind == StructRef::kItem) {
    ref.content = splice_content(ref.content, p.offset);
    ref.has_origin = true;
    // The piece's id has already moved past the cut, so the unit just before it is the last one
    // cut off.
    ref.origin = {p.id.client, p.id.clock - 1};
  }
  ref.id = p.id;
  ref.length = p.length;
  return ref;
}

}  // namespace

// Adds `rest` and `missing` to what is waiting and tells whether a retry is due. Readiness is
// tested after the new structs were stored but before their own missing clocks are added, so it
// speaks only of older entries.
bool DocState::hold_back(std::map<ClientId, Refs> rest,
                         const std::map<ClientId, std::uint64_t>& missing) {
  // Waiting structs are retried only once a dependency recorded as missing has arrived:
  // retrying all of them on every update would cost quadratic time on a long backlog.
  const bool retry = pending_ready();
  for (auto it = rest.begin(); it != rest.end();) {
    // Skips only mark gaps of the update they came in.
    std::erase_if(it->second, [](const StructRef& r) { return r.kind == StructRef::kSkip; });
    for (auto& ref : it->second) ref.own();  // the update's bytes are gone when it is retried
    it = it->second.empty() ? rest.erase(it) : std::next(it);
  }
  if (pending_structs.empty()) {
    // Nothing is waiting yet, so the refs can be taken over without a merge.
    for (auto& [client, refs] : rest) {
      auto& held = pending_structs[client];
      for (auto& ref : refs) held.emplace(ref.id.clock, std::move(ref));
      pending_struct_count += refs.size();
    }
  } else if (!rest.empty()) {
    merge_pending(rest);
  }
  for (const auto& [client, clock] : missing) {
    // The lower clock wins, as within one update.
    auto [it, fresh] = pending_missing.try_emplace(client, clock);
    if (!fresh && it->second > clock) it->second = clock;
  }
  return retry;
}

// Merges a held-back rest into the waiting structs as Yjs merges two updates. Structs of the
// waiting ones that lie apart from the rest's (not overlapping, not adjoining, and not next to
// such a struct) pass unchanged, so only the rest's neighbourhood in each of its clients is
// taken out and merged; a client only the waiting ones hold takes part as one marker, which is
// all the merge's order of the two lists depends on there.
void DocState::merge_pending(std::map<ClientId, Refs>& rest) {
  // Highest client first, the same order in which integrate_structs takes them.
  std::set<ClientId, std::greater<>> ids;
  for (const auto& [client, held] : pending_structs) ids.insert(client);
  for (const auto& [client, refs] : rest) ids.insert(client);
  std::vector<MergePiece> a, b;
  // Pieces refer to these by index because the vector may move its elements as it grows. The lists
  // in `rest` are not resized here, so pointers into them are good enough for `added`.
  std::vector<StructRef> taken;  // the waiting structs taken out, by index of their piece
  std::vector<StructRef*> added;
  for (ClientId client : ids) {
    auto pit = pending_structs.find(client);
    auto rit = rest.find(client);
    if (rit == rest.end()) {
      const auto& held = pit->second;
      const StructRef& back = held.rbegin()->second;
      MergePiece marker;
      marker.kind = MergePiece::kMarker;
      marker.id = held.begin()->second.id;
      // The marker spans from the first start to the last end, gaps included: a first struct at 10
      // and a last one at 20 of length 5 give 15.
      marker.length = back.id.clock + back.length - marker.id.clock;
      a.push_back(marker);
      continue;
    }
    Refs& refs = rit->second;
    for (auto& ref : refs) {
      b.push_back(piece_of(ref, 1, added.size()));
      added.push_back(&ref);
    }
    if (pit == pending_structs.end()) continue;
    auto& held = pit->second;
    const std::uint64_t lo = refs.front().id.clock;
    const std::uint64_t hi = refs.back().id.clock + refs.back().length;
    auto first = held.lower_bound(lo);
    // Steps back to a struct that overlaps or adjoins the start. If `lo` is 20, one covering 15 to
    // 19 ends at 20 and is taken. One further neighbour is added below.
    if (first != held.begin()) {
      auto prev = std::prev(first);
      if (prev->second.id.clock + prev->second.length >= lo) first = prev;
    }
    if (first != held.begin()) --first;
    // Everything that starts at or before `hi` is taken, adjoining structs included, and then one
    // neighbour more.
    auto last = held.upper_bound(hi);
    if (last != held.end()) ++last;
    for (auto it = first; it != last;) {
      a.push_back(piece_of(it->second, 0, taken.size()));
      taken.push_back(std::move(it->second));
      it = held.erase(it);
      --pending_struct_count;
    }
    // What follows passes unchanged; it stands as one marker of its extent. Only one thing
    // about it can matter: the list left last by the merge goes first at a tie in the next
    // client, and a gap in it makes the waiting list the one. That is looked at only where the
    // next client starts with such a tie (a struct delivered twice), as the walk is long.
    if (last != held.end()) {
      auto end_of = [](const StructRef& r) { return r.id.clock + r.length; };
      auto split = held.end();
      auto after = std::next(ids.find(client));
      if (after != ids.end()) {
        auto np = pending_structs.find(*after);
        auto nr = rest.find(*after);
        if (np != pending_structs.end() && nr != rest.end() &&
            np->second.begin()->first == nr->second.front().id.clock) {
          for (auto it = std::next(last); it != held.end(); ++it) {
            if (it->first != end_of(std::prev(it)->second)) {
              split = it;
              break;
            }
          }
        }
      }
      // Yields one marker, or two if a gap was found: the first ends at the gap and the second
      // covers the remainder.
      for (auto from = last; from != held.end(); from = split, split = held.end()) {
        MergePiece marker;
        marker.kind = MergePiece::kMarker;
        marker.id = from->second.id;
        marker.length = end_of(std::prev(split)->second) - marker.id.clock;
        a.push_back(marker);
      }
    }
  }
  for (const MergePiece& p : merge_pieces(a, b)) {
    // Markers stand for structs that never left `pending_structs`, so there is nothing to put back
    // for them. Taken and added structs return in their merged form.
    if (p.kind == MergePiece::kMarker || p.kind == MergePiece::kSkip) continue;
    StructRef& source = p.src == 0 ? taken[p.index] : *added[p.index];
    pending_structs[p.id.client].emplace(p.id.clock, take_piece(source, p));
    ++pending_struct_count;
  }
  // No client may be left with an empty list: the code above reads the first and last element
  // unasked, and has_pending tests only the outer map.
  std::erase_if(pending_structs, [](const auto& entry) { return entry.second.empty(); });
}

// Applies the new deletes, tries the waiting ones whose client has moved on, and gathers
// everything still open into a new waiting set.
void DocState::apply_pending_deletes(const DeleteSet& incoming) {
  DeleteSet unapplied;
  apply_delete_set(incoming, unapplied);
  // Waiting deletes of a client are retried once that client has structs they may cover.
  DeleteSet ready;
  for (auto it = pending_deletes.clients.begin(); it != pending_deletes.clients.end();) {
    // The ranges are sorted, so the first has the lowest clock. With state 10, a first range at 8
    // is worth trying and one at 10 is not.
    if (!it->second.empty() && it->second.front().clock < get_state(it->first)) {
      // The iterator moves on before its node is taken out, so the loop can go on.
      ready.clients.insert(pending_deletes.clients.extract(it++));
    } else {
      ++it;
    }
  }
  apply_delete_set(ready, unapplied);
  for (auto& [client, ranges] : pending_deletes.clients) {
    auto& all = unapplied.clients[client];
    all.insert(all.end(), ranges.begin(), ranges.end());
  }
  // What is left over comes from three sources and may overlap or be out of order. Sorting
  // restores the order that the test above needs.
  unapplied.sort_and_merge();
  pending_deletes = std::move(unapplied);
  pending_delete_count = 0;
  for (auto& [c, r] : pending_deletes.clients) pending_delete_count += r.size();
}

// Structs go before deletes, because a delete can only take effect on structs that are stored. The
// retry comes last, when everything from this update is in place.
void DocState::apply_update(DecodedUpdate update) {
  std::map<ClientId, std::uint64_t> missing;
  auto rest = integrate_structs(update.structs, missing);
  bool retry = hold_back(std::move(rest), missing);
  apply_pending_deletes(update.deletes);
  if (retry) retry_pending();
}

// A client's state past the noted clock means that the missing unit has arrived. One such client
// is enough.
bool DocState::pending_ready() const {
  for (const auto& [client, clock] : pending_missing) {
    if (clock < get_state(client)) return true;
  }
  return false;
}

void DocState::retry_pending() {
  // The waiting structs, as one more update of their own.
  std::map<ClientId, Refs> waiting;
  for (auto& [client, held] : pending_structs) {
    auto& refs = waiting[client];
    refs.reserve(held.size());
    for (auto& [clock, ref] : held) refs.push_back(std::move(ref));
  }
  // The waiting state is emptied first, and hold_back fills it again with what still cannot be
  // stored.
  pending_structs.clear();
  pending_missing.clear();
  pending_struct_count = 0;
  std::map<ClientId, std::uint64_t> missing;
  auto rest = integrate_structs(waiting, missing);
  hold_back(std::move(rest), missing);
  // Waiting deletes may cover structs that were only now stored, so they are tried again with an
  // empty incoming set.
  apply_pending_deletes({});
}

// ---------------------------------------------------------------- transactions

void DocState::begin(Origin origin, bool local) {
  txn.emplace();
  txn->origin = origin;
  txn->local = local;
  // The state of each client before the transaction. Later steps use it to tell new structs from
  // old ones and to encode just the new part.
  for (const auto& [client, structs] : clients) {
    if (!structs.empty())
      txn->before_state[client] = structs.back()->id.clock + structs.back()->length;
  }
}

// Joins the struct at `pos` to its left neighbours as far as they fit and reports how many were
// absorbed. If 5 joins 4 and that joins 3, `merged` is 2, entries 4 and 5 are erased and 3
// remains. Callers that walk leftwards go on at `pos - merged - 1`.
void DocState::try_merge_with_lefts(Structs& structs, std::size_t pos, std::size_t& merged) {
  Item* right = structs[pos];
  std::size_t i = pos;
  for (; i > 0; --i) {
    Item* left = structs[i - 1];
    if (left->deleted == right->deleted && left->is_gc == right->is_gc &&
        merge_structs(*left, *right)) {
      // If the absorbed item was the current value of its key, the entry must follow to the
      // survivor before the old one is released.
      if (!right->is_gc && right->parent_sub && right->parent_sub->item == right) {
        right->parent_sub->item = left;
      }
      right = left;
      continue;
    }
    break;
  }
  merged = pos - i;
  if (merged) {
    auto first = structs.begin() + static_cast<std::ptrdiff_t>(pos + 1 - merged);
    auto last = structs.begin() + static_cast<std::ptrdiff_t>(pos + 1);
    for (auto it = first; it != last; ++it) txn->graveyard.push_back(*it);
    structs.erase(first, last);
  }
}

namespace {

// The entry of `root` under which `item` lies (directly, or inside a nested type held there),
// or null.
MapEntry* entry_under(const Item* item, const Type* root) {
  // Climbs from an item to the item that holds its parent type. A collected struct has no parent,
  // so the climb ends there.
  while (item && !item->is_gc) {
    const Type* parent = item->parent;
    if (!parent) return nullptr;
    if (parent == root) return item->parent_sub;
    item = parent->item;
  }
  return nullptr;
}

}  // namespace

void DocState::notify_changed_keys() {
  std::vector<KeysObserver> now;
  {
    std::lock_guard lock(observers_mutex);
    // Copied so that no lock on the observer list is held while the callbacks run, which may
    // themselves add or remove observers.
    now = keys_observers;
  }
  if (now.empty()) return;
  const TxnState& t = *txn;
  // Observers of one root share its key set.
  std::vector<const Type*> roots;  // each observer's, null while it does not exist
  std::vector<std::pair<const Type*, std::vector<std::string_view>>> per_root;
  for (const KeysObserver& o : now) {
    const Type* root = roots.emplace_back(find_root(o.root));
    if (root && std::none_of(per_root.begin(), per_root.end(),
                             [&](const auto& known) { return known.first == root; })) {
      per_root.emplace_back(root, std::vector<std::string_view>{});
    }
  }
  if (per_root.empty()) return;
  // What the transaction integrated, then what it deleted (older structs included).
  std::vector<const Item*> touched;
  for (const auto& [client, structs] : clients) {
    auto it = t.before_state.find(client);
    const std::uint64_t before = it == t.before_state.end() ? 0 : it->second;
    // Clients without new structs are skipped. For the others, everything from the old state
    // onwards is new.
    if (structs.empty() || structs.back()->id.clock + structs.back()->length <= before) continue;
    for (std::size_t i = before == 0 ? 0 : find_index(structs, before); i < structs.size(); ++i) {
      touched.push_back(structs[i]);
    }
  }
  for (const auto& [client, ranges] : t.delete_set.clients) {
    auto cit = clients.find(client);
    if (cit == clients.end()) continue;
    const Structs& structs = cit->second;
    for (const auto& r : ranges) {
      const std::uint64_t end = r.clock + r.len;
      for (auto si = find_index(structs, r.clock); si < structs.size(); ++si) {
        if (structs[si]->id.clock >= end) break;
        touched.push_back(structs[si]);
      }
    }
  }
  // Entries are stable and own their key's text: deduplicated by address.
  for (auto& [root, keys] : per_root) {
    std::vector<const MapEntry*> entries;
    for (const Item* item : touched) {
      if (const MapEntry* e = entry_under(item, root)) entries.push_back(e);
    }
    // Sorting by address serves only to drop duplicates, so the order in which observers see the
    // keys means nothing.
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    keys.reserve(entries.size());
    for (const MapEntry* e : entries) keys.push_back(e->key);
  }
  // Observers are called in the order of the copied list. One whose root does not exist, or had no
  // key touched, is left out.
  for (std::size_t i = 0; i < now.size(); ++i) {
    for (const auto& [r, keys] : per_root) {
      if (r == roots[i] && !keys.empty()) (*now[i].fn)(keys, t.origin);
    }
  }
}

// Finishes the transaction in a fixed order: report changed keys, collect deleted content, join
// structs, notify, release. Collection comes before joining because emptied neighbours can then
// become one, and items are released last because earlier steps still follow pointers to them.
void DocState::commit() {
  auto& t = *txn;
  t.delete_set.sort_and_merge();
  // Runs before collection, which takes away the parent links needed to find a struct's key.
  notify_changed_keys();
  // Collect deleted content.
  if (gc) {
    for (auto& [client, ranges] : t.delete_set.clients) {
      auto cit = clients.find(client);
      if (cit == clients.end()) continue;
      auto& structs = cit->second;
      for (auto di = ranges.size(); di-- > 0;) {
        const auto& r = ranges[di];
        auto end = r.clock + r.len;
        for (auto si = find_index(structs, r.clock); si < structs.size(); ++si) {
          Item* s = structs[si];
          if (s->id.clock >= end) break;
          if (!s->is_gc && s->deleted && !s->keep) gc_item(s, false);
        }
      }
    }
  }
  // Merge deleted neighbours, right to left.
  for (auto& [client, ranges] : t.delete_set.clients) {
    auto cit = clients.find(client);
    if (cit == clients.end()) continue;
    auto& structs = cit->second;
    for (auto di = ranges.size(); di-- > 0;) {
      const auto& r = ranges[di];
      auto last = find_index(structs, r.clock + r.len - 1);
      if (last >= structs.size()) last = structs.size() - 1;
      // Starts one past the range, so that the struct after it can also be joined to the deleted
      // ones.
      std::size_t si = std::min(structs.size() - 1, 1 + last);
      while (si > 0 && si < structs.size() && structs[si]->id.clock >= r.clock) {
        std::size_t merged;
        try_merge_with_lefts(structs, si, merged);
        // The index is unsigned, so the loop stops here rather than stepping below zero.
        if (si < merged + 1) break;
        si -= 1 + merged;
      }
    }
  }
  // Merge the structs added by this transaction.
  std::vector<std::pair<ClientId, std::uint64_t>> changed;
  for (const auto& [client, structs] : clients) {
    auto after = structs.empty() ? 0 : structs.back()->id.clock + structs.back()->length;
    auto it = t.before_state.find(client);
    auto before = it == t.before_state.end() ? 0 : it->second;
    if (before != after) changed.emplace_back(client, before);
  }
  for (auto [client, before] : changed) {
    auto& structs = structs_of(client);
    // Index 0 has no left neighbour, so the walk does not go below 1. The first new struct is
    // included and may join an older one.
    auto first = std::max<std::size_t>(find_index(structs, before), 1);
    if (first > structs.size()) first = structs.size();
    for (std::size_t i = structs.size() - 1; i >= first && i < structs.size();) {
      std::size_t merged;
      try_merge_with_lefts(structs, i, merged);
      if (i < 1 + merged) break;
      i -= 1 + merged;
    }
  }
  // Goes over the places where items were split or older children may have become joinable. The
  // struct to the right is tried first, then the struct itself.
  for (auto i = t.merge_structs.size(); i-- > 0;) {
    auto id = t.merge_structs[i];
    auto cit = clients.find(id.client);
    if (cit == clients.end()) continue;
    auto& structs = cit->second;
    auto pos = find_index(structs, id.clock);
    if (pos >= structs.size()) continue;
    if (pos + 1 < structs.size()) {
      std::size_t merged;
      try_merge_with_lefts(structs, pos + 1, merged);
      // More than one join means that the struct at `pos` was absorbed into its own left neighbour
      // too, so the second attempt is not needed.
      if (merged > 1) continue;
    }
    if (pos > 0 && pos < structs.size()) {
      std::size_t merged;
      try_merge_with_lefts(structs, pos, merged);
    }
  }
  // Notify.
  std::vector<std::shared_ptr<UpdateObserver>> observers_now;
  std::vector<std::shared_ptr<CommitObserver>> commit_observers_now;
  {
    std::lock_guard lock(observers_mutex);
    for (auto& [id, o] : observers) observers_now.push_back(o);
    for (auto& [id, o] : commit_observers) commit_observers_now.push_back(o);
  }
  // A transaction that stored and deleted nothing is not announced.
  if (!t.delete_set.empty() || !changed.empty()) {
    if (!observers_now.empty()) {
      // Encoded once for all observers, and only if there are any. The structs are already joined
      // here, so the bytes are compact.
      Encoder e(1024);
      write_structs(e, t.before_state);
      write_delete_set(e, t.delete_set);
      for (auto& o : observers_now) (*o)(e.bytes(), t.origin);
    }
    for (auto& o : commit_observers_now) (*o)(t.delete_set, t.origin);
  }
  for (Item* i : t.graveyard) pool.release(i);
  t.graveyard.clear();
  txn.reset();
  // Joined and collected items are gone now. The new number makes item pointers remembered by a
  // MapRef count as out of date.
  commits = new_epoch();
}

// ---------------------------------------------------------------- maps

void DocState::map_set(Type* parent, std::string_view key, Content content) {
  Item* item = pool.make();
  MapEntry* entry = parent->entry(key);
  // The current item of the key, deleted or not, becomes the left neighbour and origin. The new
  // item therefore lands at the right end, becomes the value, and integrate_item deletes the old
  // one.
  Item* left = entry->item;
  item->id = {client_id, get_state(client_id)};
  item->left = left;
  if (left) {
    item->has_origin = true;
    item->origin = left->last_id();
  }
  item->parent = parent;
  item->parent_sub = entry;
  item->content = std::move(content);
  item->length = content_length(item->content);
  integrate_item(item);
}

// Finds the map's type anew on each call, so a reference can outlive transactions. The remembered
// item is used only in the same document and with no commit since; otherwise the search by id
// decides. A deleted or collected map gives null.
Type* MapRef::resolve(const ReadTxn& txn) const {
  auto& doc = *txn.doc_;
  if (is_root_) return doc.find_root(root_name_);
  const Item* item = found_ && found_in_ == &doc && found_at_ == doc.commits
                         ? found_
                         : doc.find_struct({client_, clock_});
  if (!item || item->is_gc || item->deleted || item->id.clock != clock_) return nullptr;
  auto* t = std::get_if<ContentType>(&item->content);
  return t ? t->type.get() : nullptr;
}

std::optional<Value> value_of(const Item* item, const DocState* doc) {
  if (!item || item->deleted) return std::nullopt;
  return std::visit(
      [&](const auto& c) -> std::optional<Value> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ContentAny>) {
          // An item may hold several values, and for a map key the last one counts.
          return Value{c.values.back()};
        } else if constexpr (std::is_same_v<T, ContentBinary>) {
          return Value{Any{c.bytes}};
        } else if constexpr (std::is_same_v<T, ContentString>) {
          return Value{Any{c.utf8}};
        } else if constexpr (std::is_same_v<T, ContentJson>) {
          return Value{Any{c.values.back()}};
        } else if constexpr (std::is_same_v<T, ContentEmbed>) {
          return Value{Any{c.json}};
        } else if constexpr (std::is_same_v<T, ContentType>) {
          if (c.type->type_ref == kTypeMap) {
            MapRef map(item->id.client, item->id.clock);
            if (doc) {
              // Remembers the item together with the document and its commit number, which spares
              // the next access a search by id.
              map.found_ = item;
              map.found_in_ = doc;
              map.found_at_ = doc->commits;
            }
            return Value{std::move(map)};
          }
          OtherType other;
          other.type_ref = c.type->type_ref;
          other.client_ = item->id.client;
          other.clock_ = item->id.clock;
          return Value{std::move(other)};
        } else if constexpr (std::is_same_v<T, ContentDoc>) {
          OtherType other;
          // A subdocument has no type in this store. The unknown kind makes resolve return null
          // for it.
          other.type_ref = kTypeUnknown;
          other.guid = c.guid;
          return Value{std::move(other)};
        } else {
          return std::nullopt;
        }
      },
      item->content);
}

Type* OtherType::resolve(const ReadTxn& txn) const {
  if (type_ref == kTypeUnknown) return nullptr;
  Item* item = txn.doc_->find_struct({client_, clock_});
  // find_struct also returns structs that merely cover the clock, so the start is compared too.
  if (!item || item->is_gc || item->deleted || item->id.clock != clock_) return nullptr;
  auto* t = std::get_if<ContentType>(&item->content);
  return t ? t->type.get() : nullptr;
}

std::vector<Value> OtherType::elements(const ReadTxn& txn) const {
  std::vector<Value> out;
  Type* t = resolve(txn);
  if (!t) return out;
  for (const Item* i = t->start; i; i = i->right) {
    if (i->deleted || !i->countable()) continue;
    if (auto* any = std::get_if<ContentAny>(&i->content)) {
      for (const auto& v : any->values) out.push_back(Value{v});
    } else if (auto* json = std::get_if<ContentJson>(&i->content)) {
      for (const auto& v : json->values) out.push_back(Value{Any{v}});
    } else if (auto v = value_of(i, nullptr)) {
      // Called without a document, so nested maps carry no remembered item and are looked up by
      // id.
      out.push_back(std::move(*v));
    }
  }
  return out;
}

std::string OtherType::text(const ReadTxn& txn) const {
  std::string out;
  Type* t = resolve(txn);
  if (!t) return out;
  for (const Item* i = t->start; i; i = i->right) {
    if (i->deleted) continue;
    // Only string content is added. Embedded objects and other items in the sequence leave no
    // trace in the text.
    if (auto* s = std::get_if<ContentString>(&i->content)) out += s->utf8;
  }
  return out;
}

std::optional<MapRef> OtherType::entries(const ReadTxn& txn) const {
  if (!resolve(txn)) return std::nullopt;
  // The id is wrapped as a map reference whatever the kind of the type, so entries can also be
  // read from types that are not maps.
  return MapRef(client_, clock_);
}

std::string OtherType::name(const ReadTxn& txn) const {
  Type* t = resolve(txn);
  return t ? t->name : std::string();
}

std::optional<Value> MapRef::get(const ReadTxn& txn, std::string_view key) const {
  Type* t = resolve(txn);
  if (!t) return std::nullopt;
  MapEntry* e = t->find(key);
  if (!e || !e->item) return std::nullopt;
  return value_of(e->item, txn.doc_.get());
}

bool MapRef::contains(const ReadTxn& txn, std::string_view key) const {
  Type* t = resolve(txn);
  if (!t) return false;
  MapEntry* e = t->find(key);
  return e && e->item && !e->item->deleted;
}

bool MapRef::holds_first_value(const ReadTxn& txn, std::string_view key) const {
  Type* t = resolve(txn);
  if (!t) return false;
  MapEntry* e = t->find(key);
  // map_set gives an item an origin whenever its key held anything before, even a deleted value. A
  // live item without one was therefore written with no earlier value known to its writer.
  return e && e->item && !e->item->deleted && !e->item->has_origin;
}

std::size_t MapRef::size(const ReadTxn& txn) const {
  Type* t = resolve(txn);
  if (!t) return 0;
  std::size_t n = 0;
  // Deleted keys keep their entry, so the live ones are counted by a walk.
  t->for_each_entry([&](const std::string&, Item* item) { n += item->deleted ? 0 : 1; });
  return n;
}

void MapRef::for_each(const ReadTxn& txn,
                      const std::function<void(std::string_view, const Value&)>& fn) const {
  Type* t = resolve(txn);
  if (!t) return;
  t->for_each_entry([&](const std::string& k, Item* item) {
    if (auto v = value_of(item, txn.doc_.get())) fn(k, *v);
  });
}

std::vector<std::string> MapRef::keys(const ReadTxn& txn) const {
  std::vector<std::string> out;
  Type* t = resolve(txn);
  if (!t) return out;
  t->for_each_entry([&](const std::string& k, Item* item) {
    if (!item->deleted) out.push_back(k);
  });
  return out;
}

bool MapRef::set(WriteTxn& txn, std::string_view key, Any value) const {
  Type* t = resolve(txn);
  if (!t) return false;
  // Plain bytes are stored as binary content, while all other values go into a list of one.
  if (auto* b = std::get_if<Bytes>(&value.value)) {
    txn.doc_->map_set(t, key, ContentBinary{std::move(*b)});
  } else {
    ContentAny c;
    c.values.push_back(std::move(value));
    txn.doc_->map_set(t, key, std::move(c));
  }
  return true;
}

std::optional<MapRef> MapRef::insert_map(WriteTxn& txn, std::string_view key) const {
  Type* t = resolve(txn);
  if (!t) return std::nullopt;
  auto type = std::make_unique<Type>();
  type->type_ref = kTypeMap;
  ClientId client = txn.doc_->client_id;
  // Read before map_set, which gives the new item this clock and moves the state on.
  std::uint64_t clock = txn.doc_->get_state(client);
  txn.doc_->map_set(t, key, ContentType{std::move(type)});
  return MapRef(client, clock);
}

// Returns false only when the map itself is gone. A key that is absent or already deleted is not
// an error.
bool MapRef::remove(WriteTxn& txn, std::string_view key) const {
  Type* t = resolve(txn);
  if (!t) return false;
  MapEntry* e = t->find(key);
  if (e && e->item) txn.doc_->delete_item(e->item);
  return true;
}

// ---------------------------------------------------------------- transactions (public)

std::optional<MapRef> ReadTxn::find_map(std::string_view name) const {
  // Does not create the root, since a reader holds only the shared lock.
  if (!doc_->find_root(name)) return std::nullopt;
  return MapRef::root(std::string(name));
}

StateVector ReadTxn::state_vector() const { return doc_->state_vector(); }

Bytes ReadTxn::encode_state_as_update(const StateVector& remote) const {
  return doc_->encode_state_as_update(remote);
}

std::uint64_t ReadTxn::clock(ClientId client) const { return doc_->get_state(client); }

ClientUpdate ReadTxn::encode_client_update(ClientId client, std::uint64_t from, std::size_t budget,
                                           const DeleteSet* deletes, ByteView frame_head) const {
  return doc_->encode_client_update(client, from, budget, deletes, frame_head);
}

bool ReadTxn::has_pending() const {
  return !doc_->pending_structs.empty() || !doc_->pending_deletes.empty();
}

// The write lock is taken before the body runs, so `begin` records the state with no other
// transaction in between.
WriteTxn::WriteTxn(std::shared_ptr<DocState> doc, Origin origin)
    : ReadTxn(std::move(doc)), wlock_(doc_->mutex), open_(true) {
  doc_->begin(origin, true);
}

WriteTxn::WriteTxn(WriteTxn&& other) noexcept
    : ReadTxn(std::move(other)), wlock_(std::move(other.wlock_)), open_(other.open_) {
  // The moved-from transaction must not commit when it is destroyed, as the lock now belongs to
  // this one.
  other.open_ = false;
}

WriteTxn::~WriteTxn() { commit(); }

void WriteTxn::commit() {
  // The destructor calls this too, so a second call has to do nothing.
  if (!open_) return;
  open_ = false;
  // Local changes may be what waiting structs of a peer depend on.
  if (doc_->pending_ready()) doc_->retry_pending();
  // Observers run inside this call with the write lock still held. A callback that opens a
  // transaction on the same document would wait for itself.
  doc_->commit();
  wlock_.unlock();
}

MapRef WriteTxn::get_or_create_map(std::string_view name) {
  Type* t = doc_->root(name);
  if (t->type_ref == kTypeUnknown) t->type_ref = kTypeMap;
  return MapRef::root(std::string(name));
}

std::expected<void, CrdtError> WriteTxn::apply_update(ByteView update) {
  // Decoding finishes before anything is changed, so an update that cannot be read leaves the
  // document as it was.
  auto decoded = decode_update(update);
  if (!decoded) return std::unexpected(decoded.error());
  doc_->txn->local = false;
  doc_->apply_update(std::move(*decoded));
  // Bounds what a peer can make the document hold while dependencies are missing. Everything
  // waiting is dropped, including parts of earlier updates, but what was already integrated stays
  // and is committed despite the error.
  if (doc_->pending_struct_count > kMaxPendingStructs ||
      doc_->pending_delete_count > kMaxPendingDeleteRanges) {
    doc_->pending_structs.clear();
    doc_->pending_missing.clear();
    doc_->pending_deletes = DeleteSet{};
    doc_->pending_struct_count = doc_->pending_delete_count = 0;
    return std::unexpected(
        CrdtError::too_large("too much waiting for missing updates; the waiting part was dropped"));
  }
  return {};
}

// ---------------------------------------------------------------- Doc

Doc::Doc() : Doc(random_client_id()) {}
Doc::Doc(ClientId id) : state_(std::make_shared<DocState>(id)) {}

ClientId Doc::client_id() const { return state_->client_id; }

ReadTxn Doc::read() const {
  ReadTxn t(state_);
  // The shared lock moves along with the returned transaction, so writers wait until that is gone.
  t.lock_ = std::shared_lock(state_->mutex);
  return t;
}

WriteTxn Doc::write(Origin origin) { return WriteTxn(state_, origin); }

std::expected<void, CrdtError> Doc::apply_update(ByteView update, Origin origin) {
  // The transaction commits when it goes out of scope, on success and on error alike.
  auto txn = write(origin);
  return txn.apply_update(update);
}

Bytes Doc::encode_state_as_update(const StateVector& remote) const {
  return read().encode_state_as_update(remote);
}

StateVector Doc::state_vector() const { return read().state_vector(); }

Subscription Doc::observe_update(UpdateObserver observer) {
  std::lock_guard lock(state_->observers_mutex);
  // One counter numbers all three kinds of observers, so an id names exactly one entry across the
  // lists.
  auto id = state_->next_observer_id++;
  state_->observers.emplace_back(id, std::make_shared<UpdateObserver>(std::move(observer)));
  return Subscription(state_, id);
}

Subscription Doc::observe_changed_keys(std::string root, ChangedKeysObserver observer) {
  std::lock_guard lock(state_->observers_mutex);
  auto id = state_->next_observer_id++;
  state_->keys_observers.push_back(
      {id, std::move(root), std::make_shared<ChangedKeysObserver>(std::move(observer))});
  return Subscription(state_, id);
}

Subscription Doc::observe_commits(CommitObserver observer) {
  std::lock_guard lock(state_->observers_mutex);
  auto id = state_->next_observer_id++;
  state_->commit_observers.emplace_back(id, std::make_shared<CommitObserver>(std::move(observer)));
  return Subscription(state_, id);
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The subscription held so far is ended first, or its observer would stay registered with
    // nobody able to remove it.
    reset();
    doc_ = std::move(other.doc_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Subscription::~Subscription() { reset(); }

void Subscription::reset() {
  // The document is held weakly, so a subscription does not keep it alive and may outlast it. An
  // id of 0 means that nothing is held.
  if (auto doc = doc_.lock(); doc && id_ != 0) {
    std::lock_guard lock(doc->observers_mutex);
    std::erase_if(doc->observers, [&](auto& p) { return p.first == id_; });
    std::erase_if(doc->keys_observers, [&](auto& o) { return o.id == id_; });
    std::erase_if(doc->commit_observers, [&](auto& p) { return p.first == id_; });
  }
  id_ = 0;
  doc_.reset();
}

}  // namespace tolv::crdt

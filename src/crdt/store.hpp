// Internal model of a document (not part of the layer's interface): structs (items and
// garbage-collected ranges) per client, shared types, delete sets, the transaction state and
// the integration algorithm, all mirroring the data model of Yjs so that documents converge
// with JavaScript peers and encode byte for byte alike.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "crdt/doc.hpp"
#include "crdt/lib0.hpp"

namespace tolv::crdt {

struct Id {
  ClientId client = 0;
  std::uint64_t clock = 0;
  bool operator==(const Id&) const = default;
};

// Content kinds, numbered as on the wire.
enum ContentRef : std::uint8_t {
  kRefGc = 0,
  kRefDeleted = 1,
  kRefJson = 2,
  kRefBinary = 3,
  kRefString = 4,
  kRefEmbed = 5,
  kRefFormat = 6,
  kRefType = 7,
  kRefAny = 8,
  kRefDoc = 9,
  kRefSkip = 10,
};

// Type refs of shared types, numbered as on the wire.
enum TypeRef : std::uint8_t {
  kTypeArray = 0,
  kTypeMap = 1,
  kTypeText = 2,
  kTypeXmlElement = 3,
  kTypeXmlFragment = 4,
  kTypeXmlHook = 5,
  kTypeXmlText = 6,
  kTypeUnknown = 255,  // a root created by an update before anyone asked for its kind
};

struct Item;

// Memory for the large arrays of a document (its structs, a decoded update, the index of a
// big map); see doc.cpp.
void* allocate_block(std::size_t bytes);
void free_block(void* p, std::size_t bytes) noexcept;

template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_block(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { free_block(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const {
    return true;
  }
};

// Append-only storage whose elements never move: items and indexes point at them.
template <class T>
class StableList {
 public:
  T& push_back(T value) {
    if (chunks_.empty() || used_ == cap_) {
      cap_ = chunks_.empty() ? kFirst : std::min<std::size_t>(cap_ * 2, 4096);
      chunks_.push_back(std::make_unique<T[]>(cap_));
      used_ = 0;
    }
    T& slot = chunks_.back()[used_++];
    slot = std::move(value);
    return slot;
  }
  // In the order of insertion.
  template <class F>
  void for_each(F&& f) const {
    find_if([&](T& e) {
      f(e);
      return false;
    });
  }
  // The first element `pred` holds for, in the order of insertion; null when none.
  template <class P>
  T* find_if(P&& pred) const {
    std::size_t cap = kFirst;
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      std::size_t n = c + 1 == chunks_.size() ? used_ : cap;
      for (std::size_t i = 0; i < n; ++i) {
        if (pred(chunks_[c][i])) return &chunks_[c][i];
      }
      cap = std::min<std::size_t>(cap * 2, 4096);
    }
    return nullptr;
  }

 private:
  // Most maps of a document hold a few keys (a file's content and mode): small first.
  static constexpr std::size_t kFirst = 2;
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t used_ = 0, cap_ = 0;
};

// Hash of map keys: eight bytes per multiply-fold step (keys are short paths), seeded per
// process since keys come from peers.
std::size_t hash_key(std::string_view s);

// A key of a map type and the key's current struct (the rightmost of the key's run; null only
// while the first struct of the key is being integrated). Items of the key point here, so the
// key is stored and hashed once however many structs it sees.
struct MapEntry {
  std::string key;
  Item* item = nullptr;
};

struct Type {
  std::uint8_t type_ref = kTypeUnknown;
  std::string name;      // element or hook name of XML types
  Item* item = nullptr;  // the item holding this type; null for a root
  Item* start = nullptr;
  std::uint64_t length = 0;

  MapEntry* find(std::string_view key) const {
    if (keys_ < kIndexFrom) {
      return entries_.find_if([&](const MapEntry& e) { return e.key == key; });
    }
    auto it = index_.find(Key{key});
    return it == index_.end() ? nullptr : it->second;
  }
  // The key's entry, created when missing.
  MapEntry* entry(std::string_view key) {
    if (keys_ < kIndexFrom) {
      if (MapEntry* known = find(key)) return known;
      MapEntry* e = &entries_.push_back(MapEntry{std::string(key), nullptr});
      if (++keys_ == kIndexFrom) {
        entries_.for_each([&](MapEntry& k) { index_.emplace(Key{k.key}, &k); });
      }
      return e;
    }
    auto [it, fresh] = index_.try_emplace(Key{key}, nullptr);
    if (fresh) {
      MapEntry* e = &entries_.push_back(MapEntry{std::string(key), nullptr});
      ++keys_;
      // From now on keyed by the entry's own copy: the caller's text may not outlive the call.
      it->first.text = e->key;
      it->second = e;
    }
    return it->second;
  }
  // Entries that hold a struct, in the order their keys first appeared.
  template <class F>
  void for_each_entry(F&& f) const {
    entries_.for_each([&](const MapEntry& e) {
      if (e.item) f(e.key, e.item);
    });
  }

 private:
  struct Key {
    mutable std::string_view text;  // repointed to equal text only
    bool operator==(const Key& o) const { return text == o.text; }
  };
  struct KeyHash {
    using is_avalanching = void;
    std::size_t operator()(const Key& k) const { return hash_key(k.text); }
  };
  // A map of few keys is searched in order: a hash index would cost more memory than the keys.
  static constexpr std::size_t kIndexFrom = 8;
  std::size_t keys_ = 0;
  StableList<MapEntry> entries_;
  boost::unordered_flat_map<Key, MapEntry*, KeyHash, std::equal_to<Key>,
                            BlockAllocator<std::pair<const Key, MapEntry*>>>
      index_;
};

struct ContentDeleted {
  std::uint64_t len;
};
struct ContentJson {
  std::vector<std::string> values;
};  // raw JSON texts ("undefined" too)
struct ContentBinary {
  Bytes bytes;
};
struct ContentString {
  std::string utf8;
  std::uint64_t len16;
};
struct ContentEmbed {
  std::string json;
};
struct ContentFormat {
  ContentFormat(std::string_view key, std::string_view json)
      : text(std::string(key).append(json)), key_size(static_cast<std::uint32_t>(key.size())) {}
  std::string_view key() const { return std::string_view(text).substr(0, key_size); }
  std::string_view json() const { return std::string_view(text).substr(key_size); }

  std::string text;  // the key, then the JSON value: one allocation, a small content
  std::uint32_t key_size;
};
struct ContentType {
  std::unique_ptr<Type> type;
};
// Values of an any content; one value (what a map entry holds) is kept inline, two or more as
// one array.
class AnyList {
 public:
  AnyList() = default;
  explicit AnyList(std::vector<Any> values);
  AnyList(AnyList&& o) noexcept : value_(std::move(o.value_)), n_(std::exchange(o.n_, 0)) {
    o.value_ = Any();
  }
  AnyList& operator=(AnyList&& o) noexcept {
    value_ = std::move(o.value_);
    n_ = std::exchange(o.n_, 0);
    o.value_ = Any();
    return *this;
  }

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Any* begin() const { return n_ <= 1 ? &value_ : many().data(); }
  const Any* end() const { return begin() + n_; }
  const Any& operator[](std::size_t i) const { return begin()[i]; }
  const Any& back() const { return begin()[n_ - 1]; }
  void push_back(Any v);
  // Moves the values from `offset` on into a new list.
  AnyList split(std::size_t offset);
  void append(AnyList&& other);

 private:
  const Any::Array& many() const { return std::get<Any::Array>(value_.value); }
  Any::Array& many() { return std::get<Any::Array>(value_.value); }
  // Turns a list of one value into an array of it.
  void spread();

  Any value_;  // the value while there is at most one, else the array of all values
  std::uint32_t n_ = 0;
};

struct ContentAny {
  AnyList values;
};
struct ContentDoc {
  std::string guid;
  std::unique_ptr<Any> opts;  // boxed: rare, and inline it would widen every struct
};

using Content = std::variant<ContentDeleted, ContentJson, ContentBinary, ContentString,
                             ContentEmbed, ContentFormat, ContentType, ContentAny, ContentDoc>;

std::uint8_t content_ref(const Content& c);
std::uint64_t content_length(const Content& c);
bool content_countable(const Content& c);

// A struct of the store: an item, or a garbage-collected range (is_gc).
struct Item {
  Id id;
  std::uint64_t length = 0;
  bool is_gc = false;
  bool deleted = false;
  bool keep = false;
  bool has_origin = false;
  bool has_right_origin = false;
  Id origin;
  Id right_origin;
  Item* left = nullptr;
  Item* right = nullptr;
  Type* parent = nullptr;
  MapEntry* parent_sub = nullptr;  // the key in the parent map; null for list items
  Content content{ContentDeleted{0}};

  Id last_id() const { return {id.client, id.clock + length - 1}; }
  bool countable() const { return !is_gc && content_countable(content); }
};

// A struct as decoded from an update, not yet integrated.
struct StructRef {
  StructRef() : parent_id{} {}

  Id id;
  std::uint64_t length = 0;
  Id origin, right_origin;
  // The parent: a root's name or the id of the item holding it, as `parent_kind` says. Texts of
  // the struct are views into the update being applied, or into `owned` when the text had to be
  // repaired or the struct outlives the update (see `own`).
  union {
    Id parent_id;
    std::string_view parent_name;
  };
  std::string_view parent_sub;
  std::unique_ptr<std::array<std::string, 2>> owned;
  Content content{ContentDeleted{0}};
  enum Kind : std::uint8_t { kGc, kSkip, kItem } kind = kItem;
  enum ParentKind : std::uint8_t { kNoParent, kRootParent, kIdParent } parent_kind = kNoParent;
  bool has_origin = false, has_right_origin = false, has_parent_sub = false;

  // Copies the texts that are still views into the update's bytes.
  void own() {
    if (!owned) owned = std::make_unique<std::array<std::string, 2>>();
    auto& o = *owned;
    if (parent_kind == kRootParent && parent_name.data() != o[0].data()) {
      parent_name = o[0] = parent_name;
    }
    if (parent_sub.data() != o[1].data()) parent_sub = o[1] = parent_sub;
  }
};

using Refs = std::vector<StructRef, BlockAllocator<StructRef>>;

struct DecodedUpdate {
  std::map<ClientId, Refs> structs;
  DeleteSet deletes;
};

struct TxnState {
  std::unordered_map<ClientId, std::uint64_t> before_state;
  DeleteSet delete_set;
  std::vector<Id> merge_structs;
  // Structs unlinked during the transaction are freed only at its end, when nothing can point
  // at them any more.
  std::vector<Item*> graveyard;
  std::vector<std::unique_ptr<Type>> dead_types;
  Origin origin = kLocalOrigin;
  bool local = true;
};

// Neighbours and parent of a struct ref, found once its dependencies are all present.
struct Resolved {
  Item* left = nullptr;
  Item* right = nullptr;
  Type* parent = nullptr;
  bool has_parent_sub = false;
  std::string_view parent_sub;
  MapEntry* entry = nullptr;  // the key's entry in `parent`, when taken from a neighbour
};

// Owns the memory of a document's structs: slots in blocks, reused through a free list, so
// that building or loading a document does not allocate per struct.
class ItemPool {
 public:
  ItemPool() = default;
  ItemPool(const ItemPool&) = delete;
  ItemPool& operator=(const ItemPool&) = delete;
  ~ItemPool() {
    for (auto& [block, n] : blocks_) free_block(block, n * sizeof(Slot));
  }

  Item* make() {
    Slot* s = free_;
    if (s) {
      free_ = s->next;
    } else {
      if (blocks_.empty() || used_ == blocks_.back().second) {
        // Growing to blocks of 2 MiB: small documents stay small.
        constexpr std::size_t kMax = (std::size_t{2} << 20) / sizeof(Slot);
        std::size_t n = blocks_.empty() ? 16 : std::min(blocks_.back().second * 2, kMax);
        blocks_.emplace_back(static_cast<Slot*>(allocate_block(n * sizeof(Slot))), n);
        used_ = 0;
      }
      s = blocks_.back().first + used_++;
    }
    return ::new (static_cast<void*>(s)) Item();
  }
  void release(Item* item) {
    std::destroy_at(item);
    Slot* s = reinterpret_cast<Slot*>(item);
    s->next = free_;
    free_ = s;
  }

 private:
  union Slot {
    Slot* next;
    alignas(Item) unsigned char bytes[sizeof(Item)];
  };
  std::vector<std::pair<Slot*, std::size_t>> blocks_;
  std::size_t used_ = 0;
  Slot* free_ = nullptr;
};

using Structs = std::vector<Item*, BlockAllocator<Item*>>;

// A number no other call in the process returns.
std::uint64_t new_epoch();

struct DocState : std::enable_shared_from_this<DocState> {
  explicit DocState(ClientId id) : client_id(id) {}
  ~DocState();

  ClientId client_id;
  bool gc = true;
  std::shared_mutex mutex;
  ItemPool pool;  // declared before the structs: it outlives them
  // The structs of each client by clock, owned by `pool`.
  std::unordered_map<ClientId, Structs> clients;
  std::unordered_map<std::string, std::unique_ptr<Type>> share;
  // Most structs of an update or a transaction come from one client and have one root parent.
  ClientId last_client = 0;
  Structs* last_structs = nullptr;
  Type* last_root = nullptr;
  // Structs waiting for missing dependencies, by client and clock (never overlapping; cut and
  // joined as Yjs's update of waiting structs is), and per client the clock after which
  // something they wait for is still missing (Yjs's missing state vector).
  std::map<ClientId, std::map<std::uint64_t, StructRef>> pending_structs;
  std::map<ClientId, std::uint64_t> pending_missing;
  std::size_t pending_struct_count = 0;
  DeleteSet pending_deletes;
  std::size_t pending_delete_count = 0;

  std::mutex observers_mutex;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<UpdateObserver>>> observers;
  struct KeysObserver {
    std::uint64_t id;
    std::string root;
    std::shared_ptr<ChangedKeysObserver> fn;
  };
  std::vector<KeysObserver> keys_observers;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<CommitObserver>>> commit_observers;
  std::uint64_t next_observer_id = 1;

  std::optional<TxnState> txn;  // the open write transaction
  // Changes with every commit (structs are freed only inside one), and is never the same in two
  // documents or two states of one: a reference that saw it may keep what it found.
  std::uint64_t commits = new_epoch();

  // Store.
  std::uint64_t get_state(ClientId c) const;
  StateVector state_vector() const;
  Structs& structs_of(ClientId c);  // creates
  const Structs* find_structs(ClientId c) const;
  std::size_t find_index(const Structs& structs, std::uint64_t clock) const;
  Item* find_struct(Id id);  // null when not in the store
  Item* get_item_clean_end(Id id);
  Item* get_item_clean_start(Id id);
  Item* split_item(Item* left, std::uint64_t diff);
  void add_struct(Item* s);
  Type* root(std::string_view name);  // creates
  // Null when missing. Readers share the document: this only reads the cache of `root`.
  Type* find_root(std::string_view name) const;

  // Integration.
  std::optional<ClientId> get_missing(StructRef& ref, Resolved& out);
  void integrate(StructRef& ref, std::uint64_t offset, Resolved r);
  void integrate_item(Item* item);
  void delete_item(Item* item);
  void gc_item(Item* item, bool parent_gcd);
  void apply_update(DecodedUpdate update);
  // Integrates what it can; answers the rest and records what that waits for in `missing`.
  std::map<ClientId, Refs> integrate_structs(std::map<ClientId, Refs>& structs,
                                             std::map<ClientId, std::uint64_t>& missing);
  // Adds structs to those waiting; true when a dependency they waited for has arrived.
  bool hold_back(std::map<ClientId, Refs> rest, const std::map<ClientId, std::uint64_t>& missing);
  void merge_pending(std::map<ClientId, Refs>& rest);
  void apply_pending_deletes(const DeleteSet& incoming);
  // True when something the waiting structs depend on has arrived.
  bool pending_ready() const;
  void retry_pending();
  void apply_delete_set(const DeleteSet& ds, DeleteSet& unapplied);

  // Transactions.
  void begin(Origin origin, bool local);
  void commit();
  void try_merge_with_lefts(Structs& structs, std::size_t pos, std::size_t& merged);
  // Tells the keys observers what the open transaction changed; before anything is collected
  // or merged, while every struct still knows its parent.
  void notify_changed_keys();

  // Encoding.
  void write_structs(Encoder& enc, const std::unordered_map<ClientId, std::uint64_t>& sm) const;
  DeleteSet delete_set_from_store() const;
  Bytes encode_state_as_update(const StateVector& remote) const;
  ClientUpdate encode_client_update(ClientId client, std::uint64_t from, std::size_t budget,
                                    const DeleteSet* deletes, ByteView frame_head) const;
  Bytes encode_state_with_pending(const StateVector& remote) const;

  // Maps.
  void map_set(Type* parent, std::string_view key, Content content);
};

std::expected<DecodedUpdate, CrdtError> decode_update(ByteView bytes);
void write_delete_set(Encoder& enc, const DeleteSet& ds);
void write_item(Encoder& enc, const Item& item, std::uint64_t offset, const DocState& doc);
// With the flag of the parent's key given (see `encode_state_with_pending`).
void write_item(Encoder& enc, const Item& item, std::uint64_t offset, bool has_parent_sub);

}  // namespace tolv::crdt

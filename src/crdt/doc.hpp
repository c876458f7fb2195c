// A Yjs-compatible CRDT document: root and nested maps, read and write transactions, the
// version-1 update encoding, state vectors, pending updates and update observers.
//
// `Doc` is a handle: copies share one document. The document serialises its transactions
// itself and may be used from any thread: any number of `ReadTxn` at once, or one `WriteTxn`
// (which waits for the others). A transaction must not be held across a suspension point of a
// coroutine that other work on the same thread could interleave with, and a thread must not
// open a second transaction while it holds one (it would wait for itself).
//
// Update observers run on the committing thread inside the commit, with the document still
// locked: they must only copy, signal or enqueue, never open a transaction.
//
// Outside bytes (updates, state vectors) are never trusted: any byte string either is applied
// or yields a `CrdtError` and leaves the document unchanged; memory held for updates that wait
// for missing dependencies is bounded (see `kMaxPendingStructs`).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crdt/error.hpp"
#include "crdt/lib0.hpp"

namespace tolv::crdt {

using ClientId = std::uint64_t;

// Tells the update observers who committed a transaction. 0 is a plain local change; a sync
// handler passes its own tag when it applies remote updates so that its observer can skip them.
using Origin = std::uint64_t;
inline constexpr Origin kLocalOrigin = 0;

// Fixed bounds on state held for not-yet-applicable input.
inline constexpr std::size_t kMaxPendingStructs = 1 << 20;
inline constexpr std::size_t kMaxPendingDeleteRanges = 1 << 20;

// client -> number of structs seen from it (the next expected clock).
class StateVector {
 public:
  std::uint64_t get(ClientId client) const {
    auto it = clocks_.find(client);
    return it == clocks_.end() ? 0 : it->second;
  }
  void set(ClientId client, std::uint64_t clock) { clocks_[client] = clock; }
  const std::map<ClientId, std::uint64_t>& clocks() const { return clocks_; }
  bool operator==(const StateVector&) const = default;

  // Version-1 encoding: count, then (client, clock) pairs, highest client first.
  Bytes encode() const;
  static std::expected<StateVector, CrdtError> decode(ByteView bytes);

 private:
  std::map<ClientId, std::uint64_t> clocks_;
};

// Deleted clock ranges per client, as an update's delete set carries them.
struct DeleteRange {
  std::uint64_t clock, len;
};
// client -> ranges; sorted and merged by `sort_and_merge`.
struct DeleteSet {
  std::map<ClientId, std::vector<DeleteRange>> clients;
  void add(ClientId c, std::uint64_t clock, std::uint64_t len) {
    clients[c].push_back({clock, len});
  }
  // Takes in `other`'s ranges: the clients it names are sorted and merged after; the others
  // are left as they were (sorted and merged, when this set was).
  void merge(const DeleteSet& other);
  void sort_and_merge();
  bool empty() const { return clients.empty(); }
};

// One client's structs over a range of its clocks, with a delete set, as one update.
struct ClientUpdate {
  Bytes update;
  // The clock after the last struct it holds (where the next such update would start).
  std::uint64_t end = 0;
  // Whether it reaches the client's last struct, and so carries the delete set given.
  bool last = true;
};

class Doc;
class ReadTxn;
class WriteTxn;
struct DocState;
struct Type;

// A reference to a map type of a document: a root map by name, or a nested map by the id of
// the item that holds it. It stays valid across transactions; once the nested map has been
// deleted and collected, reads see an empty map and writes do nothing.
class MapRef {
 public:
  static MapRef root(std::string name) { return MapRef(std::move(name)); }

  // Reads (any transaction).
  std::optional<class Value> get(const ReadTxn& txn, std::string_view key) const;
  bool contains(const ReadTxn& txn, std::string_view key) const;
  std::size_t size(const ReadTxn& txn) const;
  // Live entries, in no fixed order.
  void for_each(const ReadTxn& txn,
                const std::function<void(std::string_view key, const Value& value)>& fn) const;
  std::vector<std::string> keys(const ReadTxn& txn) const;
  // Whether the key's live value is the first the key ever held here: it was set without
  // replacing anything (a value set again, also after a removal, names the one before it, and
  // that holds in every document the update reaches). False for a missing key.
  bool holds_first_value(const ReadTxn& txn, std::string_view key) const;

  // Writes. Each returns false (and changes nothing) when the map no longer exists.
  bool set(WriteTxn& txn, std::string_view key, Any value) const;
  // Inserts a new, empty nested map under key, replacing any value; returns it.
  std::optional<MapRef> insert_map(WriteTxn& txn, std::string_view key) const;
  // Removes the key; a missing key is no error. Removing a nested map deletes its children.
  bool remove(WriteTxn& txn, std::string_view key) const;

  bool operator==(const MapRef& o) const {
    return is_root_ == o.is_root_ && root_name_ == o.root_name_ && client_ == o.client_ &&
           clock_ == o.clock_;
  }
  bool is_root() const { return is_root_; }
  const std::string& root_name() const { return root_name_; }

 private:
  friend struct DocState;
  friend class OtherType;
  friend std::optional<class Value> value_of(const struct Item* item, const struct DocState* doc);
  explicit MapRef(std::string name) : is_root_(true), root_name_(std::move(name)) {}
  MapRef(ClientId client, std::uint64_t clock) : is_root_(false), client_(client), clock_(clock) {}
  Type* resolve(const ReadTxn& txn) const;

  bool is_root_ = true;
  std::string root_name_;
  ClientId client_ = 0;
  std::uint64_t clock_ = 0;
  // The item holding the map, as a read found it, and the document's epoch then: until
  // the next commit no struct is freed, so it saves the search by id.
  const struct Item* found_ = nullptr;
  const struct DocState* found_in_ = nullptr;
  std::uint64_t found_at_ = 0;
};

class Value;
struct Item;

// A read-only view of a nested shared type other than a map (array, text, XML, sub-document),
// which this library carries but does not edit: enough to show a peer's values. Like MapRef it
// refers to the type by the id of the item holding it; once that is deleted it reads as empty.
class OtherType {
 public:
  // Wire numbers: 0 array, 2 text, 3 XML element, 4 XML fragment, 5 XML hook, 6 XML text;
  // 255 for a sub-document.
  std::uint8_t type_ref = 0;
  // The sub-document's guid (sub-documents only).
  std::string guid;

  // Live elements in order (arrays, XML fragments and elements' children). Nested types
  // appear as values of their own.
  std::vector<Value> elements(const ReadTxn& txn) const;
  // The string of a text or XML text, formatting left out.
  std::string text(const ReadTxn& txn) const;
  // The keyed entries: XML attributes, or a hook's map.
  std::optional<MapRef> entries(const ReadTxn& txn) const;
  // The name of an XML element or hook.
  std::string name(const ReadTxn& txn) const;

 private:
  friend struct DocState;
  friend std::optional<Value> value_of(const Item* item, const DocState* doc);
  ClientId client_ = 0;
  std::uint64_t clock_ = 0;
  Type* resolve(const ReadTxn& txn) const;
};

// A live value of a map entry: a plain value (texts, numbers, BigInts, byte arrays, ...), a
// nested map, or another shared type (array, text, XML, sub-document).
class Value {
 public:
  using OtherType = crdt::OtherType;
  std::variant<Any, MapRef, OtherType> v;

  const Any* any() const { return std::get_if<Any>(&v); }
  const MapRef* map() const { return std::get_if<MapRef>(&v); }
  const OtherType* other() const { return std::get_if<OtherType>(&v); }
};

// A registration of an update observer; dropping it removes the observer.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  friend class Doc;
  Subscription(std::weak_ptr<DocState> doc, std::uint64_t id) : doc_(std::move(doc)), id_(id) {}
  void reset();
  std::weak_ptr<DocState> doc_;
  std::uint64_t id_ = 0;
};

// Called with the version-1 update of each committed transaction that changed the document.
using UpdateObserver = std::function<void(ByteView update, Origin origin)>;
// Called with the keys of one root map that a committed transaction changed: a key whose value
// was set, replaced or removed, or under which anything inside a nested value (a nested map's
// entries, at any depth) was. Each key once, in no fixed order; the views last for the call.
using ChangedKeysObserver =
    std::function<void(const std::vector<std::string_view>& keys, Origin origin)>;
// Called, inside each commit that changed the document, with what it deleted (sorted and
// merged; often empty). Cheaper than an update observer: nothing is encoded for it.
using CommitObserver = std::function<void(const DeleteSet& deleted, Origin origin)>;

class ReadTxn {
 public:
  ReadTxn(ReadTxn&&) noexcept = default;
  ReadTxn(const ReadTxn&) = delete;
  virtual ~ReadTxn() = default;

  // The root map of that name, or none when the document has no root of that name.
  std::optional<MapRef> find_map(std::string_view name) const;
  StateVector state_vector() const;
  // All structs the remote (at state vector `remote`) lacks, plus the whole delete set.
  Bytes encode_state_as_update(const StateVector& remote = {}) const;
  // The next clock of `client`: how many of its structs the document holds.
  std::uint64_t clock(ClientId client) const;
  // The structs of `client` from clock `from` on, as far as the first whose encoding takes the
  // structs' bytes to `budget` or past it (at least one, when there is any), and a delete set:
  // `deletes` when the update reaches the client's last struct (or it has none past `from`),
  // else an empty one (see `ClientUpdate::last`). Values written over go as what the document
  // keeps of them (their length), so the update of a range that held many replaced values is
  // about as large as what is left of them. Structs waiting for dependencies are left out.
  // With a `frame_head`, `ClientUpdate::update` is a whole message: the head, then the update as
  // a length-prefixed byte string (`kSyncUpdateHead` makes it a sync update message), so that a
  // message of a large update is built without copying the update again.
  ClientUpdate encode_client_update(ClientId client, std::uint64_t from, std::size_t budget,
                                    const DeleteSet* deletes, ByteView frame_head = {}) const;
  // True while updates wait for missing dependencies.
  bool has_pending() const;

 protected:
  friend class MapRef;
  friend class OtherType;
  friend class Doc;
  ReadTxn(std::shared_ptr<DocState> doc) : doc_(std::move(doc)) {}
  std::shared_ptr<DocState> doc_;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

class WriteTxn : public ReadTxn {
 public:
  WriteTxn(WriteTxn&&) noexcept;
  ~WriteTxn() override;  // commits

  // The root map of that name, created when missing.
  MapRef get_or_create_map(std::string_view name);
  // Applies a version-1 update from a peer. On error nothing was changed.
  std::expected<void, CrdtError> apply_update(ByteView update);
  // Ends the transaction now: cleans up, then runs the update observers.
  void commit();

 private:
  friend class Doc;
  friend class MapRef;
  WriteTxn(std::shared_ptr<DocState> doc, Origin origin);
  std::unique_lock<std::shared_mutex> wlock_;
  bool open_ = false;
};

class Doc {
 public:
  // A new, empty document with a random 32-bit client id (as Yjs picks them).
  Doc();
  explicit Doc(ClientId client_id);

  ClientId client_id() const;

  ReadTxn read() const;
  WriteTxn write(Origin origin = kLocalOrigin);

  // Convenience: one transaction each.
  std::expected<void, CrdtError> apply_update(ByteView update, Origin origin = kLocalOrigin);
  Bytes encode_state_as_update(const StateVector& remote = {}) const;
  StateVector state_vector() const;

  // Registers an observer of committed updates; it stays until the subscription is dropped.
  // Registration never waits for a transaction.
  [[nodiscard]] Subscription observe_update(UpdateObserver observer);
  // Registers an observer of the keys of the root map `root` that committed transactions
  // changed, local or applied from peers (structs that waited for their dependencies count in
  // the transaction that applies them). It runs inside the commit like update observers, and
  // only for transactions that changed at least one such key.
  [[nodiscard]] Subscription observe_changed_keys(std::string root, ChangedKeysObserver observer);
  // Registers an observer of every commit that changed the document (see `CommitObserver`).
  [[nodiscard]] Subscription observe_commits(CommitObserver observer);

 private:
  std::shared_ptr<DocState> state_;
};

}  // namespace tolv::crdt

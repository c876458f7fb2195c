// Internal model of a document (not part of the layer's interface): structs (items and
// garbage-collected ranges) per client, shared types, delete sets, the transaction state and
// the integration algorithm, all mirroring the data model of Yjs so that documents converge
// with JavaScript peers and encode byte for byte alike.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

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

struct Type {
  std::uint8_t type_ref = kTypeUnknown;
  std::string name;      // element or hook name of XML types
  Item* item = nullptr;  // the item holding this type; null for a root
  Item* start = nullptr;
  std::unordered_map<std::string, Item*> map;
  std::uint64_t length = 0;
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
  std::string key;
  std::string json;
};
struct ContentType {
  std::unique_ptr<Type> type;
};
struct ContentAny {
  std::vector<Any> values;
};
struct ContentDoc {
  std::string guid;
  Any opts;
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
  std::optional<std::string> parent_sub;
  Content content{ContentDeleted{0}};

  Id last_id() const { return {id.client, id.clock + length - 1}; }
  bool countable() const { return !is_gc && content_countable(content); }
};

// A struct as decoded from an update, not yet integrated.
struct StructRef {
  enum Kind : std::uint8_t { kGc, kSkip, kItem } kind = kItem;
  Id id;
  std::uint64_t length = 0;
  bool has_origin = false, has_right_origin = false;
  Id origin, right_origin;
  enum ParentKind : std::uint8_t { kNoParent, kRootParent, kIdParent } parent_kind = kNoParent;
  std::string parent_name;
  Id parent_id;
  std::optional<std::string> parent_sub;
  Content content{ContentDeleted{0}};
};

struct DeleteRange {
  std::uint64_t clock, len;
};
// client -> ranges; sorted and merged by `sort_and_merge`.
struct DeleteSet {
  std::map<ClientId, std::vector<DeleteRange>> clients;
  void add(ClientId c, std::uint64_t clock, std::uint64_t len) {
    clients[c].push_back({clock, len});
  }
  void sort_and_merge();
  bool empty() const { return clients.empty(); }
};

struct DecodedUpdate {
  std::map<ClientId, std::vector<StructRef>> structs;
  DeleteSet deletes;
};

struct TxnState {
  std::unordered_map<ClientId, std::uint64_t> before_state;
  DeleteSet delete_set;
  std::vector<Id> merge_structs;
  // Structs unlinked during the transaction are freed only at its end, when nothing can point
  // at them any more.
  std::vector<std::unique_ptr<Item>> graveyard;
  std::vector<std::unique_ptr<Type>> dead_types;
  Origin origin = kLocalOrigin;
  bool local = true;
};

// Neighbours and parent of a struct ref, found once its dependencies are all present.
struct Resolved {
  Item* left = nullptr;
  Item* right = nullptr;
  Type* parent = nullptr;
  std::optional<std::string> parent_sub;
};

struct DocState : std::enable_shared_from_this<DocState> {
  explicit DocState(ClientId id) : client_id(id) {}

  ClientId client_id;
  bool gc = true;
  std::shared_mutex mutex;
  std::unordered_map<ClientId, std::vector<std::unique_ptr<Item>>> clients;
  std::unordered_map<std::string, std::unique_ptr<Type>> share;
  // Structs waiting for missing dependencies, by client and clock, and per client the clock
  // after which something they wait for is still missing (Yjs's missing state vector).
  std::map<ClientId, std::map<std::uint64_t, StructRef>> pending_structs;
  std::map<ClientId, std::uint64_t> pending_missing;
  std::size_t pending_struct_count = 0;
  DeleteSet pending_deletes;
  std::size_t pending_delete_count = 0;

  std::mutex observers_mutex;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<UpdateObserver>>> observers;
  std::uint64_t next_observer_id = 1;

  std::optional<TxnState> txn;  // the open write transaction

  // Store.
  std::uint64_t get_state(ClientId c) const;
  StateVector state_vector() const;
  std::size_t find_index(const std::vector<std::unique_ptr<Item>>& structs,
                         std::uint64_t clock) const;
  Item* find_struct(Id id);  // null when not in the store
  Item* get_item_clean_end(Id id);
  Item* get_item_clean_start(Id id);
  Item* split_item(Item* left, std::uint64_t diff);
  void add_struct(std::unique_ptr<Item> s);
  Type* root(const std::string& name);  // creates

  // Integration.
  std::optional<ClientId> get_missing(StructRef& ref, Resolved& out);
  void integrate(StructRef& ref, std::uint64_t offset, Resolved r);
  void integrate_item(std::unique_ptr<Item> item);
  void delete_item(Item* item);
  void gc_item(Item* item, bool parent_gcd);
  void apply_update(DecodedUpdate update);
  // Integrates what it can; answers the rest and records what that waits for in `missing`.
  std::map<ClientId, std::vector<StructRef>> integrate_structs(
      std::map<ClientId, std::vector<StructRef>>& structs,
      std::map<ClientId, std::uint64_t>& missing);
  // Adds structs to those waiting; true when a dependency they waited for has arrived.
  bool hold_back(std::map<ClientId, std::vector<StructRef>> rest,
                 const std::map<ClientId, std::uint64_t>& missing);
  void apply_pending_deletes(const DeleteSet& incoming);
  // True when something the waiting structs depend on has arrived.
  bool pending_ready() const;
  void retry_pending();
  void apply_delete_set(const DeleteSet& ds, DeleteSet& unapplied);

  // Transactions.
  void begin(Origin origin, bool local);
  void commit();
  void try_merge_with_lefts(std::vector<std::unique_ptr<Item>>& structs, std::size_t pos,
                            std::size_t& merged);

  // Encoding.
  void write_structs(Encoder& enc, const std::unordered_map<ClientId, std::uint64_t>& sm) const;
  DeleteSet delete_set_from_store() const;
  Bytes encode_state_as_update(const StateVector& remote) const;

  // Maps.
  void map_set(Type* parent, std::string_view key, Content content);
};

std::expected<DecodedUpdate, CrdtError> decode_update(ByteView bytes);
void write_delete_set(Encoder& enc, const DeleteSet& ds);
void write_item(Encoder& enc, const Item& item, std::uint64_t offset, const DocState& doc);

}  // namespace tolv::crdt

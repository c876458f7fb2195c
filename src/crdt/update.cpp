// The version-1 update encoding: decoding of structs and delete sets from outside bytes, and
// encoding of structs, delete sets and state vectors exactly as Yjs writes them.
#include <algorithm>
#include <functional>
#include <map>

#include "crdt/store.hpp"
#include "crdt/update_merge.hpp"

namespace tolv::crdt {
namespace {

[[noreturn]] void fail(const char* what) { throw DecodeFailure{what}; }

std::uint64_t checked_end(std::uint64_t clock, std::uint64_t len) {
  if (len > kMaxSafeInteger - clock) fail("clock out of range");
  return clock + len;
}

Id read_id(Decoder& d) {
  Id id;
  id.client = d.read_var_uint();
  id.clock = d.read_var_uint();
  return id;
}

// A text of a struct: a view into the update when it is plain ASCII (no repair needed), else
// its repaired copy kept in the struct.
std::string_view read_text(Decoder& d, StructRef& ref, int slot) {
  std::string_view raw = d.read_var_string_raw();
  if (is_ascii(raw)) return raw;
  if (!ref.owned) ref.owned = std::make_unique<std::array<std::string, 2>>();
  (*ref.owned)[slot] = sanitize_utf8(raw);
  return (*ref.owned)[slot];
}

Content read_content(Decoder& d, std::uint8_t ref) {
  switch (ref) {
    case kRefDeleted:
      return ContentDeleted{d.read_var_uint()};
    case kRefJson: {
      auto n = d.read_var_uint();
      ContentJson c;
      for (std::uint64_t i = 0; i < n; ++i) c.values.push_back(d.read_var_string());
      return c;
    }
    case kRefBinary: {
      auto b = d.read_var_bytes();
      return ContentBinary{Bytes(b.begin(), b.end())};
    }
    case kRefString: {
      auto s = d.read_var_string();
      auto len = utf16_length(s);
      return ContentString{std::move(s), len};
    }
    case kRefEmbed:
      return ContentEmbed{d.read_var_string()};
    case kRefFormat: {
      auto key = d.read_var_string();
      return ContentFormat(key, d.read_var_string());
    }
    case kRefType: {
      auto type = std::make_unique<Type>();
      auto ref_no = d.read_var_uint();
      if (ref_no > kTypeXmlText) fail("unknown type kind");
      type->type_ref = static_cast<std::uint8_t>(ref_no);
      if (ref_no == kTypeXmlElement || ref_no == kTypeXmlHook) type->name = d.read_var_string();
      return ContentType{std::move(type)};
    }
    case kRefAny: {
      auto n = d.read_var_uint();
      if (n == 1) {
        ContentAny c;
        c.values.push_back(d.read_any());
        return c;
      }
      std::vector<Any> values;
      // Every value takes at least one byte.
      values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, d.remaining())));
      for (std::uint64_t i = 0; i < n; ++i) values.push_back(d.read_any());
      return ContentAny{AnyList(std::move(values))};
    }
    case kRefDoc: {
      auto guid = d.read_var_string();
      return ContentDoc{std::move(guid), std::make_unique<Any>(d.read_any())};
    }
    default:
      fail("unknown content kind");
  }
}

void check_earlier(const Id& self, const Id& ref) {
  // Every reference points at something that existed when the struct was made; within one
  // client that is a smaller clock. Anything else would make integration loop or misread.
  if (ref.client == self.client && ref.clock >= self.clock) fail("struct refers to its future");
}

void read_structs(Decoder& d, DecodedUpdate& out) {
  auto clients = d.read_var_uint();
  for (std::uint64_t c = 0; c < clients; ++c) {
    auto count = d.read_var_uint();
    ClientId client = d.read_var_uint();
    std::uint64_t clock = d.read_var_uint();
    Refs refs;
    // Every struct takes at least one byte, so the input bounds the reservation.
    refs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, d.remaining())));
    for (std::uint64_t i = 0; i < count; ++i) {
      StructRef& ref = refs.emplace_back();
      ref.id = {client, clock};
      std::uint8_t info = d.read_u8();
      std::uint8_t kind = info & 0x1F;
      if (kind == kRefGc || kind == kRefSkip) {
        ref.kind = kind == kRefGc ? StructRef::kGc : StructRef::kSkip;
        ref.length = d.read_var_uint();
      } else {
        ref.kind = StructRef::kItem;
        if (info & 0x80) {
          ref.has_origin = true;
          ref.origin = read_id(d);
          check_earlier(ref.id, ref.origin);
        }
        if (info & 0x40) {
          ref.has_right_origin = true;
          ref.right_origin = read_id(d);
          check_earlier(ref.id, ref.right_origin);
        }
        if ((info & 0xC0) == 0) {
          if (d.read_var_uint() != 0) {
            ref.parent_kind = StructRef::kRootParent;
            ref.parent_name = read_text(d, ref, 0);
          } else {
            ref.parent_kind = StructRef::kIdParent;
            ref.parent_id = read_id(d);
            check_earlier(ref.id, ref.parent_id);
          }
          if (info & 0x20) {
            ref.has_parent_sub = true;
            ref.parent_sub = read_text(d, ref, 1);
          }
        }
        ref.content = read_content(d, kind);
        ref.length = content_length(ref.content);
      }
      if (ref.length == 0) fail("empty struct");
      clock = checked_end(clock, ref.length);
    }
    // A client listed twice: the later list wins, as in Yjs.
    out.structs[client] = std::move(refs);
  }
}

void write_content(Encoder& e, const Content& content, std::uint64_t offset) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ContentDeleted>) {
          e.write_var_uint(c.len - offset);
        } else if constexpr (std::is_same_v<T, ContentJson>) {
          e.write_var_uint(c.values.size() - offset);
          for (std::size_t i = offset; i < c.values.size(); ++i) e.write_var_string(c.values[i]);
        } else if constexpr (std::is_same_v<T, ContentBinary>) {
          e.write_var_bytes(c.bytes);
        } else if constexpr (std::is_same_v<T, ContentString>) {
          if (offset == 0) {
            e.write_var_string(c.utf8);
          } else {
            e.write_var_string(split_utf16(c.utf8, offset).second);
          }
        } else if constexpr (std::is_same_v<T, ContentEmbed>) {
          e.write_var_string(c.json);
        } else if constexpr (std::is_same_v<T, ContentFormat>) {
          e.write_var_string(c.key());
          e.write_var_string(c.json());
        } else if constexpr (std::is_same_v<T, ContentType>) {
          e.write_var_uint(c.type->type_ref);
          if (c.type->type_ref == kTypeXmlElement || c.type->type_ref == kTypeXmlHook) {
            e.write_var_string(c.type->name);
          }
        } else if constexpr (std::is_same_v<T, ContentAny>) {
          e.write_var_uint(c.values.size() - offset);
          for (std::size_t i = offset; i < c.values.size(); ++i) e.write_any(c.values[i]);
        } else {
          e.write_var_string(c.guid);
          e.write_any(*c.opts);
        }
      },
      content);
}

}  // namespace

std::uint8_t content_ref(const Content& c) {
  static constexpr std::uint8_t refs[] = {kRefDeleted, kRefJson, kRefBinary, kRefString, kRefEmbed,
                                          kRefFormat,  kRefType, kRefAny,    kRefDoc};
  return refs[c.index()];
}

std::uint64_t content_length(const Content& content) {
  return std::visit(
      [](const auto& c) -> std::uint64_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ContentDeleted>)
          return c.len;
        else if constexpr (std::is_same_v<T, ContentJson>)
          return c.values.size();
        else if constexpr (std::is_same_v<T, ContentString>)
          return c.len16;
        else if constexpr (std::is_same_v<T, ContentAny>)
          return c.values.size();
        else
          return 1;
      },
      content);
}

bool content_countable(const Content& c) {
  return !std::holds_alternative<ContentDeleted>(c) && !std::holds_alternative<ContentFormat>(c);
}

namespace {
// Sorts one client's ranges by clock and joins those that overlap or touch.
void sort_and_merge_ranges(std::vector<DeleteRange>& dels) {
  std::sort(dels.begin(), dels.end(),
            [](const DeleteRange& a, const DeleteRange& b) { return a.clock < b.clock; });
  std::size_t j = 1;
  for (std::size_t i = 1; i < dels.size(); ++i) {
    auto& left = dels[j - 1];
    const auto right = dels[i];
    if (left.clock + left.len >= right.clock) {
      left.len = std::max(left.len, right.clock + right.len - left.clock);
    } else {
      dels[j++] = right;
    }
  }
  if (!dels.empty()) dels.resize(j);
}
}  // namespace

void DeleteSet::sort_and_merge() {
  for (auto& [client, dels] : clients) sort_and_merge_ranges(dels);
}

// A set that gathers every commit's deletions (a session's outbox) holds many clients, and a
// commit names few of them: only those are sorted again.
void DeleteSet::merge(const DeleteSet& other) {
  for (const auto& [client, ranges] : other.clients) {
    auto& mine = clients[client];
    mine.insert(mine.end(), ranges.begin(), ranges.end());
    sort_and_merge_ranges(mine);
  }
}

std::expected<DecodedUpdate, CrdtError> decode_update(ByteView bytes) {
  try {
    Decoder d(bytes);
    DecodedUpdate out;
    read_structs(d, out);
    auto clients = d.read_var_uint();
    for (std::uint64_t c = 0; c < clients; ++c) {
      ClientId client = d.read_var_uint();
      auto n = d.read_var_uint();
      for (std::uint64_t i = 0; i < n; ++i) {
        auto clock = d.read_var_uint();
        auto len = d.read_var_uint();
        checked_end(clock, len);
        if (len > 0) out.deletes.add(client, clock, len);
      }
    }
    // Trailing bytes are ignored, as Yjs does.
    return out;
  } catch (const DecodeFailure& f) {
    return std::unexpected(CrdtError::malformed(f.what));
  }
}

void write_delete_set(Encoder& e, const DeleteSet& ds) {
  e.write_var_uint(ds.clients.size());
  for (auto it = ds.clients.rbegin(); it != ds.clients.rend(); ++it) {
    e.write_var_uint(it->first);
    e.write_var_uint(it->second.size());
    for (const auto& r : it->second) {
      e.write_var_uint(r.clock);
      e.write_var_uint(r.len);
    }
  }
}

namespace {
// The fields every item struct writes, for an item of the store or one still waiting: the info
// byte, origins, and (when neither origin is written) the parent through `write_parent`, then the
// content from `offset` on. A struct written from an offset has its own previous clock as origin.
struct ItemFields {
  const Id& id;
  const Content& content;
  bool has_origin;
  const Id& origin;
  bool has_right_origin;
  const Id& right_origin;
  bool has_parent_sub;
};

template <class WriteParent>
void write_item_fields(Encoder& e, const ItemFields& f, std::uint64_t offset,
                       WriteParent&& write_parent) {
  bool has_origin = offset > 0 || f.has_origin;
  Id origin = offset > 0 ? Id{f.id.client, f.id.clock + offset - 1} : f.origin;
  std::uint8_t info = (content_ref(f.content) & 0x1F) | (has_origin ? 0x80 : 0) |
                      (f.has_right_origin ? 0x40 : 0) | (f.has_parent_sub ? 0x20 : 0);
  e.write_u8(info);
  if (has_origin) {
    e.write_var_uint(origin.client);
    e.write_var_uint(origin.clock);
  }
  if (f.has_right_origin) {
    e.write_var_uint(f.right_origin.client);
    e.write_var_uint(f.right_origin.clock);
  }
  if (!has_origin && !f.has_right_origin) write_parent();
  write_content(e, f.content, offset);
}

}  // namespace

void write_item(Encoder& e, const Item& item, std::uint64_t offset, const DocState&) {
  write_item(e, item, offset, item.parent_sub != nullptr);
}

void write_item(Encoder& e, const Item& item, std::uint64_t offset, bool has_parent_sub) {
  if (item.is_gc) {
    e.write_u8(kRefGc);
    e.write_var_uint(item.length - offset);
    return;
  }
  const ItemFields fields{item.id,       item.content,          item.has_origin,
                          item.origin,   item.has_right_origin, item.right_origin,
                          has_parent_sub};
  write_item_fields(e, fields, offset, [&] {
    const Type* parent = item.parent;
    if (parent->item == nullptr) {
      e.write_var_uint(1);
      e.write_var_string(parent->name);
    } else {
      e.write_var_uint(0);
      e.write_var_uint(parent->item->id.client);
      e.write_var_uint(parent->item->id.clock);
    }
    if (item.parent_sub) e.write_var_string(item.parent_sub->key);
  });
}

void DocState::write_structs(Encoder& e,
                             const std::unordered_map<ClientId, std::uint64_t>& sm_in) const {
  std::vector<std::pair<ClientId, std::uint64_t>> sm;
  for (const auto& [client, clock] : sm_in) {
    if (get_state(client) > clock) sm.emplace_back(client, clock);
  }
  for (const auto& [client, structs] : clients) {
    // A client's list can be empty: made ready for an update whose structs all wait.
    if (!structs.empty() && !sm_in.contains(client)) sm.emplace_back(client, 0);
  }
  std::sort(sm.begin(), sm.end(), [](auto& a, auto& b) { return a.first > b.first; });
  e.write_var_uint(sm.size());
  for (auto [client, clock] : sm) {
    const auto& structs = clients.at(client);
    clock = std::max(clock, structs[0]->id.clock);
    auto start = find_index(structs, clock);
    e.write_var_uint(structs.size() - start);
    e.write_var_uint(client);
    e.write_var_uint(clock);
    write_item(e, *structs[start], clock - structs[start]->id.clock, *this);
    for (auto i = start + 1; i < structs.size(); ++i) write_item(e, *structs[i], 0, *this);
  }
}

DeleteSet DocState::delete_set_from_store() const {
  DeleteSet ds;
  for (const auto& [client, structs] : clients) {
    std::vector<DeleteRange> ranges;
    for (std::size_t i = 0; i < structs.size(); ++i) {
      if (!structs[i]->deleted) continue;
      std::uint64_t clock = structs[i]->id.clock, len = structs[i]->length;
      while (i + 1 < structs.size() && structs[i + 1]->deleted) len += structs[++i]->length;
      ranges.push_back({clock, len});
    }
    if (!ranges.empty()) ds.clients.emplace(client, std::move(ranges));
  }
  return ds;
}

namespace {
void write_struct_ref(Encoder& e, const StructRef& ref, std::uint64_t offset) {
  if (ref.kind != StructRef::kItem) {
    e.write_u8(ref.kind == StructRef::kGc ? kRefGc : kRefSkip);
    e.write_var_uint(ref.length - offset);
    return;
  }
  const ItemFields fields{
      ref.id,           ref.content,       ref.has_origin, ref.origin, ref.has_right_origin,
      ref.right_origin, ref.has_parent_sub};
  write_item_fields(e, fields, offset, [&] {
    if (ref.parent_kind == StructRef::kRootParent) {
      e.write_var_uint(1);
      e.write_var_string(ref.parent_name);
    } else {
      e.write_var_uint(0);
      e.write_var_uint(ref.parent_id.client);
      e.write_var_uint(ref.parent_id.clock);
    }
    if (ref.has_parent_sub) e.write_var_string(ref.parent_sub);
  });
}
}  // namespace

// The state a peer at `remote` lacks, as Yjs encodes it: the store's structs and delete set;
// while structs or deletes wait for missing dependencies, see `encode_state_with_pending`.
Bytes DocState::encode_state_as_update(const StateVector& remote) const {
  if (!pending_structs.empty() || !pending_deletes.empty()) {
    return encode_state_with_pending(remote);
  }
  Encoder e(1024);
  std::unordered_map<ClientId, std::uint64_t> sm;
  for (const auto& [client, clock] : remote.clocks()) sm.emplace(client, clock);
  write_structs(e, sm);
  write_delete_set(e, delete_set_from_store());
  return e.take();
}

// The count of the structs goes before them, and a frame's length before the whole update: the
// parts are written apart, then copied once into an update (or message) of the size they make.
ClientUpdate DocState::encode_client_update(ClientId client, std::uint64_t from, std::size_t budget,
                                            const DeleteSet* deletes, ByteView frame_head) const {
  ClientUpdate out;
  out.end = std::max(from, get_state(client));
  Encoder prefix(32), body(1024), tail(64);
  auto cit = clients.find(client);
  if (cit == clients.end() || cit->second.empty() || get_state(client) <= from) {
    prefix.write_var_uint(0);
  } else {
    const auto& structs = cit->second;
    const std::uint64_t clock = std::max(from, structs[0]->id.clock);
    std::size_t i = find_index(structs, clock);
    write_item(body, *structs[i], clock - structs[i]->id.clock, *this);
    std::size_t count = 1;
    for (++i; i < structs.size() && body.size() < budget; ++i, ++count) {
      write_item(body, *structs[i], 0, *this);
    }
    if (i < structs.size()) {
      out.end = structs[i]->id.clock;
      out.last = false;
    }
    prefix.write_var_uint(1);
    prefix.write_var_uint(count);
    prefix.write_var_uint(client);
    prefix.write_var_uint(clock);
  }
  write_delete_set(tail, deletes != nullptr && out.last ? *deletes : DeleteSet{});
  const std::size_t length = prefix.size() + body.size() + tail.size();
  Encoder e(frame_head.size() + 10 + length);  // 10: the most a length's varint takes
  if (!frame_head.empty()) {
    e.write_raw(frame_head);
    e.write_var_uint(length);
  }
  e.write_raw(prefix.bytes());
  e.write_raw(body.bytes());
  e.write_raw(tail.bytes());
  out.update = e.take();
  return out;
}

// With something waiting, Yjs merges three updates: the store's state, the waiting deletes and
// the waiting structs the peer lacks. A peer that syncs from us thus learns of everything we
// hold, and applies the waiting parts once it has their dependencies. The merge re-reads the
// state, so an item that names a neighbour no longer carries the flag of its parent's key (only
// an item that names its parent keeps the key); the store's and the waiting structs are merged
// as two updates are (`merge_pieces`), gaps written as skips; the delete sets are joined.
Bytes DocState::encode_state_with_pending(const StateVector& remote) const {
  std::vector<MergePiece> a, b;
  std::vector<const Item*> items;
  std::vector<bool> keyed;  // whether the re-read item names its parent's key
  std::vector<ClientId> order;
  for (const auto& [client, structs] : clients) {
    if (!structs.empty() && get_state(client) > remote.get(client)) order.push_back(client);
  }
  std::sort(order.begin(), order.end(), std::greater<>());
  for (ClientId client : order) {
    const auto& structs = clients.at(client);
    const auto clock = std::max(remote.get(client), structs[0]->id.clock);
    for (auto i = find_index(structs, clock); i < structs.size(); ++i) {
      const Item& item = *structs[i];
      const std::uint64_t offset = clock > item.id.clock ? clock - item.id.clock : 0;
      MergePiece p;
      p.id = {client, item.id.clock + offset};
      p.length = item.length - offset;
      p.kind = item.is_gc ? MergePiece::kGc : MergePiece::kItem;
      p.src = 0;
      p.index = items.size();
      p.offset = offset;
      a.push_back(p);
      items.push_back(&item);
      keyed.push_back(item.parent_sub && offset == 0 && !item.has_origin && !item.has_right_origin);
    }
  }
  std::vector<const StructRef*> refs;
  for (auto it = pending_structs.rbegin(); it != pending_structs.rend(); ++it) {
    const std::uint64_t from = remote.get(it->first);
    bool started = false;
    for (const auto& [at, ref] : it->second) {
      if (!started && ref.id.clock + ref.length <= from) continue;
      const std::uint64_t offset = !started && from > ref.id.clock ? from - ref.id.clock : 0;
      started = true;
      MergePiece p;
      p.id = {ref.id.client, ref.id.clock + offset};
      p.length = ref.length - offset;
      p.kind = ref.kind == StructRef::kGc ? MergePiece::kGc : MergePiece::kItem;
      p.src = 1;
      p.index = refs.size();
      p.offset = offset;
      b.push_back(p);
      refs.push_back(&ref);
    }
  }
  const auto merged = merge_pieces(a, b);
  Encoder e(1024);
  std::size_t groups = 0;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    groups += i == 0 || merged[i].id.client != merged[i - 1].id.client;
  }
  e.write_var_uint(groups);
  for (std::size_t i = 0; i < merged.size();) {
    std::size_t j = i;
    while (j < merged.size() && merged[j].id.client == merged[i].id.client) ++j;
    e.write_var_uint(j - i);
    e.write_var_uint(merged[i].id.client);
    e.write_var_uint(merged[i].id.clock);
    for (; i < j; ++i) {
      const MergePiece& p = merged[i];
      if (p.kind == MergePiece::kSkip || p.kind == MergePiece::kGc) {
        e.write_u8(p.kind == MergePiece::kSkip ? kRefSkip : kRefGc);
        e.write_var_uint(p.length);
      } else if (p.src == 0) {
        write_item(e, *items[p.index], p.offset, static_cast<bool>(keyed[p.index]));
      } else {
        write_struct_ref(e, *refs[p.index], p.offset);
      }
    }
  }
  DeleteSet ds = delete_set_from_store();
  for (const auto& [client, ranges] : pending_deletes.clients) {
    auto& all = ds.clients[client];
    all.insert(all.end(), ranges.begin(), ranges.end());
  }
  ds.sort_and_merge();
  write_delete_set(e, ds);
  return e.take();
}

Bytes StateVector::encode() const {
  Encoder e;
  e.write_var_uint(clocks_.size());
  for (auto it = clocks_.rbegin(); it != clocks_.rend(); ++it) {
    e.write_var_uint(it->first);
    e.write_var_uint(it->second);
  }
  return e.take();
}

std::expected<StateVector, CrdtError> StateVector::decode(ByteView bytes) {
  try {
    Decoder d(bytes);
    StateVector sv;
    auto n = d.read_var_uint();
    for (std::uint64_t i = 0; i < n; ++i) {
      auto client = d.read_var_uint();
      sv.set(client, d.read_var_uint());
    }
    return sv;
  } catch (const DecodeFailure& f) {
    return std::unexpected(CrdtError::malformed(f.what));
  }
}

}  // namespace tolv::crdt

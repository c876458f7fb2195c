// Properties of a CRDT document that hold whatever a peer sent it, shared by the update and the
// sync-frame targets.
#pragma once

#include <string>

#include "crdt/doc.hpp"
#include "fuzz_support.hpp"

namespace tolv::fuzz {

inline crdt::ByteView view_of(std::string_view s) {
  return crdt::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Reads every value reachable from root map `name` (nested maps, other shared types), as the
// file system and a viewer would.
inline void read_all(const crdt::ReadTxn& txn, const crdt::Value& v, int depth);
inline void read_map(const crdt::ReadTxn& txn, const crdt::MapRef& m, int depth) {
  if (depth > 64) return;
  (void)m.size(txn);
  m.for_each(txn, [&](std::string_view key, const crdt::Value& v) {
    check(m.contains(txn, key), "a listed key is contained");
    read_all(txn, v, depth + 1);
  });
}
inline void read_all(const crdt::ReadTxn& txn, const crdt::Value& v, int depth) {
  if (const crdt::Any* a = v.any()) {
    (void)a->to_debug_json();
  } else if (const crdt::MapRef* m = v.map()) {
    read_map(txn, *m, depth);
  } else if (const crdt::OtherType* o = v.other()) {
    if (depth > 64) return;
    for (const crdt::Value& e : o->elements(txn)) read_all(txn, e, depth + 1);
    (void)o->text(txn);
    (void)o->name(txn);
    if (auto entries = o->entries(txn)) read_map(txn, *entries, depth + 1);
  }
}
inline void read_root(const crdt::Doc& doc, const char* name) {
  auto txn = doc.read();
  if (auto m = txn.find_map(name)) read_map(txn, *m, 0);
}

// The document's own state loads into a fresh document, which then holds at least what it
// holds, and a second load encodes the same bytes as the first (loading merges neighbouring
// structs that separate transactions left apart, so only the reload is byte-stable).
inline void check_state_reloads(const crdt::Doc& doc) {
  const crdt::Bytes state = doc.encode_state_as_update();
  crdt::Doc copy(12345);
  check(copy.apply_update(state).has_value(), "the document's own state applies");
  const crdt::StateVector held = doc.state_vector();
  const crdt::StateVector loaded = copy.state_vector();
  for (const auto& [client, clock] : held.clocks()) {
    check(loaded.get(client) >= clock, "a reload holds every struct of the document");
  }
  if (!doc.read().has_pending()) {
    check(!copy.read().has_pending(), "a reload of a complete document waits for nothing");
    check(loaded == held, "a reload of a complete document has its state vector");
  }
  const crdt::Bytes normal = copy.encode_state_as_update();
  crdt::Doc again(54321);
  check(again.apply_update(normal).has_value(), "a reloaded state applies");
  check(again.encode_state_as_update() == normal, "a reloaded state encodes the same");
  const crdt::StateVector sv =
      crdt::StateVector::decode(held.encode()).value_or(crdt::StateVector{});
  check(sv == held, "a state vector decodes as encoded");
}

}  // namespace tolv::fuzz

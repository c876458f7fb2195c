// Document semantics on our own: maps, nested maps, removal, transactions, observers and
// origins, updates that wait for missing dependencies, and lib0 encodings.
#include "crdt/doc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <tuple>
#include <vector>

#include "crdt/js_peer_test_support.hpp"

namespace tolv::crdt {
namespace {

using testing::canon_doc;
using testing::to_hex;

std::vector<Bytes> edit(Doc& doc, const std::function<void(WriteTxn&, MapRef)>& fn) {
  std::vector<Bytes> out;
  auto sub = doc.observe_update([&](ByteView u, Origin) { out.emplace_back(u.begin(), u.end()); });
  auto txn = doc.write();
  fn(txn, txn.get_or_create_map("fs"));
  txn.commit();
  return out;
}

TEST(Lib0, EncodingsMatchLib0Bytes) {
  struct Case {
    Any value;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {Any(0.0), "7d00"},
      {Any(-0.0), "7d40"},
      {Any(63.0), "7d3f"},
      {Any(64.0), "7d8001"},
      {Any(-65.0), "7dc101"},
      {Any(1.5), "7c3fc00000"},
      {Any(0.1), "7b3fb999999999999a"},
      {Any(std::int64_t{-1}), "7affffffffffffffff"},
      {Any(std::string("é")), "7702c3a9"},
      {Any(Bytes{1, 2}), "74020102"},
      {Any(nullptr), "7e"},
      {Any(), "7f"},
      {Any(true), "78"},
      {Any(Any::Array{Any(1.0), Any(false)}), "75027d0179"},
      {Any(Any::Object{{"a", Any(nullptr)}}), "760101617e"},
  };
  for (const auto& c : cases) {
    Encoder e;
    e.write_any(c.value);
    auto hex = to_hex(e.bytes());
    EXPECT_EQ(hex, c.hex) << c.value.to_debug_json();
    Decoder d(e.bytes());
    EXPECT_EQ(d.read_any(), c.value);
  }
  Encoder e;
  e.write_var_uint(kMaxSafeInteger);
  Decoder ok(e.bytes());
  EXPECT_EQ(ok.read_var_uint(), kMaxSafeInteger);
  Bytes too_big = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  Decoder bad(too_big);
  EXPECT_THROW(bad.read_var_uint(), DecodeFailure);
  // Invalid UTF-8 reads as the replacement character, as TextDecoder does.
  EXPECT_EQ(sanitize_utf8("a\xff"
                          "b\xe2\x82"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
}

TEST(Doc, RootMapsAreFoundWithoutCreatingThem) {
  Doc doc(1);
  EXPECT_FALSE(doc.read().find_map("fs").has_value());
  EXPECT_EQ(doc.encode_state_as_update(), (Bytes{0, 0}));
  auto updates = edit(doc, [](WriteTxn&, MapRef) {});
  EXPECT_TRUE(updates.empty());  // creating a root is no change
  EXPECT_TRUE(doc.read().find_map("fs").has_value());
}

TEST(Doc, SetGetRemoveAndIterate) {
  Doc doc(1);
  edit(doc, [](WriteTxn& txn, MapRef fs) {
    fs.set(txn, "a", Any(std::int64_t{100644}));
    fs.set(txn, "b", Any(Bytes{1, 2, 3}));
    fs.set(txn, "c", Any(2.5));
    fs.set(txn, "a", Any(std::string("again")));
    fs.remove(txn, "c");
    fs.remove(txn, "missing");
  });
  auto txn = doc.read();
  auto fs = *txn.find_map("fs");
  EXPECT_EQ(fs.size(txn), 2u);
  EXPECT_EQ(*fs.get(txn, "a")->any(), Any(std::string("again")));
  EXPECT_EQ(*fs.get(txn, "b")->any(), Any(Bytes{1, 2, 3}));
  EXPECT_FALSE(fs.get(txn, "c").has_value());
  auto keys = fs.keys(txn);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

TEST(Doc, RemovingANestedMapDeletesItsChildren) {
  Doc doc(1);
  std::optional<MapRef> file;
  edit(doc, [&](WriteTxn& txn, MapRef fs) {
    file = fs.insert_map(txn, "f");
    file->set(txn, "content", Any(Bytes{9}));
    file->insert_map(txn, "deeper")->set(txn, "x", Any(1.0));
  });
  edit(doc, [&](WriteTxn& txn, MapRef fs) { fs.remove(txn, "f"); });
  {
    auto txn = doc.read();
    EXPECT_EQ(txn.find_map("fs")->size(txn), 0u);
    EXPECT_EQ(file->size(txn), 0u);  // collected: reads see nothing
  }
  auto txn = doc.write();
  EXPECT_FALSE(file->set(txn, "content", Any(1.0)));  // writes do nothing
  txn.commit();
  // Everything below is deleted in the encoded state too.
  Doc other(2);
  ASSERT_TRUE(other.apply_update(doc.encode_state_as_update()).has_value());
  EXPECT_EQ(canon_doc(other), nlohmann::json::object());
}

TEST(Doc, AFirstValueIsToldFromOneSetAgainInEveryDocumentTheUpdatesReach) {
  Doc made(1);
  std::optional<MapRef> f;
  edit(made, [&](WriteTxn& txn, MapRef fs) {
    for (const char* k : {"kept", "set again", "removed", "removed and made again", "replaced"}) {
      fs.insert_map(txn, k)->set(txn, "content", Any(Bytes{1}));
    }
    f = fs.insert_map(txn, "f");
    f->set(txn, "content", Any(Bytes{1}));
  });
  // Another client edits: the same bytes set again count as a new value.
  Doc editor(2);
  ASSERT_TRUE(editor.apply_update(made.encode_state_as_update()).has_value());
  edit(editor, [&](WriteTxn& txn, MapRef fs) {
    fs.set(txn, "set again", Any(Bytes{1}));
    fs.remove(txn, "removed");
    fs.remove(txn, "removed and made again");
    fs.insert_map(txn, "replaced")->set(txn, "content", Any(Bytes{1}));
    f->set(txn, "content", Any(Bytes{1}));
  });
  edit(editor, [&](WriteTxn& txn, MapRef fs) {
    fs.insert_map(txn, "removed and made again")->set(txn, "content", Any(Bytes{1}));
  });
  Doc joiner(3);
  ASSERT_TRUE(joiner.apply_update(editor.encode_state_as_update()).has_value());
  for (Doc* doc : {&editor, &joiner}) {
    auto txn = doc->read();
    auto fs = *txn.find_map("fs");
    EXPECT_TRUE(fs.holds_first_value(txn, "kept"));
    EXPECT_FALSE(fs.holds_first_value(txn, "set again"));
    EXPECT_FALSE(fs.holds_first_value(txn, "removed"));
    EXPECT_FALSE(fs.holds_first_value(txn, "removed and made again"));
    EXPECT_FALSE(fs.holds_first_value(txn, "replaced"));
    EXPECT_FALSE(fs.holds_first_value(txn, "missing"));
    // The file map itself is its key's first value; its content is not.
    EXPECT_TRUE(fs.holds_first_value(txn, "f"));
    EXPECT_FALSE(fs.get(txn, "f")->map()->holds_first_value(txn, "content"));
    EXPECT_TRUE(fs.get(txn, "kept")->map()->holds_first_value(txn, "content"));
    // A new map's keys are first values, whatever the key held before.
    EXPECT_TRUE(fs.get(txn, "replaced")->map()->holds_first_value(txn, "content"));
  }
}

TEST(Doc, ObserversSeeOneUpdatePerTransactionWithItsOrigin) {
  Doc a(1), b(2);
  std::vector<std::pair<Bytes, Origin>> seen;
  auto sub = b.observe_update(
      [&](ByteView u, Origin o) { seen.emplace_back(Bytes(u.begin(), u.end()), o); });
  auto updates = edit(a, [](WriteTxn& txn, MapRef fs) {
    fs.set(txn, "x", Any(1.0));
    fs.set(txn, "y", Any(2.0));
  });
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_TRUE(b.apply_update(updates[0], 42).has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, 42u);
  EXPECT_EQ(seen[0].first, updates[0]);
  // Applying it again changes nothing and notifies nobody.
  ASSERT_TRUE(b.apply_update(updates[0], 42).has_value());
  EXPECT_EQ(seen.size(), 1u);
  // A dropped subscription is gone.
  sub = Subscription();
  edit(b, [](WriteTxn& txn, MapRef fs) { fs.set(txn, "z", Any(3.0)); });
  EXPECT_EQ(seen.size(), 1u);
}

// Each transaction names the keys of "fs" it changed, whatever depth the change was at, on the
// document that made it and on one that applies its update, late structs included.
TEST(Doc, ACommitNamesTheRootKeysItChanged) {
  Doc made(1);
  {
    auto txn = made.write();
    auto fs = txn.get_or_create_map("fs");
    auto f = fs.insert_map(txn, "f");
    f->set(txn, "content", Any(Bytes{'x'}));
    auto deep = f->insert_map(txn, "deep");
    deep->set(txn, "k", Any(1.0));
    fs.insert_map(txn, "g")->set(txn, "content", Any(Bytes{}));
    txn.get_or_create_map("other").set(txn, "o", Any(1.0));
  }
  Doc applied(2);
  ASSERT_TRUE(applied.apply_update(made.encode_state_as_update()));
  struct Case {
    std::string name;
    std::function<void(WriteTxn&, MapRef)> edit;
    std::set<std::string> keys;
  };
  auto file = [](WriteTxn& txn, MapRef fs, std::string_view key) {
    return *fs.get(txn, key)->map();
  };
  const std::vector<Case> cases = {
      {"a value of a file",
       [&](auto& t, auto fs) { file(t, fs, "f").set(t, "mode", Any(1.0)); },
       {"f"}},
      {"two levels down",
       [&](auto& t, auto fs) { file(t, file(t, fs, "f"), "deep").set(t, "k", Any()); },
       {"f"}},
      {"a removal inside", [&](auto& t, auto fs) { file(t, fs, "g").remove(t, "content"); }, {"g"}},
      {"a new key and a removed map",
       [&](auto& t, auto fs) {
         fs.set(t, "n", Any("v"));
         fs.remove(t, "f");
       },
       {"f", "n"}},
      {"another root only",
       [&](auto& t, auto) { t.get_or_create_map("other").set(t, "o", Any(2.0)); },
       {}},
  };
  for (const auto& c : cases) {
    for (Doc* doc : {&made, &applied}) {
      SCOPED_TRACE(c.name + (doc == &made ? " (made)" : " (applied)"));
      std::vector<std::pair<std::set<std::string>, Origin>> seen;
      auto sub = doc->observe_changed_keys("fs", [&](const auto& keys, Origin origin) {
        seen.emplace_back(std::set<std::string>(keys.begin(), keys.end()), origin);
      });
      if (doc == &made) {
        edit(made, c.edit);
      } else {
        ASSERT_TRUE(applied.apply_update(made.encode_state_as_update(applied.state_vector()), 9));
      }
      if (c.keys.empty()) {
        EXPECT_TRUE(seen.empty());
      } else {
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, c.keys);
        EXPECT_EQ(seen[0].second, doc == &made ? kLocalOrigin : 9);
      }
    }
  }

  // Structs that wait for what they build on count in the transaction that applies them.
  Doc late(3);
  auto first = edit(made, [](auto& t, auto fs) { fs.insert_map(t, "w")->set(t, "c", Any(1.0)); });
  auto second = edit(made, [&](auto& t, auto fs) { file(t, fs, "w").set(t, "c", Any(2.0)); });
  ASSERT_TRUE(late.apply_update(applied.encode_state_as_update()));
  std::vector<std::set<std::string>> seen;
  auto sub = late.observe_changed_keys(
      "fs", [&](const auto& keys, Origin) { seen.emplace_back(keys.begin(), keys.end()); });
  ASSERT_TRUE(late.apply_update(second.at(0)));
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(late.apply_update(first.at(0)));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::set<std::string>{"w"}));
}

TEST(Doc, UpdatesWaitForMissingDependencies) {
  Doc a(1);
  auto u1 = edit(a, [](WriteTxn& txn, MapRef fs) { fs.set(txn, "k", Any(1.0)); });
  auto u2 = edit(a, [](WriteTxn& txn, MapRef fs) { fs.set(txn, "k", Any(2.0)); });
  auto u3 = edit(a, [](WriteTxn& txn, MapRef fs) {
    fs.remove(txn, "k");
    fs.set(txn, "j", Any(3.0));
  });
  Doc b(2);
  ASSERT_TRUE(b.apply_update(u3[0]).has_value());
  ASSERT_TRUE(b.apply_update(u2[0]).has_value());
  EXPECT_TRUE(b.read().has_pending());
  EXPECT_EQ(canon_doc(b), nlohmann::json::object());
  ASSERT_TRUE(b.apply_update(u1[0]).has_value());
  EXPECT_FALSE(b.read().has_pending());
  EXPECT_EQ(canon_doc(b), canon_doc(a));
  EXPECT_EQ(b.encode_state_as_update(), a.encode_state_as_update());
}

TEST(Doc, WaitingStructsKeepTheirTextsOnceTheUpdateIsGone) {
  // Texts of decoded structs point into the update until the structs are held back.
  Doc a(1);
  auto u1 = edit(a, [](WriteTxn& txn, MapRef fs) { fs.set(txn, "k", Any(1.0)); });
  std::vector<Bytes> u2;
  {
    auto sub = a.observe_update([&](ByteView u, Origin) { u2.emplace_back(u.begin(), u.end()); });
    auto txn = a.write();
    auto fs = txn.get_or_create_map("fs");
    fs.set(txn, "a key well past any inline string length", Any(2.0));
    fs.set(txn,
           "gr\xc3\xbc\xc3\x9f"
           "e",
           Any(3.0));
    auto other = txn.get_or_create_map("w\xc3\xbcrfel");
    other.set(txn, "k", Any(4.0));
  }
  Doc b(2);
  {
    Bytes copy = u2.at(0);
    ASSERT_TRUE(b.apply_update(copy).has_value());
    std::fill(copy.begin(), copy.end(), 0xEE);
  }
  EXPECT_TRUE(b.read().has_pending());
  ASSERT_TRUE(b.apply_update(u1.at(0)).has_value());
  EXPECT_FALSE(b.read().has_pending());
  EXPECT_EQ(canon_doc(b), canon_doc(a));
  EXPECT_EQ(b.encode_state_as_update(), a.encode_state_as_update());
}

TEST(Doc, MalformedUpdatesChangeNothing) {
  Doc a(1);
  auto u = edit(a, [](WriteTxn& txn, MapRef fs) { fs.set(txn, "k", Any(std::string("v"))); })[0];
  Doc b(2);
  for (std::size_t cut = 0; cut < u.size(); ++cut) {
    Bytes part(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(cut));
    auto r = b.apply_update(part);
    EXPECT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(b.encode_state_as_update(), (Bytes{0, 0}));
  }
  // A struct whose origin lies in its own future.
  Bytes forged = {1, 1, 5, 0, 0x88, 5, 0, 1, 0x7d, 1, 0};
  auto r = b.apply_update(forged);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CrdtError::Kind::Malformed);
}

TEST(Doc, StateVectorsEncodeAsYjsDoes) {
  StateVector sv;
  sv.set(1, 5);
  sv.set(300, 2);
  EXPECT_EQ(to_hex(sv.encode()), "02ac02020105");
  EXPECT_EQ(*StateVector::decode(sv.encode()), sv);
  EXPECT_FALSE(StateVector::decode(Bytes{5, 1}).has_value());
}

TEST(Doc, EncodingIsStableAcrossReloads) {
  // A format item whose origin lies right of its right origin inside one deleted run: every
  // reload of the encoded state must give the same bytes.
  const Bytes accepted =
      testing::from_hex("010807000002000c01010065c6071307120000000100010001000100");
  Doc doc(1);
  ASSERT_TRUE(doc.apply_update(accepted).has_value());
  Bytes state = doc.encode_state_as_update();
  std::vector<std::string> forms{to_hex(state)};
  for (int reload = 0; reload < 4; ++reload) {
    Doc copy(static_cast<ClientId>(100 + reload));
    ASSERT_TRUE(copy.apply_update(state).has_value());
    EXPECT_EQ(copy.state_vector(), doc.state_vector());
    state = copy.encode_state_as_update();
    forms.push_back(to_hex(state));
  }
  // The first reload may merge neighbours; after that the bytes are fixed.
  for (std::size_t i = 2; i < forms.size(); ++i) EXPECT_EQ(forms[i], forms[1]) << i;
}

TEST(Doc, ALongBacklogInReverseOrderIsAppliedInNearLinearTime) {
  // Each update depends on the one before; given last to first, everything waits until the
  // first arrives. Retrying all waiting structs on every update would take quadratic time
  // (minutes here); retrying only once a missing dependency has arrived takes milliseconds.
  constexpr int kUpdates = 20000;
  Doc a(1);
  std::vector<Bytes> updates;
  auto sub =
      a.observe_update([&](ByteView u, Origin) { updates.emplace_back(u.begin(), u.end()); });
  for (int i = 0; i < kUpdates; ++i) {
    auto txn = a.write();
    txn.get_or_create_map("fs").set(txn, "k" + std::to_string(i % 7), Any(static_cast<double>(i)));
  }
  ASSERT_EQ(updates.size(), static_cast<std::size_t>(kUpdates));
  Doc b(2);
  const auto start = std::chrono::steady_clock::now();
  for (auto it = updates.rbegin(); it != updates.rend(); ++it) {
    ASSERT_TRUE(b.apply_update(*it).has_value());
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_FALSE(b.read().has_pending());
  EXPECT_EQ(canon_doc(b), canon_doc(a));
  EXPECT_EQ(b.encode_state_as_update(), a.encode_state_as_update());
}

// One client's structs past a clock, with the deletions of the commits that made them: what a
// session sends once its link has fallen behind. A value written over many times goes as about
// its last value (the others were collected), and a peer that applies the pieces in order (a
// small budget cuts them) ends equal to one that applied every commit's own update, another
// client's values that the writer replaced or removed included.
// A delete set as (client, clock, length) ranges, in the order given.
using Ranges = std::vector<std::tuple<ClientId, std::uint64_t, std::uint64_t>>;
DeleteSet delete_set(const Ranges& ranges) {
  DeleteSet ds;
  for (const auto& [client, clock, len] : ranges) ds.add(client, clock, len);
  return ds;
}
Ranges ranges_of(const DeleteSet& ds) {
  Ranges out;
  for (const auto& [client, ranges] : ds.clients) {
    for (const DeleteRange& r : ranges) out.emplace_back(client, r.clock, r.len);
  }
  return out;
}

TEST(DeleteSet, MergeSortsAndJoinsTheRangesOfTheClientsItTakesIn) {
  struct Case {
    const char* name;
    Ranges into, other, want;
  };
  const Case cases[] = {
      {"into an empty set", {}, {{1, 5, 2}, {1, 0, 3}}, {{1, 0, 3}, {1, 5, 2}}},
      {"overlapping and touching ranges join",
       {{1, 0, 2}, {1, 10, 2}},
       {{1, 2, 3}, {1, 11, 4}},
       {{1, 0, 5}, {1, 10, 5}}},
      {"a range inside another", {{1, 0, 10}}, {{1, 3, 2}}, {{1, 0, 10}}},
      {"ranges apart stay apart", {{1, 0, 2}}, {{1, 3, 1}}, {{1, 0, 2}, {1, 3, 1}}},
      {"clients the other set does not name keep their ranges",
       {{1, 0, 2}, {1, 5, 1}, {2, 3, 1}, {4, 9, 9}},
       {{2, 0, 3}, {2, 4, 2}, {3, 7, 1}},
       {{1, 0, 2}, {1, 5, 1}, {2, 0, 6}, {3, 7, 1}, {4, 9, 9}}},
      // Only the clients taken in are sorted again: a client added to without sorting stays so.
      {"an untouched client is left as it was",
       {{1, 5, 1}, {1, 0, 2}},
       {{2, 0, 1}},
       {{1, 5, 1}, {1, 0, 2}, {2, 0, 1}}},
  };
  for (const Case& c : cases) {
    DeleteSet ds = delete_set(c.into);
    ds.merge(delete_set(c.other));
    EXPECT_EQ(ranges_of(ds), c.want) << c.name;
  }
}

TEST(ClientUpdate, PiecesOfWhatWaitedBringAPeerToTheSameDocument) {
  Doc other(9), writer(7), every(11), pieces(13);
  edit(other, [](WriteTxn& txn, MapRef fs) {
    fs.set(txn, "p/a", Any(std::string("a")));
    fs.set(txn, "p/b", Any(std::string("b")));
  });
  const Bytes seeded = other.encode_state_as_update();
  for (Doc* d : {&writer, &every, &pieces}) ASSERT_TRUE(d->apply_update(seeded));

  DeleteSet deleted;
  auto noted = writer.observe_commits([&](const DeleteSet& ds, Origin) { deleted.merge(ds); });
  size_t history = 0;
  for (int i = 0; i < 300; ++i) {
    auto updates = edit(writer, [&](WriteTxn& txn, MapRef fs) {
      fs.set(txn, "log", Any(Bytes(1000 + i, static_cast<std::uint8_t>(i))));
      if (i % 50 == 0) fs.set(txn, "k" + std::to_string(i), Any(std::string(3000, 'k')));
      if (i == 120) fs.remove(txn, "p/a");
      if (i == 121) fs.set(txn, "p/b", Any(std::string("b2")));
    });
    for (const Bytes& u : updates) {
      history += u.size();
      ASSERT_TRUE(every.apply_update(u));
    }
  }

  size_t sent = 0, count = 0;
  std::uint64_t from = 0;
  for (bool last = false; !last; ++count) {
    ClientUpdate piece = writer.read().encode_client_update(7, from, 4096, &deleted);
    ASSERT_TRUE(pieces.apply_update(piece.update)) << count;
    sent += piece.update.size();
    ASSERT_GT(piece.end, from);
    from = piece.end;
    last = piece.last;
  }
  EXPECT_GT(count, 2u);
  EXPECT_EQ(from, writer.read().clock(7));
  EXPECT_FALSE(pieces.read().has_pending());
  EXPECT_EQ(canon_doc(pieces), canon_doc(writer));
  EXPECT_EQ(canon_doc(every), canon_doc(writer));
  EXPECT_EQ(pieces.state_vector(), writer.state_vector());
  EXPECT_LT(sent, 3 * (1299 + 6 * 3000));
  EXPECT_GT(history, 15 * sent);

  // Nothing past the client's last clock: no structs, and the deletions still go.
  ClientUpdate none = writer.read().encode_client_update(7, from, 4096, &deleted);
  EXPECT_TRUE(none.last);
  EXPECT_EQ(none.end, from);
  EXPECT_TRUE(pieces.apply_update(none.update));
}

}  // namespace
}  // namespace tolv::crdt

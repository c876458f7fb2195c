// Interoperability with real Yjs and y-protocols running in node: golden updates, random
// concurrent edits exchanged in random order, the sync handshake and awareness.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "crdt/js_peer_test_support.hpp"
#include "crdt/sync.hpp"

namespace tolv::crdt {
namespace {

using testing::canon_doc;
using testing::from_hex;
using testing::JsPeer;
using testing::to_hex;

// Client 7 wrote the update and the loading document is client 99, which makes no edit of its own,
// so the encoded state has to hold client 7's structs alone. Comparing hex catches differences in
// struct order and merging that equal content would hide.
TEST(Interop, GoldenUpdateFromYjsReencodesByteForByte) {
  JsPeer js;
  auto golden = js.call({{"op", "golden"}, {"client", 7}});
  auto bytes = from_hex(golden["update"]);
  Doc doc(99);
  ASSERT_TRUE(doc.apply_update(bytes).has_value());
  EXPECT_EQ(to_hex(doc.encode_state_as_update()), golden["update"].get<std::string>());
  EXPECT_EQ(canon_doc(doc), nlohmann::json::parse(golden["content"].get<std::string>()));
  auto txn = doc.read();
  EXPECT_FALSE(txn.has_pending());
}

// Loads the same history twice, once update by update and once as a single update, and expects the
// bytes Yjs gives for both. How the structs arrived must not show in how runs are joined.
TEST(Interop, RunsOfValuesAreCutAndJoinedAsYjsCutsThem) {
  JsPeer js;
  auto runs = js.call({{"op", "runs"}, {"client", 7}});
  Doc doc(99);
  for (const auto& u : runs["updates"]) ASSERT_TRUE(doc.apply_update(from_hex(u)).has_value());
  EXPECT_EQ(to_hex(doc.encode_state_as_update()), runs["update"].get<std::string>());
  // The same document from one update, its runs joined on the way in.
  Doc whole(98);
  ASSERT_TRUE(whole.apply_update(from_hex(runs["update"])).has_value());
  EXPECT_EQ(to_hex(whole.encode_state_as_update()), runs["update"].get<std::string>());
  // A state vector with clock 4 for client 7 says that clocks 0 to 3 are known, so the diff starts
  // at clock 4. Where such a clock falls inside a run, the encoder has to cut the run there just
  // as Yjs does.
  for (auto sv_clock : {1, 2, 4, 7}) {
    StateVector sv;
    sv.set(7, static_cast<std::uint64_t>(sv_clock));
    js.call({{"op", "new"}, {"id", 1}});
    js.call({{"op", "apply"}, {"id", 1}, {"update", runs["update"]}});
    EXPECT_EQ(to_hex(doc.encode_state_as_update(sv)),
              js.call({{"op", "encode"}, {"id", 1}, {"sv", to_hex(sv.encode())}})["update"]
                  .get<std::string>())
        << sv_clock;
  }
}

// Both sides load the same bytes first, so a mismatch can only come from loading or from building
// the diff, not from different edits.
TEST(Interop, DiffAgainstStateVectorMatchesYjs) {
  JsPeer js;
  auto golden = from_hex(js.call({{"op", "golden"}, {"client", 7}})["update"]);
  js.call({{"op", "new"}, {"id", 1}});
  js.call({{"op", "apply"}, {"id", 1}, {"update", to_hex(golden)}});
  Doc doc(5);
  ASSERT_TRUE(doc.apply_update(golden).has_value());
  // Clock 0 is the edge case of a client that is listed although nothing of it is known: the diff
  // must then hold all of client 7's structs.
  for (auto sv_clock : {0, 1, 3, 9, 15}) {
    StateVector sv;
    sv.set(7, static_cast<std::uint64_t>(sv_clock));
    auto js_diff = js.call({{"op", "encode"}, {"id", 1}, {"sv", to_hex(sv.encode())}});
    EXPECT_EQ(to_hex(doc.encode_state_as_update(sv)), js_diff["update"].get<std::string>())
        << sv_clock;
  }
}

// The reverse direction: the document is written here, loaded by Yjs and encoded again there.
// Equal bytes mean that Yjs would have laid out the same structs and values itself.
TEST(Interop, OurUpdatesDecodeInYjsAndEncodeAlike) {
  JsPeer js;
  Doc doc(1234);
  {
    auto txn = doc.write();
    auto fs = txn.get_or_create_map("fs");
    auto file = *fs.insert_map(txn, "a/b.txt");
    file.set(txn, "content", Bytes{1, 2, 3});
    file.set(txn, "mode", std::int64_t{100644});
    fs.set(txn, "f", 0.1);
    // Yjs writes a whole number of this size in its integer form, even though it is a double here.
    // Writing -5.0 as a float would still read back equal but would break the byte comparison
    // below.
    fs.set(txn, "i", -5.0);
    fs.set(txn, "s", std::string("x\xc3\xa9"));
  }
  {
    // A second transaction replaces one key and removes another, so the state also carries deleted
    // items. The new value 2.5 fits a 32-bit float exactly, which is the form Yjs picks for it.
    auto txn = doc.write();
    auto fs = txn.get_or_create_map("fs");
    fs.set(txn, "f", 2.5);
    fs.remove(txn, "s");
  }
  auto update = doc.encode_state_as_update();
  js.call({{"op", "new"}, {"id", 1}});
  js.call({{"op", "apply"}, {"id", 1}, {"update", to_hex(update)}});
  EXPECT_EQ(js.call({{"op", "encode"}, {"id", 1}})["update"].get<std::string>(), to_hex(update));
  EXPECT_EQ(
      nlohmann::json::parse(js.call({{"op", "content"}, {"id", 1}})["content"].get<std::string>()),
      canon_doc(doc));
}

// Updates from Yjs peers that we (and a Yjs document alike) hold back for a missing one: the
// encoded state carries them, so a Yjs peer syncing from us ends as if it had them all.
TEST(Interop, WaitingStructsAndDeletesAreInTheEncodedState) {
  JsPeer js;
  // Doubles travel to the peer as their eight bytes in hex, highest byte first: 3ff0000000000000
  // is 1.0 and 4000000000000000 is 2.0.
  const nlohmann::json one = {{"t", "f"}, {"v", "3ff0000000000000"}};
  const nlohmann::json two = {{"t", "f"}, {"v", "4000000000000000"}};
  // Runs one edit on the root map of JS document `id` (the path is empty) and returns the updates
  // it caused, in hex. The command is taken by value because the fixed fields are added to it
  // here.
  auto updates = [&](int id, nlohmann::json cmd) {
    cmd["op"] = "edit";
    cmd["id"] = id;
    cmd["path"] = nlohmann::json::array();
    std::vector<std::string> out;
    // The reply gets a name so that it lives through the loop; looping over a member of a
    // temporary would leave the range dangling.
    const auto reply = js.call(cmd);
    for (auto& u : reply["updates"]) out.push_back(u.get<std::string>());
    return out;
  };
  js.call({{"op", "new"}, {"id", 1}, {"client", 11}});
  js.call({{"op", "new"}, {"id", 2}, {"client", 22}});
  // This first write of client 11 is the update held back until the end. The next two depend on
  // it: one continues client 11's clock after it, the other deletes the item it created.
  auto missing = updates(1, {{"key", "k"}, {"value", one}});
  auto later = updates(1, {{"key", "j"}, {"value", one}});  // waits: clock gap
  auto del = updates(1, {{"key", "k"}, {"del", true}});     // waits: a delete only
  // Document 2 sees the first write but not the delete, so its own write to "k" names client 11's
  // item as its origin and cannot be placed without it.
  js.call({{"op", "apply"}, {"id", 2}, {"update", missing[0]}});
  auto other = updates(2, {{"key", "k"}, {"value", two}});  // waits: origin of another client
  std::vector<std::string> held;
  for (auto* us : {&later, &del, &other}) held.insert(held.end(), us->begin(), us->end());

  Doc doc(5);
  js.call({{"op", "new"}, {"id", 3}});
  for (auto& u : held) {
    // Holding an update back counts as success: apply_update returns a value although nothing can
    // be placed yet, and has_pending() below tells the difference.
    ASSERT_TRUE(doc.apply_update(from_hex(u)).has_value());
    js.call({{"op", "apply"}, {"id", 3}, {"update", u}});
  }
  ASSERT_TRUE(doc.read().has_pending());
  const auto ours = to_hex(doc.encode_state_as_update());
  const auto theirs = js.call({{"op", "encode"}, {"id", 3}})["update"].get<std::string>();
  // Byte equality here also covers the waiting structs and deletes, not just the placed content,
  // of which there is none yet.
  EXPECT_EQ(ours, theirs);

  // Fresh Yjs documents load either state, then get the missing update.
  for (auto [id, state] : {std::pair{4, ours}, std::pair{5, theirs}}) {
    js.call({{"op", "new"}, {"id", id}});
    js.call({{"op", "apply"}, {"id", id}, {"update", state}});
    js.call({{"op", "apply"}, {"id", id}, {"update", missing[0]}});
  }
  // Document 3 got the held updates one by one rather than as an encoded state, so its result is
  // the reference for the others.
  js.call({{"op", "apply"}, {"id", 3}, {"update", missing[0]}});
  const auto expected = js.call({{"op", "content"}, {"id", 3}})["content"].get<std::string>();
  // The delete hits client 11's item for "k", not the later one of client 22. So "k" ends as 2.0
  // from client 22, and "j" as 1.0 from client 11.
  EXPECT_EQ(nlohmann::json::parse(expected),
            nlohmann::json({{"j", "f:3ff0000000000000"}, {"k", "f:4000000000000000"}}));
  for (int id : {4, 5}) {
    EXPECT_EQ(js.call({{"op", "content"}, {"id", id}})["content"].get<std::string>(), expected)
        << id;
    EXPECT_EQ(js.call({{"op", "encode"}, {"id", id}})["update"],
              js.call({{"op", "encode"}, {"id", 3}})["update"])
        << id;
  }
  // Our own document, loaded from our state, ends the same.
  Doc copy(6);
  ASSERT_TRUE(copy.apply_update(from_hex(ours)).has_value());
  ASSERT_TRUE(copy.apply_update(from_hex(missing[0])).has_value());
  EXPECT_FALSE(copy.read().has_pending());
  EXPECT_EQ(canon_doc(copy), nlohmann::json::parse(expected));
}

// Types other than plain values and maps are reached through other(), which this test reads for an
// array, a text, an XML element and a subdocument.
TEST(Interop, NestedTypesOfAYjsPeerAreReadable) {
  JsPeer js;
  Doc doc(5);
  ASSERT_TRUE(
      doc.apply_update(from_hex(js.call({{"op", "nested"}, {"client", 9}})["update"])).has_value());
  auto txn = doc.read();
  auto fs = *txn.find_map("fs");

  auto arr = fs.get(txn, "arr");
  ASSERT_TRUE(arr && arr->other());
  // These are the type numbers of the Yjs encoding: 0 is an array, and further down 2 is a text, 3
  // an XML element and 6 an XML text.
  EXPECT_EQ(arr->other()->type_ref, 0);
  auto elements = arr->other()->elements(txn);
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(*elements[0].any()->get_if<double>(), 1.0);
  EXPECT_EQ(*elements[1].any()->get_if<Bytes>(), Bytes{3});
  ASSERT_TRUE(elements[2].other());
  EXPECT_EQ(elements[2].other()->text(txn), "in");

  auto text = fs.get(txn, "text");
  ASSERT_TRUE(text && text->other());
  EXPECT_EQ(text->other()->type_ref, 2);
  EXPECT_EQ(text->other()->text(txn), "hello!");

  auto xml = fs.get(txn, "xml");
  ASSERT_TRUE(xml && xml->other());
  EXPECT_EQ(xml->other()->type_ref, 3);
  EXPECT_EQ(xml->other()->name(txn), "p");
  // An XML element uses both sides of a shared type: its attributes are keyed entries, its
  // children a sequence like that of an array.
  auto attrs = xml->other()->entries(txn);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(*attrs->get(txn, "class")->any()->get_if<std::string>(), "c");
  auto children = xml->other()->elements(txn);
  ASSERT_EQ(children.size(), 1u);
  ASSERT_TRUE(children[0].other());
  EXPECT_EQ(children[0].other()->type_ref, 6);
  EXPECT_EQ(children[0].other()->text(txn), "hi");

  auto sub = fs.get(txn, "sub");
  ASSERT_TRUE(sub && sub->other());
  // A subdocument is known here by its guid alone; its content is not part of the parent, so
  // elements() gives an empty list rather than failing.
  EXPECT_EQ(sub->other()->guid, "guid-1");
  EXPECT_TRUE(sub->other()->elements(txn).empty());
}

// Random concurrent edits on C++ and JS documents; every update reaches every other document
// in its own random order; all end equal.
TEST(Interop, RandomConcurrentEditsConverge) {
  // The generator is seeded with 1 to 6, so a failure names a seed that can be run again with the
  // same choices.
  JsPeer js;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    constexpr int kCpp = 3, kJs = 3, kPeers = kCpp + kJs;
    std::vector<Doc> cpp;
    // Each peer needs a client id of its own, since structs are identified by client and clock.
    // Seed 2 gives 200 to 202 here and 203 to 205 to the JS peers.
    for (int i = 0; i < kCpp; ++i) cpp.emplace_back(static_cast<ClientId>(seed * 100 + i));
    for (int i = 0; i < kJs; ++i) {
      js.call({{"op", "new"}, {"id", i}, {"client", seed * 100 + kCpp + i}});
    }
    std::vector<std::vector<Bytes>> inbox(kPeers);
    // An update goes into the inbox of each peer except its author, who already holds the edit.
    auto deliver_all_but = [&](int from, const Bytes& u) {
      for (int p = 0; p < kPeers; ++p) {
        if (p != from) inbox[p].push_back(u);
      }
    };
    // Few keys for six peers, so that concurrent writes to the same key are frequent.
    const std::vector<std::string> keys = {"a", "b", "c", "dir/x", "dir/y"};
    // Gives an index from 0 to n - 1; n must not be 0, as it is the divisor.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int round = 0; round < 40; ++round) {
      int p = static_cast<int>(pick(kPeers));
      // Deliver a random part of this peer's inbox, in random order.
      auto& box = inbox[p];
      std::shuffle(box.begin(), box.end(), rng);
      // The + 1 lets the whole inbox be taken and keeps the divisor above 0 when it is empty. With
      // 3 updates waiting, 0 to 3 are delivered. As the order is shuffled, an update may come
      // before one it depends on and has to wait inside the document.
      std::size_t take = pick(box.size() + 1);
      for (std::size_t i = 0; i < take; ++i) {
        if (p < kCpp) {
          ASSERT_TRUE(cpp[p].apply_update(box[i], 1).has_value());
        } else {
          js.call({{"op", "apply"}, {"id", p - kCpp}, {"update", to_hex(box[i])}});
        }
      }
      box.erase(box.begin(), box.begin() + static_cast<std::ptrdiff_t>(take));
      // One edit: at the root or inside a nested map "m".
      std::vector<std::string> path;
      if (pick(3) == 0) path.push_back("m");
      std::string key = keys[pick(keys.size())];
      // One root edit in six aims at "m" itself, so the nested map is created, replaced and
      // deleted while other peers write into it.
      if (path.empty() && pick(6) == 0) key = "m";
      int kind = static_cast<int>(pick(6));
      nlohmann::json value;
      Any any;
      // A write to "m" at the root always makes a new map there, whatever `kind` says, unless it
      // is a delete. The plain value drawn below is then unused.
      bool del = kind == 5, nested = key == "m" && path.empty() && !del;
      std::uint32_t r = rng();
      switch (kind) {
        case 0:
          any = Any(static_cast<double>(r % 1000) / 8.0);
          break;
        case 1:
          // Widened before the subtraction so that it can go negative: r = 0 gives -2147483648 and
          // r = 4294967295 gives 2147483647.
          any = Any(std::int64_t{static_cast<std::int64_t>(r) - (std::int64_t{1} << 31)});
          break;
        case 2:
          any = Any(std::string("v") + std::to_string(r % 100));
          break;
        case 3:
          any = Any(Bytes{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8)});
          break;
        default:
          any = Any(static_cast<double>(r % 50));
          break;
      }
      if (nested) {
        value = {{"t", "map"}};
      } else if (auto* d = any.get_if<double>()) {
        // Sends the exact bits of the double, highest byte first, so no rounding through decimal
        // text can make the peers differ. For 1.0 the first two bytes are 3f and f0.
        Bytes b(8);
        auto u = std::bit_cast<std::uint64_t>(*d);
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
        value = {{"t", "f"}, {"v", to_hex(b)}};
      } else if (auto* i = any.get_if<std::int64_t>()) {
        // Integers go as decimal text, because a JSON number would be read as a double in
        // JavaScript.
        value = {{"t", "i"}, {"v", std::to_string(*i)}};
      } else if (auto* s = any.get_if<std::string>()) {
        value = {{"t", "s"}, {"v", *s}};
      } else {
        value = {{"t", "b"}, {"v", to_hex(*any.get_if<Bytes>())}};
      }
      if (p < kCpp) {
        std::vector<Bytes> produced;
        // Subscribed after the inbox was delivered, so `produced` holds the update of this edit
        // and not those just received, which their authors have sent to all already. The inner
        // block ends the transaction before the updates are passed on.
        auto sub = cpp[p].observe_update(
            [&](ByteView u, Origin) { produced.emplace_back(u.begin(), u.end()); });
        {
          auto txn = cpp[p].write();
          std::optional<MapRef> target = txn.get_or_create_map("fs");
          if (!path.empty()) {
            auto v = target->get(txn, "m");
            // This peer may not have "m", because it has not arrived or was deleted; the edit is
            // then skipped. The map handle is copied out since `v` ends with this block.
            target = v && v->map() ? std::optional<MapRef>(*v->map()) : std::nullopt;
          }
          if (target) {
            if (del)
              target->remove(txn, key);
            else if (nested)
              target->insert_map(txn, key);
            else
              target->set(txn, key, any);
          }
        }
        for (auto& u : produced) deliver_all_but(p, u);
      } else {
        nlohmann::json cmd = {{"op", "edit"}, {"id", p - kCpp}, {"path", path}, {"key", key}};
        if (del)
          cmd["del"] = true;
        else
          cmd["value"] = value;
        auto reply = js.call(cmd);
        for (auto& u : reply["updates"]) deliver_all_but(p, from_hex(u));
      }
    }
    // Deliver everything left, in random order.
    for (int p = 0; p < kPeers; ++p) {
      // After this pass each peer has received every update of the others, so nothing may still be
      // waiting and the contents must agree.
      std::shuffle(inbox[p].begin(), inbox[p].end(), rng);
      for (auto& u : inbox[p]) {
        if (p < kCpp) {
          ASSERT_TRUE(cpp[p].apply_update(u, 1).has_value());
        } else {
          js.call({{"op", "apply"}, {"id", p - kCpp}, {"update", to_hex(u)}});
        }
      }
    }
    // The first C++ document is the yardstick for all six, so C++ and JS peers are checked against
    // the same content.
    auto expected = canon_doc(cpp[0]);
    for (int p = 0; p < kPeers; ++p) {
      nlohmann::json got =
          p < kCpp
              ? canon_doc(cpp[p])
              : nlohmann::json::parse(
                    js.call({{"op", "content"}, {"id", p - kCpp}})["content"].get<std::string>());
      EXPECT_EQ(got, expected) << "seed " << seed << " peer " << p;
      if (p < kCpp) {
        // An update still waiting here would mean that a dependency was lost, since all of them
        // have been delivered.
        EXPECT_FALSE(cpp[p].read().has_pending());
      }
    }
    // A fresh document loaded from that state encodes it as a fresh Yjs document does.
    auto js_state = js.call({{"op", "encode"}, {"id", 0}})["update"].get<std::string>();
    // Both sides load the same JS state into an empty document, which takes the order of arrival
    // out of the comparison and leaves loading and encoding alone.
    Doc fresh(1);
    ASSERT_TRUE(fresh.apply_update(from_hex(js_state)).has_value());
    js.call({{"op", "new"}, {"id", 99}, {"client", 1}});
    js.call({{"op", "apply"}, {"id", 99}, {"update", js_state}});
    EXPECT_EQ(to_hex(fresh.encode_state_as_update()),
              js.call({{"op", "encode"}, {"id", 99}})["update"].get<std::string>())
        << "seed " << seed;
    // Our incrementally built documents encode as the incrementally built Yjs ones do when
    // their histories match; their content was compared above.
  }
}

// Each side starts with one file the other lacks, so the handshake has to carry data both ways
// before the contents can match.
TEST(Interop, SyncHandshakeWithYProtocols) {
  JsPeer js;
  js.call({{"op", "new"}, {"id", 1}, {"client", 50}});
  js.call({{"op", "edit"},
           {"id", 1},
           {"path", nlohmann::json::array()},
           {"key", "remote.txt"},
           {"value", {{"t", "s"}, {"v", "from js"}}}});
  Doc doc(60);
  {
    auto txn = doc.write();
    txn.get_or_create_map("fs").set(txn, "local.txt", std::string("from c++"));
  }
  Awareness aw(doc);
  // Our first frame: SyncStep1 followed by awareness; y-protocols reads the sync message.
  auto step1 = encode_sync_step1(doc.state_vector());
  auto js_reply = js.call({{"op", "sync_read"}, {"id", 1}, {"message", to_hex(step1)}});
  EXPECT_EQ(js_reply["type"], 0);
  // Its SyncStep2 and its own SyncStep1, in one frame.
  auto js_step1 = from_hex(js.call({{"op", "sync_step1"}, {"id", 1}})["message"]);
  auto frame = from_hex(js_reply["reply"]);
  // The answer and the peer's own request are joined without a separator, so handle_frame must go
  // on reading after the first message.
  frame.insert(frame.end(), js_step1.begin(), js_step1.end());
  auto replies = handle_frame(aw, frame, 1);
  ASSERT_TRUE(replies.has_value()) << replies.error().display();
  // Of the two messages only the SyncStep1 asks for something; the SyncStep2 is applied silently.
  // Hence one reply.
  ASSERT_EQ(replies->size(), 1u);
  EXPECT_EQ((*replies)[0][0], 0);
  EXPECT_EQ((*replies)[0][1], 1);  // SyncStep2
  auto back = js.call({{"op", "sync_read"}, {"id", 1}, {"message", to_hex((*replies)[0])}});
  EXPECT_EQ(back["type"], 1);
  // The empty reply ends the exchange: a SyncStep2 needs no answer, otherwise the two sides would
  // keep sending.
  EXPECT_EQ(back["reply"], "");
  EXPECT_EQ(
      nlohmann::json::parse(js.call({{"op", "content"}, {"id", 1}})["content"].get<std::string>()),
      canon_doc(doc));
  EXPECT_EQ(canon_doc(doc).size(), 2u);
  // An update message from y-protocols' encoding.
  auto upd = js.call({{"op", "edit"},
                      {"id", 1},
                      {"path", nlohmann::json::array()},
                      {"key", "x"},
                      {"value", {{"t", "i"}, {"v", "7"}}}})["updates"][0];
  // Yjs made the update itself, and our encoder wraps it into the frame. Such an update calls for
  // no reply.
  auto r2 = handle_frame(aw, encode_sync_update(from_hex(upd)), 1);
  ASSERT_TRUE(r2.has_value());
  EXPECT_TRUE(r2->empty());
  EXPECT_EQ(canon_doc(doc)["x"], "i:7");
}

// The observer notes the number of known states after each change, which the final check compares
// with the whole sequence.
TEST(Interop, AwarenessRoundTripsWithYProtocols) {
  JsPeer js;
  js.call({{"op", "new"}, {"id", 1}, {"client", 70}});
  js.call({{"op", "aw_new"}, {"id", 1}, {"state", {{"user", "js"}}}});
  Doc doc(80);
  Awareness aw(doc);
  std::vector<std::size_t> sizes;
  auto id = aw.observe([&](const AwarenessChange& c, Origin) { sizes.push_back(c.states); });
  aw.set_local_state(nlohmann::json{{"user", "cpp"}});
  // Theirs to us.
  auto theirs = from_hex(js.call({{"op", "aw_encode"}, {"id", 1}})["update"]);
  ASSERT_TRUE(handle_frame(aw, encode_awareness_message(theirs), 1).has_value());
  EXPECT_EQ(aw.size(), 2u);
  EXPECT_EQ(aw.states().at(70), (nlohmann::json{{"user", "js"}}));
  // Ours to them.
  js.call({{"op", "aw_apply"}, {"id", 1}, {"update", to_hex(aw.encode_full_update())}});
  // Client ids are JSON object keys on the JS side, hence "80" as a string.
  auto states = js.call({{"op", "aw_states"}, {"id", 1}})["states"];
  EXPECT_EQ(states["80"], (nlohmann::json{{"user", "cpp"}}));
  // A null removal from them.
  js.call({{"op", "aw_set"}, {"id", 1}, {"state", nullptr}});
  auto removal = from_hex(js.call({{"op", "aw_encode"}, {"id", 1}})["update"]);
  // aw_encode lists only clients with states; encode the removal for client 70 explicitly.
  (void)removal;
  // An awareness update by hand: one entry, then client 70, its clock 2 and its state as JSON
  // text. "null" means that the client is gone; an entry with a clock older than the known one
  // would be ignored.
  Encoder e;
  e.write_var_uint(1);
  e.write_var_uint(70);
  e.write_var_uint(2);
  e.write_var_string("null");
  ASSERT_TRUE(aw.apply_update(e.bytes(), 1).has_value());
  EXPECT_EQ(aw.size(), 1u);
  // One state after our own was set, two after client 70 joined, one after its removal.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 1}));
  // The callback writes into `sizes`, which is declared after `aw` and so destroyed before it; it
  // is removed while both still exist.
  aw.unobserve(id);
}

}  // namespace
}  // namespace tolv::crdt

// Awareness updates from peers (what is accepted, and that hostile states are refused whole)
// and the sync messages.
#include "crdt/sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "crdt/js_peer_test_support.hpp"

namespace tolv::crdt {
namespace {

// An awareness message carrying one state text for `client` at `clock`.
Bytes awareness_frame(ClientId client, std::uint64_t clock, std::string_view state) {
  Encoder e(1024 + state.size());
  e.write_var_uint(1);
  e.write_var_uint(client);
  e.write_var_uint(clock);
  e.write_var_string(state);
  return encode_awareness_message(e.take());
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Awareness, APeerStateIsAppliedAndReported) {
  Doc doc(1);
  Awareness aw(doc);
  std::vector<ClientId> added;
  aw.observe([&](const AwarenessChange& c, Origin) { added = c.added; });
  auto r = handle_frame(aw, awareness_frame(7, 1, R"({"user":{"name":"ada","cursor":[1,2]}})"), 3);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(aw.states().at(7), nlohmann::json::parse(R"({"user":{"name":"ada","cursor":[1,2]}})"));
  EXPECT_EQ(added, std::vector<ClientId>{7});
}

// A connection that ends takes its peers along; when it is made again, the server sends their
// states at the clocks already seen, and they must count again.
TEST(Awareness, ForgottenPeersCountAgainAtTheClocksSeen) {
  Doc doc(1);
  Awareness aw(doc);
  std::vector<AwarenessChange> changes;
  aw.observe([&](const AwarenessChange& c, Origin) { changes.push_back(c); });
  ASSERT_TRUE(handle_frame(aw, awareness_frame(7, 4, R"({"n":7})"), 3).has_value());
  ASSERT_TRUE(handle_frame(aw, awareness_frame(8, 2, R"({"n":8})"), 3).has_value());
  ASSERT_EQ(aw.size(), 3u);

  changes.clear();
  aw.forget_peers();
  EXPECT_EQ(aw.size(), 1u);
  EXPECT_TRUE(aw.local_state().has_value());
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].removed, (std::vector<ClientId>{7, 8}));
  EXPECT_EQ(changes[0].states, 1u);
  aw.forget_peers();  // nothing left to forget: no report
  EXPECT_EQ(changes.size(), 1u);

  ASSERT_TRUE(handle_frame(aw, awareness_frame(7, 4, R"({"n":7})"), 3).has_value());
  EXPECT_EQ(aw.size(), 2u);
}

TEST(Awareness, StatesNestedTooDeeplyAreRefusedWhole) {
  struct Case {
    std::string name;
    std::string state;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"128 levels", nested_arrays(128), true},
      {"129 levels", nested_arrays(129), false},
      {"objects count too",
       std::string(64, '[') + R"({"a":)" + nested_arrays(64) + "}" + std::string(64, ']'), false},
      {"brackets inside strings do not count", "[\"" + std::string(500, '[') + "\\\"]\"]", true},
      // 400 kB of brackets: deep enough to exhaust the stack of any recursive walk.
      {"200000 levels", nested_arrays(200000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc(1);
    Awareness aw(doc);
    int changes = 0;
    aw.observe([&](const AwarenessChange&, Origin) { ++changes; });
    auto r = handle_frame(aw, awareness_frame(7, 1, c.state), 3);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(aw.states().at(7), nlohmann::json::parse(c.state));
      EXPECT_EQ(changes, 1);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), CrdtError::Kind::Malformed);
      EXPECT_EQ(r.error().display(), "malformed input: awareness state nested too deeply");
      EXPECT_FALSE(aw.states().contains(7));
      EXPECT_EQ(changes, 0);
    }
  }
}

TEST(Awareness, ARefusedStateDropsTheWholeUpdate) {
  Doc doc(1);
  Awareness aw(doc);
  Encoder e(1024);
  e.write_var_uint(2);
  for (auto [client, state] : {std::pair<ClientId, std::string>{5, R"({"ok":true})"},
                               std::pair<ClientId, std::string>{6, nested_arrays(1000)}}) {
    e.write_var_uint(client);
    e.write_var_uint(1);
    e.write_var_string(state);
  }
  EXPECT_FALSE(aw.apply_update(e.take(), 3).has_value());
  EXPECT_EQ(aw.size(), 1u);  // only our own state
}

}  // namespace
// The peer's SyncStep1 tells what it had: its state vector is reported with the frame, which
// is answered as ever.
TEST(Sync, APeersStateVectorIsReported) {
  Doc doc;
  Awareness aw(doc);
  StateVector theirs;
  theirs.set(doc.client_id(), 3);
  theirs.set(77, 9);
  Bytes frame = encode_sync_step1(theirs);
  Bytes update = encode_sync_update(Doc().encode_state_as_update());
  frame.insert(frame.end(), update.begin(), update.end());
  FrameSummary summary;
  auto r = handle_frame(aw, frame, 3, &summary);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 1u);
  ASSERT_TRUE(summary.peer_state.has_value());
  EXPECT_EQ(*summary.peer_state, theirs);

  FrameSummary none;
  ASSERT_TRUE(handle_frame(aw, update, 3, &none).has_value());
  EXPECT_FALSE(none.peer_state.has_value());
}

// A client's update encoded behind the sync update head is the message `encode_sync_update`
// makes of it, byte for byte, whatever the piece's size (its length's varint takes one to three
// bytes here) and whether it carries deletions; the messages bring a peer to the same document.
TEST(Sync, AClientUpdateEncodedAsAMessageIsTheSyncUpdateOfIt) {
  Doc writer(7);
  DeleteSet deleted;
  auto noted = writer.observe_commits([&](const DeleteSet& ds, Origin) { deleted.merge(ds); });
  for (int i = 0; i < 40; ++i) {
    auto txn = writer.write();
    MapRef fs = txn.get_or_create_map("fs");
    fs.set(txn, "k" + std::to_string(i % 8), Any(Bytes(700 * i, static_cast<std::uint8_t>(i))));
    if (i == 30) fs.remove(txn, "k3");
    txn.commit();
  }
  ASSERT_FALSE(deleted.empty());

  std::size_t smallest = SIZE_MAX, largest = 0;
  for (const std::size_t budget : {std::size_t{16}, std::size_t{4096}, std::size_t{1} << 20}) {
    for (const DeleteSet* deletes : std::initializer_list<const DeleteSet*>{nullptr, &deleted}) {
      Doc peer(9);
      Awareness aw(peer);
      std::uint64_t from = 0;
      for (bool last = false; !last;) {
        const ClientUpdate bare = writer.read().encode_client_update(7, from, budget, deletes);
        const ClientUpdate message =
            writer.read().encode_client_update(7, from, budget, deletes, kSyncUpdateHead);
        ASSERT_EQ(message.update, encode_sync_update(bare.update)) << budget << " from " << from;
        EXPECT_EQ(message.end, bare.end);
        EXPECT_EQ(message.last, bare.last);
        smallest = std::min(smallest, bare.update.size());
        largest = std::max(largest, bare.update.size());
        auto applied = handle_frame(aw, message.update, 3);
        ASSERT_TRUE(applied.has_value()) << applied.error().display();
        from = message.end;
        last = message.last;
      }
      EXPECT_EQ(peer.state_vector(), writer.state_vector()) << budget;
      if (deletes != nullptr) {
        EXPECT_EQ(testing::canon_doc(peer), testing::canon_doc(writer)) << budget;
      }

      // Nothing past the client's last clock: the message carries no structs.
      const ClientUpdate none =
          writer.read().encode_client_update(7, from, budget, deletes, kSyncUpdateHead);
      EXPECT_EQ(
          none.update,
          encode_sync_update(writer.read().encode_client_update(7, from, budget, deletes).update));
    }
  }
  EXPECT_LT(smallest, 128u);
  EXPECT_GE(largest, 16384u);
}

}  // namespace tolv::crdt

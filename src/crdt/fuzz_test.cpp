// A long randomized test of the update decoder and the frame handler: mutated and spliced
// valid inputs must be applied or refused, never crash, hang or corrupt the document (after
// any sequence the document's own state must load into a fresh document unchanged).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>

#include "crdt/js_peer_test_support.hpp"
#include "crdt/sync.hpp"

namespace tolv::crdt {
namespace {

std::uint32_t fuzz_seed(std::uint32_t fixed) {
  const char* env = std::getenv("TOLV_FUZZ_SEED");
  if (env == nullptr || *env == '\0') return fixed;
  const auto seed = static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10));
  std::cerr << "fuzz seed " << seed << "\n";
  return seed;
}

Bytes golden_from_yjs() {
  std::ifstream in(std::string(TOLV_CRDT_TESTDATA) + "/golden_update.hex");
  std::string hex;
  in >> hex;
  return testing::from_hex(hex);
}

// The key "f0" to "f3" for `i`, appended piece by piece: g++ 12 at -O3 reports a false overlap
// (-Wrestrict) for the temporaries of `"f" + std::to_string(...)`.
std::string file_key(int i) {
  std::string key = "f";
  key.append(std::to_string(i % 4));
  return key;
}

std::vector<Bytes> seed_updates() {
  std::vector<Bytes> out{golden_from_yjs()};
  Doc a(3), b(4);
  auto sub = a.observe_update([&](ByteView u, Origin) { out.emplace_back(u.begin(), u.end()); });
  for (int i = 0; i < 12; ++i) {
    auto txn = a.write();
    auto fs = txn.get_or_create_map("fs");
    auto f = fs.insert_map(txn, file_key(i));
    f->set(txn, "content", Any(Bytes(static_cast<std::size_t>(i), 7)));
    f->set(txn, "mode", Any(std::int64_t{100644}));
    if (i % 3 == 0) fs.remove(txn, file_key(i + 1));
  }
  out.push_back(a.encode_state_as_update());
  return out;
}

Bytes mutate(std::mt19937& rng, const std::vector<Bytes>& seeds) {
  Bytes b = seeds[rng() % seeds.size()];
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !b.empty(); ++e) {
    std::size_t pos = rng() % b.size();
    switch (rng() % 6) {
      case 0:
        b[pos] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        b[pos] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(pos));
        break;
      case 3:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::uint8_t>(rng()));
        break;
      case 4:
        b.resize(pos);
        break;
      default: {
        const Bytes& other = seeds[rng() % seeds.size()];
        std::size_t from = rng() % other.size();
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos),
                 other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
      }
    }
  }
  return b;
}

void expect_self_consistent(const Doc& doc) {
  // Loading merges neighbouring structs that separate transactions left apart (Yjs does the
  // same), so the first reload may encode shorter; content and the next reload must not change.
  auto state = doc.encode_state_as_update();
  Doc copy(12345);
  ASSERT_TRUE(copy.apply_update(state).has_value());
  if (!doc.read().has_pending()) {
    EXPECT_FALSE(copy.read().has_pending());
    EXPECT_EQ(testing::canon_doc(copy), testing::canon_doc(doc));
    EXPECT_EQ(copy.state_vector(), doc.state_vector());
  } else {
    // What waits for missing dependencies travels with the state. Forged structs can stay
    // waiting in the document only because of the order their pieces came in; loaded at once
    // they may find a place, so the copy holds at least everything the document holds.
    const auto held = doc.state_vector();
    const auto loaded = copy.state_vector();
    for (const auto& [client, clock] : held.clocks()) {
      EXPECT_GE(loaded.get(client), clock) << client;
    }
  }
  auto normal = copy.encode_state_as_update();
  Doc again(54321);
  ASSERT_TRUE(again.apply_update(normal).has_value());
  EXPECT_EQ(again.encode_state_as_update(), normal);
}

TEST(Fuzz, MutatedUpdatesAreAppliedOrRefused) {
  auto seeds = seed_updates();
  // TOLV_FUZZ_SEED picks another run; the default keeps the fixed one.
  std::mt19937 rng(fuzz_seed(20261214));
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    Doc doc(static_cast<ClientId>(round + 1));
    for (int i = 0; i < 40; ++i) {
      auto input = rng() % 4 == 0 ? seeds[rng() % seeds.size()] : mutate(rng, seeds);
      if (doc.apply_update(input).has_value()) ++accepted;
      if (i % 8 == 0) {
        auto txn = doc.write();
        auto fs = txn.get_or_create_map("fs");
        fs.set(txn, "local" + std::to_string(i), Any(static_cast<double>(i)));
        if (auto v = fs.get(txn, "f1"); v && v->map()) v->map()->set(txn, "mode", Any(1.0));
      }
    }
    expect_self_consistent(doc);
    if (::testing::Test::HasFailure()) FAIL() << "round " << round;
  }
  EXPECT_GT(accepted, 0);
}

TEST(Fuzz, RandomFramesAreHandledOrRefused) {
  auto seeds = seed_updates();
  std::vector<Bytes> frames;
  for (auto& u : seeds) {
    frames.push_back(encode_sync_step2(u));
    frames.push_back(encode_sync_update(u));
  }
  StateVector sv;
  sv.set(7, 3);
  frames.push_back(encode_sync_step1(sv));
  Doc other(9);
  Awareness peer(other);
  peer.set_local_state(nlohmann::json{{"name", "x"}});
  frames.push_back(encode_awareness_message(peer.encode_full_update()));
  frames.push_back(Bytes{3});
  frames.push_back(Bytes{2, 0, 1, 'x'});
  std::mt19937 rng(fuzz_seed(7));
  for (int round = 0; round < 1500; ++round) {
    Doc doc(static_cast<ClientId>(round + 1));
    Awareness aw(doc);
    for (int i = 0; i < 30; ++i) {
      Bytes frame = mutate(rng, frames);
      if (rng() % 3 == 0) {
        auto more = frames[rng() % frames.size()];
        frame.insert(frame.end(), more.begin(), more.end());
      }
      auto r = handle_frame(aw, frame, 1);
      if (r) {
        for (auto& reply : *r) EXPECT_FALSE(reply.empty());
      }
    }
    expect_self_consistent(doc);
    if (::testing::Test::HasFailure()) FAIL() << "round " << round;
  }
}

std::string testdata(const std::string& name) {
  std::ifstream in(std::string(TOLV_CRDT_TESTDATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Found by fuzzing: updates whose items name a right origin that lies left of their origin, in
// structs of one client that the store holds split at other places than the update (here
// behind structs still waiting for a missing client). Each reload split the runs differently,
// so such an item was kept in one load and dropped in the next: the state shrank by 10 bytes a
// reload. The document's state must load into a fresh document and encode to the same bytes.
TEST(Fuzz, StateOfCrossedOriginsReloadsUnchanged) {
  struct Case {
    const char* file;
    bool frames;  // sync frames separated by two 0x1e bytes; else one update in hex
  };
  for (auto [file, frames] :
       {Case{"reload_crossed_origins.hex", false}, Case{"reload_crossed_origins_sync.bin", true}}) {
    SCOPED_TRACE(file);
    const std::string input = testdata(file);
    ASSERT_FALSE(input.empty());
    Doc doc(1);
    if (frames) {
      Awareness aw(doc);
      for (std::size_t from = 0; from <= input.size();) {
        auto end = std::min(input.find("\x1e\x1e", from), input.size());
        Bytes frame(input.begin() + static_cast<std::ptrdiff_t>(from),
                    input.begin() + static_cast<std::ptrdiff_t>(end));
        (void)handle_frame(aw, frame, 1);
        from = end + 2;
      }
    } else {
      ASSERT_TRUE(doc.apply_update(testing::from_hex(input)).has_value());
    }
    ASSERT_TRUE(doc.read().has_pending());
    const auto state = doc.encode_state_as_update();
    for (int reload = 0; reload < 4; ++reload) {
      Doc copy(static_cast<ClientId>(100 + reload));
      ASSERT_TRUE(copy.apply_update(state).has_value());
      EXPECT_TRUE(copy.read().has_pending());
      EXPECT_EQ(copy.state_vector(), doc.state_vector());
      EXPECT_EQ(testing::to_hex(copy.encode_state_as_update()), testing::to_hex(state))
          << "reload " << reload;
    }
  }
}

}  // namespace
}  // namespace tolv::crdt

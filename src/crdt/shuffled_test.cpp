// Updates delivered in another order than they were made: real Yjs updates of several peers,
// shuffled, applied one by one to a third document, which after each one must show what a Yjs
// document shows after the same sequence: the state vector, whether structs or deletes wait for
// missing ones, and the encoded state (which carries what waits).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crdt/js_peer_test_support.hpp"

namespace tolv::crdt {
namespace {

using nlohmann::json;
using testing::from_hex;
using testing::to_hex;

json state_vector_json(const StateVector& sv) {
  json out = json::object();
  for (const auto& [client, clock] : sv.clocks()) out[std::to_string(client)] = clock;
  return out;
}

// Applies the scenario's updates to a fresh document of client `observer`, checking each step
// against `after`; answers the first difference, or "" when every step agrees.
std::string replay(const json& scenario) {
  Doc doc(scenario["observer"].get<ClientId>());
  const auto& updates = scenario["updates"];
  const auto& after = scenario["after"];
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const std::string at = "after update " + std::to_string(i) + ": ";
    if (!doc.apply_update(from_hex(updates[i].get<std::string>())).has_value()) {
      return at + "refused";
    }
    const json sv = state_vector_json(doc.state_vector());
    if (sv != after[i]["sv"]) {
      return at + "state vector " + sv.dump() + ", Yjs " + after[i]["sv"].dump();
    }
    const bool pending = doc.read().has_pending();
    if (pending != after[i]["pending"].get<bool>()) {
      return at + "pending " + std::to_string(pending) + ", Yjs the other";
    }
    if (after[i].contains("state")) {
      const std::string state = to_hex(doc.encode_state_as_update());
      if (state != after[i]["state"].get<std::string>()) {
        return at + "encoded state\n  ours " + state + "\n  Yjs  " +
               after[i]["state"].get<std::string>();
      }
    }
  }
  return "";
}

// Runs testdata/shuffled.js with `args`; answers its output lines.
std::vector<std::string> run_generator(const std::string& args) {
  std::string cmd = std::string("node ") + TOLV_CRDT_TESTDATA + "/shuffled.js " + args;
  std::unique_ptr<FILE, int (*)(FILE*)> out(popen(cmd.c_str(), "r"), pclose);
  std::vector<std::string> lines;
  if (!out) return lines;
  std::string line;
  for (int c; (c = fgetc(out.get())) != EOF;) {
    if (c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  return lines;
}

// Two peers' updates in an order where a struct arrives before the one it waits for, and an
// update's gap (a skip) starts where a later update's structs do.
TEST(ShuffledUpdates, TheFixtureAgreesWithYjsAfterEveryUpdate) {
  const std::string path = std::string(TOLV_CRDT_TESTDATA) + "/shuffled_updates.json";
  std::ifstream in(path);
  ASSERT_TRUE(in.good());
  const json fixture = json::parse(in);
  const auto lines = run_generator("--replay " + path);
  ASSERT_EQ(lines.size(), 1u);
  const json scenario = json::parse(lines[0]);
  // What the fixture itself states: the state vector and whether anything waits.
  ASSERT_EQ(scenario["after"].size(), fixture["state_vector_after"].size());
  for (std::size_t i = 0; i < scenario["after"].size(); ++i) {
    EXPECT_EQ(scenario["after"][i]["sv"], fixture["state_vector_after"][i]) << i;
    EXPECT_EQ(scenario["after"][i]["pending"], fixture["pending_after"][i]) << i;
  }
  EXPECT_EQ(replay(scenario), "");
}

// Seeds 1 to 200 and a few that hold rarer cases (a struct and its collected range arriving
// apart, so that which update's struct is kept at a clock depends on the order the merge of
// waiting structs has left its two lists in); TOLV_SHUFFLED_SEEDS=N runs seeds 1 to N instead.
TEST(ShuffledUpdates, RandomScenariosAgreeWithYjsAfterEveryUpdate) {
  std::vector<int> seeds;
  const char* n = std::getenv("TOLV_SHUFFLED_SEEDS");
  for (int s = 1; s <= (n ? std::atoi(n) : 200); ++s) seeds.push_back(s);
  if (!n) seeds.insert(seeds.end(), {323, 352, 1599, 1654, 2338});
  std::string args;
  for (int s : seeds) args += " " + std::to_string(s);
  const auto lines = run_generator(args);
  ASSERT_EQ(lines.size(), seeds.size());
  std::size_t failed = 0;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const std::string diff = replay(json::parse(lines[i]));
    if (!diff.empty()) {
      ++failed;
      ADD_FAILURE() << "seed " << seeds[i] << ", " << diff;
    }
  }
  std::cout << (seeds.size() - failed) << " of " << seeds.size() << " seeds agree\n";
}

}  // namespace
}  // namespace tolv::crdt

#include "cache/memory_tier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tolv::cache {
namespace {

using Value = std::shared_ptr<const std::string>;
using Tier = MemoryTier<std::string, Value>;

Value tier_value(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

bool same_owner(const Value& a, const Value& b) { return !a.owner_before(b) && !b.owner_before(a); }

// Two threads take turns reading `key` until a hit answers a pointer that does not share
// ownership with `stored`: hits on the entry come closely from several threads, and it hands
// out per-thread handles. Answers the pointers both threads were handed last.
std::vector<Value> read_by_turns_until_handles(Tier& tier, const std::string& key,
                                               const Value& stored) {
  std::atomic<int> turn{0};
  std::atomic<bool> done{false};
  std::vector<Value> held(2);
  auto reader = [&](int me) {
    for (int round = 0; round < 200'000 && !done; ++round) {
      while (turn.load() != me && !done) std::this_thread::yield();
      auto v = tier.get(key);
      EXPECT_TRUE(v);
      if (v && !same_owner(*v, stored)) done = true;
      held[static_cast<size_t>(me)] = v.value_or(nullptr);
      turn = 1 - me;
    }
  };
  std::thread a(reader, 0), b(reader, 1);
  a.join();
  b.join();
  EXPECT_TRUE(done) << "hits never went over to handles";
  return held;
}

TEST(MemoryTier, HandedOutValuesOutliveTheirEntry) {
  // However an entry ends, what hits handed out (per-thread handles included) stays valid
  // while held, and the value is freed once the last holder lets go.
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<Tier>&, Tier::Evicted&)> end;
  };
  const Case cases[] = {
      {"replaced", [](auto& t, auto& out) { t->insert("k", tier_value("w"), 5, false, out); }},
      {"removed", [](auto& t, auto&) { EXPECT_TRUE(t->remove("k")); }},
      {"evicted", [](auto& t, auto& out) { t->insert("other", tier_value("o"), 10, false, out); }},
      {"resized to nothing", [](auto& t, auto& out) { t->resize(0, out); }},
      {"tier destroyed", [](auto& t, auto&) { t.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tier = std::make_unique<Tier>(10, 1);
    Tier::Evicted out;
    Value stored = tier_value("v");
    const std::weak_ptr<const std::string> alive = stored;
    tier->insert("k", stored, 5, false, out);
    auto held = read_by_turns_until_handles(*tier, "k", stored);
    stored.reset();
    c.end(tier, out);
    if (tier) {
      const auto now = tier->get("k");
      EXPECT_FALSE(now && **now == "v");
    }
    out.clear();
    for (const auto& v : held) {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, "v");
    }
    EXPECT_FALSE(alive.expired());
    held.clear();
    EXPECT_TRUE(alive.expired()) << "the value outlived its last holder";
  }
}

// A value that counts its living instances.
struct Tracked {
  static inline std::atomic<int> live{0};
  std::string text;
  explicit Tracked(std::string t) : text(std::move(t)) { ++live; }
  ~Tracked() { --live; }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
};

TEST(MemoryTier, HeldValuesSurviveChurnOnHotKeys) {
  // Many threads read a few keys (so their entries hand out per-thread handles) and keep what
  // they got while writers replace, remove and evict those entries and resize the tier: every
  // held value keeps its content, and nothing is left once the tier and the holders are gone.
  using TrackedTier = MemoryTier<std::string, std::shared_ptr<const Tracked>>;
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e", "f", "g", "h"};
  std::vector<std::vector<std::pair<std::string, std::shared_ptr<const Tracked>>>> kept(6);
  {
    TrackedTier tier(1000, 2);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kept.size(); ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t));
        auto& mine = kept[t];
        mine.resize(64);
        for (size_t i = 0; !stop; ++i) {
          const std::string& k = keys[rng() % keys.size()];
          if (auto v = tier.get(k)) mine[i % mine.size()] = {k, std::move(*v)};
          if (i % 256 == 0) {
            for (const auto& [key, value] : mine) {
              if (value && !value->text.starts_with(key + "=")) ++wrong;
            }
          }
        }
      });
    }
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, w] {
        std::mt19937 rng(100 + w);
        TrackedTier::Evicted out;
        for (int gen = 0; !stop; ++gen) {
          const std::string& k = keys[rng() % keys.size()];
          const auto roll = rng() % 16;
          if (roll == 0) {
            tier.remove(k);
          } else if (roll == 1 && w == 0) {
            tier.resize(rng() % 2 ? 1000 : 20, out);
          } else {
            auto v = std::make_shared<const Tracked>(k + "=" + std::to_string(gen));
            tier.insert(k, std::move(v), 1 + rng() % 8, false, out);
          }
          out.clear();
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
  for (const auto& mine : kept) {
    for (const auto& [key, value] : mine) {
      if (!value) continue;
      EXPECT_TRUE(value->text.starts_with(key + "=")) << value->text;
    }
  }
  kept.clear();
  EXPECT_EQ(Tracked::live.load(), 0);
}

}  // namespace
}  // namespace tolv::cache

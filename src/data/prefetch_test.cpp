// Prefetcher against the local service emulator: what a walk warms, the limits that stop it
// (seen ids, byte budget, depth, fill of the blob cache), how many fetches and listings it runs
// at once, its failures as events, and its end when the file system goes away.
#include "data/prefetch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "cache/test_support.hpp"
#include "emulator_suite.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_tag.hpp"
#include "runtime/trace_capture.hpp"
#include "sdk/api_client.hpp"
#include "test_emulator.hpp"

namespace tolv::data {
namespace {

using namespace std::chrono_literals;
using base::CommitId;
using nlohmann::json;
using Paths = std::set<std::string>;
namespace trace = runtime::trace;

// Two directories with one content (one tree id), one blob in two trees, an empty file and a
// chain of four levels.
const json kSiteFiles = {{"a.txt", "alpha\n"},          {"empty.txt", ""},
                         {"d1/b.txt", "bravo\n"},       {"d1/d2/c.txt", "charlie\n"},
                         {"d1/d2/d3/d.txt", "delta\n"}, {"twin1/t.txt", "twin\n"},
                         {"twin2/t.txt", "twin\n"}};

// Every non-empty file of kSiteFiles, twin blobs under the first name.
const Paths kSiteBlobs = {"a.txt", "d1/b.txt", "d1/d2/c.txt", "d1/d2/d3/d.txt", "twin1/t.txt"};

// Failures while setting a test up end it (GoogleTest reports the exception).
template <class T>
T must(DataResult<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

base::PrefetchConfig with_max_depth(std::optional<uint64_t> depth) {
  base::PrefetchConfig config;
  config.max_depth = depth;
  return config;
}
base::PrefetchConfig with_concurrency(size_t n) {
  base::PrefetchConfig config;
  config.concurrency = n;
  return config;
}
base::PrefetchConfig with_fill_threshold(double threshold) {
  base::PrefetchConfig config;
  config.fill_threshold = threshold;
  return config;
}

class PrefetchTest : public test_support::EmulatorSuite {
 protected:
  void SetUp() override {
    emu_->reset();
    emu_->control("POST", "/config", {{"page_size", 100}});
    emu_->add_org("acme", {"k-acme"});
    capture_ = trace::global_capture();
  }

  // Seeds a repository and learns the id of every tree ("" for the root) and file by path,
  // through a TolvData of its own so that the tested one starts with cold caches. Leaves the
  // request log and the captured events empty.
  void seed(const std::string& name, const json& files) {
    emu_->add_repo({{"org", "acme"}, {"name", name}, {"files", files}});
    auto probe = open_data(name);
    learn_ids(*probe, name, "", root_tree(*probe, name));
    emu_->control("DELETE", "/log");
    capture_->clear();
  }

  std::shared_ptr<TolvData> open_data(const std::string& repo, uint64_t memory = 1 << 20,
                                      const std::filesystem::path* disk_dir = nullptr) {
    base::CacheConfig config;
    config.memory = memory;
    if (disk_dir) config.disk = base::DiskCacheConfig::enabled(*disk_dir, 16ull << 20);
    DataOptions options;
    options.executor = rt_.executor();
    options.ignore_candidates = std::vector<std::filesystem::path>{};
    auto data = must(runtime::block_on(rt_.executor(), TolvData::create(config, options)),
                     "TolvData::create");
    auto api = sdk::ApiClient::for_org(base::SecretString("k-acme"), emu_->api_base_url(),
                                       emu_->vcs_url());
    if (!api) throw std::runtime_error(api.error().to_string());
    data->add_org_sync("acme", std::move(*api), MountMode::all(), {});
    must(runtime::block_on(rt_.executor(), data->ensure_repo_state(
                                               "acme", repo, base::RevTarget::bookmark("main"))),
         "ensure_repo_state");
    return data;
  }

  CommitId root_tree(const TolvData& data, const std::string& repo) {
    return must(runtime::block_on(rt_.executor(), data.resolve_root_tree("acme", repo)),
                "resolve_root_tree");
  }

  void learn_ids(const TolvData& data, const std::string& repo, const std::string& path,
                 const CommitId& tree) {
    ids_.emplace(path, tree);
    paths_.emplace(tree, path);
    auto items =
        must(runtime::block_on(rt_.executor(), data.list_tree("acme", repo, tree)), "list_tree");
    for (const auto& item : items) {
      const std::string child = path.empty() ? item.name : path + "/" + item.name;
      if (const auto* sub = std::get_if<TreeItem::Tree>(&item.object)) {
        learn_ids(data, repo, child, sub->oid);
      } else if (const auto* blob = std::get_if<TreeItem::Blob>(&item.object)) {
        ids_.emplace(child, blob->oid);
        paths_.emplace(blob->oid, child);
      }
    }
  }

  const CommitId& id(const std::string& path) const { return ids_.at(path); }

  // The paths whose ids the requests of `method` named in `field`.
  Paths requested(const std::string& method, const std::string& field) {
    Paths out;
    for (const auto& entry : emu_->request_log(method)) {
      const auto hex = entry.at("request").at(field).at("id").get<std::string>();
      auto it = std::find_if(paths_.begin(), paths_.end(),
                             [&](const auto& p) { return p.first.to_string() == hex; });
      out.insert(it == paths_.end() ? hex : it->second);
    }
    return out;
  }
  Paths fetched() { return requested("GetBlob", "oid"); }
  Paths listed() { return requested("ListTree", "tree_oid"); }

  std::shared_ptr<Prefetcher> make_prefetcher(const std::shared_ptr<TolvData>& data,
                                              base::PrefetchConfig config,
                                              std::optional<uint64_t> budget = std::nullopt) {
    if (budget) return Prefetcher::create(data, config, rt_.executor(), *budget);
    return Prefetcher::create(data, config, rt_.executor());
  }

  // Waits until no task of any walk holds the prefetcher: every walk has ended.
  static bool walks_ended(const std::shared_ptr<Prefetcher>& prefetcher) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      if (prefetcher.use_count() == 1) return true;
    }
    return false;
  }

  void walk(Prefetcher& prefetcher, const std::string& repo, const std::string& path) {
    prefetcher.prefetch_tree("acme", repo, id(path));
  }

  // The most requests of `method` that started within `window_ms` of one another.
  size_t most_started_within(const std::string& method, int64_t window_ms) {
    std::vector<int64_t> starts;
    for (const auto& entry : emu_->request_log(method)) {
      starts.push_back(entry.at("time_ms").get<int64_t>());
    }
    std::sort(starts.begin(), starts.end());
    size_t most = 0;
    for (size_t last = 0, first = 0; last < starts.size(); ++last) {
      while (starts[last] - starts[first] >= window_ms) ++first;
      most = std::max(most, last - first + 1);
    }
    return most;
  }

  // Delays every later call of `method` by `ms`, after `free_calls` undelayed ones.
  void delay(const std::string& method, int ms, int free_calls = 0) {
    if (free_calls > 0)
      emu_->add_fault({{"method", method}, {"delay_ms", 0}, {"times", free_calls}});
    emu_->add_fault({{"method", method}, {"delay_ms", ms}, {"persistent", true}});
  }

  runtime::Runtime rt_{"prefetch-test", 4};
  std::shared_ptr<trace::CaptureLayer> capture_;
  std::map<std::string, CommitId> ids_;
  std::multimap<CommitId, std::string> paths_;
};

TEST_F(PrefetchTest, AWalkWarmsEveryNonEmptyBlobAndReadsThenFetchNothing) {
  seed("site", kSiteFiles);
  auto data = open_data("site");
  auto prefetcher = make_prefetcher(data, {});
  // Without a disk tier the budget is the blob cache's memory (four fifths of the claim).
  EXPECT_EQ(prefetcher->budget_bytes(), (1u << 20) - (1u << 20) / 5);

  walk(*prefetcher, "site", "");
  ASSERT_TRUE(walks_ended(prefetcher));
  EXPECT_EQ(fetched(), kSiteBlobs);
  EXPECT_EQ(emu_->request_log("GetBlob").size(), kSiteBlobs.size());
  EXPECT_EQ(listed(), (Paths{"", "d1", "d1/d2", "d1/d2/d3", "twin1"}));
  EXPECT_EQ(emu_->request_log("ListTree").size(), 5u);
  for (const auto& event : capture_->events()) EXPECT_NE(event.target, kPrefetchTarget);

  emu_->control("DELETE", "/log");
  for (const auto& path : kSiteBlobs) {
    auto bytes = runtime::block_on(rt_.executor(), data->read_blob("acme", "site", id(path), 0, 0));
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    EXPECT_EQ(*bytes, kSiteFiles.at(path).get<std::string>());
  }
  EXPECT_TRUE(emu_->request_log("GetBlob").empty());
}

// A read of a blob the walk is fetching waits for that fetch instead of making its own.
TEST_F(PrefetchTest, AReadOfABlobBeingFetchedJoinsTheFetch) {
  seed("site", kSiteFiles);
  auto data = open_data("site");
  auto prefetcher = make_prefetcher(data, {});
  delay("GetBlob", 300);
  walk(*prefetcher, "site", "");
  const std::string path = "d1/d2/c.txt";
  const std::string expected = kSiteFiles.at(path).get<std::string>();
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !fetched().contains(path) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(fetched().contains(path));
  auto bytes = runtime::block_on(rt_.executor(),
                                 data->read_blob("acme", "site", id(path), 0, 0, expected.size()));
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(*bytes, expected);
  ASSERT_TRUE(walks_ended(prefetcher));
  EXPECT_EQ(emu_->request_log("GetBlob").size(), kSiteBlobs.size());
}

TEST_F(PrefetchTest, ATreeIdIsHandedToAWalkOnlyOnce) {
  seed("site", kSiteFiles);
  auto data = open_data("site");
  auto prefetcher = make_prefetcher(data, {});
  walk(*prefetcher, "site", "");
  ASSERT_TRUE(walks_ended(prefetcher));
  emu_->control("DELETE", "/log");

  // The root again, a subdirectory met by the first walk, and the twin whose id it walked.
  walk(*prefetcher, "site", "");
  walk(*prefetcher, "site", "d1/d2");
  walk(*prefetcher, "site", "twin2");
  ASSERT_TRUE(walks_ended(prefetcher));
  EXPECT_TRUE(emu_->request_log("ListTree").empty());
  EXPECT_TRUE(emu_->request_log("GetBlob").empty());
}

TEST_F(PrefetchTest, DepthLimitStopsDescendingAndASkippedTreeCanBeWalkedLater) {
  seed("site", kSiteFiles);
  struct Case {
    std::optional<uint64_t> max_depth;
    Paths listed;
    Paths fetched;
  };
  const std::vector<Case> cases = {
      {0, {""}, {"a.txt"}},
      {1, {"", "d1", "twin1"}, {"a.txt", "d1/b.txt", "twin1/t.txt"}},
      {2, {"", "d1", "twin1", "d1/d2"}, {"a.txt", "d1/b.txt", "twin1/t.txt", "d1/d2/c.txt"}},
      {std::nullopt, {"", "d1", "twin1", "d1/d2", "d1/d2/d3"}, kSiteBlobs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_depth ? std::to_string(*c.max_depth) : "no limit");
    emu_->control("DELETE", "/log");
    auto data = open_data("site");
    auto prefetcher = make_prefetcher(data, with_max_depth(c.max_depth));
    walk(*prefetcher, "site", "");
    ASSERT_TRUE(walks_ended(prefetcher));
    EXPECT_EQ(listed(), c.listed);
    EXPECT_EQ(fetched(), c.fetched);
  }

  // A tree below the limit was never taken as seen: handed over itself, it is walked (with the
  // limit counted from it).
  emu_->control("DELETE", "/log");
  auto data = open_data("site");
  auto prefetcher = make_prefetcher(data, with_max_depth(0));
  walk(*prefetcher, "site", "");
  walk(*prefetcher, "site", "d1/d2");
  ASSERT_TRUE(walks_ended(prefetcher));
  EXPECT_EQ(listed(), (Paths{"", "d1/d2"}));
  EXPECT_EQ(fetched(), (Paths{"a.txt", "d1/d2/c.txt"}));
}

TEST_F(PrefetchTest, TheByteBudgetStopsAWalkAndEveryWalkHasItsOwn) {
  seed("site", kSiteFiles);
  auto data = open_data("site");
  // One byte: the first blob fetched spends it. Listings below the root are slow, so that the
  // root's blob is in before they answer.
  auto prefetcher = make_prefetcher(data, {}, 1);
  delay("ListTree", 500, 1);
  walk(*prefetcher, "site", "");
  ASSERT_TRUE(walks_ended(prefetcher));
  // The root's subdirectories may have been listed before the budget ran out, but none of
  // their entries was taken.
  EXPECT_EQ(fetched(), (Paths{"a.txt"}));
  Paths listed_first = listed();
  EXPECT_TRUE(listed_first.contains(""));
  EXPECT_FALSE(listed_first.contains("d1/d2"));

  // A new walk starts with the whole budget again.
  emu_->control("DELETE", "/log");
  walk(*prefetcher, "site", "d1/d2");
  ASSERT_TRUE(walks_ended(prefetcher));
  EXPECT_EQ(fetched(), (Paths{"d1/d2/c.txt"}));
  EXPECT_TRUE(listed().contains("d1/d2"));
}

TEST_F(PrefetchTest, BlobsQueuedForAPermitStopOnceTheBudgetIsSpent) {
  // One permit and a one-byte budget: the first fetch spends it, and the nineteen blobs queued
  // behind it are not fetched (a wide directory would otherwise be fetched whole).
  json files = json::object();
  for (int i = 0; i < 20; ++i)
    files["wide/" + std::to_string(i) + ".txt"] = "blob " + std::to_string(i);
  seed("wide", files);
  auto data = open_data("wide");
  auto prefetcher = make_prefetcher(data, with_concurrency(1), 1);
  walk(*prefetcher, "wide", "wide");
  ASSERT_TRUE(walks_ended(prefetcher));
  EXPECT_EQ(fetched().size(), 1u);
}

TEST_F(PrefetchTest, FetchesInFlightCountAgainstTheBudget) {
  // Eight permits, slow fetches of 10-byte blobs and a 25-byte budget: the third fetch passes
  // it while all three are still running, so no fourth starts (eight would start if only the
  // fetches done counted).
  json files = json::object();
  for (int i = 0; i < 20; ++i) files["wide/" + std::to_string(i)] = std::string(10, 'a' + i);
  seed("wide", files);
  auto data = open_data("wide");
  auto prefetcher = make_prefetcher(data, with_concurrency(8), 25);
  delay("GetBlob", 300);
  walk(*prefetcher, "wide", "wide");
  ASSERT_TRUE(walks_ended(prefetcher));
  EXPECT_EQ(fetched().size(), 3u);
}

TEST_F(PrefetchTest, ABlobTheMemoryTierCannotKeepIsNotPrefetched) {
  // 1 MiB of memory: the blob cache's shards hold about 100 KiB each.
  seed("sizes",
       {{"small.txt", std::string(50 << 10, 's')}, {"big.bin", std::string(200 << 10, 'b')}});
  auto data = open_data("sizes");
  ASSERT_LT(data->blob_memory_entry_limit(), 200u << 10);
  ASSERT_GT(data->blob_memory_entry_limit(), 50u << 10);
  auto prefetcher = make_prefetcher(data, {});
  walk(*prefetcher, "sizes", "");
  ASSERT_TRUE(walks_ended(prefetcher));
  EXPECT_EQ(fetched(), (Paths{"small.txt"}));
}

TEST_F(PrefetchTest, WithADiskTierABlobTheMemoryTierCannotKeepIsPrefetchedToDisk) {
  seed("sizes",
       {{"small.txt", std::string(50 << 10, 's')}, {"big.bin", std::string(200 << 10, 'b')}});
  cache::testing::TempDir dir;
  auto data = open_data("sizes", 1 << 20, &dir.path());
  ASSERT_LT(data->blob_memory_entry_limit(), 200u << 10);
  auto prefetcher = make_prefetcher(data, {});
  walk(*prefetcher, "sizes", "");
  ASSERT_TRUE(walks_ended(prefetcher));
  EXPECT_EQ(fetched(), (Paths{"small.txt", "big.bin"}));
  // The big blob went to the disk tier, which answers the read.
  EXPECT_EQ(data->caches().blobs()->disk_entries(), 1u);
  emu_->control("DELETE", "/log");
  auto bytes = runtime::block_on(rt_.executor(),
                                 data->read_blob("acme", "sizes", id("big.bin"), 0, 0, 200u << 10));
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(*bytes, std::string(200 << 10, 'b'));
  EXPECT_TRUE(emu_->request_log("GetBlob").empty());
}

TEST_F(PrefetchTest, ABudgetOfZeroListsNothing) {
  seed("site", kSiteFiles);
  auto data = open_data("site");
  auto prefetcher = make_prefetcher(data, {}, 0);
  walk(*prefetcher, "site", "");
  ASSERT_TRUE(walks_ended(prefetcher));
  EXPECT_TRUE(emu_->request_log("ListTree").empty());
  EXPECT_TRUE(emu_->request_log("GetBlob").empty());
}

TEST_F(PrefetchTest, AFilledBlobCacheStopsDescendingButNotWarming) {
  // 4000 bytes in a blob memory tier of 40000 (the trees take a fifth of the 50000 claimed):
  // a fill of 0.1 once "zbig.bin" is in. It comes after "d1" in the listing, so d1 is entered
  // while the cache is still empty; d1's listing is slow, so the big blob is in before it
  // answers.
  seed("heavy", {{"d1/b.txt", "bravo\n"},
                 {"d1/d2/c.txt", "charlie\n"},
                 {"d1/d2/d3/d.txt", "delta\n"},
                 {"zbig.bin", std::string(4000, 'x')}});
  auto data = open_data("heavy", 50'000);
  auto prefetcher = make_prefetcher(data, with_fill_threshold(0.05));
  delay("ListTree", 500, 1);
  walk(*prefetcher, "heavy", "");
  ASSERT_TRUE(walks_ended(prefetcher));
  // d1's file was warmed, but d2 was not entered.
  EXPECT_GE(data->blob_fill_ratio(), 0.05);
  EXPECT_EQ(fetched(), (Paths{"zbig.bin", "d1/b.txt"}));
  EXPECT_EQ(listed(), (Paths{"", "d1"}));

  // A walk that starts at or above the threshold descends whatever the fill.
  emu_->control("DELETE", "/log");
  walk(*prefetcher, "heavy", "d1/d2");
  ASSERT_TRUE(walks_ended(prefetcher));
  EXPECT_EQ(fetched(), (Paths{"d1/d2/c.txt", "d1/d2/d3/d.txt"}));
  EXPECT_EQ(listed(), (Paths{"d1/d2", "d1/d2/d3"}));
}

TEST_F(PrefetchTest, AFillThresholdOutsideZeroToOneIsClamped) {
  seed("site", kSiteFiles);
  auto data = open_data("site");
  struct Case {
    double threshold;
    double clamped;
  };
  for (const auto& c : {Case{-3.0, 0.0}, Case{0.25, 0.25}, Case{7.0, 1.0}}) {
    EXPECT_EQ(make_prefetcher(data, with_fill_threshold(c.threshold))->fill_threshold(), c.clamped)
        << c.threshold;
  }
}

TEST_F(PrefetchTest, AtMostConcurrencyFetchesAndListingsRunAtOnce) {
  json files;
  for (int i = 0; i < 6; ++i) {
    files["f" + std::to_string(i) + ".txt"] = "file " + std::to_string(i);
    files["s" + std::to_string(i) + "/g.txt"] = "sub " + std::to_string(i);
  }
  seed("wide", files);
  auto data = open_data("wide");
  auto prefetcher = make_prefetcher(data, with_concurrency(2));
  delay("GetBlob", 200);
  delay("ListTree", 200);
  walk(*prefetcher, "wide", "");
  ASSERT_TRUE(walks_ended(prefetcher));
  EXPECT_EQ(fetched().size(), 12u);
  EXPECT_EQ(emu_->request_log("ListTree").size(), 7u);
  // Every call lasts at least 200 ms, so calls that started less than 150 ms apart overlapped.
  EXPECT_EQ(most_started_within("GetBlob", 150), 2u);
  EXPECT_EQ(most_started_within("ListTree", 150), 2u);
}

// A walk a lookup requests waits for the call it works for (known by its work's tag) until the
// call has ended, or shortly after its first content fetch went out however long the service
// holds it; never for another call. Without a call, or once
// its call has fetched, it starts at once; a request to start it now (a listing's) starts it at
// once.
TEST_F(PrefetchTest, ALookupsWalkWaitsForItsOwnCallUpToThatCallsFirstFetchOnly) {
  seed("site", kSiteFiles);
  auto data = open_data("site");
  auto prefetcher = make_prefetcher(data, {});
  const auto listed_becomes = [&](const Paths& want) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      if (listed() == want) return true;
    }
    return listed() == want;
  };
  const auto request = [&](const std::string& path, const Prefetcher::Operation* call) {
    auto tag = call ? call->tag() : nullptr;
    prefetcher->prefetch_tree("acme", "site", id(path), tag.get());
  };

  // No call: at once.
  request("twin1", nullptr);
  EXPECT_TRUE(listed_becomes({"twin1"}));
  ASSERT_TRUE(walks_ended(prefetcher));

  std::optional<Prefetcher::Operation> idle(prefetcher->begin_operation());
  std::optional<Prefetcher::Operation> reading(prefetcher->begin_operation());
  std::optional<Prefetcher::Operation> third(prefetcher->begin_operation());
  request("d1", &*idle);
  request("", &*reading);
  request("d1/d2/d3", &*third);
  // The reading call's fetch is held at the service: its walk goes all the same.
  emu_->add_fault({{"method", "GetBlob"}, {"delay_ms", 5000}});
  auto read =
      asio::co_spawn(runtime::with_tag(rt_.executor(), reading->tag()),
                     data->read_blob("acme", "site", id("a.txt"), 0, 0, 6), asio::use_future);
  EXPECT_TRUE(listed_becomes({"twin1", ""}));
  // The listing's request starts the third call's walk; the idle call's still waits.
  prefetcher->prefetch_tree("acme", "site", id("d1/d2/d3"));
  EXPECT_TRUE(listed_becomes({"twin1", "", "d1/d2/d3"}));
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline && fetched().size() < 3;
       std::this_thread::sleep_for(5ms)) {
  }
  EXPECT_EQ(fetched(), (Paths{"a.txt", "d1/d2/d3/d.txt", "twin1/t.txt"}));
  // A call that has fetched starts what it asks for at once.
  request("d1/d2", &*reading);
  EXPECT_TRUE(listed_becomes({"twin1", "", "d1/d2/d3", "d1/d2"}));
  EXPECT_EQ(listed().count("d1"), 0u);
  // The idle call ends: its walk starts.
  idle.reset();
  EXPECT_TRUE(listed_becomes({"twin1", "", "d1/d2/d3", "d1/d2", "d1"}));
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(read.get().value_or(""), "alpha\n");
  ASSERT_TRUE(walks_ended(prefetcher));
  EXPECT_EQ(fetched(), kSiteBlobs);
  EXPECT_EQ(emu_->request_log("ListTree").size(), 5u);
}

TEST_F(PrefetchTest, FailuresBecomeEventsAndOtherWorkGoesOn) {
  seed("site", kSiteFiles);
  auto data = open_data("site");
  auto prefetcher = make_prefetcher(data, {});
  emu_->add_fault({{"method", "GetBlob"}, {"code", 5}, {"message", "scripted loss"}});
  const CommitId unknown(CommitId::Bytes{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x11, 0x11, 0x11, 0x11, 0x11, 0x11});
  prefetcher->prefetch_tree("acme", "site", unknown);
  walk(*prefetcher, "site", "d1/d2/d3");  // its one file takes the fault
  ASSERT_TRUE(walks_ended(prefetcher));

  auto listing = capture_->events_with_message("prefetch: list_tree failed (skipping subtree)");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].level, trace::Level::Debug);
  EXPECT_EQ(listing[0].target, kPrefetchTarget);
  const auto* listing_error = std::get_if<std::string>(listing[0].field("error"));
  ASSERT_NE(listing_error, nullptr);
  EXPECT_NE(listing_error->find(unknown.to_string()), std::string::npos) << *listing_error;

  auto blob = capture_->events_with_message("prefetch blob failed (skipping)");
  ASSERT_EQ(blob.size(), 1u);
  EXPECT_EQ(blob[0].level, trace::Level::Debug);
  EXPECT_EQ(blob[0].target, kPrefetchTarget);
  EXPECT_EQ(*blob[0].field("name"), trace::FieldValue(std::string("d.txt")));
  const auto* blob_error = std::get_if<std::string>(blob[0].field("error"));
  ASSERT_NE(blob_error, nullptr);
  EXPECT_NE(blob_error->find("scripted loss"), std::string::npos) << *blob_error;

  // The failed blob is not tried again by any walk; a read fetches it.
  emu_->control("DELETE", "/log");
  walk(*prefetcher, "site", "");
  ASSERT_TRUE(walks_ended(prefetcher));
  Paths others = kSiteBlobs;
  others.erase("d1/d2/d3/d.txt");
  EXPECT_EQ(fetched(), others);
  auto bytes = runtime::block_on(rt_.executor(),
                                 data->read_blob("acme", "site", id("d1/d2/d3/d.txt"), 0, 0));
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(*bytes, "delta\n");
}

TEST_F(PrefetchTest, AWalkEndsAndLetsTheFileSystemGoWhenItIsDropped) {
  seed("site", kSiteFiles);
  auto data = open_data("site");
  std::weak_ptr<TolvData> weak = data;
  auto prefetcher = make_prefetcher(data, {});
  delay("ListTree", 300);
  walk(*prefetcher, "site", "");
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       emu_->request_log("ListTree").empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  data.reset();  // while the root's listing is on its way

  ASSERT_TRUE(walks_ended(prefetcher));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(listed(), (Paths{""}));
  EXPECT_TRUE(emu_->request_log("GetBlob").empty());
}

}  // namespace
}  // namespace tolv::data

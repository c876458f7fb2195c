// Our CRDT document against Yjs and ywasm (both in one node process), in the same run,
// alternating round by round, on the same updates:
//   build            100 000 map entries set in one transaction (number values)
//   build_bigint     the same with BigInt values (Yjs only: ywasm takes no BigInt)
//   encode           the whole document of build as one update
//   apply            that update applied to a new document
//   apply_free       apply, then freeing the document (not for Yjs: its memory is the GC's)
//   incremental      10 000 small updates (one map set each, 100 keys) applied one by one
// Every side times only the work itself, in process: the update bytes are handed to node
// once at start-up, and documents are freed (and node's garbage collected) outside the clock;
// our heap keeps the memory it grew to (see main).
// Prints the best and the median of the rounds and the ratios peer time / our time (above 1
// means we are faster).
//   crdt_bench [entries] [small updates] [rounds]   (--ours-only: skip the peers, for profiling)
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crdt/doc.hpp"

extern char** environ;

using namespace tolv::crdt;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string key(int i) { return "file" + std::to_string(i); }

// Builds the document in one transaction; the clock runs from creation to commit.
double build(Doc& d, int n, bool bigint) {
  auto t = Clock::now();
  {
    auto txn = d.write();
    auto m = txn.get_or_create_map("fs");
    for (int i = 0; i < n; ++i) {
      m.set(txn, key(i), bigint ? Any(std::int64_t{i}) : Any(static_cast<double>(i)));
    }
  }
  return ms_since(t);
}

struct Ours {
  int n;
  Bytes big;
  std::vector<Bytes> small;

  double build_ms(bool bigint) const {
    Doc d(1);
    return build(d, n, bigint);
  }
  double encode_ms(const Doc& d) const {
    auto t = Clock::now();
    auto u = d.encode_state_as_update();
    double ms = ms_since(t);
    if (u.size() != big.size()) std::abort();
    return ms;
  }
  double apply_free_ms() const {
    auto t = Clock::now();
    {
      Doc d(3);
      if (!d.apply_update(big)) std::abort();
    }
    return ms_since(t);
  }
  double apply_ms(const std::vector<Bytes>& updates) const {
    auto t = Clock::now();
    Doc d(3);
    for (const auto& u : updates) {
      if (!d.apply_update(u)) std::abort();
    }
    return ms_since(t);
  }
};

// The node process of yjs_bench.js, spoken to a line at a time.
class Peer {
 public:
  bool start(const std::string& dir, int n) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = TOLV_CRDT_YJS_BENCH, ns = std::to_string(n);
    std::string gc = "--expose-gc", node = "node";
    char* argv[] = {node.data(), gc.data(), script.data(), const_cast<char*>(dir.c_str()),
                    ns.data(),   nullptr};
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      return false;
    }
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    return to_ && from_;
  }
  nlohmann::json ask(const char* cmd) {
    std::fprintf(to_, "%s\n", cmd);
    std::fflush(to_);
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, from_)) {
      line += buf;
      if (!line.empty() && line.back() == '\n') break;
    }
    return nlohmann::json::parse(line, nullptr, false);
  }
  ~Peer() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

double best(std::vector<double> v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // glibc hands the free top of its heap back to the kernel once it exceeds a threshold, which
  // it raises to twice the largest block it had mapped on its own and freed so far. Whether a
  // round ran on memory the kernel must fault in anew (some 15 us a page on a virtual machine)
  // thus hung on that history, not on the work timed: encode ran 4x slower, its code unchanged,
  // once it stopped making a 4 MB temporary: the threshold fell from 8 to 4 MB, and the memory
  // of each round's built documents went back to the kernel, to be faulted in again by the
  // encode that followed. Both thresholds are set to glibc's own ceilings instead, so every
  // round runs on memory the process already holds, as the peer's wasm memory does.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  bool ours_only = false;
  std::vector<int> nums;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ours-only") {
      ours_only = true;
    } else {
      nums.push_back(std::stoi(a));
    }
  }
  Ours ours;
  ours.n = nums.size() > 0 ? nums[0] : 100000;
  int m = nums.size() > 1 ? nums[1] : 10000;
  int rounds = nums.size() > 2 ? nums[2] : 7;

  Doc big(1);
  build(big, ours.n, false);
  ours.big = big.encode_state_as_update();
  {
    Doc src(2);
    auto sub = src.observe_update(
        [&](ByteView u, Origin) { ours.small.emplace_back(u.begin(), u.end()); });
    for (int i = 0; i < m; ++i) {
      auto txn = src.write();
      txn.get_or_create_map("fs").set(txn, "k" + std::to_string(i % 100),
                                      Any(static_cast<double>(i)));
    }
  }

  Peer peer;
  std::filesystem::path dir;
  if (!ours_only) {
    char tmpl[] = "/tmp/crdt_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
    std::ofstream(dir / "big.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(ours.big.data()),
               static_cast<std::streamsize>(ours.big.size()));
    std::ofstream small(dir / "small.bin", std::ios::binary);
    for (const auto& u : ours.small) {
      std::uint32_t len = static_cast<std::uint32_t>(u.size());
      small.write(reinterpret_cast<const char*>(&len), 4);
      small.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(len));
    }
    small.close();
    if (!peer.start(dir.string(), ours.n)) {
      std::fprintf(stderr, "cannot start node\n");
      ours_only = true;
    }
  }

  const char* workloads[] = {"build_ms", "build_bigint_ms", "encode_ms",
                             "apply_ms", "apply_free_ms",   "incremental_ms"};
  std::map<std::string, std::map<std::string, std::vector<double>>> times;  // side -> workload
  const std::vector<Bytes> big_only{ours.big};
  for (int r = 0; r < rounds; ++r) {
    auto& o = times["ours"];
    o["build_ms"].push_back(ours.build_ms(false));
    o["build_bigint_ms"].push_back(ours.build_ms(true));
    o["encode_ms"].push_back(ours.encode_ms(big));
    o["apply_ms"].push_back(ours.apply_ms(big_only));
    o["apply_free_ms"].push_back(ours.apply_free_ms());
    o["incremental_ms"].push_back(ours.apply_ms(ours.small));
    if (ours_only) continue;
    auto res = peer.ask("round");
    if (res.is_discarded()) {
      std::fprintf(stderr, "no answer from node\n");
      return 1;
    }
    for (const char* side : {"yjs", "ywasm"}) {
      for (auto& [k, v] : res[side].items()) times[side][k].push_back(v.get<double>());
    }
  }

  std::printf("%d entries, %d small updates, %d rounds; best (median) in ms\n", ours.n, m, rounds);
  std::printf("%-16s %17s %17s %17s %13s %13s\n", "workload", "ours", "yjs", "ywasm", "yjs/ours",
              "ywasm/ours");
  for (const char* k : workloads) {
    auto cell = [&](const char* side) {
      auto& v = times[side][k];
      if (v.empty()) return std::string("-");
      char buf[64];
      std::snprintf(buf, sizeof buf, "%7.2f (%7.2f)", best(v), median(v));
      return std::string(buf);
    };
    auto ratio = [&](const char* side) {
      auto& v = times[side][k];
      auto& o = times["ours"][k];
      if (v.empty() || o.empty()) return std::string("-");
      char buf[64];
      std::snprintf(buf, sizeof buf, "%5.2f (%5.2f)", best(v) / best(o), median(v) / median(o));
      return std::string(buf);
    };
    std::printf("%-16s %17s %17s %17s %13s %13s\n", k, cell("ours").c_str(), cell("yjs").c_str(),
                cell("ywasm").c_str(), ratio("yjs").c_str(), ratio("ywasm").c_str());
  }
  std::printf("update bytes: %zu\n", ours.big.size());
  if (!ours_only) {
    auto info = peer.ask("info");
    std::printf("peers: %s\n", info.dump().c_str());
    std::filesystem::remove_all(dir);
  }
  return 0;
}

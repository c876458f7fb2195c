// Applying and encoding a document of 100 000 map entries, and applying 10 000 small
// incremental updates, in our document and in Yjs (node) in the same run; prints both timings
// and the ratios (Yjs time / our time: above 1 means we are faster).
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "crdt/doc.hpp"

using namespace tolv::crdt;

namespace {

double best_ms(const std::function<void()>& f, int reps = 5) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    auto t = std::chrono::steady_clock::now();
    f();
    best = std::min(
        best,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  return best;
}

void build(Doc& d, int n) {
  auto txn = d.write();
  auto m = txn.get_or_create_map("fs");
  for (int i = 0; i < n; ++i) m.set(txn, "file" + std::to_string(i), Any(std::int64_t{i}));
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::stoi(argv[1]) : 100000;
  int m = argc > 2 ? std::stoi(argv[2]) : 10000;
  nlohmann::json ours;
  ours["build_ms"] = best_ms(
      [&] {
        Doc d(1);
        build(d, n);
      },
      3);
  Doc big(1);
  build(big, n);
  Bytes update;
  ours["encode_ms"] = best_ms([&] { update = big.encode_state_as_update(); });
  ours["apply_ms"] = best_ms([&] {
    Doc d(3);
    (void)d.apply_update(update);
  });
  std::vector<Bytes> small;
  {
    Doc src(2);
    auto sub =
        src.observe_update([&](ByteView u, Origin) { small.emplace_back(u.begin(), u.end()); });
    for (int i = 0; i < m; ++i) {
      auto txn = src.write();
      txn.get_or_create_map("fs").set(txn, "k" + std::to_string(i % 100),
                                      Any(static_cast<double>(i)));
    }
  }
  ours["incremental_ms"] = best_ms([&] {
    Doc d(3);
    for (auto& u : small) (void)d.apply_update(u);
  });
  ours["update_bytes"] = update.size();

  std::string cmd = std::string("node ") + TOLV_CRDT_YJS_BENCH + " " + std::to_string(n) + " " +
                    std::to_string(m);
  FILE* p = popen(cmd.c_str(), "r");
  std::string line;
  if (p) {
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) line += buf;
    pclose(p);
  }
  auto yjs = nlohmann::json::parse(line, nullptr, false);
  std::printf("workload          ours(ms)   yjs(ms)   yjs/ours\n");
  for (const char* k : {"build_ms", "encode_ms", "apply_ms", "incremental_ms"}) {
    double o = ours[k].get<double>();
    double y = yjs.is_discarded() ? 0 : yjs[k].get<double>();
    std::printf("%-16s %9.2f %9.2f %9.2f\n", k, o, y, o > 0 ? y / o : 0);
  }
  std::printf(
      "update bytes: ours %zu, yjs %s\n", ours["update_bytes"].get<std::size_t>(),
      yjs.is_discarded() ? "?" : std::to_string(yjs["update_bytes"].get<std::size_t>()).c_str());
  return 0;
}

// The main of every fuzz target.
//
//   fuzz_<name> --write-seeds DIR   writes the target's seed inputs into DIR and exits
//   fuzz_<name> ARGS...             fuzzes (or, given files, runs each once as a reproducer)
//
// With libFuzzer (TOLV_FUZZ_LIBFUZZER), ARGS are libFuzzer's command line. Without it a plain
// mutation loop stands in and understands the part of that command line scripts/fuzz uses:
// corpus directories (their inputs are mutated), files (run once each), -max_total_time=S,
// -runs=N, -seed=N, -timeout=S and -artifact_prefix=P. It has no coverage feedback; a crash is
// saved as P"crash-<hash>" by the sanitizers' death callback, a hang as P"timeout-<hash>".
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"

extern "C" {
// Findings must stop the run: UBSan halts (the build also says -fno-sanitize-recover), and an
// abort from a broken property is reported like a crash.
const char* __asan_default_options() { return "handle_abort=1:print_summary=1"; }
const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

#if TOLV_FUZZ_LIBFUZZER
int LLVMFuzzerRunDriver(int* argc, char*** argv,
                        int (*callback)(const std::uint8_t* data, std::size_t size));
#else
__attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));
#endif
}

namespace {

namespace fs = std::filesystem;

int write_seeds(const fs::path& dir) {
  fs::create_directories(dir);
  const auto all = tolv::fuzz::seeds();
  for (std::size_t i = 0; i < all.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "seed-%04zu", i);
    std::ofstream(dir / name, std::ios::binary) << all[i];
  }
  std::printf("%zu seeds written to %s\n", all.size(), dir.c_str());
  return 0;
}

#if !TOLV_FUZZ_LIBFUZZER

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The input being run, for the death callback and the timeout handler.
std::string current_input;
std::string artifact_prefix = "./";
unsigned timeout_seconds = 10;

void save_current(const char* kind) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : current_input) h = (h ^ c) * 1099511628211ull;
  char name[64];
  std::snprintf(name, sizeof name, "%s-%016llx", kind, static_cast<unsigned long long>(h));
  const std::string path = artifact_prefix + name;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(current_input.data(), 1, current_input.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "artifact_prefix='%s'; Test unit written to %s\n", artifact_prefix.c_str(),
                 path.c_str());
  }
}

void on_death() { save_current("crash"); }
void on_alarm(int) {
  save_current("timeout");
  _exit(70);
}

void run_one(const std::string& input) {
  current_input = input;
  alarm(timeout_seconds);
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current_input.data()),
                         current_input.size());
  alarm(0);
}

std::string mutate(std::mt19937_64& rng, const std::vector<std::string>& pool) {
  std::string b = pool[rng() % pool.size()];
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    const std::size_t pos = b.empty() ? 0 : rng() % (b.size() + 1);
    switch (rng() % 9) {
      case 0:
        if (pos < b.size()) b[pos] = static_cast<char>(b[pos] ^ (1u << (rng() % 8)));
        break;
      case 1:
        if (pos < b.size()) b[pos] = static_cast<char>(rng());
        break;
      case 2:
        if (pos < b.size()) b.erase(pos, 1 + rng() % 8);
        break;
      case 3:
        b.insert(pos, 1, static_cast<char>(rng()));
        break;
      case 4:
        b.resize(pos);
        break;
      case 5: {  // splice in a piece of another input
        const std::string& other = pool[rng() % pool.size()];
        if (other.empty()) break;
        const std::size_t from = rng() % other.size();
        b.insert(pos, other, from, 1 + rng() % (other.size() - from));
        break;
      }
      case 6:
        b.insert(pos, tolv::fuzz::kRecordSeparator);
        break;
      case 7: {  // interesting numbers where lengths and counts live
        static const unsigned char kBytes[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0xfe, 0x40, 0x20};
        if (pos < b.size()) b[pos] = static_cast<char>(kBytes[rng() % sizeof kBytes]);
        break;
      }
      default:
        if (pos < b.size()) {  // repeat a piece
          const std::size_t n = 1 + rng() % std::min<std::size_t>(64, b.size() - pos);
          b.insert(pos, b.substr(pos, n));
        }
    }
  }
  if (b.size() > (1u << 20)) b.resize(1u << 20);
  return b;
}

int mutation_loop(int argc, char** argv) {
  double max_seconds = 0;
  std::uint64_t max_runs = 0;
  std::uint64_t seed = std::random_device{}();
  std::vector<std::string> pool;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view flag) { return std::string(a.substr(flag.size())); };
    if (a.starts_with("-max_total_time=")) {
      max_seconds = std::stod(value("-max_total_time="));
    } else if (a.starts_with("-runs=")) {
      max_runs = std::stoull(value("-runs="));
    } else if (a.starts_with("-seed=")) {
      seed = std::stoull(value("-seed="));
    } else if (a.starts_with("-timeout=")) {
      timeout_seconds = static_cast<unsigned>(std::stoul(value("-timeout=")));
    } else if (a.starts_with("-artifact_prefix=")) {
      artifact_prefix = value("-artifact_prefix=");
    } else if (a.starts_with("-")) {
      // Other libFuzzer flags mean nothing here.
    } else if (fs::is_directory(a)) {
      for (const auto& entry : fs::directory_iterator(a)) {
        if (entry.is_regular_file()) pool.push_back(read_file(entry.path()));
      }
    } else {
      files.emplace_back(a);
    }
  }
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(on_death);
  signal(SIGALRM, on_alarm);
  if (!files.empty()) {
    for (const auto& f : files) {
      std::fprintf(stderr, "Running: %s\n", f.c_str());
      run_one(read_file(f));
    }
    return 0;
  }
  if (pool.empty()) pool.emplace_back();
  std::fprintf(stderr, "INFO: plain mutation loop (no libFuzzer), seed %llu, %zu inputs\n",
               static_cast<unsigned long long>(seed), pool.size());
  std::mt19937_64 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t runs = 0;
  for (const auto& input : pool) {
    run_one(input);
    ++runs;
  }
  for (;;) {
    if (max_runs != 0 && runs >= max_runs) break;
    if ((runs & 63) == 0 && max_seconds > 0) {
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      if (spent.count() >= max_seconds) break;
    }
    run_one(mutate(rng, pool));
    ++runs;
    if ((runs & 0xfffff) == 0)
      std::fprintf(stderr, "#%llu\n", static_cast<unsigned long long>(runs));
  }
  std::fprintf(stderr, "stat::number_of_executed_units: %llu\n",
               static_cast<unsigned long long>(runs));
  return 0;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0) return write_seeds(argv[2]);
#if TOLV_FUZZ_LIBFUZZER
  return LLVMFuzzerRunDriver(&argc, &argv, LLVMFuzzerTestOneInput);
#else
  return mutation_loop(argc, argv);
#endif
}

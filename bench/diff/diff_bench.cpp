// The in-memory line diff against libgit2's git_diff_buffers, from the same buffers in the same
// process, interleaved at random repetition by repetition; plus conflict materialisation.
//
//   bench_diff [google benchmark flags]
//
// Files of 10 000, 100 000 and 1 000 000 code-like lines, against a copy with about one line in
// a hundred changed, deleted or preceded by a new one. Both sides diff the two buffers and walk
// the differing hunks, counting their lines. Three memory states:
//   warm   back-to-back calls;
//   cold   before each call the allocator returns its free memory to the system, so memory
//          that a call allocates afresh is first-touched again (scratch space that a side
//          keeps across calls is not);
//   first  as cold, and each call runs on a new thread, so nothing is kept from earlier calls.
// libgit2 offers no histogram diff through its API (only Myers, the default, and patience);
// both are measured. At the end a table gives the medians, the ratios libgit2 / tolv (above 1
// means tolv is faster) and the changed lines each side reports. Built with libgit2 when
// pkg-config finds it; without it only our side runs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "conflicts/diff.hpp"
#include "conflicts/materialize.hpp"

#ifdef TOLV_BENCH_LIBGIT2
#include <git2.h>
#endif

namespace {

// Code-like text: mostly distinct lines, with blank lines and closing braces repeated often.
std::vector<std::string> make_lines(std::size_t n, std::mt19937_64& rng) {
  std::vector<std::string> lines;
  lines.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto kind = rng() % 20;
    if (kind == 0) {
      lines.emplace_back("\n");
    } else if (kind == 1) {
      lines.emplace_back("    }\n");
    } else {
      lines.push_back("    value_" + std::to_string(rng() % 1000000) + " = compute(" +
                      std::to_string(i) + ", " + std::to_string(rng() % 97) + ");\n");
    }
  }
  return lines;
}

// A copy of `lines` in which about one line in `every` is changed, deleted or preceded by a
// new line.
std::string edit(const std::vector<std::string>& lines, std::size_t every, std::mt19937_64& rng) {
  std::string out;
  for (const auto& line : lines) {
    if (rng() % every == 0) {
      switch (rng() % 3) {
        case 0:
          out += "    edited_" + std::to_string(rng()) + "();\n";
          continue;
        case 1:
          continue;
        default:
          out += "    inserted_" + std::to_string(rng()) + "();\n";
      }
    }
    out += line;
  }
  return out;
}

struct Files {
  std::string base, side1, side2;
  explicit Files(std::size_t num_lines) {
    std::mt19937_64 rng(42);
    const auto lines = make_lines(num_lines, rng);
    for (const auto& l : lines) base += l;
    side1 = edit(lines, 100, rng);
    side2 = edit(lines, 100, rng);
  }
};

const Files& files(std::size_t num_lines) {
  static std::map<std::size_t, Files> cache;
  auto it = cache.find(num_lines);
  if (it == cache.end()) it = cache.try_emplace(num_lines, num_lines).first;
  return it->second;
}

struct Changed {
  std::size_t removed = 0, added = 0;
};

std::size_t count_lines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
         (!text.empty() && text.back() != '\n');
}

Changed tolv_diff(const Files& f) {
  const std::string_view inputs[] = {f.base, f.side1};
  auto diff = tolv::conflicts::diff::Diff::for_tokenizer(inputs);
  Changed c;
  auto hunks = diff->hunks();
  while (auto hunk = hunks.next_hunk()) {
    if (hunk->kind != tolv::conflicts::diff::HunkKind::Different) continue;
    c.removed += count_lines(hunk->slices[0]);
    c.added += count_lines(hunk->slices[1]);
  }
  return c;
}

#ifdef TOLV_BENCH_LIBGIT2
Changed libgit2_diff(const Files& f, std::uint32_t flags) {
  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  opts.context_lines = 0;
  opts.flags |= GIT_DIFF_FORCE_TEXT | flags;
  Changed c;
  auto on_hunk = [](const git_diff_delta*, const git_diff_hunk* hunk, void* payload) {
    auto* changed = static_cast<Changed*>(payload);
    changed->removed += static_cast<std::size_t>(hunk->old_lines);
    changed->added += static_cast<std::size_t>(hunk->new_lines);
    return 0;
  };
  if (git_diff_buffers(f.base.data(), f.base.size(), nullptr, f.side1.data(), f.side1.size(),
                       nullptr, &opts, nullptr, nullptr, on_hunk, nullptr, &c) != 0) {
    std::fprintf(stderr, "git_diff_buffers failed\n");
    std::exit(1);
  }
  return c;
}
#endif

enum class Memory { Warm, Cold, First };
const char* memory_name(Memory m) {
  return m == Memory::Warm ? "warm" : m == Memory::Cold ? "cold" : "first";
}

// Returns freed memory to the system: the next allocations fault their pages in again.
void make_memory_cold() { malloc_trim(0); }

using DiffFn = Changed (*)(const Files&);

void run_diff(benchmark::State& state, DiffFn fn, std::size_t num_lines, Memory memory) {
  const Files& f = files(num_lines);
  Changed c;
  for (auto _ : state) {
    if (memory != Memory::Warm) {
      state.PauseTiming();
      make_memory_cold();
      state.ResumeTiming();
    }
    if (memory == Memory::First) {
      std::thread t([&] { c = fn(f); });
      t.join();
    } else {
      c = fn(f);
    }
    benchmark::DoNotOptimize(c);
  }
  state.counters["removed"] = static_cast<double>(c.removed);
  state.counters["added"] = static_cast<double>(c.added);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (f.base.size() + f.side1.size())));
}

void BM_Materialize100k(benchmark::State& state) {
  const auto& f = files(100000);
  const std::vector<std::string_view> adds = {f.side1, f.side2}, removes = {f.base};
  for (auto _ : state) {
    auto text = tolv::conflicts::materialize(adds, removes);
    benchmark::DoNotOptimize(text->size());
  }
}

// Console output as usual, and a table of the diff medians with ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      const std::string name = run.run_name.function_name;
      if (name.rfind("diff/", 0) != 0) continue;
      // diff/<tool>/<lines>/<memory>
      const auto a = name.find('/', 5), b = name.find('/', a + 1);
      const std::string tool = name.substr(5, a - 5);
      const std::size_t lines = std::stoul(name.substr(a + 1, b - a - 1));
      const std::string memory = name.substr(b + 1);
      auto& cell = cells_[{lines, memory}][tool];
      cell.ms = run.GetAdjustedRealTime();
      cell.removed = run.counters.at("removed").value;
      cell.added = run.counters.at("added").value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    auto& out = GetOutputStream();
    out << "\nmedian ms per diff; ratio = peer / tolv (above 1: tolv is faster)\n";
    char line[256];
    for (const auto& [key, tools] : cells_) {
      const auto& [lines, memory] = key;
      const auto ours = tools.find("tolv");
      if (ours == tools.end()) continue;
      for (const auto& [tool, cell] : tools) {
        std::snprintf(line, sizeof line,
                      "%8zu lines %-5s %-17s %9.2f ms  ratio %5.2fx  -%.0f +%.0f lines\n", lines,
                      memory.c_str(), tool.c_str(), cell.ms, cell.ms / ours->second.ms,
                      cell.removed, cell.added);
        out << line;
      }
    }
  }

 private:
  struct Cell {
    double ms = 0, removed = 0, added = 0;
  };
  std::map<std::tuple<std::size_t, std::string>, std::map<std::string, Cell>> cells_;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef TOLV_BENCH_LIBGIT2
  git_libgit2_init();
#endif
  std::vector<std::pair<std::string, DiffFn>> tools = {{"tolv", tolv_diff}};
#ifdef TOLV_BENCH_LIBGIT2
  tools.emplace_back("libgit2-myers", [](const Files& f) { return libgit2_diff(f, 0); });
  tools.emplace_back("libgit2-patience",
                     [](const Files& f) { return libgit2_diff(f, GIT_DIFF_PATIENCE); });
#endif
  for (const std::size_t lines : {10000, 100000, 1000000}) {
    files(lines);  // generated before any timing
    for (const Memory memory : {Memory::Warm, Memory::Cold, Memory::First}) {
      for (const auto& [tool, fn] : tools) {
        const std::string name =
            "diff/" + tool + "/" + std::to_string(lines) + "/" + memory_name(memory);
        benchmark::RegisterBenchmark(name.c_str(), run_diff, fn, lines, memory)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(0.2)
            ->Repetitions(7)
            ->ReportAggregatesOnly(true);
      }
    }
  }
  benchmark::RegisterBenchmark("materialize/100000", BM_Materialize100k)
      ->Unit(benchmark::kMillisecond);

  // Interleave the repetitions of all benchmarks unless told otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (std::none_of(args.begin(), args.end(), [](const char* a) {
        return std::string_view(a).starts_with("--benchmark_enable_random_interleaving");
      })) {
    args.push_back(interleave.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
#ifdef TOLV_BENCH_LIBGIT2
  git_libgit2_shutdown();
#endif
  return 0;
}

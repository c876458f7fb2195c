// In-memory line diff and conflict materialisation of 100 000-line files with scattered edits.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "conflicts/diff.hpp"
#include "conflicts/materialize.hpp"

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
  Files() {
    std::mt19937_64 rng(42);
    const auto lines = make_lines(100000, rng);
    for (const auto& l : lines) base += l;
    side1 = edit(lines, 100, rng);
    side2 = edit(lines, 100, rng);
  }
};

const Files& files() {
  static const Files f;
  return f;
}

void BM_LineDiff100k(benchmark::State& state) {
  const auto& f = files();
  const std::vector<std::string_view> inputs = {f.base, f.side1};
  for (auto _ : state) {
    auto diff = tolv::conflicts::diff::Diff::for_tokenizer(inputs);
    benchmark::DoNotOptimize(diff->regions().size());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (f.base.size() + f.side1.size())));
}
BENCHMARK(BM_LineDiff100k)->Unit(benchmark::kMillisecond);

void BM_Materialize100k(benchmark::State& state) {
  const auto& f = files();
  const std::vector<std::string_view> adds = {f.side1, f.side2}, removes = {f.base};
  for (auto _ : state) {
    auto text = tolv::conflicts::materialize(adds, removes);
    benchmark::DoNotOptimize(text->size());
  }
}
BENCHMARK(BM_Materialize100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// tolv_ignore_check <gitignore> [--timing] < paths > ignored
// tolv_ignore_check --print-default-rules
//
// Decides every path read from stdin (one repository-relative file path per line) the way a
// repository's ignore tracker does with one loaded directory: the rules of <gitignore> at the
// repository root first, then the built-in global rules. Prints each ignored path on its own
// line, as `git check-ignore --stdin` does. With --timing, also writes the number of paths, of
// ignored paths and the time spent deciding (not reading or writing), on the clock and in CPU
// time of the process (which shows what one core does when the machine is shared), to stderr
// as "paths N ignored M decide_ns T decide_cpu_ns C". --print-default-rules writes the built-in
// global rules (for the peer to read as its excludes file).
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "storage/global_ignore.hpp"
#include "storage/ignore_matcher.hpp"

using namespace tolv::storage;

namespace {

long long cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <gitignore> [--timing] < paths\n", argv[0]);
    return 2;
  }
  if (std::string_view(argv[1]) == "--print-default-rules") {
    std::fwrite(kDefaultTolvignore.data(), 1, kDefaultTolvignore.size(), stdout);
    return 0;
  }
  const bool timing = argc > 2 && std::string_view(argv[2]) == "--timing";
  std::ifstream rules_in(argv[1], std::ios::binary);
  if (!rules_in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  const std::string rules((std::istreambuf_iterator<char>(rules_in)),
                          std::istreambuf_iterator<char>());
  IgnoreMatcherBuilder builder{std::string(kIgnoreRoot)};
  for (auto line : split_ignore_lines(rules)) (void)builder.add_line(line);
  auto root = builder.build();
  const auto global = compile_global_ignore(kDefaultTolvignore);
  if (!root || !global) return 1;

  std::ios::sync_with_stdio(false);
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  const std::vector<std::string_view> paths = split_ignore_lines(input);

  std::vector<const std::string_view*> ignored;
  ignored.reserve(paths.size());
  std::string query(kIgnoreRoot);
  query.reserve(kIgnoreRoot.size() + 4096);
  const long long cpu_start = cpu_ns();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& p : paths) {
    query.resize(kIgnoreRoot.size());
    query.append(p);
    IgnoreMatch m = root->matched(query, false);
    if (m == IgnoreMatch::None) m = global->matched(query, false);
    if (m == IgnoreMatch::Ignore) ignored.push_back(&p);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const long long cpu = cpu_ns() - cpu_start;

  std::string out;
  for (const auto* p : ignored) {
    out.append(*p);
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (timing) {
    std::fprintf(stderr, "paths %zu ignored %zu decide_ns %lld decide_cpu_ns %lld\n", paths.size(),
                 ignored.size(),
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
                 cpu);
  }
  return 0;
}

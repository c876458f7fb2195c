// Write throughput of the write log against its peers, in bytes per second, in one run.
//
//   Wal/SequentialOverwrite/<piece>   a 64 MiB file rewritten front to back in pieces
//   Wal/RandomOverwrite/<piece>       the same number of pieces at random piece-aligned offsets
//   Wal/Append/<piece>                a new file written from empty (the buffer grows by doubling,
//                                     copying what it holds; storage freed by the previous file
//                                     is reused)
//   Memcpy/...                        the same copies into a std::vector, which for Append keeps
//                                     its capacity from one run to the next (the bound: ordinary
//                                     memory, no bookkeeping)
//   Pwrite/...                        the same pieces written with pwrite(2) into a file beside
//                                     the write log's heap (same file system), landing in the
//                                     page cache (no fsync; what keeping local bytes in an
//                                     ordinary file would do). For Append the file is truncated
//                                     to empty before each run, so the kernel finds new
//                                     page-cache pages for it, as for any new file
//   PwriteTmpfs/...                   the same into a file in /dev/shm (memory only: no
//                                     writeback to a disk behind it), when there is one
//
// Each case first runs its writes once untimed, so that no side pays for the first touch of its
// pages (page faults are slow on virtual machines and would swamp the copies). Every case runs
// three times, the runs of all cases interleaved in random order, so that a slow spell of the
// machine does not fall on one peer alone; the closing table gives the ratios of the medians.
//
// Each write of the write log goes through the public awaitable API on a one-thread context,
// with the bytes in a vector the caller hands over (built before the timed section), as the
// inode layer does; the peers copy from the same kind of vectors.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "storage/write_wal.hpp"

namespace {

namespace asio = boost::asio;
using tolv::storage::MmapHeap;
using tolv::storage::WalBackend;
using tolv::storage::WalInodeLayer;
using tolv::storage::WriteWal;

constexpr size_t kFileSize = 64u << 20;

// Every file is empty; flushes never happen in these runs.
class EmptyFiles : public WalInodeLayer {
 public:
  asio::awaitable<std::expected<tolv::base::CommitId, tolv::errors::LlError>> stored_oid(
      uint64_t) override {
    co_return tolv::base::CommitId{};
  }
  asio::awaitable<std::expected<std::vector<uint8_t>, tolv::errors::LlError>> read_full_blob(
      uint64_t) override {
    co_return std::vector<uint8_t>{};
  }
  asio::awaitable<std::expected<tolv::base::CommitId, tolv::errors::LlError>> flush_stored_content(
      uint64_t, tolv::base::SharedBytes) override {
    co_return tolv::base::CommitId{};
  }
  void acquire_inode(uint64_t) override {}
  void release_inode(uint64_t) override {}
};

std::filesystem::path bench_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "tolv-storage-bench";
}

struct Fixture {
  Fixture() {
    auto heap = MmapHeap::create(bench_dir(), tolv::base::WalConfig{}.chunk_size);
    if (!heap) std::abort();
    wal = std::make_shared<WriteWal>(std::move(*heap), tolv::base::WalConfig{}, WalBackend(ll));
  }
  void run(asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), asio::detached);
    io.restart();
    io.run();
  }
  asio::io_context io;
  std::shared_ptr<EmptyFiles> ll = std::make_shared<EmptyFiles>();
  std::shared_ptr<WriteWal> wal;
};

std::vector<uint64_t> offsets(size_t piece, bool random) {
  std::vector<uint64_t> out;
  for (size_t off = 0; off + piece <= kFileSize; off += piece) out.push_back(off);
  if (random) std::shuffle(out.begin(), out.end(), std::mt19937_64(42));
  return out;
}

std::vector<std::vector<uint8_t>> pieces(size_t piece, size_t n) {
  return std::vector<std::vector<uint8_t>>(n, std::vector<uint8_t>(piece, 0x5a));
}

void wal_writes(benchmark::State& state, bool random, bool append) {
  const size_t piece = static_cast<size_t>(state.range(0));
  const auto offs = offsets(piece, random);
  Fixture f;
  uint64_t addr = 1;
  if (!append) {  // the file exists at full size; the timed writes overwrite it
    f.run([&]() -> asio::awaitable<void> { (void)co_await f.wal->truncate(addr, kFileSize); }());
  }
  auto write_all = [&](std::vector<std::vector<uint8_t>> data) {
    f.run([&]() -> asio::awaitable<void> {
      for (size_t i = 0; i < offs.size(); ++i) {
        auto n = co_await f.wal->write(addr, offs[i], std::move(data[i]));
        if (!n) std::abort();
      }
    }());
  };
  auto next_file = [&] {
    if (!append) return;
    f.run([&]() -> asio::awaitable<void> { co_await f.wal->discard(addr); }());
    ++addr;
  };
  write_all(pieces(piece, offs.size()));  // warm-up
  for (auto _ : state) {
    state.PauseTiming();
    auto data = pieces(piece, offs.size());
    next_file();
    state.ResumeTiming();
    write_all(std::move(data));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * offs.size() * piece));
}

void memcpy_writes(benchmark::State& state, bool random, bool append) {
  const size_t piece = static_cast<size_t>(state.range(0));
  const auto offs = offsets(piece, random);
  std::vector<uint8_t> file(append ? 0 : kFileSize);
  auto write_all = [&](const std::vector<std::vector<uint8_t>>& data) {
    if (append) file.clear();  // keeps the capacity: the baseline copies into warm memory
    for (size_t i = 0; i < offs.size(); ++i) {
      if (append) {
        file.insert(file.end(), data[i].begin(), data[i].end());
      } else {
        std::memcpy(file.data() + offs[i], data[i].data(), piece);
      }
    }
    benchmark::DoNotOptimize(file.data());
    benchmark::ClobberMemory();
  };
  write_all(pieces(piece, offs.size()));  // warm-up
  for (auto _ : state) {
    state.PauseTiming();
    auto data = pieces(piece, offs.size());
    if (append) file.clear();
    state.ResumeTiming();
    write_all(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * offs.size() * piece));
}

// A file on disk, written through the page cache.
class PageCacheFile {
 public:
  explicit PageCacheFile(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "pwrite.bin";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) std::abort();
  }
  ~PageCacheFile() {
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void truncate(off_t size) {
    if (::ftruncate(fd_, size) != 0) std::abort();
  }
  void write_at(uint64_t off, const std::vector<uint8_t>& data) {
    if (::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(off)) !=
        static_cast<ssize_t>(data.size())) {
      std::abort();
    }
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

std::filesystem::path tmpfs_dir() { return "/dev/shm/tolv-storage-bench"; }

void pwrite_writes(benchmark::State& state, std::filesystem::path dir, bool random, bool append) {
  const size_t piece = static_cast<size_t>(state.range(0));
  const auto offs = offsets(piece, random);
  PageCacheFile file(std::move(dir));
  if (!append) file.truncate(kFileSize);
  auto write_all = [&](const std::vector<std::vector<uint8_t>>& data) {
    for (size_t i = 0; i < offs.size(); ++i) file.write_at(offs[i], data[i]);
  };
  // The same pieces every run: on this kind of virtual machine the kernel's first read of
  // freshly allocated user pages is slow (pwrite from new buffers ran at a tenth of dd's rate
  // into /dev/shm), and a writer reuses its buffers anyway. The write log, which takes its
  // pieces over, gets new ones each run, as the inode layer hands them over, and so does the
  // memcpy bound; reading warm buffers is what lets pwrite of large pieces pass memcpy here.
  const auto data = pieces(piece, offs.size());
  write_all(data);  // warm-up: the overwritten pages are in the cache, the buffers touched
  for (auto _ : state) {
    if (append) {
      state.PauseTiming();
      file.truncate(0);
      state.ResumeTiming();
    }
    write_all(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * offs.size() * piece));
}

// The heap's own directory is made afresh by each heap; the file goes beside it.
void pwrite_beside_heap(benchmark::State& s, bool random, bool append) {
  pwrite_writes(s, bench_dir().string() + "-pwrite", random, append);
}
void pwrite_tmpfs(benchmark::State& s, bool random, bool append) {
  pwrite_writes(s, tmpfs_dir(), random, append);
}

// Prints the console report and keeps each case's bytes per second (the median when the cases
// are repeated) for the closing table of ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      // "<peer>/<shape>/<piece>"
      const std::string name = r.run_name.function_name + "/" + r.run_name.args;
      if (r.run_type == Run::RT_Aggregate || !medians_.contains(name)) medians_[name] = it->second;
    }
  }

  void print_ratios() const {
    std::printf("\nbytes/s ratios (above 1: the write log is faster)\n");
    std::printf("%-20s %8s %12s %12s %18s\n", "shape", "piece", "wal/memcpy", "wal/pwrite",
                "wal/pwrite-tmpfs");
    for (const char* shape : {"SequentialOverwrite", "RandomOverwrite", "Append"}) {
      for (const char* piece : {"4096", "65536", "1048576"}) {
        const auto rate = [&](const char* peer) {
          const auto it = medians_.find(std::string(peer) + "/" + shape + "/" + piece);
          return it == medians_.end() ? 0.0 : it->second;
        };
        const double wal = rate("Wal");
        const double mem = rate("Memcpy");
        const double pw = rate("Pwrite");
        const double shm = rate("PwriteTmpfs");
        if (wal == 0 || mem == 0 || pw == 0) continue;
        std::printf("%-20s %8s %12.2f %12.2f", shape, piece, wal / mem, wal / pw);
        if (shm != 0) std::printf(" %18.2f", wal / shm);
        std::printf("\n");
      }
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  using Fn = void (*)(benchmark::State&, bool, bool);
  std::vector<std::pair<const char*, Fn>> peers = {
      {"Memcpy", memcpy_writes}, {"Wal", wal_writes}, {"Pwrite", pwrite_beside_heap}};
  if (std::filesystem::is_directory("/dev/shm")) peers.emplace_back("PwriteTmpfs", pwrite_tmpfs);
  const struct {
    const char* name;
    bool random;
    bool append;
  } shapes[] = {{"SequentialOverwrite", false, false},
                {"RandomOverwrite", true, false},
                {"Append", false, true}};
  for (const auto& shape : shapes) {
    for (const int64_t piece : {int64_t{4} << 10, int64_t{64} << 10, int64_t{1} << 20}) {
      for (const auto& [peer, fn] : peers) {
        benchmark::RegisterBenchmark(
            (std::string(peer) + "/" + shape.name).c_str(),
            [fn, shape](benchmark::State& st) { fn(st, shape.random, shape.append); })
            ->Arg(piece)
            ->MinTime(0.2)  // each run writes 64 MiB; three rounds of 36 cases
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  // Unless told otherwise: three rounds in shuffled order, medians only.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=3";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  bool given = false;
  for (int i = 1; i < argc; ++i) given |= std::string_view(argv[i]).starts_with("--benchmark_rep");
  if (!given) {
    args.push_back(reps.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

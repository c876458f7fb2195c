// Write throughput of the write log against plain memcpy, in bytes per second.
//
//   Wal/SequentialOverwrite/<piece>   a 64 MiB file rewritten front to back in pieces
//   Wal/RandomOverwrite/<piece>       the same number of pieces at random piece-aligned offsets
//   Wal/Append/<piece>                a new file written from empty (the buffer grows by doubling,
//                                     copying what it holds; storage freed by the previous file
//                                     is reused)
//   Memcpy/...                        the same copies into a std::vector, which for Append keeps
//                                     its capacity from one run to the next (the baseline)
//
// Each case first runs its writes once untimed, so that neither side pays for the first touch of
// its pages (page faults are slow on virtual machines and would swamp the copies).
//
// Each write goes through the public awaitable API on a one-thread context, with the bytes in a
// vector the caller hands over (built before the timed section), as the inode layer does.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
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
      uint64_t, std::vector<uint8_t>) override {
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

void Wal_SequentialOverwrite(benchmark::State& s) { wal_writes(s, false, false); }
void Wal_RandomOverwrite(benchmark::State& s) { wal_writes(s, true, false); }
void Wal_Append(benchmark::State& s) { wal_writes(s, false, true); }
void Memcpy_SequentialOverwrite(benchmark::State& s) { memcpy_writes(s, false, false); }
void Memcpy_RandomOverwrite(benchmark::State& s) { memcpy_writes(s, true, false); }
void Memcpy_Append(benchmark::State& s) { memcpy_writes(s, false, true); }

#define PIECES Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)
BENCHMARK(Memcpy_SequentialOverwrite)->PIECES;
BENCHMARK(Wal_SequentialOverwrite)->PIECES;
BENCHMARK(Memcpy_RandomOverwrite)->PIECES;
BENCHMARK(Wal_RandomOverwrite)->PIECES;
BENCHMARK(Memcpy_Append)->PIECES;
BENCHMARK(Wal_Append)->PIECES;

}  // namespace

BENCHMARK_MAIN();

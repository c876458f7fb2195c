/*
 * Checks the chunk heap from both ends: through its buffers (bytes, length, capacity) and through
 * the file system (file names, sizes, modes, what remains after a drop). Buffers are filled from
 * `pattern`, so a test can work out the expected bytes again after the storage has grown or
 * outlived its heap. Small chunk sizes make growth happen after a few requests. Two tests use a
 * second process: one for a rival heap on the same directory, one for a full file system, where a
 * mistake would kill the process. The last test checks the ownership rules of `create_owned_dir`
 * without a heap.
 */
#include "storage/mmap_heap.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "storage/test_dir.hpp"

namespace tolv::storage {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::TestDir;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// Returns bare file names in a sorted set, so a comparison does not depend on the order of
// directory iteration and a stray extra file fails it.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Byte i is seed + 7i modulo 256: seed 3 gives 3, 10, 17 and so on. Patterns with different seeds
// differ at every index, so bytes taken from another buffer at the same offset cannot pass for the
// right ones.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(MmapHeap, GrownChunkSizes) {
  // The rows probe both sides of the rounding. A need of 40 MiB becomes 50 MiB + 4 KiB and still
  // fits in 64 MiB; 54'525'952 is 52 MiB, which becomes 65 MiB + 4 KiB and so rounds up to 128
  // MiB. A need of 0 leaves just the 4096 added, already a power of two.
  struct Case {
    uint64_t chunk, need, expected;
  } cases[] = {
      {64 * MiB, 1 * MiB, 64 * MiB},
      {64 * MiB, 40 * MiB, 64 * MiB},
      {64 * MiB, 54'525'952, 128 * MiB},
      {64 * MiB, 104'857'600, 128 * MiB},
      {2 * GiB, 3 * GiB, 4 * GiB},
      {64 * MiB, 64 * MiB, 128 * MiB},
      {4096, 0, 4096},
      {4096, 32 * KiB, 64 * KiB},
      {64 * MiB, ~uint64_t{0}, ~uint64_t{0}},  // saturates, and creating it fails later
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MmapHeap::grown_chunk_size(c.chunk, c.need), c.expected)
        << "chunk " << c.chunk << " need " << c.need;
  }
}

TEST(MmapHeap, CreateEmptiesTheDirectoryAndMakesItPrivate) {
  TestDir t;
  const fs::path dir = t / "heap";
  fs::create_directories(dir / "sub");
  touch(dir / "stale.bin");
  touch(dir / "sub" / "deep");
  touch(t / "outside");
  // The second link leads to the parent directory, so clearing that followed it would delete
  // `outside` as well as the heap's own directory.
  fs::create_symlink(t / "outside", dir / "link");
  fs::create_directory_symlink(t.path(), dir / "dirlink");
  // Set explicitly, whatever the umask gave, so that the 0700 expected below can come only from
  // `create` narrowing a directory that already existed.
  fs::permissions(dir, fs::perms(0755));

  auto heap = MmapHeap::create(dir, 64 * KiB);
  ASSERT_TRUE(heap) << heap.error().to_string();
  EXPECT_EQ((*heap)->dir(), dir);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"chunk_0.bin"});
  EXPECT_TRUE(fs::exists(t / "outside"));  // links were removed, never followed
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "chunk_0.bin"), 0600u);
  // This is the length set by truncation, not the disk space taken: the file is sparse.
  EXPECT_EQ(fs::file_size(dir / "chunk_0.bin"), 64 * KiB);
}

TEST(MmapHeap, MissingParentsArePrivateToo) {
  TestDir t;
  auto heap = MmapHeap::create(t / "a/b/heap", 4096);
  ASSERT_TRUE(heap) << heap.error().to_string();
  EXPECT_EQ(mode_of(t / "a"), 0700u);
  EXPECT_EQ(mode_of(t / "a/b"), 0700u);
}

TEST(MmapHeap, GrowthAddsNumberedChunksSizedForTheRequest) {
  TestDir t;
  auto heap = MmapHeap::create(t / "heap", 64 * KiB);
  ASSERT_TRUE(heap);
  MmapHeap& h = **heap;
  const auto content = pattern(32 * KiB, 3);
  auto buf = HeapBuf::from_slice(h, content);
  ASSERT_TRUE(buf);
  EXPECT_EQ(buf->capacity(), 32 * KiB);

  // 32 KiB + 1 asks for 64 KiB; the first chunk has only 32 KiB left, so a chunk of
  // 64 + 16 + 4 KiB rounded up to 128 KiB is added and the request is met there.
  ASSERT_TRUE(buf->reserve(h, 32 * KiB + 1));
  EXPECT_EQ(buf->capacity(), 64 * KiB);
  EXPECT_EQ(buf->len(), 32 * KiB);
  EXPECT_TRUE(std::equal(content.begin(), content.end(), buf->bytes().begin()));
  EXPECT_EQ(h.chunk_lengths(), (std::vector<uint64_t>{64 * KiB, 128 * KiB}));
  EXPECT_EQ(fs::file_size(t / "heap" / "chunk_1.bin"), 128 * KiB);

  // Doubling 64 KiB gives 128 KiB, less than asked, so the new storage is exactly 200 KiB. Neither
  // chunk can hold that, and 200 + 50 + 4 KiB rounds up to a third chunk of 256 KiB.
  ASSERT_TRUE(buf->reserve(h, 200 * KiB));
  EXPECT_EQ(h.chunk_count(), 3u);
  EXPECT_TRUE(fs::exists(t / "heap" / "chunk_2.bin"));
  EXPECT_TRUE(std::equal(content.begin(), content.end(), buf->bytes().begin()));
}

TEST(MmapHeap, EmptySliceTakesNoStorageEvenWhenTheHeapIsFull) {
  TestDir t;
  auto heap = MmapHeap::create(t / "heap", 4096);
  ASSERT_TRUE(heap);
  // Takes the whole of the first chunk, so that any later request for storage, however small, has
  // to show up as a second chunk.
  auto full = HeapBuf::from_slice(**heap, pattern(4096, 1));
  ASSERT_TRUE(full);
  auto empty = HeapBuf::from_slice(**heap, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->capacity(), 0u);
  EXPECT_EQ((*heap)->chunk_count(), 1u);
  // Three bytes are raised to the minimum capacity of 8. With no room left a chunk is added for
  // them: 3 + 0 + 4096 rounds up to 8192 bytes.
  auto tiny = HeapBuf::from_slice(**heap, pattern(3, 1));
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->capacity(), 8u);
  EXPECT_EQ((*heap)->chunk_count(), 2u);
}

TEST(MmapHeap, ReserveWithinCapacityChangesNothing) {
  TestDir t;
  auto heap = MmapHeap::create(t / "heap", 4096);
  ASSERT_TRUE(heap);
  auto buf = HeapBuf::from_slice(**heap, pattern(100, 9));
  ASSERT_TRUE(buf);
  const uint8_t* before = buf->data();
  // `need` is a total, so 100 asks for nothing more here. The 100 bytes are already backed too,
  // and `back` returns before any system call.
  for (uint64_t need : {0u, 50u, 100u}) {
    ASSERT_TRUE(buf->reserve(**heap, need));
    EXPECT_EQ(buf->data(), before);
    EXPECT_EQ(buf->capacity(), 100u);
    EXPECT_EQ(buf->len(), 100u);
  }
}

TEST(MmapHeap, ResizeReadsZerosOverReusedStorage) {
  TestDir t;
  auto heap = MmapHeap::create(t / "heap", 4096);
  ASSERT_TRUE(heap);
  { auto dirty = HeapBuf::from_slice(**heap, std::vector<uint8_t>(4096, 0xff)); }
  // The buffer above has freed its 4096 bytes of 0xff, and freeing does not clear them. This
  // request can take the same storage, so the zeros expected below have to come from the memset in
  // `resize`.
  HeapBuf buf;
  ASSERT_TRUE(buf.reserve(**heap, 4096));
  buf.resize(4096);
  EXPECT_EQ(std::count(buf.bytes().begin(), buf.bytes().end(), 0), 4096);
  // Shrinking moves the length and leaves the bytes beyond it as they are; a later `resize`
  // upwards zeroes them.
  buf.resize(10);
  EXPECT_EQ(buf.capacity(), 4096u);  // never shrinks
}

TEST(MmapHeap, DropRemovesItsFilesAndTheDirectory) {
  TestDir t;
  {
    auto heap = MmapHeap::create(t / "heap", 4096);
    ASSERT_TRUE(heap);
    // Gives the drop a second file to remove; 10'000 + 2'500 + 4'096 rounds up to a chunk of 32
    // KiB.
    ASSERT_TRUE((*heap)->add_chunk(10'000));
  }
  EXPECT_FALSE(fs::exists(t / "heap"));

  {
    auto heap = MmapHeap::create(t / "heap", 4096);
    ASSERT_TRUE(heap);
    // Created after the heap, since `create` empties the directory. The destructor unlinks its
    // chunks by name, so this file stays, and with it the directory.
    touch(t / "heap" / "foreign");
  }
  EXPECT_EQ(names_in(t / "heap"), std::set<std::string>{"foreign"});
}

TEST(MmapHeap, BufferOutlivesItsHeap) {
  TestDir t;
  auto heap = MmapHeap::create(t / "heap", 4096);
  ASSERT_TRUE(heap);
  const auto content = pattern(3000, 5);
  auto buf = HeapBuf::from_slice(**heap, content);
  ASSERT_TRUE(buf);
  // Destroys the heap inside the `expected`. The buffer's weak reference to the allocator expires,
  // while its shared reference to the mapping keeps the memory in place.
  heap->reset();
  EXPECT_FALSE(fs::exists(t / "heap"));
  // The mapping is still there: reading and writing within the capacity stays sound.
  EXPECT_TRUE(std::equal(content.begin(), content.end(), buf->bytes().begin()));
  buf->bytes()[0] = 42;
  // Length, capacity and backed size are all 3000 here, so the precondition of `resize` holds and
  // no heap is needed.
  buf->resize(buf->capacity());
  EXPECT_EQ(buf->bytes()[0], 42);
}  // the buffer frees into nothing and unmaps the chunk here

TEST(MmapHeap, AnUnusableSizeFailsWithoutLeavingAFile) {
  TestDir t;
  // One more than the largest file size accepted, so the chunk is refused before truncation, when
  // its file already exists and has to be unlinked again.
  auto heap = MmapHeap::create(t / "heap", uint64_t{1} << 63);
  ASSERT_FALSE(heap);
  EXPECT_EQ(heap.error().os_code(), EINVAL);
  EXPECT_FALSE(fs::exists(t / "heap"));  // no half-made chunk, and the empty directory is gone

  // Truncating to zero succeeds; the zero length read back by `fstat` is what refuses the chunk,
  // before `mmap` is tried.
  auto zero = MmapHeap::create(t / "zero", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "mmap heap too small for allocator metadata");
}

TEST(MmapHeap, AFailedGrowthDoesNotBlockTheNextOne) {
  TestDir t;
  auto heap = MmapHeap::create(t / "heap", 4096);
  ASSERT_TRUE(heap);
  HeapBuf buf;
  auto too_big = buf.reserve(**heap, uint64_t{1} << 62);  // a 8 EiB chunk cannot be sized
  ASSERT_FALSE(too_big);
  EXPECT_EQ(buf.capacity(), 0u);
  // The next chunk's number is the count of chunks held, so this growth uses the name
  // "chunk_1.bin" again. Had the failed attempt left that file behind, the exclusive create would
  // fail with EEXIST.
  ASSERT_TRUE(buf.reserve(**heap, 10'000));
  EXPECT_EQ(names_in(t / "heap"), (std::set<std::string>{"chunk_0.bin", "chunk_1.bin"}));
}

TEST(MmapHeap, ASecondHeapOnTheSameDirectoryTakesOneBesideIt) {
  TestDir t;
  const fs::path dir = t / "wal";
  auto first = MmapHeap::create(dir, 4096);
  ASSERT_TRUE(first);
  auto kept = HeapBuf::from_slice(**first, pattern(100, 1));
  ASSERT_TRUE(kept);
  {
    auto second = MmapHeap::create(dir, 4096);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_NE((*second)->dir(), dir);
    EXPECT_EQ((*second)->dir().parent_path(), t.path());
    EXPECT_TRUE((*second)->dir().filename().string().starts_with("wal-"));
    EXPECT_EQ(mode_of((*second)->dir()), 0700u);
  }
  // The second one neither wiped the first one's chunk on creation nor removed it on drop.
  EXPECT_EQ(names_in(dir), std::set<std::string>{"chunk_0.bin"});
  // Also shows that dropping `second` did not give up the hold `first` has on the directory.
  auto again = MmapHeap::create(dir, 4096);  // still in use
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->dir(), dir);
}

TEST(MmapHeap, AHeapInAnotherProcessIsRespected) {
  TestDir t;
  const fs::path dir = t / "wal";
  auto mine = MmapHeap::create(dir, 4096);
  ASSERT_TRUE(mine);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto theirs = MmapHeap::create(dir, 4096);
    const bool apart = theirs && (*theirs)->dir() != dir;
    // `_exit` runs no destructors, so the child's heap has to be destroyed here for its directory
    // to go. The inherited copy of `mine` must not be destroyed in the child: that would unlink
    // the parent's chunk file.
    theirs = std::unexpected(IoError::message(""));  // drop it before leaving
    ::_exit(apart ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"chunk_0.bin"});
}

TEST(MmapHeap, LocationsThatAreNotOurDirectoriesAreRefused) {
  TestDir t;
  fs::create_directory(t / "target");
  touch(t / "target" / "precious");
  fs::create_directory_symlink(t / "target", t / "link");
  touch(t / "file");

  // Refused means passed over: `create` still succeeds, but in another directory, and what stood
  // at the given path is untouched.
  for (const char* name : {"link", "file"}) {
    auto heap = MmapHeap::create(t / name, 4096);
    ASSERT_TRUE(heap) << heap.error().to_string();
    EXPECT_NE((*heap)->dir(), t / name);
    EXPECT_EQ(mode_of((*heap)->dir()), 0700u);
  }
  EXPECT_TRUE(fs::exists(t / "target" / "precious"));
  EXPECT_TRUE(fs::is_symlink(t / "link"));
  EXPECT_TRUE(fs::is_regular_file(t / "file"));
}

// Tells a crash from a failed check: a SIGBUS from an unbacked page is reported as a signal, not
// as an exit code.
std::string status_text(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// A chunk file is sparse: its blocks are taken only for what buffers use. On a file system
// without room for them, a request is refused with the file system's error and the buffer keeps
// what it held; touching a page of the mapping that has no block would kill the process.
TEST(MmapHeap, AFullFileSystemRefusesStorageInsteadOfFaulting) {
  TestDir t;
  // The body's outcome comes back as a wait status, so its checks are collected in `c` and
  // returned as an exit code instead of using gtest assertions.
  auto status = testing::on_small_tmpfs(t.path(), "2m", [&] {
    testing::ChildChecks c;
    auto heap = MmapHeap::create(t / "heap", 8 * MiB);  // four times the file system
    CHILD_EXPECT(c, heap.has_value());
    if (!heap) return c.code();
    MmapHeap& h = **heap;
    // Generic because it is given both `expected<HeapBuf>` and `expected<void>`.
    const auto no_space = [](const auto& r) {
      return !r && r.error().os_code() == ENOSPC &&
             r.error().to_string().ends_with("No space left on device (os error 28)");
    };
    testing::fill_until(t.path(), 512 * KiB);

    const auto first = pattern(160 * KiB, 1);
    auto a = HeapBuf::from_slice(h, first);
    CHILD_EXPECT(c, a.has_value());
    if (!a) return c.code();
    // 320 KiB of storage, backed up to the next 64 KiB past what is asked for.
    CHILD_EXPECT(c, a->reserve(h, 160 * KiB + 1).has_value());
    // Growing doubles 160 KiB to 320 KiB of storage, but backs 160 KiB + 1 only as far as the next
    // 64 KiB step, 192 KiB.
    CHILD_EXPECT(c, a->capacity() == 320 * KiB && a->backed() == 192 * KiB);

    // No room for new storage: refused, and `a` holds what it held.
    CHILD_EXPECT(c, no_space(HeapBuf::from_slice(h, pattern(512 * KiB, 2))));
    CHILD_EXPECT(c, no_space(a->reserve(h, 1 * MiB)));
    CHILD_EXPECT(c, no_space(a->assign(h, pattern(512 * KiB, 2))));
    // Nor for the rest of its own storage, but for exactly what a request needs while it fits.
    testing::fill_until(t.path(), 16 * KiB);
    // `back` first tries to go from 192 to 256 KiB, which no longer fits on the disk, then falls
    // back to the 4 KiB really needed. Hence 196 KiB exactly, not a multiple of 64.
    CHILD_EXPECT(c, a->reserve(h, 196 * KiB).has_value());
    CHILD_EXPECT(c, a->backed() == 196 * KiB);
    CHILD_EXPECT(c, no_space(a->reserve(h, 320 * KiB)));
    CHILD_EXPECT(c, a->capacity() == 320 * KiB && a->backed() == 196 * KiB);
    CHILD_EXPECT(
        c, a->len() == first.size() && std::equal(first.begin(), first.end(), a->bytes().begin()));

    // Room again: the same heap serves every one of them.
    std::filesystem::remove(t / "filler");
    CHILD_EXPECT(c, a->reserve(h, 320 * KiB).has_value());
    // Allowed only because the `reserve` before it backed all 320 KiB; the 160 KiB past the old
    // length must then read as zero.
    a->resize(320 * KiB);
    CHILD_EXPECT(c, std::equal(first.begin(), first.end(), a->bytes().begin()));
    CHILD_EXPECT(c, std::count(a->bytes().begin() + first.size(), a->bytes().end(), 0) ==
                        static_cast<long>(160 * KiB));
    const auto second = pattern(512 * KiB, 3);
    CHILD_EXPECT(c, a->assign(h, second).has_value());
    CHILD_EXPECT(c, std::equal(second.begin(), second.end(), a->bytes().begin()));
    CHILD_EXPECT(c, HeapBuf::from_slice(h, pattern(128 * KiB, 4)).has_value());
    return c.code();
  });
  if (!status) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount namespaces)";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << status_text(*status);
}

TEST(MmapHeap, ConcurrentBuffersKeepTheirBytes) {
  TestDir t;
  auto heap = MmapHeap::create(t / "heap", 64 * KiB);
  ASSERT_TRUE(heap);
  MmapHeap& h = **heap;
  constexpr int kThreads = 8, kBufs = 150;
  // Sized before the threads start, and each thread touches just its own element, so the outer
  // vector needs no lock.
  std::vector<std::vector<HeapBuf>> bufs(kThreads);
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      std::mt19937 rng(th);
      for (int i = 0; i < kBufs; ++i) {
        auto b =
            HeapBuf::from_slice(h, pattern(1 + rng() % 5000, static_cast<uint8_t>(th * 31 + i)));
        ASSERT_TRUE(b) << b.error().to_string();
        // Raises the capacity but not the length, so the check after the join can still rebuild
        // the content from `len()`.
        if (i % 3 == 0) {
          const auto grown = b->reserve(h, b->len() * 3);
          ASSERT_TRUE(grown) << grown.error().to_string();
        }
        if (i % 5 == 0) {
          *b = HeapBuf();  // frees while others allocate
          continue;
        }
        bufs[th].push_back(std::move(*b));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int th = 0; th < kThreads; ++th) {
    // Recovers the loop index each kept buffer was made with. Multiples of 5 were dropped and left
    // no slot, so the buffers stand for i = 1, 2, 3, 4, 6 and so on; without the skip the seeds
    // would not match.
    int i = 0;
    for (const HeapBuf& b : bufs[th]) {
      while (i % 5 == 0) ++i;
      const auto want = pattern(b.len(), static_cast<uint8_t>(th * 31 + i));
      ASSERT_TRUE(std::equal(want.begin(), want.end(), b.bytes().begin())) << th << "/" << i;
      ++i;
    }
  }
  const auto chunks = h.chunk_lengths();
  // No request here exceeds 15'000 bytes, which alone would round up to 32 KiB, so the lower bound
  // comes from the heap's chunk size.
  for (size_t i = 1; i < chunks.size(); ++i) EXPECT_GE(chunks[i], 64 * KiB);
}

}  // namespace
}  // namespace tolv::storage

namespace tolv::storage {
namespace {

TEST(PrivateDirs, OwnedDirectoriesMustBeRealAndOurs) {
  TestDir t;
  ASSERT_TRUE(create_owned_dir(t / "x/ephemeral"));
  EXPECT_EQ(mode_of(t / "x"), 0700u);
  EXPECT_EQ(mode_of(t / "x/ephemeral"), 0700u);
  ASSERT_TRUE(create_owned_dir(t / "x/ephemeral"));  // existing and ours: fine

  // The target is a directory that was just accepted, so the refusal can only be due to the link
  // itself.
  std::filesystem::create_directory_symlink(t / "x/ephemeral", t / "link");
  auto link = create_owned_dir(t / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().os_code(), ELOOP);
  touch(t / "file");
  auto file = create_owned_dir(t / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().os_code(), ENOTDIR);
  if (::geteuid() != 0) {  // a directory of another user: "/" is root's
    auto foreign = create_owned_dir("/");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().os_code(), EACCES);
  }
}

}  // namespace
}  // namespace tolv::storage

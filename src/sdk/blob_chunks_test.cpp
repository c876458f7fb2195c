// Reading GetBlob messages straight out of gRPC's slices: what a chunk adds, the texts of the
// chunks that do not decode, however gRPC cut the message into slices, and the blocks that hold
// a large blob.
#include "sdk/blob_chunks.hpp"

#include <gtest/gtest.h>

#include <grpcpp/impl/grpc_library.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolv::sdk {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// The message cut into slices of `slice` bytes (the last may be shorter).
grpc::ByteBuffer sliced(const std::string& message, size_t slice) {
  static grpc::internal::GrpcLibraryInitializer grpc_library;
  std::vector<grpc::Slice> slices;
  for (size_t at = 0; at < message.size(); at += slice) {
    slices.emplace_back(message.data() + at, std::min(slice, message.size() - at));
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

struct Read {
  std::optional<std::string> error;
  std::string data;
  bool eof = false;
};

Read read(const std::string& message, size_t slice) {
  ChunkData collected;
  Read r;
  r.error = ChunkReader(sliced(message, slice)).decode(collected, r.eof);
  r.data = collected.take();
  return r;
}

TEST(BlobChunks, ChunksReadAlikeHoweverTheyAreSliced) {
  struct Case {
    const char* name;
    std::string message;
    std::string data;
    bool eof;
  };
  const Case cases[] = {
      {"data and eof", bytes({0x0a, 0x03, 'a', 'b', 'c', 0x10, 0x01}), "abc", true},
      {"a repeated data field replaces the earlier one",
       bytes({0x0a, 0x02, 'x', 'y', 0x0a, 0x01, 'z'}), "z", false},
      {"unknown fields of every wire type are skipped",
       bytes({0x18, 0x05, 0x21, 1,    2, 3, 4, 5, 6,    7,    8,
              0x2a, 0x01, '?',  0x35, 1, 2, 3, 4, 0x0a, 0x01, 'd'}),
       "d", false},
      {"an empty message", "", "", false},
  };
  for (const auto& c : cases) {
    for (size_t slice : {1, 2, 5, 64}) {
      const Read r = read(c.message, slice);
      EXPECT_EQ(r.error, std::nullopt) << c.name << ", slices of " << slice;
      EXPECT_EQ(r.data, c.data) << c.name << ", slices of " << slice;
      EXPECT_EQ(r.eof, c.eof) << c.name << ", slices of " << slice;
    }
  }
}

TEST(BlobChunks, MalformedChunksFailWithTheCodecsTexts) {
  struct Case {
    const char* name;
    std::string message;
    const char* text;
  };
  const Case cases[] = {
      {"tag 0", bytes({0x00, 0x01}), "failed to decode Protobuf message: invalid tag value: 0"},
      {"data as a varint", bytes({0x08, 0x01}),
       "failed to decode Protobuf message: BlobChunk.data: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"data longer than the message", bytes({0x0a, 0x05, 'a'}),
       "failed to decode Protobuf message: BlobChunk.data: buffer underflow"},
      {"a group", bytes({0x1b, 0x1c}),
       "failed to decode Protobuf message: invalid wire type value: 3"},
      // Found by fuzzing: an unknown field under a key of more than 32 bits was skipped, so a
      // chunk that libprotobuf refuses was taken.
      {"a key wider than 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x10, 0x00}),
       "failed to decode Protobuf message: invalid key value: 4294967296"},
      {"wire type 7 on the data field", bytes({0x0f}),
       "failed to decode Protobuf message: invalid wire type value: 7"},
      {"a varint past 64 bits",
       bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
       "failed to decode Protobuf message: BlobChunk.eof: invalid varint"},
  };
  for (const auto& c : cases) {
    for (size_t slice : {1, 3, 64}) {
      EXPECT_EQ(read(c.message, slice).error, c.text) << c.name << ", slices of " << slice;
    }
  }
}

// A data field of `data`, with the eof flag when `eof`.
std::string chunk(const std::string& data, bool eof) {
  std::string m(1, '\x0a');
  for (uint64_t n = data.size();; n >>= 7) {
    m.push_back(static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
    if (n < 0x80) break;
  }
  m += data;
  if (eof) m += bytes({0x10, 0x01});
  return m;
}

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 13));
  return s;
}

// Large blobs go into blocks, of the copying thread's own or supplied by the reader's, and come
// out whole whichever way the blocks came and however a message ended inside one.
TEST(BlobChunks, LargeDataGathersAcrossBlocks) {
  const std::string big = pattern(3 * ChunkData::kBlockSize + 12345, 'a');
  const std::string small = pattern(100, 'q');
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    size_t supplied;
    std::string data;
  };
  const Case cases[] = {
      {"own blocks only", {chunk(big, false), chunk(small, true)}, 0, big + small},
      {"supplied blocks", {chunk(small, false), chunk(big, true)}, 5, small + big},
      // The first data field filled blocks, which the repeated one gives back.
      {"a repeated field across blocks",
       {chunk(small, false), chunk(big, false) + chunk(small, false)},
       2,
       small + small},
  };
  for (const auto& c : cases) {
    ChunkData collected;
    collected.supply(c.supplied);
    bool asked = false;
    for (const auto& m : c.messages) {
      bool eof = false;
      EXPECT_EQ(ChunkReader(sliced(m, 16 << 10)).decode(collected, eof), std::nullopt) << c.name;
      asked |= collected.wants_blocks();
    }
    // Past the first few blocks the reader is asked for more.
    EXPECT_TRUE(asked) << c.name;
    EXPECT_EQ(collected.take(), c.data) << c.name;
  }
}

// The reader's thread supplies blocks while gRPC's copies into them.
TEST(BlobChunks, BlocksSuppliedFromAnotherThreadWhileCopying) {
  const std::string data = pattern(8 * ChunkData::kBlockSize + 77, 'k');
  const grpc::ByteBuffer message = sliced(chunk(data, true), 64 << 10);
  ChunkData collected;
  std::atomic<bool> done = false;
  std::thread supplier([&] {
    while (!done.load()) collected.supply(4);
  });
  bool eof = false;
  const auto err = ChunkReader(message).decode(collected, eof);
  done = true;
  supplier.join();
  EXPECT_EQ(err, std::nullopt);
  EXPECT_TRUE(eof);
  EXPECT_EQ(collected.take(), data);
}

// A length told beforehand changes nothing that comes out, whether it is right or wrong either
// way: the blob is the bytes received, as without it. Told right, the data goes into the one
// buffer (the reader is never asked for blocks); told short, the rest goes into blocks.
// A length told beforehand holds the blob in one buffer, and bounds it: a blob shorter than told
// comes out as it came, one longer is over (its bytes past the length dropped as they come, so
// that a stream without end holds no more than the length).
TEST(BlobChunks, AnExpectedLengthHoldsTheBytesReceivedAndBoundsThem) {
  constexpr size_t kB = ChunkData::kBlockSize;
  const size_t sizes[] = {0, 1, 100, kB - 1, kB, kB + 1, 3 * kB + 12345};
  for (size_t size : sizes) {
    const std::string data = pattern(size, 'e');
    // In messages of 256 KiB, the last with eof (an empty blob: one empty eof message).
    std::vector<std::string> messages;
    for (size_t at = 0; at < size || messages.empty(); at += 256 << 10) {
      const size_t n = std::min<size_t>(size - std::min(at, size), 256 << 10);
      messages.push_back(chunk(data.substr(std::min(at, size), n), at + n >= size));
    }
    struct Told {
      const char* name;
      std::optional<uint64_t> length;
      bool into_one_buffer;
      bool only_bound = false;  // `length` is the most taken, not the blob's (bound())
    };
    const Told told[] = {
        {"nothing", std::nullopt, false},
        {"right", size, true},
        {"one short", size == 0 ? 0 : size - 1, true},
        {"one over", size + 1, true},
        {"far over", size + 5 * kB, true},
        {"nothing of something", 0, true},
        {"past the most believed", ChunkData::kMaxExpected + 1, false},
        {"bounded above", size + 1, false, true},
        {"bounded below", size == 0 ? 0 : size - 1, false, true},
    };
    for (const auto& t : told) {
      SCOPED_TRACE(std::string(t.name) + ", " + std::to_string(size) + " bytes");
      ChunkData collected;
      if (t.length && t.only_bound) {
        collected.bound(*t.length);
      } else if (t.length) {
        collected.expect(*t.length);
      }
      bool asked = false;
      for (const auto& m : messages) {
        bool eof = false;
        ASSERT_EQ(ChunkReader(sliced(m, 64 << 10)).decode(collected, eof), std::nullopt);
        asked |= collected.wants_blocks();
        if (asked) collected.supply(4);
      }
      const bool over = t.length && *t.length < size;
      EXPECT_EQ(collected.over(), over);
      const std::string out = collected.take();
      if (over) {
        EXPECT_LE(out.size(), *t.length);
        continue;
      }
      EXPECT_EQ(out, data);
      // Blocks are asked for only past the first 64 KiB outside the one buffer.
      if (size > kB) {
        EXPECT_EQ(asked, !t.into_one_buffer);
      }
      // A blob shorter than told is not handed out in the told length's memory.
      if (t.length && *t.length > size + kB) {
        EXPECT_LT(out.capacity(), size + kB);
      }
    }
  }
}

// A repeated data field replaces the earlier one in the one buffer as in blocks; one that runs
// past the told length is over, whatever replaces it.
TEST(BlobChunks, ARepeatedFieldReplacesTheEarlierOneInTheToldBuffer) {
  const std::string big = pattern(2 * ChunkData::kBlockSize, 'r');
  const std::string small = pattern(100, 's');
  struct Case {
    const char* name;
    uint64_t told;
    bool over;
  };
  const Case cases[] = {{"within", 2 * ChunkData::kBlockSize + 100, false}, {"past", 250, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkData collected;
    collected.expect(c.told);
    bool eof = false;
    const std::string first = chunk(small, false);
    ASSERT_EQ(ChunkReader(sliced(first, 16 << 10)).decode(collected, eof), std::nullopt);
    const std::string second = chunk(big, false) + chunk(small, true);
    ASSERT_EQ(ChunkReader(sliced(second, 16 << 10)).decode(collected, eof), std::nullopt);
    EXPECT_TRUE(eof);
    EXPECT_EQ(collected.over(), c.over);
    const std::string out = collected.take();
    if (!c.over) {
      EXPECT_EQ(out, small + small);
    }
    EXPECT_LE(out.size(), c.told);
  }
}

}  // namespace
}  // namespace tolv::sdk

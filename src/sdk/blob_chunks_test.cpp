// Reading GetBlob messages straight out of gRPC's slices: what a chunk adds, and the texts of
// the chunks that do not decode, however gRPC cut the message into slices.
#include "sdk/blob_chunks.hpp"

#include <gtest/gtest.h>

#include <grpcpp/impl/grpc_library.h>

#include <string>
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

}  // namespace
}  // namespace tolv::sdk

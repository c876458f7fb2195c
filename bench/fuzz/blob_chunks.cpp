// The messages of a GetBlob stream, assembled into a blob as the client does.
//
// Input: messages separated by kRecordSeparator; the first byte of each says where gRPC cut it
// into slices. Each message goes through `sdk::ChunkReader` into one `sdk::ChunkData`, up to
// the first that fails or sets eof, and the blob is taken. Properties: the reader accepts what
// the answer check (`sdk::check_wire`) accepts and nothing else, and what it accepts it reads as
// libprotobuf does (the data of the last `data` field of each message, in message order, and
// the same eof flag).
#include <grpcpp/impl/grpc_library.h>

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "sdk/blob_chunks.hpp"
#include "sdk/wire_check.hpp"
#include "tolv/vcs/vcs.pb.h"

namespace tolv::fuzz {
namespace {

constexpr std::size_t kMaxMessages = 32;

// The message as gRPC might hand it over: cut into slices of one to `cut` bytes.
grpc::ByteBuffer sliced(std::string_view message, unsigned cut) {
  std::vector<grpc::Slice> slices;
  std::size_t at = 0;
  unsigned step = 0;
  while (at < message.size()) {
    const std::size_t n = std::min<std::size_t>(message.size() - at, 1 + (step++ * 7) % cut);
    slices.emplace_back(message.data() + at, n);
    at += n;
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::string chunk(std::string_view data, bool eof) {
  vcs::BlobChunk c;
  c.set_data(std::string(data));
  c.set_eof(eof);
  return c.SerializeAsString();
}

}  // namespace

std::vector<std::string> seeds() {
  const std::string payload = read_source_file("src/crdt/testdata/golden_update.hex");
  std::vector<std::string> out;
  out.push_back('\x01' + chunk(payload, true));
  out.push_back(
      join_records({'\x03' + chunk(payload.substr(0, 40), false),
                    '\x10' + chunk(payload.substr(40), false), '\x02' + chunk("", true)}));
  // Unknown fields around the data, a repeated data field, eof first.
  out.push_back(
      std::string("\x05\x18\x01\x0a\x03"
                  "abc\x0a\x02"
                  "xy\x10\x01\x25\x01\x02\x03\x04",
                  17));
  out.push_back(
      std::string("\x02\x10\x01\x0a\x01"
                  "z",
                  6));
  return out;
}

}  // namespace tolv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolv;
  using namespace tolv::fuzz;
  static grpc::internal::GrpcLibraryInitializer grpc_library;
  auto messages = split_records(data, size);
  if (messages.size() > kMaxMessages) messages.resize(kMaxMessages);
  sdk::ChunkData collected;
  std::string expected;
  for (std::string_view record : messages) {
    if (record.empty()) continue;
    const unsigned cut = 1 + static_cast<unsigned char>(record[0]) % 64;
    const std::string_view message = record.substr(1);
    const grpc::ByteBuffer buffer = sliced(message, cut);
    bool eof = false;
    const auto failed = sdk::ChunkReader(buffer).decode(collected, eof);
    const bool checked = sdk::check_wire(sdk::wire_descriptor<vcs::BlobChunk>(), message).has_value();
    check(checked == !failed, "chunks and answers follow the same decoding rules");
    if (failed) {
      (void)collected.take();  // the call drops a failed attempt's bytes
      return 0;
    }
    vcs::BlobChunk reference;
    // libprotobuf also refuses keys written with more than five bytes, which the codec reads.
    if (!reference.ParseFromArray(message.data(), static_cast<int>(message.size()))) return 0;
    check(reference.eof() == eof, "eof reads as libprotobuf reads it");
    expected += reference.data();
    if (eof) break;
  }
  check(collected.take() == expected, "the blob is the data of the chunks in order");
  return 0;
}

// The assembly of a blob from the messages of a GetBlob stream, straight out of gRPC's received
// slices: `ChunkReader` reads one `BlobChunk` message, `ChunkData` collects the data of the
// chunks read so far and hands it out as one string when the stream ends.
//
// The reader applies the client's decoding rules itself (libprotobuf is never asked): field 1
// `data` must be length-delimited and field 2 `eof` a varint; a repeated `data` in one message
// replaces the earlier one; unknown fields are skipped; groups, wire types 6 and 7, keys wider
// than 32 bits and varints longer than 64 bits fail.
// Failures are the description texts of the INTERNAL status the call reports.
//
// One reader per message, one collector per attempt; see ChunkData for its threads.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolv::sdk {

// The data of the chunks received so far, copied out of the received slices as they arrive
// into blocks, and joined into one buffer of the final size when the stream has ended.
// Copying at once lets gRPC reuse its few receive buffers: holding every received slice until
// the end kept the whole blob in gRPC's buffers, whose threads' allocator arenas then handed
// the pages back and touched fresh ones on every read (thousands of page faults per 64 MiB,
// a third of the throughput). Appending to one growing buffer instead copied every byte about
// twice more and touched twice the fresh memory.
//
// The copying runs on gRPC's threads, but the blocks of a large blob come from the reader's
// thread (supply()), whose allocator hands back the warm memory of the reads before: blocks
// from gRPC's threads, which come and go with their channels, are fresh pages that cost more
// to fault in than the copy itself. Small blobs and a reader that falls behind get blocks of
// the copying thread's own, so nothing waits for the reader.
//
// A blob whose length the reader knows beforehand (expect()) goes instead straight into one
// buffer of that length, made on the reader's thread, which take() hands out as it is: the
// blob is held once, not in blocks and then again while they are joined. That length bounds
// the blob as well: bytes past it are not kept, and over() tells that the stream brought them
// (a stream that never ends would otherwise fill memory). A blob of a length nobody told is
// bounded all the same (bound()), only without a buffer made for it.
//
// expect() and bound() come before the copying starts; add(), mark(), truncate() and
// wants_blocks() belong to the copying thread; supply() may run on another one at the same time;
// take() comes after the copying has ended.
class ChunkData {
 public:
  // The size of a block from supply().
  static constexpr size_t kBlockSize = size_t{1} << 20;
  // The longest length expect() makes a buffer for at once: the length comes from the service
  // as well, and a buffer made for a wrong one stands until the stream ends.
  static constexpr uint64_t kMaxExpected = uint64_t{1} << 30;

  // Readies one buffer of `size` bytes on the calling thread for the blob to come, and bounds
  // the blob by it: bytes past it are dropped and make over() true. A shorter blob comes out at
  // its own length. Past `kMaxExpected` the length bounds the blob without a buffer made for it.
  void expect(uint64_t size) {
    bound(size);
    if (size > kMaxExpected) return;
    const auto n = static_cast<size_t>(size);
    // Left unwritten: the copying writes it, and take() hands out no byte it did not write.
    // (The operation answers the length: libstdc++ 12 hands it the grown capacity.)
    whole_.resize_and_overwrite(n, [n](char*, size_t) { return n; });
    sized_ = true;
  }

  // Bounds the blob by `size` without a buffer made for it (a length the reader does not know
  // the blob to have, only the most it takes): bytes past it are dropped and make over() true.
  void bound(uint64_t size) { limit_ = size; }

  void add(const grpc::Slice& slice, size_t offset, size_t length) {
    if (length > limit_ - size_) {
      over_ = true;
      return;
    }
    const char* from = reinterpret_cast<const char*>(slice.begin()) + offset;
    if (sized_) {
      std::memcpy(whole_.data() + size_, from, length);
      size_ += length;
      return;
    }
    append_to_blocks(from, length);
  }
  // Whether bytes past the length of expect() came (and were dropped).
  bool over() const { return over_; }
  // Forgets the bytes added since `mark` (a repeated data field replaces the earlier one).
  size_t mark() const { return size_; }
  void truncate(size_t mark) {
    if (sized_) {
      size_ = std::min(size_, mark);
      return;
    }
    while (size_ > mark) {
      Block& b = blocks_.back();
      const size_t drop = std::min(b.used, size_ - mark);
      b.used -= drop;
      size_ -= drop;
      if (b.used == 0) blocks_.pop_back();
    }
  }

  // True once for every time the blocks in hand ran short since it was last asked: the reader
  // should supply() more.
  bool wants_blocks() { return std::exchange(wants_blocks_, false); }

  // Makes blocks on the calling thread until `count` are in hand.
  void supply(size_t count) {
    size_t have;
    {
      std::lock_guard lk(mu_);
      have = spares_.size();
    }
    std::vector<Block> made;
    for (; have < count; ++have) {
      made.push_back({std::make_unique_for_overwrite<char[]>(kBlockSize), kBlockSize, 0});
    }
    std::lock_guard lk(mu_);
    for (auto& b : made) spares_.push_back(std::move(b));
  }

  std::string take() {
    if (sized_) {
      sized_ = false;
      std::string out = std::exchange(whole_, std::string());
      const size_t n = std::exchange(size_, 0);
      // A blob shorter than told keeps no memory for the bytes that never came (a new string:
      // assigning a short one would keep the buffer).
      if (n < out.size()) return std::string(out.data(), n);
      return out;
    }
    std::string out;
    // The operation answers the length it wrote: libstdc++ 12 hands it the grown capacity,
    // which can exceed the length asked for.
    out.resize_and_overwrite(size_, [this](char* p, size_t) {
      for (const auto& b : blocks_) {
        std::memcpy(p, b.data.get(), b.used);
        p += b.used;
      }
      return size_;
    });
    blocks_.clear();
    size_ = 0;
    std::lock_guard lk(mu_);
    spares_.clear();
    return out;
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t used = 0;
  };

  void append_to_blocks(const char* from, size_t length) {
    while (length > 0) {
      if (blocks_.empty() || blocks_.back().used == blocks_.back().size) next_block();
      Block& b = blocks_.back();
      const size_t n = std::min(length, b.size - b.used);
      std::memcpy(b.data.get() + b.used, from, n);
      b.used += n;
      from += n;
      length -= n;
      size_ += n;
    }
  }
  // Blocks of its own, for a small blob: as large as the data so far, from 16 KiB up.
  static constexpr size_t kFirstBlockSize = size_t{16} << 10;
  // Past this much data the reader is asked for blocks.
  static constexpr size_t kSupplyFrom = size_t{64} << 10;
  // Spares below this many make the next block ask for more, so that they arrive in time.
  static constexpr size_t kLowSpares = 2;

  void next_block() {
    {
      std::lock_guard lk(mu_);
      if (!spares_.empty()) {
        blocks_.push_back(std::move(spares_.back()));
        spares_.pop_back();
        if (spares_.size() < kLowSpares) wants_blocks_ = true;
        return;
      }
    }
    const size_t size = std::clamp(size_, kFirstBlockSize, kBlockSize);
    blocks_.push_back({std::make_unique_for_overwrite<char[]>(size), size, 0});
    if (size_ >= kSupplyFrom) wants_blocks_ = true;
  }

  std::string whole_;  // the buffer of expect(), while sized_
  bool sized_ = false;
  uint64_t limit_ = UINT64_MAX;  // the length of expect() or bound()
  bool over_ = false;
  std::vector<Block> blocks_;
  size_t size_ = 0;
  bool wants_blocks_ = false;
  std::mutex mu_;
  std::vector<Block> spares_;  // guarded by mu_
};

// Reads a BlobChunk straight out of the received slices.
class ChunkReader {
 public:
  explicit ChunkReader(const grpc::ByteBuffer& b) { (void)b.Dump(&slices_); }

  // Adds the chunk's data to `out` and reports its eof flag; the error description otherwise.
  std::optional<std::string> decode(ChunkData& out, bool& eof) {
    const size_t start = out.mark();
    eof = false;
    while (!at_end()) {
      uint64_t key;
      if (!varint(key)) return ctx("", "invalid varint");
      // A key wider than 32 bits names no field (the field number would pass 2^29 - 1).
      if (key > 0xffffffffu) return ctx("", "invalid key value: " + std::to_string(key));
      const uint64_t field = key >> 3;
      const int wire = static_cast<int>(key & 7);
      // The key itself is checked first, as the answers' check does (wire_check.cpp).
      if (wire > 5) return ctx("", "invalid wire type value: " + std::to_string(wire));
      if (field == 0) return ctx("", "invalid tag value: 0");
      if (field == 1) {
        if (wire != 2)
          return ctx("data",
                     "invalid wire type: " + wire_name(wire) + " (expected LengthDelimited)");
        uint64_t len;
        if (!varint(len)) return ctx("data", "invalid varint");
        if (len > remaining()) return ctx("data", "buffer underflow");
        // A repeated occurrence of a singular field replaces the earlier one.
        out.truncate(start);
        take(out, static_cast<size_t>(len));
      } else if (field == 2) {
        if (wire != 0) {
          return ctx("eof", "invalid wire type: " + wire_name(wire) + " (expected Varint)");
        }
        uint64_t v;
        if (!varint(v)) return ctx("eof", "invalid varint");
        eof = v != 0;
      } else if (auto err = skip(wire)) {
        return ctx("", *err);
      }
    }
    return std::nullopt;
  }

 private:
  static std::string wire_name(int wire) {
    static const char* const kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                         "StartGroup", "EndGroup",     "ThirtyTwoBit"};
    return wire >= 0 && wire < 6 ? kNames[wire] : "invalid(" + std::to_string(wire) + ")";
  }
  static std::string ctx(std::string_view field, std::string description) {
    std::string s = "failed to decode Protobuf message: ";
    if (!field.empty()) s.append("BlobChunk.").append(field).append(": ");
    return s + description;
  }

  bool at_end() {
    while (si_ < slices_.size() && off_ == slices_[si_].size()) {
      ++si_;
      off_ = 0;
    }
    return si_ == slices_.size();
  }
  size_t remaining() const {
    size_t n = 0;
    for (size_t i = si_; i < slices_.size(); ++i) n += slices_[i].size() - (i == si_ ? off_ : 0);
    return n;
  }
  bool byte(uint8_t& b) {
    if (at_end()) return false;
    b = slices_[si_].begin()[off_++];
    return true;
  }
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!byte(b)) return false;
      // The tenth byte holds the 64th bit only.
      if (shift == 63 && b > 1) return false;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  void take(ChunkData& out, size_t n) {
    while (n > 0 && !at_end()) {
      const size_t part = std::min(n, slices_[si_].size() - off_);
      out.add(slices_[si_], off_, part);
      off_ += part;
      n -= part;
    }
  }
  std::optional<std::string> skip(int wire) {
    uint64_t n = 0;
    switch (wire) {
      case 0:
        return varint(n) ? std::nullopt : std::optional<std::string>("invalid varint");
      case 1:
        n = 8;
        break;
      case 2:
        if (!varint(n)) return "invalid varint";
        break;
      case 5:
        n = 4;
        break;
      default:
        return "invalid wire type value: " + std::to_string(wire);
    }
    if (n > remaining()) return "buffer underflow";
    while (n > 0 && !at_end()) {
      const size_t take = std::min<size_t>(n, slices_[si_].size() - off_);
      off_ += take;
      n -= take;
    }
    return std::nullopt;
  }

  std::vector<grpc::Slice> slices_;
  size_t si_ = 0;
  size_t off_ = 0;
};

}  // namespace tolv::sdk

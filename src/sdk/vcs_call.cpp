// The call wrapper: attempts, retry classification, back-off waits, answer checks.
#include "sdk/vcs_call.hpp"

#include <google/protobuf/message.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "sdk/grpc_bridge.hpp"
#include "sdk/vcs_channel.hpp"
#include "sdk/vcs_trace.hpp"
#include "sdk/wire_check.hpp"

namespace tolv::sdk {

namespace asio = boost::asio;

bool is_transient(GrpcCode code) {
  return code == GrpcCode::DeadlineExceeded || code == GrpcCode::ResourceExhausted ||
         code == GrpcCode::Internal || code == GrpcCode::Unavailable;
}

GrpcStatus client_status(GrpcCode code, std::string message) {
  return GrpcStatus(code, std::move(message));
}

grpc::ByteBuffer encode_request(const google::protobuf::MessageLite& request) {
  return grpc_bridge::to_byte_buffer(request.SerializeAsString());
}

namespace {

GrpcStatus too_large(size_t n) {
  return client_status(GrpcCode::OutOfRange, "decoded message length too large: found " +
                                                 std::to_string(n) + " bytes, the limit is: " +
                                                 std::to_string(kMaxReceiveMessageSize) + " bytes");
}

static_assert(kGrpcReceiveLimit > kMaxReceiveMessageSize);

// The length of the message that gRPC refused as larger than the channel's receive limit, when
// `s` is that refusal: RESOURCE_EXHAUSTED with "Received message larger than max (N vs. L)"
// naming our limit L. gRPC reports the refusal with no other mark than this text; a
// RESOURCE_EXHAUSTED sent by the service does not name our limit and stays transient.
std::optional<size_t> refused_message_length(const grpc::Status& s) {
  if (s.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return std::nullopt;
  static constexpr std::string_view kLead = "Received message larger than max (";
  const std::string& text = s.error_message();
  const size_t at = text.find(kLead);
  if (at == std::string::npos) return std::nullopt;
  const char* p = text.data() + at + kLead.size();
  const char* const end = text.data() + text.size();
  size_t found = 0;
  size_t limit = 0;
  auto n = std::from_chars(p, end, found);
  if (n.ec != std::errc{}) return std::nullopt;
  static constexpr std::string_view kVs = " vs. ";
  if (!std::string_view(n.ptr, end).starts_with(kVs)) return std::nullopt;
  auto l = std::from_chars(n.ptr + kVs.size(), end, limit);
  if (l.ec != std::errc{} || limit != kGrpcReceiveLimit || std::string_view(l.ptr, end) != ")") {
    return std::nullopt;
  }
  return found;
}

// The status of a failed attempt. A message that gRPC refused for its size fails as the
// client's own check does (OUT_OF_RANGE, permanent), not as RESOURCE_EXHAUSTED (transient).
GrpcStatus from_grpc(const grpc::Status& s, grpc_bridge::Metadata trailers) {
  if (auto length = refused_message_length(s)) return too_large(*length);
  return GrpcStatus::from_grpc(s, std::move(trailers));
}

// The data of the chunks received so far, as references to the received slices: nothing is
// copied until the stream has ended, and then each byte once, into a buffer of the final size.
// (Appending to one growing buffer instead copied every byte about twice more and touched
// twice the fresh memory, which halved the throughput of large blobs.)
class ChunkData {
 public:
  struct Piece {
    grpc::Slice slice;
    size_t offset;
    size_t length;
  };

  void add(const grpc::Slice& slice, size_t offset, size_t length) {
    if (length == 0) return;
    pieces_.push_back(Piece{slice, offset, length});
    size_ += length;
  }
  // Forgets the pieces added since `mark` (a repeated data field replaces the earlier one).
  size_t mark() const { return pieces_.size(); }
  void truncate(size_t mark) {
    while (pieces_.size() > mark) {
      size_ -= pieces_.back().length;
      pieces_.pop_back();
    }
  }

  std::string take() {
    std::string out;
    // The operation answers the length it wrote: libstdc++ 12 hands it the grown capacity,
    // which can exceed the length asked for.
    out.resize_and_overwrite(size_, [this](char* p, size_t) {
      for (const auto& piece : pieces_) {
        std::memcpy(p, piece.slice.begin() + piece.offset, piece.length);
        p += piece.length;
      }
      return size_;
    });
    pieces_.clear();
    size_ = 0;
    return out;
  }

 private:
  std::vector<Piece> pieces_;
  size_t size_ = 0;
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
      const uint64_t field = key >> 3;
      const int wire = static_cast<int>(key & 7);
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

}  // namespace

std::optional<GrpcStatus> decode_answer(const grpc::ByteBuffer& bytes,
                                        google::protobuf::Message& out) {
  const size_t n = bytes.Length();
  if (n > kMaxReceiveMessageSize) return too_large(n);
  const std::string raw = grpc_bridge::to_string(bytes);
  if (auto r = decode_response(raw, out); !r) {
    return client_status(GrpcCode::Internal, r.error().to_string());
  }
  return std::nullopt;
}

asio::awaitable<std::optional<GrpcStatus>> call_unary_into(VcsTarget target, const char* method,
                                                           RequestBuilder build,
                                                           google::protobuf::Message& out) {
  Backoff backoff(target.retry);
  grpc::ByteBuffer request = build();
  for (;;) {
    auto result = co_await grpc_bridge::unary_call(target.channel, method, std::move(request),
                                                   std::string(target.authorization->expose()));
    std::optional<GrpcStatus> failure;
    if (result.status.ok() && !result.response.Valid()) {
      // The answer ended without a message (gRPC's callback API lets that pass as OK).
      failure = client_status(GrpcCode::Internal, "Missing response message.");
    } else if (result.status.ok()) {
      failure = decode_answer(result.response, out);
      if (!failure) co_return std::nullopt;
    } else {
      failure = from_grpc(result.status, std::move(result.trailers));
    }
    if (!is_transient(failure->code())) co_return failure;
    const auto delay = backoff.next_delay();
    if (!delay) co_return failure;
    vcs_trace::warn_retry(failure->code(), *delay);
    request = build();
    asio::steady_timer timer(co_await asio::this_coro::executor, *delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return client_status(GrpcCode::Cancelled, "call abandoned");
  }
}

asio::awaitable<std::expected<std::string, GrpcStatus>> call_blob_stream(VcsTarget target,
                                                                         RequestBuilder build) {
  Backoff backoff(target.retry);
  const auto executor = co_await asio::this_coro::executor;
  grpc::ByteBuffer request = build();
  for (;;) {
    std::optional<GrpcStatus> failure;
    {
      // Dropping the stream (on eof, on failure) cancels what is left of the call unread.
      auto stream = grpc_bridge::ServerStream::open(executor, target.channel, vcs_method::kGetBlob,
                                                    std::move(request),
                                                    std::string(target.authorization->expose()),
                                                    /*window=*/8);
      ChunkData buffer;
      for (;;) {
        auto message = co_await stream.read();
        if (!message) {
          auto status = stream.status();
          if (status.ok()) co_return buffer.take();
          failure = from_grpc(status, stream.trailers());
          break;
        }
        if (message->Length() > kMaxReceiveMessageSize) {
          failure = too_large(message->Length());
          break;
        }
        bool eof = false;
        if (auto err = ChunkReader(*message).decode(buffer, eof)) {
          failure = client_status(GrpcCode::Internal, std::move(*err));
          break;
        }
        if (eof) co_return buffer.take();
      }
    }
    if (!is_transient(failure->code())) co_return std::unexpected(std::move(*failure));
    const auto delay = backoff.next_delay();
    if (!delay) co_return std::unexpected(std::move(*failure));
    vcs_trace::warn_retry(failure->code(), *delay);
    request = build();
    asio::steady_timer timer(executor, *delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(client_status(GrpcCode::Cancelled, "call abandoned"));
  }
}

}  // namespace tolv::sdk

#include "sdk/wire_check.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/text.hpp"

namespace tolv::vcs {
// The protocol's descriptor set (a serialised FileDescriptorSet), embedded by the build.
extern const unsigned char kDescriptorSet[];
extern const std::size_t kDescriptorSet_size;
}  // namespace tolv::vcs

namespace tolv::sdk {

namespace pb = google::protobuf;

namespace {

// Built once, never destroyed (the pass may run while the process exits). Empty if the embedded
// set does not build, which a test of every answer type would show at once.
const pb::DescriptorPool& wire_pool() {
  static const pb::DescriptorPool* pool = [] {
    auto* p = new pb::DescriptorPool();
    pb::FileDescriptorSet set;
    if (set.ParseFromArray(vcs::kDescriptorSet, static_cast<int>(vcs::kDescriptorSet_size))) {
      for (const pb::FileDescriptorProto& file : set.file()) p->BuildFile(file);
    }
    return p;
  }();
  return *pool;
}

}  // namespace

const pb::Descriptor* wire_descriptor(const pb::MessageLite& message) {
  return wire_pool().FindMessageTypeByName(message.GetTypeName());
}

std::string DecodeError::to_string() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : context_) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description_;
  return out;
}

namespace {

enum WireType : int {
  kVarint = 0,
  kFixed64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

const char* wire_type_name(int wt) {
  switch (wt) {
    case kVarint:
      return "varint";
    case kFixed64:
      return "64-bit";
    case kLen:
      return "length-delimited";
    case kStartGroup:
      return "start group";
    case kEndGroup:
      return "end group";
    case kFixed32:
      return "32-bit";
  }
  return "unknown";
}

int expected_wire_type(const pb::FieldDescriptor& f) {
  switch (f.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return kLen;
    case pb::FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// Id message sizes by full name; 0 for other messages.
size_t id_size(const pb::Descriptor& d) {
  if (d.full_name() == "tolv.vcs.CommitId") return base::CommitId::kSize;
  if (d.full_name() == "tolv.vcs.ChangeId") return base::ChangeId::kSize;
  return 0;
}

using Result = std::expected<void, DecodeError>;

// One pass over the input. Positions are offsets; a message's `limit` may lie beyond the end of
// the input when a length claims more than was received (a truncated answer): reads then fail
// as an underflow where the input actually ends, which is what names a truncated id.
class Scanner {
 public:
  explicit Scanner(std::string_view bytes)
      : data_(reinterpret_cast<const uint8_t*>(bytes.data())), size_(bytes.size()) {}

  Result message(const pb::Descriptor& d, uint64_t limit) {
    while (pos_ < limit) {
      auto key = varint(limit);
      if (!key) return std::unexpected(key.error());
      if (auto r = check_key(*key); !r) return r;
      const uint64_t tag = *key >> 3;
      const int wt = static_cast<int>(*key & 7);
      const pb::FieldDescriptor* f = tag <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                                         ? d.FindFieldByNumber(static_cast<int>(tag))
                                         : nullptr;
      if (f == nullptr) {
        if (auto r = skip(wt, limit); !r) return r;
        continue;
      }
      if (auto r = field(*f, wt, limit); !r) {
        DecodeError e = std::move(r.error());
        e.push_context(d.name(), f->name());
        return std::unexpected(std::move(e));
      }
    }
    return {};
  }

 private:
  static Result fail(std::string description) {
    return std::unexpected(DecodeError(std::move(description)));
  }

  // The codec's failure for a key that names no field: one wider than 32 bits (its field number
  // would pass 2^29 - 1), one of wire type 6 or 7, one of field number 0.
  static Result check_key(uint64_t key) {
    if (key > 0xffffffffu) return fail(fmt::format("invalid key value: {}", key));
    const int wt = static_cast<int>(key & 7);
    if (wt > kFixed32) return fail(fmt::format("invalid wire type value: {}", wt));
    if ((key >> 3) == 0) return fail("invalid tag value: 0");
    return {};
  }

  std::expected<uint64_t, DecodeError> varint(uint64_t limit) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= size_) return std::unexpected(DecodeError("buffer underflow"));
      if (pos_ >= limit) return std::unexpected(DecodeError("delimited length exceeded"));
      const uint8_t b = data_[pos_++];
      if (i == 9 && b > 1) return std::unexpected(DecodeError("invalid varint"));
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return std::unexpected(DecodeError("invalid varint"));
  }

  // Moves past n bytes that must lie inside the message and inside the input.
  Result take(uint64_t n, uint64_t limit, const char* underflow = "buffer underflow") {
    if (n > size_ - pos_) return fail(underflow);
    if (n > limit - pos_) return fail("delimited length exceeded");
    pos_ += n;
    return {};
  }

  // The end of a length-delimited value that starts at pos_ with `len` bytes. A value that
  // overruns a message lying wholly inside the input is malformed; one that overruns the input
  // is a truncation, reported where the input ends.
  std::expected<uint64_t, DecodeError> sub_limit(uint64_t len, uint64_t limit) {
    if (len > limit - pos_ && limit < size_) {
      return std::unexpected(DecodeError("delimited length exceeded"));
    }
    if (len > std::numeric_limits<uint64_t>::max() - pos_) {
      return std::unexpected(DecodeError("buffer underflow"));
    }
    return pos_ + len;
  }

  Result skip(int wt, uint64_t limit) {
    switch (wt) {
      case kVarint: {
        auto v = varint(limit);
        if (!v) return std::unexpected(v.error());
        return {};
      }
      case kFixed64:
        return take(8, limit);
      case kFixed32:
        return take(4, limit);
      case kLen: {
        auto len = varint(limit);
        if (!len) return std::unexpected(len.error());
        return take(*len, limit);
      }
      default:
        return fail(fmt::format("unexpected {} wire type", wire_type_name(wt)));
    }
  }

  Result field(const pb::FieldDescriptor& f, int wt, uint64_t limit) {
    const int want = expected_wire_type(f);
    if (wt == kLen && want != kLen && f.is_packable()) {
      // A packed repeated scalar: one length-delimited run of values.
      auto len = varint(limit);
      if (!len) return std::unexpected(len.error());
      auto end = sub_limit(*len, limit);
      if (!end) return std::unexpected(end.error());
      while (pos_ < *end) {
        if (auto r = skip(want, *end); !r) return r;
      }
      return {};
    }
    if (wt != want) {
      return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wt),
                              wire_type_name(want)));
    }
    if (want != kLen) return skip(want, limit);
    auto len = varint(limit);
    if (!len) return std::unexpected(len.error());
    auto end = sub_limit(*len, limit);
    if (!end) return std::unexpected(end.error());
    if (f.type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      const pb::Descriptor& d = *f.message_type();
      if (size_t n = id_size(d); n != 0) return id(n, *end);
      if (auto r = message(d, *end); !r) return r;
      pos_ = *end;
      return {};
    }
    const uint64_t start = pos_;
    if (auto r = take(*len, limit); !r) return r;
    if (f.type() == pb::FieldDescriptor::TYPE_STRING &&
        !base::is_valid_utf8(
            {reinterpret_cast<const char*>(data_ + start), static_cast<size_t>(*len)})) {
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    return {};
  }

  // An id message of `n` bytes whose encoding ends at `limit`.
  Result id(size_t n, uint64_t limit) {
    while (pos_ < limit) {
      auto key = varint(limit);
      if (!key) return std::unexpected(key.error());
      // The other fields of an id are skipped, but their keys must be keys all the same.
      if (auto r = check_key(*key); !r) return r;
      const int wt = static_cast<int>(*key & 7);
      if ((*key >> 3) != 1) {
        if (auto r = skip(wt, limit); !r) return r;
        continue;
      }
      if (wt != kLen) {
        return fail(
            fmt::format("invalid wire type: {} (expected length-delimited)", wire_type_name(wt)));
      }
      auto len = varint(limit);
      if (!len) return std::unexpected(len.error());
      if (*len != n) return fail(fmt::format("OID length mismatch: expected {}, got {}", n, *len));
      if (auto r = take(n, limit, "OID: buffer underrun"); !r) return r;
    }
    return {};
  }

  const uint8_t* data_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

}  // namespace

std::expected<void, DecodeError> check_wire(const pb::Descriptor& type, std::string_view bytes) {
  Scanner s(bytes);
  return s.message(type, bytes.size());
}

std::expected<void, DecodeError> decode_response(std::string_view bytes, pb::MessageLite& out) {
  out.Clear();
  const pb::Descriptor* type = wire_descriptor(out);
  if (type == nullptr) return std::unexpected(DecodeError("no descriptor for " + out.GetTypeName()));
  if (auto r = check_wire(*type, bytes); !r) return r;
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    out.Clear();
    return std::unexpected(DecodeError("unparseable message"));
  }
  return {};
}

std::expected<void, DecodeError> check_ids(const pb::MessageLite& msg) {
  // proto3 writes no empty field 1, so an explicitly empty id reads as absent: all zero.
  const pb::Descriptor* type = wire_descriptor(msg);
  if (type == nullptr) return std::unexpected(DecodeError("no descriptor for " + msg.GetTypeName()));
  return check_wire(*type, msg.SerializeAsString());
}

vcs::CommitId to_wire(const base::CommitId& id) {
  vcs::CommitId m;
  m.set_id(std::string(id.as_string_view()));
  return m;
}

vcs::ChangeId to_wire(const base::ChangeId& id) {
  vcs::ChangeId m;
  m.set_id(std::string(id.as_string_view()));
  return m;
}

base::CommitId from_wire(const vcs::CommitId& m) {
  return base::CommitId::from_bytes(m.id()).value_or(base::CommitId());
}

base::ChangeId from_wire(const vcs::ChangeId& m) {
  return base::ChangeId::from_bytes(m.id()).value_or(base::ChangeId());
}

}  // namespace tolv::sdk

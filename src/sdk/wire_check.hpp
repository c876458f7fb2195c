// The decoding rules that the client applies to every answer of the VCS service, beyond what
// libprotobuf checks.
//
// libprotobuf accepts a `CommitId` or `ChangeId` of any length; the client requires exactly 20
// and 16 bytes. `decode_response` runs one descriptor-driven pass over the raw bytes before
// handing them to libprotobuf: it checks wire types, varints, lengths, UTF-8 in string fields and
// the id rules, and on the first failure returns a `DecodeError` whose text is
//   "failed to decode Protobuf message: " + "{Message}.{field}: " for each enclosing field,
//   innermost first + the description,
// for example "failed to decode Protobuf message: Change.id: GetChangeResponse.change: OID length
// mismatch: expected 16, got 15". A failure inside an id names the field that holds the id.
// The caller reports it as a gRPC status INTERNAL with that text.
//
// Id rules: a present id message without field 1 (also one of length 0) is a present, all-zero
// id; a field 1 of another length fails with "OID length mismatch: expected N, got L"; field 1
// running past the end of the received input fails with "OID: buffer underrun".
//
// `check_ids` is the same id-length rule for a message that libprotobuf has already decoded
// (for example by a generated stub). It cannot tell an explicitly empty field 1 from an absent
// one (proto3 keeps no presence for it) and accepts both as the all-zero id; prefer
// `decode_response` on the raw bytes.
//
// The messages are generated for protobuf's lite runtime, which has no descriptors: the pass
// walks descriptors built from the protocol's descriptor set into a pool of this module's own,
// never into libprotobuf's process-wide one (which aborts the process when a second copy of the
// module registers the same file).
//
// Thread-safe: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ids.hpp"
#include "tolv/vcs/vcs.pb.h"

namespace google::protobuf {
class Descriptor;
class MessageLite;
}  // namespace google::protobuf

namespace tolv::sdk {

class DecodeError {
 public:
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Adds the field of an enclosing message; called from the innermost level outwards.
  void push_context(std::string_view message, std::string_view field) {
    context_.emplace_back(std::string(message), std::string(field));
  }

  const std::string& description() const { return description_; }
  // (message name, field name) pairs, innermost first.
  const std::vector<std::pair<std::string, std::string>>& context() const { return context_; }
  // "failed to decode Protobuf message: " + context + description.
  std::string to_string() const;

 private:
  std::string description_;
  std::vector<std::pair<std::string, std::string>> context_;
};

// The descriptor of `message`'s type in the module's own pool of the protocol's descriptors.
// Never null for the protocol's messages.
const google::protobuf::Descriptor* wire_descriptor(const google::protobuf::MessageLite& message);
template <class M>
const google::protobuf::Descriptor& wire_descriptor() {
  return *wire_descriptor(M::default_instance());
}

// Checks `bytes` as an encoding of `type` against the client's decoding rules.
std::expected<void, DecodeError> check_wire(const google::protobuf::Descriptor& type,
                                            std::string_view bytes);

// check_wire, then libprotobuf's parse into `out` (cleared first). On failure `out` holds
// nothing of the answer that the caller may use.
std::expected<void, DecodeError> decode_response(std::string_view bytes,
                                                 google::protobuf::MessageLite& out);

// The id-length rule over an already decoded message, recursively (on its encoding, written
// out again by libprotobuf).
std::expected<void, DecodeError> check_ids(const google::protobuf::MessageLite& msg);

// Conversions between the wire id messages and the shared id types. The wire forms are written
// whole (field 1 also when all bytes are zero). REQUIRES for the readers: the message passed
// decode_response or check_ids, so its id is empty (all zero) or of the right length.
vcs::CommitId to_wire(const base::CommitId& id);
vcs::ChangeId to_wire(const base::ChangeId& id);
base::CommitId from_wire(const vcs::CommitId& m);
base::ChangeId from_wire(const vcs::ChangeId& m);

}  // namespace tolv::sdk

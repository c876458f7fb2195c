// The request encodings the client puts on the wire, as exact bytes, and the decoding rules for
// answers: id lengths, truncation inside an id, error texts with their context.
#include "sdk/wire_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/ids.hpp"
#include "tolv/vcs/vcs.pb.h"

namespace tolv::sdk {
namespace {

// Takes ints so that character literals and values above 0x7f can stand in one list. An
// initializer list of char would reject 0xff as a narrowing conversion where char is signed.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}
std::string fill(size_t n, int v) { return std::string(n, static_cast<char>(v)); }
// Sixteen distinct bytes, 0xa0 to 0xaf, the exact length of a change id. Because they differ, a
// shifted or cut copy cannot compare equal.
std::string change_bytes() {
  std::string s;
  for (int i = 0; i < 16; ++i) s.push_back(static_cast<char>(0xa0 + i));
  return s;
}
// Twenty distinct bytes, 0x01 to 0x14, the exact length of a commit id.
std::string commit_bytes() {
  std::string s;
  for (int i = 0; i < 20; ++i) s.push_back(static_cast<char>(i + 1));
  return s;
}
vcs::ChangeId change_id() {
  vcs::ChangeId m;
  m.set_id(change_bytes());
  return m;
}
// The length is not checked here, so a test can also build a wrong id, such as one of 19 bytes.
vcs::CommitId commit_id(std::string b = commit_bytes()) {
  vcs::CommitId m;
  m.set_id(std::move(b));
  return m;
}

// Holds finished bytes on both sides, so one table can mix cases from different message types.
struct EncodingCase {
  const char* name;
  std::string encoded;
  std::string expected;
};

// The expected strings are spelled out by hand. A key byte is the field number times 8 plus the
// wire type, so 0x22 is field 4, length-delimited (4 * 8 + 2), and 0x18 is field 3, varint. A
// length-delimited key is followed by the length of its value.
std::vector<EncodingCase> encoding_cases() {
  std::vector<EncodingCase> cases;
  // Serialises at once, because each message lives only in its own block. A failed serialisation
  // is reported under the case's name and the case is still added, so the later ones run too.
  auto add = [&](const char* name, const google::protobuf::MessageLite& m, std::string expected) {
    std::string out;
    EXPECT_TRUE(m.SerializeToString(&out)) << name;
    cases.push_back({name, out, std::move(expected)});
  };
  // Field 2 holding a change id: 0x12 is the key, the second 0x12 is the length 18, made of the
  // inner key 0x0a, the inner length 0x10 and the 16 id bytes. It fits only the requests that
  // carry their change id in field 2.
  const std::string ch = bytes({0x12, 0x12, 0x0a, 0x10}) + change_bytes();

  {
    vcs::GetChangeRequest m;
    m.set_repo_id("r1");
    *m.mutable_change_id() = change_id();
    add("GetChangeRequest: repo id, then the change id written whole", m,
        bytes({0x0a, 0x02, 'r', '1'}) + ch);
  }
  {
    vcs::GetCommitRequest m;
    *m.mutable_oid() = commit_id(fill(20, 0));
    // The length 0x16 is 22: two header bytes and the 20 id bytes. Twenty zero bytes are not the
    // default of a bytes field, which is the empty string, so they are written.
    add("an all-zero commit id still carries field 1 with its 20 bytes", m,
        bytes({0x12, 0x16, 0x0a, 0x14}) + fill(20, 0));
  }
  {
    vcs::ApplyOpsRequest m;
    *m.mutable_change_id() = change_id();
    // Setting the value matters even though it is 0: this field tracks presence, so an explicit 0
    // is written where an unset one would be left out.
    m.set_expected_last_op_id(0);
    add("ApplyOps with the cell at 0 sends field 3 as 0x18 0x00", m, ch + bytes({0x18, 0x00}));
  }
  {
    vcs::Operation m;
    auto* f = m.mutable_create_file();
    f->set_path("a");
    f->set_content("hi");
    // The mode is the decimal number 100644, not an octal literal. As a varint it splits into
    // 7-bit groups, lowest first: 36, 18 and 6, since 36 + 18 * 128 + 6 * 16384 = 100644. With
    // continuation bits on the first two that gives 0xa4 0x92 0x06.
    f->set_mode(100644);
    // libprotobuf writes the oneof member at its own tag's place: path, mode (3), content (4).
    add("CreateFile with content and mode 100644", m,
        bytes({0x0a, 0x0b, 0x0a, 0x01, 'a', 0x18, 0xa4, 0x92, 0x06, 0x22, 0x02, 'h', 'i'}));
  }
  {
    vcs::Operation m;
    auto* f = m.mutable_create_file();
    f->set_path("a");
    f->set_content("");
    add("CreateFile with empty content still carries the content field", m,
        bytes({0x0a, 0x05, 0x0a, 0x01, 'a', 0x22, 0x00}));
  }
  {
    vcs::Operation m;
    auto* f = m.mutable_modify_file();
    f->set_path("a");
    f->set_content("");
    add("ModifyFile with empty content carries field 3 with length 0", m,
        bytes({0x32, 0x05, 0x0a, 0x01, 'a', 0x1a, 0x00}));
  }
  {
    vcs::Operation m;
    auto* f = m.mutable_delete_path();
    f->set_path("d");
    // A false value in this field is dropped even though it was set, so the operation's length is
    // 3, the path alone.
    f->set_recursive(false);
    add("DeletePath without recursion carries only the path", m,
        bytes({0x12, 0x03, 0x0a, 0x01, 'd'}));
  }
  {
    vcs::ListTreeRequest m;
    *m.mutable_tree_oid() = commit_id();
    m.set_include_sizes(true);
    // Calling the mutable accessor is enough to make the page present. With nothing set inside, it
    // is written as key 0x22 and length 0.
    m.mutable_page();
    add("ListTree: field 3 as 0x18 0x01 and an empty page message", m,
        bytes({0x12, 0x16, 0x0a, 0x14}) + commit_bytes() + bytes({0x18, 0x01, 0x22, 0x00}));
  }
  {
    vcs::ListRefsRequest m;
    m.set_prefix("refs/heads/");
    // The token is field 2 of the nested page, so its three bytes 0x12 0x01 't' sit inside field
    // 3, whose length is 3.
    m.mutable_page()->set_page_token("t");
    add("ListRefs: a later page carries only its token, never field 4", m,
        bytes({0x12, 0x0b}) + "refs/heads/" + bytes({0x1a, 0x03, 0x12, 0x01, 't'}));
  }
  {
    vcs::SnapshotChangeRequest m;
    *m.mutable_change_id() = change_id();
    m.set_expected_last_op_id(42);
    m.set_message("");
    add("SnapshotChange with an empty message carries field 4 with length 0", m,
        ch + bytes({0x18, 0x2a, 0x22, 0x00}));
  }
  {
    vcs::SnapshotChangeRequest m;
    *m.mutable_change_id() = change_id();
    m.set_expected_last_op_id(0);
    add("SnapshotChange without a message has no field 4", m, ch + bytes({0x18, 0x00}));
  }
  {
    vcs::UpdateChangeMetadataRequest m;
    *m.mutable_change_id() = change_id();
    m.set_message("");
    add("UpdateChangeMetadata with an empty message", m, ch + bytes({0x1a, 0x00}));
  }
  {
    vcs::CreateChangeRequest m;
    m.set_repo_id("r");
    *m.add_parent_oids() = commit_id();
    add("CreateChange: one parent of 24 bytes, no message, no fields 5 and 6", m,
        bytes({0x0a, 0x01, 'r', 0x22, 0x16, 0x0a, 0x14}) + commit_bytes());
  }
  {
    vcs::CreateChangeRequest m;
    *m.add_parent_oids() = commit_id();
    // Field 7 gives the key 7 * 8 + 2 = 58, or 0x3a. The empty string was set explicitly, so it is
    // written with length 0.
    m.set_message("");
    add("CreateChange with an empty message carries field 7", m,
        bytes({0x22, 0x16, 0x0a, 0x14}) + commit_bytes() + bytes({0x3a, 0x00}));
  }
  {
    vcs::MoveBookmarkRequest m;
    m.set_bookmark_name("main");
    m.set_expected_update_seq(7);
    *m.mutable_commit_oid() = commit_id();
    add("MoveBookmark with sequence 7", m,
        bytes({0x12, 0x04, 'm', 'a', 'i', 'n', 0x18, 0x07, 0x22, 0x16, 0x0a, 0x14}) +
            commit_bytes());
  }
  {
    vcs::MoveBookmarkRequest m;
    m.set_bookmark_name("main");
    *m.mutable_commit_oid() = commit_id();
    add("MoveBookmark with sequence 0 leaves field 3 out", m,
        bytes({0x12, 0x04, 'm', 'a', 'i', 'n', 0x22, 0x16, 0x0a, 0x14}) + commit_bytes());
  }
  {
    vcs::GetBlobRequest m;
    *m.mutable_oid() = commit_id();
    m.mutable_range();
    add("GetBlob for the whole blob sends a present, empty range", m,
        bytes({0x12, 0x16, 0x0a, 0x14}) + commit_bytes() + bytes({0x1a, 0x00}));
  }
  {
    vcs::SetXattrsRequest m;
    m.set_path("p");
    // This entry's value is never set, so only the key is encoded: 0x0a, 0x04 and the four letters
    // make up its length of 6.
    m.add_entries()->set_key("gone");
    auto* e = m.add_entries();
    e->set_key("k");
    e->set_value("v");
    add("SetXattrs: an entry without value, then one with; kind 0 never written", m,
        bytes({0x12, 0x01, 'p', 0x1a, 0x06, 0x0a, 0x04, 'g', 'o', 'n', 'e', 0x1a, 0x06, 0x0a, 0x01,
               'k', 0x12, 0x01, 'v'}));
  }
  {
    vcs::TreeEntry m;
    // The value is widened to 64 bits before encoding. Nine bytes of 0xff carry 7 bits each, 63 in
    // all, and the final 0x01 carries the last bit.
    m.set_kind(static_cast<vcs::TreeEntryKind>(-1));
    add("a negative enumeration value is sign-extended to ten bytes", m,
        bytes({0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  }
  return cases;
}

// Both sides are compared in hex so that a mismatch prints as readable bytes.
TEST(WireEncoding, RequestsHaveTheirExactBytes) {
  for (const auto& c : encoding_cases()) {
    EXPECT_EQ(base::hex_encode(c.encoded), base::hex_encode(c.expected)) << c.name;
  }
}

// ---- decoding ----

std::string change_msg_with_id(const std::string& id) {
  // Change { id (field 1) = ChangeId { field 1 = id } }
  std::string inner = bytes({0x0a, static_cast<int>(id.size())}) + id;
  // Each length is written as a single byte, which is a valid varint only below 128. A 16-byte id
  // gives an inner message of 18 bytes and a result of 20; larger inputs would need a multi-byte
  // length.
  return bytes({0x0a, static_cast<int>(inner.size())}) + inner;
}
std::string get_change_response(const std::string& change) {
  return bytes({0x0a, static_cast<int>(change.size())}) + change;
}

// Success becomes "ok", so a case that wrongly decodes shows up as a plain text mismatch.
template <class M>
std::string decode_error(const std::string& wire) {
  M m;
  auto r = decode_response(wire, m);
  return r ? std::string("ok") : r.error().to_string();
}

// The enclosing lengths agree with the data, so only the id rule can fail. Each level of the scan
// adds its field as the error travels outwards, which puts Change.id before
// GetChangeResponse.change.
TEST(WireDecoding, ChangeIdOfWrongLengthNamesItsFieldsInnermostFirst) {
  EXPECT_EQ(
      decode_error<vcs::GetChangeResponse>(get_change_response(change_msg_with_id(fill(15, 7)))),
      "failed to decode Protobuf message: Change.id: GetChangeResponse.change: OID length "
      "mismatch: expected 16, got 15");
  EXPECT_EQ(
      decode_error<vcs::GetChangeResponse>(get_change_response(change_msg_with_id(fill(20, 7)))),
      "failed to decode Protobuf message: Change.id: GetChangeResponse.change: OID length "
      "mismatch: expected 16, got 20");
}

// The first parent is valid and the second is one byte short, so the check must reach every
// element. The context names the repeated field but gives no index.
TEST(WireDecoding, CommitIdOfNineteenBytesInARepeatedField) {
  vcs::Commit c;
  *c.add_parent_oids() = commit_id();
  *c.add_parent_oids() = commit_id(fill(19, 1));
  vcs::GetCommitResponse resp;
  *resp.mutable_commit() = c;
  EXPECT_EQ(decode_error<vcs::GetCommitResponse>(resp.SerializeAsString()),
            "failed to decode Protobuf message: Commit.parent_oids: GetCommitResponse.commit: OID "
            "length mismatch: expected 20, got 19");
  // The same answer decoded by libprotobuf alone passes; check_ids catches it afterwards.
  vcs::GetCommitResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(resp.SerializeAsString()));
  // check_ids serialises the parsed message again and runs the same scan, hence the identical
  // text.
  auto r = check_ids(parsed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "failed to decode Protobuf message: Commit.parent_oids: GetCommitResponse.commit: OID "
            "length mismatch: expected 20, got 19");
}

// The whole answer is 22 bytes and 17 remain. The outer lengths still claim an end at 22, which is
// let through because the enclosing limit is the end of the input. The id then starts at offset 6
// and needs 16 bytes where 11 are left.
TEST(WireDecoding, TruncationInsideAnIdIsABufferUnderrun) {
  const std::string whole = get_change_response(change_msg_with_id(change_bytes()));
  EXPECT_EQ(decode_error<vcs::GetChangeResponse>(whole.substr(0, whole.size() - 5)),
            "failed to decode Protobuf message: Change.id: GetChangeResponse.change: OID: buffer "
            "underrun");
}

TEST(WireDecoding, AnEmptyIdMessageIsAPresentAllZeroId) {
  vcs::GetChangeResponse m;
  // The id message has length 0, so the scan finds no field 1 to measure and accepts it.
  ASSERT_TRUE(decode_response(get_change_response(bytes({0x0a, 0x00})), m));
  ASSERT_TRUE(m.change().has_id());
  EXPECT_EQ(from_wire(m.change().id()), base::ChangeId());
  EXPECT_FALSE(m.change().has_current_commit_oid());
  // An explicitly empty field 1 is a length mismatch, unlike an absent one.
  EXPECT_EQ(decode_error<vcs::GetChangeResponse>(get_change_response(change_msg_with_id(""))),
            "failed to decode Protobuf message: Change.id: GetChangeResponse.change: OID length "
            "mismatch: expected 16, got 0");
}

TEST(WireDecoding, UnknownFieldsAndFieldThreeOfGetChangeResponseAreSkipped) {
  // After the change come field 3 with three bytes and field 101 as a varint: 0xa8 0x06 decodes to
  // 808, which is 101 * 8 + 0. The id must still read back unchanged.
  const std::string wire = get_change_response(change_msg_with_id(change_bytes())) +
                           bytes({0x1a, 0x03, 'x', 'y', 'z', 0xa8, 0x06, 0x05});
  vcs::GetChangeResponse m;
  ASSERT_TRUE(decode_response(wire, m));
  EXPECT_EQ(from_wire(m.change().id()).as_string_view(), change_bytes());
}

TEST(WireDecoding, OtherMalformedInputCarriesTheSameContext) {
  struct Case {
    const char* name;
    std::string wire;
    const char* text;
  };
  // The trailing 0x12 0x00 in the inner length case matters: it puts the Change's end before the
  // end of the input, so the overrun counts as malformed and not as truncation. The long varint
  // fails at its tenth byte, which may be at most 1. The wide key is 0x10 shifted left by 28 bits,
  // or 2^32, and has no context because it names no field.
  const Case cases[] = {
      {"invalid UTF-8 in a string", bytes({0x12, 0x02, 0xc3, 0x28}),
       "failed to decode Protobuf message: GetChangeResponse.files: invalid string value: data "
       "is not UTF-8 encoded"},
      {"wrong wire type for a message field", bytes({0x08, 0x01}),
       "failed to decode Protobuf message: GetChangeResponse.change: invalid wire type: varint "
       "(expected length-delimited)"},
      {"wrong wire type inside an id", get_change_response(bytes({0x0a, 0x02, 0x08, 0x01})),
       "failed to decode Protobuf message: Change.id: GetChangeResponse.change: invalid wire "
       "type: varint (expected length-delimited)"},
      {"an inner length beyond its message",
       get_change_response(bytes({0x1a, 0x05, 0x08, 0x01})) + bytes({0x12, 0x00}),
       "failed to decode Protobuf message: Change.created_at: GetChangeResponse.change: "
       "delimited length exceeded"},
      {"a varint of eleven bytes",
       get_change_response(
           bytes({0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})),
       "failed to decode Protobuf message: Change.last_op_id: GetChangeResponse.change: invalid "
       "varint"},
      {"a truncated string", bytes({0x12, 0x05, 'a', 'b'}),
       "failed to decode Protobuf message: GetChangeResponse.files: buffer underflow"},
      // Found by fuzzing: libprotobuf refused these after the check had let them through.
      // An unknown field would be skipped, but no field number is this large.
      {"a key wider than 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x10, 0x00}),
       "failed to decode Protobuf message: invalid key value: 4294967296"},
      {"field 0 inside an id", get_change_response(bytes({0x0a, 0x02, 0x00, 0x15})),
       "failed to decode Protobuf message: Change.id: GetChangeResponse.change: invalid tag "
       "value: 0"},
      {"wire type 7 inside an id", get_change_response(bytes({0x0a, 0x01, 0x17})),
       "failed to decode Protobuf message: Change.id: GetChangeResponse.change: invalid wire "
       "type value: 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error<vcs::GetChangeResponse>(c.wire), c.text) << c.name;
  }
}

TEST(WireDecoding, RepeatedMapKeyKeepsTheLastValueAndOpenEnumsDecode) {
  // Two entries of the same map, each a 6-byte message with the key in field 1 and the value in
  // field 2. The scan does not look for duplicates; libprotobuf lets the later entry win.
  const std::string wire = bytes(
      {0x0a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, '1', 0x0a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, '2'});
  vcs::GetXattrsResponse m;
  ASSERT_TRUE(decode_response(wire, m));
  EXPECT_EQ(m.xattrs().at("k"), "2");
  vcs::TreeEntry e;
  // The scan checks an enum field only as a varint and not against its declared values, so the
  // number 7 survives the decoding.
  ASSERT_TRUE(decode_response(bytes({0x18, 0x07}), e));
  EXPECT_EQ(static_cast<int>(e.kind()), 7);
}

TEST(WireIds, ToWireWritesTheIdWhole) {
  // A default id is all zero yet still written as 20 bytes, not as an empty message.
  EXPECT_EQ(to_wire(base::CommitId()).SerializeAsString(), bytes({0x0a, 0x14}) + fill(20, 0));
  auto id = base::ChangeId::from_bytes(change_bytes());
  ASSERT_TRUE(id);
  EXPECT_EQ(from_wire(to_wire(*id)), *id);
}

}  // namespace
}  // namespace tolv::sdk

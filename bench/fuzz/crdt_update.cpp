// Yjs updates from a peer applied to our CRDT document.
//
// Input: updates separated by kRecordSeparator, applied in order to one document, with a local
// edit after every second one (so that remote structs meet local ones). Each record is also
// read as a state vector and answered. Properties: a refused update leaves the document as it
// was; whatever was applied, the document's state reloads (doc_checks.hpp); every value reads.
#include <string>

#include "crdt/doc.hpp"
#include "doc_checks.hpp"
#include "fuzz_support.hpp"

namespace tolv::fuzz {
namespace {

constexpr std::size_t kMaxRecords = 16;

void local_edit(crdt::Doc& doc, std::size_t i) {
  auto txn = doc.write();
  auto fs = txn.get_or_create_map("fs");
  std::string key = "local";
  key.append(std::to_string(i % 3));
  if (i % 4 == 1) {
    fs.remove(txn, key);
    return;
  }
  if (auto f = fs.insert_map(txn, key)) {
    f->set(txn, "content", crdt::Any(crdt::Bytes(i % 5, 'x')));
    f->set(txn, "mode", crdt::Any(std::int64_t{100644}));
  }
  // Writes into whatever a peer put under a key of its own.
  if (auto v = fs.get(txn, "a.txt"); v && v->map()) v->map()->set(txn, "mode", crdt::Any(1.0));
}

// Updates of the kinds our own document writes: nested maps, replaced and removed keys, every
// plain value type.
std::vector<std::string> own_updates() {
  std::vector<std::string> out;
  crdt::Doc a(3);
  auto sub = a.observe_update([&](crdt::ByteView u, crdt::Origin) {
    out.emplace_back(reinterpret_cast<const char*>(u.data()), u.size());
  });
  for (int i = 0; i < 6; ++i) {
    auto txn = a.write();
    auto fs = txn.get_or_create_map("fs");
    std::string key = "f";
    key.append(std::to_string(i % 3));
    auto f = fs.insert_map(txn, key);
    f->set(txn, "content", crdt::Any(crdt::Bytes(static_cast<std::size_t>(i), 7)));
    f->set(txn, "mode", crdt::Any(std::int64_t{100644}));
    f->set(txn, "symlink_target", crdt::Any("t"));
    f->set(txn, "misc",
           i % 2 ? crdt::Any(crdt::Any::Array{crdt::Any(true), crdt::Any(nullptr)})
                 : crdt::Any(crdt::Any::Object{{"k", crdt::Any(2.5)}}));
    if (i % 3 == 0) fs.remove(txn, "f1");
  }
  const crdt::Bytes state = a.encode_state_as_update();
  out.emplace_back(reinterpret_cast<const char*>(state.data()), state.size());
  return out;
}

}  // namespace

std::vector<std::string> seeds() {
  std::vector<std::string> single;
  single.push_back(from_hex(read_source_file("src/crdt/testdata/golden_update.hex")));
  for (auto& u : own_updates()) single.push_back(std::move(u));
  std::vector<std::string> out = single;
  // Sequences: the updates of one document in order, and out of order (pending structs).
  out.push_back(join_records(std::vector<std::string>(single.begin() + 1, single.end())));
  out.push_back(join_records(std::vector<std::string>(single.rbegin(), single.rend())));
  return out;
}

}  // namespace tolv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolv;
  using namespace tolv::fuzz;
  auto records = split_records(data, size);
  if (records.size() > kMaxRecords) records.resize(kMaxRecords);
  crdt::Doc doc(1);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const crdt::Bytes before = doc.encode_state_as_update();
    if (!doc.apply_update(view_of(records[i]))) {
      check(doc.encode_state_as_update() == before, "a refused update changes nothing");
    }
    if (auto sv = crdt::StateVector::decode(view_of(records[i]))) {
      const crdt::Bytes answer = doc.encode_state_as_update(*sv);
      crdt::Doc empty(2);
      check(empty.apply_update(answer).has_value(), "the answer to a state vector applies");
    }
    if (i % 2 == 1) local_edit(doc, i);
  }
  read_root(doc, "fs");
  check_state_reloads(doc);
  return 0;
}

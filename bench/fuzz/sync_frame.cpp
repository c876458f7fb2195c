// Sync and awareness frames as a multiplayer session takes them from its server.
//
// Input: binary WebSocket frames separated by kRecordSeparator. Each goes through
// `crdt::handle_frame` with the session's remote origin, and the session's read model
// (`data::FsIndex`) is built from the document after it, as the session's index watcher does.
// Properties: every reply is non-empty and is itself a frame a peer can handle; the index holds
// only clean paths with their parent directories and ids; the document's state reloads and the
// awareness states travel to a fresh peer.
#include <string>

#include "crdt/sync.hpp"
#include "data/mp_index.hpp"
#include "doc_checks.hpp"
#include "fuzz_support.hpp"

namespace tolv::fuzz {
namespace {

constexpr std::size_t kMaxFrames = 16;
constexpr crdt::Origin kRemoteOrigin = 0x7e57;

std::string str(const crdt::Bytes& b) { return std::string(b.begin(), b.end()); }

void check_index(const data::FsIndex& index) {
  for (const auto& [path, entry] : index.files) {
    check(data::is_clean_path(path), "the index holds clean paths only");
    auto id = index.content_ids.find(path);
    check(id != index.content_ids.end(), "every file has a content id");
    check(id->second == data::sha1_of(entry.content), "a content id hashes the content");
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      check(index.dir_ids.contains(path.substr(0, slash)), "every parent is a directory");
    }
  }
  check(index.dir_ids.size() == index.dir_paths.size(), "directory ids are unique");
}

}  // namespace

std::vector<std::string> seeds() {
  std::vector<std::string> frames;
  crdt::Doc a(3);
  std::vector<crdt::Bytes> updates;
  auto sub = a.observe_update(
      [&](crdt::ByteView u, crdt::Origin) { updates.emplace_back(u.begin(), u.end()); });
  for (int i = 0; i < 4; ++i) {
    auto txn = a.write();
    auto fs = txn.get_or_create_map("fs");
    std::string key = i % 2 ? "dir/sub/f" : "a.txt";
    auto f = fs.insert_map(txn, key);
    f->set(txn, "content", crdt::Any(crdt::Bytes(static_cast<std::size_t>(i + 1), 'c')));
    f->set(txn, "mode", crdt::Any(std::int64_t{i == 3 ? 120000 : 100644}));
    if (i == 3) f->set(txn, "symlink_target", crdt::Any("a.txt"));
  }
  const std::string golden = from_hex(read_source_file("src/crdt/testdata/golden_update.hex"));
  const crdt::Bytes golden_bytes(golden.begin(), golden.end());
  frames.push_back(str(crdt::encode_sync_step1(a.state_vector())));
  frames.push_back(str(crdt::encode_sync_step2(a.encode_state_as_update())));
  frames.push_back(str(crdt::encode_sync_step2(golden_bytes)));
  for (const auto& u : updates) frames.push_back(str(crdt::encode_sync_update(u)));
  crdt::Doc other(9);
  crdt::Awareness peer(other);
  peer.set_local_state(nlohmann::json{{"user", {{"name", "x"}, {"color", "#fff"}}}});
  frames.push_back(str(crdt::encode_awareness_message(peer.encode_full_update())));
  peer.set_local_state(std::nullopt);
  frames.push_back(str(crdt::encode_awareness_message(peer.encode_update({peer.client_id()}))));
  frames.push_back(std::string(1, '\x03'));       // awareness query
  frames.push_back(std::string("\x02\x01x", 3));  // authentication
  std::vector<std::string> out = frames;
  // A whole initial sync in one input, and several messages in one frame.
  out.push_back(join_records(frames));
  out.push_back(frames[0] + frames[1] + frames[4]);
  return out;
}

}  // namespace tolv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolv;
  using namespace tolv::fuzz;
  auto frames = split_records(data, size);
  if (frames.size() > kMaxFrames) frames.resize(kMaxFrames);
  crdt::Doc doc(1);
  crdt::Awareness awareness(doc);
  std::atomic<std::uint64_t> version{0};
  auto sub = doc.observe_update([&](crdt::ByteView, crdt::Origin) { ++version; });
  for (std::string_view frame : frames) {
    auto replies = crdt::handle_frame(awareness, view_of(frame), kRemoteOrigin);
    if (replies) {
      for (const crdt::Bytes& reply : *replies) {
        check(!reply.empty(), "no reply is empty");
        crdt::Doc server_doc(2);
        crdt::Awareness server(server_doc);
        check(crdt::handle_frame(server, reply, 1).has_value(), "a reply is a valid frame");
      }
    }
    check_index(data::FsIndex::build(doc, &version));
  }
  read_root(doc, "fs");
  check_state_reloads(doc);
  crdt::Doc fresh_doc(3);
  crdt::Awareness fresh(fresh_doc);
  check(fresh.apply_update(awareness.encode_full_update()).has_value(),
        "our awareness states travel to a peer");
  return 0;
}

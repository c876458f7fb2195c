// SpBackend against the local service emulator over real gRPC: the context every failure
// carries, the answers it converts, the limits of its listings and the last operation id it
// hands to the client.
#include "data/sp_backend.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator_suite.hpp"
#include "run_coroutine.hpp"
#include "sdk/api_client.hpp"
#include "sdk/wire_check.hpp"
#include "test_emulator.hpp"

namespace tolv::data {
namespace {

using namespace std::chrono_literals;
using base::ChangeId;
using base::CommitId;
using base::RevTarget;
using nlohmann::json;
using test_support::commit_from_hex;
using test_support::run;

// Dereferences the parse result unchecked, so the text must be a valid change id; here it comes
// from the emulator's own records.
ChangeId change_from_text(const std::string& text) { return *ChangeId::parse(text); }

// Ids the service has never seen.
const CommitId kUnknownCommit(CommitId::Bytes{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                              0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                              0x11, 0x11, 0x11, 0x11, 0x11, 0x11});
const ChangeId kUnknownChange(ChangeId::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                              15});
// The text form of `kUnknownCommit`: twenty bytes of 0x11 give forty digits. The two must be
// changed together.
constexpr char kUnknownHex[] = "1111111111111111111111111111111111111111";

// The display text of a failure; a success shows as such so that the comparison says so.
template <class T>
std::string failure_text(const BackendResult<T>& r) {
  // The marker matches no expected text, so an unexpected success fails the comparison and is
  // readable in its output.
  if (r) return "<succeeded>";
  return r.error().to_string();
}

// Retries wait in real time, so the waits start at 1 ms and are capped at 4 ms, with no random
// part, to keep runs short and repeatable. Two seconds bound the total.
sdk::RetryConfig fast_retry() {
  sdk::RetryConfig c;
  c.initial_interval = 1ms;
  c.max_interval = 4ms;
  c.randomization_factor = 0;
  c.max_elapsed_time = 2s;
  return c;
}

// Each test starts with a reset emulator holding one seeded repository, and a backend that reaches
// it over real connections. Tests drive the backend and then compare its answers with the
// emulator's records or its request log. Faults added to the emulator shape the answers that a
// healthy service would not give.
class SpBackendTest : public test_support::EmulatorSuite {
 protected:
  void SetUp() override {
    // The reset comes first, since everything below is set up on the emulator it leaves.
    emu_->reset();
    // Pages of two make even short listings span several requests: three root entries already need
    // a second page. `ListChangesStopsAtTake` counts on this number.
    emu_->control("POST", "/config", {{"page_size", 2}, {"chunk_size", 65536}});
    // The organization is registered before the repository that names it, and its key must equal
    // the one given to both clients.
    emu_->add_org("acme", {"k-acme"});
    // The root holds `a.txt` and `dir`, and `dir` holds `c.txt` and `link`. Tests below index
    // listings by this order, so a new file here can shift their positions.
    repo_ = emu_->add_repo({{"org", "acme"},
                            {"name", "site"},
                            {"files",
                             {{"a.txt", "alpha\n"},
                              {"dir/c.txt", "charlie\n"},
                              {"dir/link", {{"symlink", "c.txt"}}}}}});
    auto api = sdk::ApiClient::for_org(base::SecretString("k-acme"), emu_->api_base_url(),
                                       emu_->vcs_url());
    // A fatal failure in `SetUp` keeps the test body from running, so no test meets the null
    // `backend_` that would be left.
    ASSERT_TRUE(api) << api.error().to_string();
    api_ = std::make_unique<sdk::ApiClient>(std::move(*api));
    backend_ = make_backend(repo_);
  }

  // Every call builds a separate client, so a second backend keeps its own last operation id.
  // `api_` must already be set.
  std::shared_ptr<SpBackend> make_backend(const json& repo) const {
    return std::make_shared<SpBackend>(std::make_shared<const sdk::VcsClient>(
        *api_, base::SecretString("k-acme"), repo.at("id").get<std::string>(), fast_retry()));
  }

  std::string repo_path() const { return "/repos/" + repo_.at("id").get<std::string>(); }
  // These helpers read the answer given when the repository was seeded. They do not follow later
  // writes, so after a snapshot they still name the original commit, tree and change.
  CommitId head_commit() const { return commit_from_hex(repo_.at("commit").get<std::string>()); }
  CommitId root_tree() const { return commit_from_hex(repo_.at("tree").get<std::string>()); }
  ChangeId head_change() const {
    return change_from_text(repo_.at("head_change_id").get<std::string>());
  }
  // The service's own record of a change.
  json service_change(const ChangeId& id) const {
    // Asks the emulator over its control interface, past the backend, so that a conversion error
    // cannot show up on both sides of a comparison.
    return emu_->control("GET", repo_path() + "/changes/" + id.to_string());
  }
  // Counts what the log holds at this moment. A test that needs exact numbers clears the log after
  // its own preparation.
  size_t calls(std::string_view method) const { return emu_->request_log(method).size(); }

  // Members are destroyed in reverse order, so the backend goes before the `ApiClient` that its
  // client was made from.
  json repo_;
  std::unique_ptr<sdk::ApiClient> api_;
  std::shared_ptr<SpBackend> backend_;
};

// Runs one failing call per backend operation and compares the entire error text, so the
// operation, resource, code description and message are all pinned. All cases share one repository
// and run in table order, so a case that changes something is seen by the later ones.
TEST_F(SpBackendTest, FailuresNameTheOperationAndWhatItActedOn) {
  const std::string head = head_commit().to_string();
  const std::string head_change_text = head_change().to_string();
  const std::string unknown_change_text = kUnknownChange.to_string();
  // Each prefix stops just before the quoted message. The cases add the quotes themselves, and
  // quotes inside a message appear escaped.
  const std::string not_found = "code: 'Some requested entity was not found', message: ";
  const std::string internal = "code: 'Internal error', message: ";
  const std::string denied =
      "code: 'The caller does not have permission to execute the specified operation', message: ";
  // A bookmark on the root commit, which no change owns: no snapshot below moves it.
  emu_->control("POST", repo_path() + "/bookmarks",
                {{"name", "pinned"}, {"commit", repo_.at("root_commit")}});
  // The call is stored as a function and not as a result, so that it runs only after the loop has
  // installed its fault. The lambdas capture by reference and must not outlive this test.
  struct Case {
    const char* name;
    json fault;  // null: the request itself fails
    std::function<std::string()> call;
    std::string text;
  };
  // Failures arise in three ways. A null fault relies on the emulator refusing the request, as
  // with an unknown id. A `code` fault makes the service refuse, 7 being gRPC's permission denied.
  // An `omit` fault lets the call succeed but strips fields from the answer, which reaches the
  // backend's own checks for missing parts.
  const Case cases[] = {
      {"get_commit of an unknown id", nullptr,
       [&] { return failure_text(run(backend_->get_commit(kUnknownCommit))); },
       "get_commit on " + std::string(kUnknownHex) + ": " + not_found + "\"commit " + kUnknownHex +
           " not found\""},
      {"get_commit without a tree",
       {{"method", "GetCommit"}, {"omit", {"commit.tree_oid"}}},
       [&] { return failure_text(run(backend_->get_commit(head_commit()))); },
       "get_commit on " + head + ": " + internal + "\"commit has no tree OID\""},
      {"list_tree",
       {{"method", "ListTree"}, {"code", 7}, {"message", "no"}},
       [&] { return failure_text(run(backend_->list_tree(root_tree()))); },
       "list_tree on " + root_tree().to_string() + ": " + denied + "\"no\""},
      {"get_blob of an unknown id", nullptr,
       [&] { return failure_text(run(backend_->get_blob(kUnknownCommit, 0, 0, std::nullopt))); },
       "get_blob on " + std::string(kUnknownHex) + ": " + not_found + "\"blob " + kUnknownHex +
           " not found\""},
      {"resolve_rev of a bookmark", nullptr,
       [&] { return failure_text(run(backend_->resolve_rev(RevTarget::bookmark("nope")))); },
       "resolve_rev on Bookmark(\"nope\"): " + not_found +
           "\"ref \\\"refs/heads/nope\\\" not found\""},
      {"resolve_rev of a change", nullptr,
       [&] { return failure_text(run(backend_->resolve_rev(RevTarget::change(kUnknownChange)))); },
       "resolve_rev on Change(" + unknown_change_text + "): " + not_found + "\"change " +
           unknown_change_text + " not found\""},
      {"list_refs",
       {{"method", "ListRefs"}, {"code", 7}, {"message", "no"}},
       [&] { return failure_text(run(backend_->list_refs("refs/"))); },
       "list_refs on prefix=refs/: " + denied + "\"no\""},
      {"list_bookmarks",
       {{"method", "ListRefs"}, {"code", 7}, {"message", "no"}},
       [&] { return failure_text(run(backend_->list_bookmarks())); },
       "list_bookmarks on : " + denied + "\"no\""},
      {"list_changes",
       {{"method", "ListChanges"}, {"code", 7}, {"message", "no"}},
       [&] { return failure_text(run(backend_->list_changes(head_commit(), 5))); },
       "list_changes on from=" + head + ": " + denied + "\"no\""},
      {"list_changes: a change without id",
       {{"method", "ListChanges"}, {"omit", {"changes.0.id"}}},
       [&] { return failure_text(run(backend_->list_changes(head_commit(), 5))); },
       "list_changes on missing id: " + internal + "\"change missing id\""},
      {"list_changes: a change without commit",
       {{"method", "ListChanges"},
        {"omit", {"changes.0.current_commit", "changes.0.current_commit_oid"}}},
       [&] { return failure_text(run(backend_->list_changes(head_commit(), 5))); },
       "list_changes on missing commit oid: " + internal + "\"change missing commit oid\""},
      {"get_change of an unknown id", nullptr,
       [&] { return failure_text(run(backend_->get_change(kUnknownChange))); },
       "get_change on " + unknown_change_text + ": " + not_found + "\"change " +
           unknown_change_text + " not found\""},
      {"resolve_ref of an unknown ref", nullptr,
       [&] { return failure_text(run(backend_->resolve_ref("refs/heads/nope"))); },
       "resolve_ref on refs/heads/nope: " + not_found +
           "\"ref \\\"refs/heads/nope\\\" not found\""},
      {"create_from_commit on an unknown base", nullptr,
       [&] { return failure_text(run(backend_->create_from_commit(kUnknownCommit))); },
       "create_from_commit on " + std::string(kUnknownHex) + ": " + not_found + "\"commit " +
           kUnknownHex + " not found\""},
      {"create_from_commit: created without id",
       {{"method", "CreateChange"}, {"omit", {"change.id"}}},
       [&] { return failure_text(run(backend_->create_from_commit(head_commit()))); },
       "create_change on missing id: " + internal + "\"change has no id\""},
      {"create_from_rev: created without commit",
       {{"method", "CreateChange"},
        {"omit", {"change.current_commit", "change.current_commit_oid"}}},
       [&] {
         return failure_text(run(backend_->create_from_rev(RevTarget::bookmark("main"), "m")));
       },
       "create_change on missing commit: " + internal + "\"missing field in server response\""},
      {"create_from_rev on the empty root",
       {{"method", "CreateChange"}, {"code", 7}, {"message", "no"}},
       [&] { return failure_text(run(backend_->create_from_rev(RevTarget::empty_root(), ""))); },
       "create_from_rev on EmptyRoot: " + denied + "\"no\""},
      {"create_file",
       {{"method", "ApplyOps"}, {"code", 7}, {"message", "no"}},
       [&] {
         return failure_text(run(backend_->create_file(head_change(), "x.txt", "x", std::nullopt)));
       },
       "create_file on x.txt: " + denied + "\"no\""},
      {"modify_file of a missing file", nullptr,
       [&] { return failure_text(run(backend_->modify_file(head_change(), "missing.txt", "x"))); },
       "modify_file on missing.txt: " + not_found + "\"missing.txt not found\""},
      {"delete_path of a non-empty directory", nullptr,
       [&] { return failure_text(run(backend_->delete_path(head_change(), "dir"))); },
       "delete_path on dir: code: 'The system is not in a state required for the operation's "
       "execution', message: \"dir is a non-empty directory\""},
      {"move_path of a missing file", nullptr,
       [&] { return failure_text(run(backend_->move_path(head_change(), "a/b", "c"))); },
       "move_path on a/b -> c: " + not_found + "\"a/b not found\""},
      {"set_symlink",
       {{"method", "ApplyOps"}, {"code", 7}, {"message", "no"}},
       [&] { return failure_text(run(backend_->set_symlink(head_change(), "l", "a.txt"))); },
       "set_symlink on l: " + denied + "\"no\""},
      {"set_mode of a missing file", nullptr,
       [&] { return failure_text(run(backend_->set_mode(head_change(), "nope", 100755))); },
       "set_mode on nope: " + not_found + "\"nope not found\""},
      {"snapshot of an unknown change", nullptr,
       [&] { return failure_text(run(backend_->snapshot(kUnknownChange, ""))); },
       "snapshot on " + unknown_change_text + ": " + not_found + "\"change " + unknown_change_text +
           " not found\""},
      {"snapshot without commit",
       {{"method", "SnapshotChange"}, {"omit", {"commit_oid"}}},
       [&] { return failure_text(run(backend_->snapshot(head_change(), ""))); },
       "snapshot on " + head_change_text + ": " + internal + "\"snapshot returned no commit OID\""},
      {"update_change_metadata",
       {{"method", "UpdateChangeMetadata"}, {"code", 7}, {"message", "no"}},
       [&] { return failure_text(run(backend_->update_change_metadata(head_change(), "m"))); },
       "update_change_metadata on " + head_change_text + ": " + denied + "\"no\""},
      {"update_change_metadata without commit",
       {{"method", "UpdateChangeMetadata"}, {"omit", {"commit_oid"}}},
       [&] { return failure_text(run(backend_->update_change_metadata(head_change(), "m"))); },
       "update_change_metadata on " + head_change_text + ": " + internal +
           "\"missing commit OID\""},
      {"create_bookmark of an existing name", nullptr,
       [&] { return failure_text(run(backend_->create_bookmark("main", head_commit()))); },
       "create_bookmark on main: code: 'Some entity that we attempted to create already exists', "
       "message: \"bookmark main already exists\""},
      {"move_bookmark with a stale sequence", nullptr,
       [&] { return failure_text(run(backend_->move_bookmark("pinned", head_commit(), 99))); },
       "move_bookmark on pinned: code: 'The operation was aborted', message: \"stale "
       "expected_update_seq 99: bookmark pinned is at 1\""},
  };
  // A mismatch does not stop the loop, so one run reports all the cases that differ, each under
  // its own name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also done for cases without a fault, since a fault left from the case before could otherwise
    // cause the failure being compared.
    emu_->control("DELETE", "/faults");
    if (!c.fault.is_null()) emu_->add_fault(c.fault);
    EXPECT_EQ(c.call(), c.text);
  }
}

// The table above checks only text. This test reads the parts behind it, which is what code
// reacting to a failure would use.
TEST_F(SpBackendTest, FailuresCarryTheClientStatusAsTheirSource) {
  // Code 11 is gRPC's out of range, so the refusal is chosen by the fault and does not depend on
  // the blob being unknown.
  emu_->add_fault({{"method", "GetBlob"}, {"code", 11}, {"message", "far"}});
  auto r = run(backend_->get_blob(kUnknownCommit, 9, 1, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().context.op(), "get_blob");
  EXPECT_EQ(r.error().context.resource(), kUnknownHex);
  // `vcs()` gives a pointer, so it is tested before the next line follows it.
  ASSERT_TRUE(r.error().source.vcs());
  EXPECT_EQ(r.error().source.vcs()->status().code(), sdk::GrpcCode::OutOfRange);
  // Offset and length reach the service as given.
  const auto log = emu_->request_log("GetBlob");
  // Exactly one entry also shows that this failure was not retried.
  ASSERT_EQ(log.size(), 1u);
  // The numbers are compared as strings because protobuf's JSON form writes 64-bit integers that
  // way.
  EXPECT_EQ(log[0].at("request").at("range").at("offset"), "9");
  EXPECT_EQ(log[0].at("request").at("range").at("length"), "1");
}

// A new change, a file in it, its snapshot, and the file read back through the snapshot's tree.
TEST_F(SpBackendTest, AWriteRoundTripsThroughASnapshot) {
  auto created = run(backend_->create_from_commit(head_commit()));
  ASSERT_TRUE(created) << created.error().to_string();
  // Fetched before any further write, while the service's last operation on the change is still
  // its creation.
  const json record = service_change(created->change_id);
  EXPECT_EQ(created->commit_id, commit_from_hex(record.at("commit").get<std::string>()));
  EXPECT_EQ(created->last_op_id, record.at("last_op_id").get<uint64_t>());
  // Rules out that both sides agree merely because the field was absent and read as zero.
  EXPECT_NE(created->last_op_id, 0u);
  // No message was given, so none reaches the service.
  const auto create_log = emu_->request_log("CreateChange");
  // The size is asserted first so that the index below is valid.
  ASSERT_EQ(create_log.size(), 1u);
  EXPECT_FALSE(create_log[0].at("request").contains("message"));
  // Hands the creation's operation id to the client, as a caller must before it writes to the new
  // change.
  backend_->set_last_op_id(created->last_op_id);

  // The mode is a plain decimal literal; a leading zero would make it octal and a different
  // number.
  auto wrote = run(backend_->create_file(created->change_id, "new/tool.sh", "#!/bin/sh\n", 100755));
  ASSERT_TRUE(wrote) << wrote.error().to_string();
  auto commit = run(backend_->snapshot(created->change_id, ""));
  ASSERT_TRUE(commit) << commit.error().to_string();
  // The snapshot has to yield a new commit; getting the head back would mean that the file had not
  // been recorded.
  EXPECT_NE(*commit, head_commit());
  const auto snap_log = emu_->request_log("SnapshotChange");
  ASSERT_EQ(snap_log.size(), 1u);
  EXPECT_EQ(snap_log[0].at("request").at("message"), "");  // present although empty

  // `get_commit` answers a tree id despite its name, so its result feeds straight into
  // `list_tree`.
  auto tree = run(backend_->get_commit(*commit));
  ASSERT_TRUE(tree) << tree.error().to_string();
  auto root = run(backend_->list_tree(*tree));
  ASSERT_TRUE(root) << root.error().to_string();
  // The two seeded entries and the new directory. With pages of two, the third arrives on a second
  // page, so this covers the joining of pages too.
  ASSERT_EQ(root->size(), 3u);
  const TreeItem& dir = (*root)[2];
  EXPECT_EQ(dir.name, "new");
  EXPECT_EQ(dir.kind, EntryKind::Directory);
  // `std::get` throws on the wrong alternative, so the kind of object is asserted before it is
  // read.
  ASSERT_TRUE(std::holds_alternative<TreeItem::Tree>(dir.object));
  auto inner = run(backend_->list_tree(std::get<TreeItem::Tree>(dir.object).oid));
  ASSERT_TRUE(inner) << inner.error().to_string();
  ASSERT_EQ(inner->size(), 1u);
  const TreeItem& file = (*inner)[0];
  EXPECT_EQ(file.name, "tool.sh");
  EXPECT_EQ(file.kind, EntryKind::File);
  EXPECT_EQ(file.mode, 100755u);
  // The nine characters of `#!/bin/sh` and the newline make ten bytes.
  EXPECT_EQ(file.size, 10u);
  ASSERT_TRUE(std::holds_alternative<TreeItem::Blob>(file.object));
  // Offset 0 with length 0 reads the whole blob, and the size from the listing is passed as the
  // expected one. Getting all ten bytes back shows that zero is not taken as an empty range.
  auto bytes = run(backend_->get_blob(std::get<TreeItem::Blob>(file.object).oid, 0, 0, file.size));
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(*bytes, "#!/bin/sh\n");
}

// Follows the operation id through the client: what `set_last_op_id` stores must appear in the
// next write request, and an id the service has moved past must be refused.
TEST_F(SpBackendTest, TheLastOperationIdGoesOutWithTheNextWrite) {
  auto created = run(backend_->create_from_rev(RevTarget::bookmark("main"), "work"));
  ASSERT_TRUE(created) << created.error().to_string();
  // The counterpart of the creation without a message: a given one arrives word for word.
  EXPECT_EQ(emu_->request_log("CreateChange")[0].at("request").at("message"), "work");
  backend_->set_last_op_id(created->last_op_id);
  auto wrote = run(backend_->create_file(created->change_id, "f.txt", "1", std::nullopt));
  ASSERT_TRUE(wrote) << wrote.error().to_string();
  // The log shows the 64-bit id as a string, hence the conversion. No write came earlier in this
  // test, so the first entry is the one just made.
  EXPECT_EQ(emu_->request_log("ApplyOps")[0].at("request").at("expected_last_op_id"),
            std::to_string(created->last_op_id));

  // The write moved the service on; sending the creation's id again is refused.
  backend_->set_last_op_id(created->last_op_id);
  // The id set just before names the creation, but the service has since recorded the write of
  // `f.txt`, so the two no longer match and the write is aborted.
  auto stale = run(backend_->modify_file(created->change_id, "f.txt", "2"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().context.op(), "modify_file");
  EXPECT_EQ(stale.error().source.vcs()->status().code(), sdk::GrpcCode::Aborted);
  // The id is not set again here. The refused write left the stale one in place, and a snapshot is
  // held to it just as a file operation is.
  auto stale_snapshot = run(backend_->snapshot(created->change_id, ""));
  ASSERT_FALSE(stale_snapshot);
  EXPECT_EQ(stale_snapshot.error().source.vcs()->status().code(), sdk::GrpcCode::Aborted);
}

// Covers a limit that falls inside a page, a limit of zero and one beyond the end of history, and
// counts the requests to show that no page is fetched needlessly.
TEST_F(SpBackendTest, ListChangesStopsAtTake) {
  // Ten changes, each on the one before.
  std::string base = repo_.at("commit").get<std::string>();
  std::vector<json> made;
  // Each round writes a different digit to `n.txt` and uses the previous commit as its base, so
  // the result is a single line of history with `made[9]` as its newest change.
  for (int i = 0; i < 10; ++i) {
    made.push_back(emu_->control("POST", repo_path() + "/changes",
                                 {{"base", base}, {"files", {{"n.txt", std::to_string(i)}}}}));
    base = made.back().at("commit").get<std::string>();
  }
  // Cleared after the preparation, so that the counts below begin with the first listing.
  emu_->control("DELETE", "/log");
  auto three = run(backend_->list_changes(commit_from_hex(base), 3));
  ASSERT_TRUE(three) << three.error().to_string();
  // Newest first: listing from the last commit gives `made[9]`, then `made[8]` and `made[7]`. The
  // fourth change, which came with the second page, has to be cut off.
  const std::vector<ChangeSummary> want = {
      {made[9].at("change_id").get<std::string>(), made[9].at("commit").get<std::string>()},
      {made[8].at("change_id").get<std::string>(), made[8].at("commit").get<std::string>()},
      {made[7].at("change_id").get<std::string>(), made[7].at("commit").get<std::string>()}};
  EXPECT_EQ(*three, want);
  // Two pages of two hold the third; no page after it is asked for.
  EXPECT_EQ(calls("ListChanges"), 2u);

  // A limit of zero is answered without a request, so the count stays at the two made above. It
  // does not mean unlimited.
  auto none = run(backend_->list_changes(commit_from_hex(base), 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(calls("ListChanges"), 2u);

  // Without a limit that bites, the whole history: the ten and the seeded head change.
  auto all = run(backend_->list_changes(commit_from_hex(base), 100));
  ASSERT_TRUE(all) << all.error().to_string();
  // Ten made here and one from seeding. The root commit adds nothing, as no change owns it.
  ASSERT_EQ(all->size(), 11u);
  // The oldest change comes last, so the end of the listing is the seeded head.
  EXPECT_EQ(all->back().change_id, head_change().to_string());
}

// A symlink entry that lacks its target id is still listed, with a default id in its place, and
// does not make the listing fail the way an incomplete change does.
TEST_F(SpBackendTest, ASymlinkEntryWithoutTargetHasTheZeroId) {
  auto root = run(backend_->list_tree(root_tree()));
  ASSERT_TRUE(root) << root.error().to_string();
  // Checked before indexing: entry 0 is `a.txt` and entry 1 is `dir`, whose tree is listed next.
  ASSERT_EQ(root->size(), 2u);
  const CommitId dir = std::get<TreeItem::Tree>((*root)[1].object).oid;

  // Added only after the root has been listed, so that it acts on the listing of `dir`. Index 1
  // there is `link`, since `c.txt` sorts before it.
  emu_->add_fault({{"method", "ListTree"}, {"omit", {"entries.1.target_oid"}}});
  auto entries = run(backend_->list_tree(dir));
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 2u);
  const TreeItem& link = (*entries)[1];
  EXPECT_EQ(link.name, "link");
  EXPECT_EQ(link.kind, EntryKind::Symlink);
  // The mode that marks a symlink, again as a decimal number spelling the octal digits.
  EXPECT_EQ(link.mode, 120000u);
  // A symlink is carried as a blob, like a file; only `kind` and `mode` tell the two apart.
  ASSERT_TRUE(std::holds_alternative<TreeItem::Blob>(link.object));
  EXPECT_EQ(std::get<TreeItem::Blob>(link.object).oid, CommitId());
  // The file beside it kept its id.
  EXPECT_NE(std::get<TreeItem::Blob>((*entries)[0].object).oid, CommitId());
}

// Bookmarks are refs under `refs/heads/`. The test checks where that prefix is removed and where
// it is kept, on a second repository made to have the shortest possible name.
TEST_F(SpBackendTest, RefsAndBookmarks) {
  // A repository whose default bookmark has an empty name: its ref is exactly "refs/heads/".
  auto odd = emu_->add_repo({{"org", "acme"}, {"name", "odd"}, {"default_bookmark", ""}});
  emu_->control("POST", "/repos/" + odd.at("id").get<std::string>() + "/bookmarks",
                {{"name", "feature/x"}, {"commit", odd.at("commit")}});
  // The fixture's `backend_` still points at the seeded repository, and the last part of the test
  // goes back to it.
  auto backend = make_backend(odd);

  auto bookmarks = run(backend->list_bookmarks());
  ASSERT_TRUE(bookmarks) << bookmarks.error().to_string();
  // Only the prefix is removed: `refs/heads/` becomes the empty name and is still listed, and the
  // slash inside `feature/x` stays.
  EXPECT_EQ(*bookmarks, (std::vector<std::string>{"", "feature/x"}));
  auto refs = run(backend->list_refs("refs/heads/f"));
  ASSERT_TRUE(refs) << refs.error().to_string();
  // The prefix is plain text and may end inside a name: `refs/heads/f` finds `feature/x` and
  // leaves out the empty one.
  EXPECT_EQ(*refs, (std::vector<std::string>{"refs/heads/feature/x"}));
  const auto log = emu_->request_log("ListRefs");
  ASSERT_FALSE(log.empty());
  // The first entry belongs to `list_bookmarks`, which shows that it asks the service for this
  // prefix.
  EXPECT_EQ(log[0].at("request").at("prefix"), "refs/heads/");

  auto ref = run(backend->resolve_ref("refs/heads/feature/x"));
  ASSERT_TRUE(ref) << ref.error().to_string();
  EXPECT_EQ(ref->ref_name(), "refs/heads/feature/x");

  // Creating and moving bookmarks answer nothing but reach the service.
  auto created = run(backend_->create_bookmark("next", head_commit()));
  ASSERT_TRUE(created) << created.error().to_string();
  // The new bookmark is at sequence 1, yet 0 is accepted, so zero works as "no expectation". The
  // stale 99 in the failure table is refused.
  auto moved = run(backend_->move_bookmark("next", head_commit(), 0));
  ASSERT_TRUE(moved) << moved.error().to_string();
  auto next = run(backend_->resolve_ref("refs/heads/next"));
  ASSERT_TRUE(next) << next.error().to_string();
  // Creation gave 1 and the move gave 2, although the bookmark was moved to the commit it already
  // stood on.
  EXPECT_EQ(next->update_seq(), 2u);
}

TEST_F(SpBackendTest, ResolvingTheEmptyRootAsksNothing) {
  // Setting up the repository may have left entries, and the check below needs an empty log to
  // mean that nothing was sent.
  emu_->control("DELETE", "/log");
  auto r = run(backend_->resolve_rev(RevTarget::empty_root()));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->first, ChangeId());
  EXPECT_EQ(r->second, CommitId());
  // Without a method name the log covers all requests, so no other call can slip in unnoticed.
  EXPECT_TRUE(emu_->request_log().empty());

  // The contrast to the empty root: a bookmark yields the change that owns its commit as well as
  // the commit.
  auto main = run(backend_->resolve_rev(RevTarget::bookmark("main")));
  ASSERT_TRUE(main) << main.error().to_string();
  EXPECT_EQ(main->first, head_change());
  EXPECT_EQ(main->second, head_commit());
}

// A created change whose answer names two different commits stands on its current commit's.
TEST_F(SpBackendTest, ACreatedChangeTakesTheCurrentCommitsOid) {
  // An id made up here, so finding it in the result proves that it was read from the answer.
  const ChangeId id(ChangeId::Bytes{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  // The answer is built and serialized by the test and replayed byte for byte, because it has to
  // contradict itself: the embedded commit names the head while the separate id field names the
  // unknown commit.
  vcs::CreateChangeResponse answer;
  *answer.mutable_change()->mutable_id() = sdk::to_wire(id);
  *answer.mutable_change()->mutable_current_commit()->mutable_oid() = sdk::to_wire(head_commit());
  *answer.mutable_change()->mutable_current_commit_oid() = sdk::to_wire(kUnknownCommit);
  answer.mutable_change()->set_last_op_id(77);
  emu_->add_fault(
      {{"method", "CreateChange"}, {"raw_hex", base::hex_encode(answer.SerializeAsString())}});
  auto created = run(backend_->create_from_commit(head_commit()));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->change_id, id);
  EXPECT_EQ(created->last_op_id, 77u);
  // Reading the separate field first would give `kUnknownCommit` here.
  EXPECT_EQ(created->commit_id, head_commit());
}

// Setting, reading and clearing build on one another, so their order matters: the read finds what
// was set, and the clear has something to remove.
TEST_F(SpBackendTest, ExtendedAttributesAnswerTheBareStatus) {
  auto set = run(backend_->set_xattrs("a.txt", {{"user.k", "v", 0}}));
  ASSERT_TRUE(set) << set.error().to_string();
  auto got = run(backend_->get_xattrs("a.txt"));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, (XattrMap{{"user.k", "v"}}));
  auto cleared = run(backend_->clear_xattrs("a.txt"));
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_TRUE(*cleared);

  // Added after the successful read above, which uses the same method and would otherwise fail.
  emu_->add_fault({{"method", "GetXattrs"}, {"code", 7}, {"message", "no"}});
  auto failed = run(backend_->get_xattrs("a.txt"));
  ASSERT_FALSE(failed);
  // No operation name in front: the caller maps the code itself.
  EXPECT_EQ(failed.error().to_string(),
            "code: 'The caller does not have permission to execute the specified operation', "
            "message: \"no\"");
}

// Pins what this backend answers without asking the service. Several of these methods are not
// overridden by `SpBackend`, so a changed default in `Backend` would show up here.
TEST_F(SpBackendTest, FixedAnswersOfASinglePlayerRepository) {
  EXPECT_TRUE(backend_->is_cacheable());
  EXPECT_FALSE(backend_->remote_updates());
  EXPECT_FALSE(backend_->subscribe());
  EXPECT_EQ(backend_->peer_count(), 0u);
  EXPECT_TRUE(backend_->take_changed_paths().empty());
  // Asked twice because the method takes what it returns: the list has to be empty the second time
  // as well.
  EXPECT_TRUE(backend_->take_changed_paths().empty());
  // `a.txt` exists in the repository, yet the answer is no value at all and not an empty string,
  // so a caller can tell "not provided here" from "empty file".
  EXPECT_EQ(run(backend_->read_content("a.txt", 0, 0)), std::nullopt);
  EXPECT_EQ(run(backend_->content_size("a.txt")), std::nullopt);

  // The id is stored in the client and not in the backend, so it can be read back through `vcs()`
  // and shows up in the debug text below.
  backend_->set_last_op_id(41);
  EXPECT_EQ(backend_->vcs()->last_op_id(), 41u);
  const std::string debug = base::debug_string(*backend_);
  // Only the beginning and one field are compared, so other details of the client can change
  // without breaking the test.
  EXPECT_TRUE(debug.starts_with("SpBackend { vcs: VcsClient { client: VcsServiceClient")) << debug;
  EXPECT_NE(debug.find("last_op_id: 41"), std::string::npos) << debug;
}

}  // namespace
}  // namespace tolv::data

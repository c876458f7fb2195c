// VcsClient against the local service emulator over real gRPC on loopback: retry rules, the
// last-operation-id flow, blob streams, paged listings, answer checks, authentication and the
// client's trace output.
#include "sdk/vcs_client.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "emulator_suite.hpp"
#include "run_coroutine.hpp"
#include "runtime/runtime.hpp"
#include "runtime/trace_capture.hpp"
#include "sdk/api_client.hpp"
#include "sdk/sp_listings.hpp"
#include "sdk/wire_check.hpp"
#include "test_emulator.hpp"

namespace tolv::sdk {
namespace {

namespace asio = boost::asio;
namespace trace = runtime::trace;
using namespace std::chrono_literals;
using base::ChangeId;
using base::CommitId;
using base::RevTarget;
using nlohmann::json;
using test_support::Emulator;

using test_support::commit_from_hex;
using test_support::run;

// Short waits so that retries cost milliseconds; no spread, so the schedule is exact.
RetryConfig fast_retry(std::chrono::milliseconds budget = 2s) {
  RetryConfig c;
  c.initial_interval = 1ms;
  c.max_interval = 4ms;
  c.randomization_factor = 0;
  c.max_elapsed_time = budget;
  return c;
}

class VcsClientTest : public test_support::EmulatorSuite {
 protected:
  void SetUp() override {
    emu_->reset();
    emu_->control("POST", "/config", {{"page_size", 2}, {"chunk_size", 65536}});
    emu_->add_org("acme", {"k-acme"});
    repo_ = emu_->add_repo({{"org", "acme"},
                            {"name", "site"},
                            {"files",
                             {{"a.txt", "alpha\n"},
                              {"b.txt", "bravo\n"},
                              {"dir/c.txt", "charlie\n"},
                              {"link", {{"symlink", "a.txt"}}}}}});
    auto api =
        ApiClient::for_org(base::SecretString("k-acme"), emu_->api_base_url(), emu_->vcs_url());
    ASSERT_TRUE(api) << api.error().to_string();
    api_ = std::make_unique<ApiClient>(std::move(*api));
    client_ = make_client(fast_retry());
    capture_ = trace::global_capture();
    capture_->clear();
  }

  std::unique_ptr<VcsClient> make_client(RetryConfig retry,
                                         std::optional<std::string> key = "k-acme") const {
    std::optional<base::SecretString> secret;
    if (key) secret.emplace(*key);
    return std::make_unique<VcsClient>(*api_, secret, repo_.at("id").get<std::string>(), retry);
  }

  CommitId head_commit() const { return commit_from_hex(repo_.at("commit").get<std::string>()); }
  CommitId root_tree() const { return commit_from_hex(repo_.at("tree").get<std::string>()); }

  size_t calls(std::string_view method) const { return emu_->request_log(method).size(); }
  std::vector<trace::CapturedEvent> retry_warnings() const {
    return capture_->events_with_message("retrying gRPC call after transient error");
  }
  // The DEBUG failure events of the client's operations.
  std::vector<trace::CapturedEvent> failure_events() const {
    std::vector<trace::CapturedEvent> out;
    for (auto& e : capture_->events()) {
      if (e.target == "tolv_dev::client::vcs" && e.field("error")) out.push_back(e);
    }
    return out;
  }

  json repo_;
  std::unique_ptr<ApiClient> api_;
  std::unique_ptr<VcsClient> client_;
  std::shared_ptr<trace::CaptureLayer> capture_;
};

// ---- the call wrapper ----

TEST_F(VcsClientTest, RetriesOnlyTransientCodes) {
  struct Case {
    int code;
    bool transient;
  };
  const Case cases[] = {{5, false}, {7, false}, {3, false}, {11, false}, {16, false},
                        {4, true},  {8, true},  {13, true}, {14, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    emu_->control("DELETE", "/log");
    capture_->clear();
    emu_->add_fault({{"method", "GetCommit"}, {"code", c.code}, {"times", 1}});
    auto r = run(client_->get_commit(head_commit()));
    if (c.transient) {
      // Failed once, then answered: one warning, no failure event.
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(calls("GetCommit"), 2u);
      ASSERT_EQ(retry_warnings().size(), 1u);
      const auto w = retry_warnings()[0];
      EXPECT_EQ(w.level, trace::Level::Warn);
      EXPECT_EQ(w.target, "tolv_dev::client::retry");
      EXPECT_EQ(*w.field("grpc_code"),
                trace::FieldValue(std::string(grpc_code_description(GrpcCode(c.code)))));
      EXPECT_EQ(*w.field("retry_after"), trace::FieldValue(trace::DebugText{"1ms"}));
      ASSERT_FALSE(w.spans.empty());
      EXPECT_EQ(w.spans[0], "get_commit");
      EXPECT_TRUE(failure_events().empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(static_cast<int>(r.error().status().code()), c.code);
      EXPECT_EQ(calls("GetCommit"), 1u);
      EXPECT_TRUE(retry_warnings().empty());
      ASSERT_EQ(failure_events().size(), 1u);
      EXPECT_EQ(failure_events()[0].spans[0], "get_commit");
      EXPECT_EQ(failure_events()[0].level, trace::Level::Debug);
    }
  }
}

TEST_F(VcsClientTest, GivesUpWithTheLastStatusOnceTheBudgetIsSpent) {
  // A budget that a loaded machine still fits two attempts into; the point is the give-up.
  auto client = make_client(fast_retry(600ms));
  emu_->add_fault({{"method", "GetCommit"}, {"code", 14}, {"persistent", true}});
  auto r = run(client->get_commit(head_commit()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status().code(), GrpcCode::Unavailable);
  const size_t n = calls("GetCommit");
  EXPECT_GE(n, 2u);
  // One warning before every attempt but the first, one failure event at the end.
  EXPECT_EQ(retry_warnings().size(), n - 1);
  EXPECT_EQ(failure_events().size(), 1u);
}

TEST_F(VcsClientTest, MissingRequiredPartFailsOnceWithTheFixedText) {
  struct Case {
    const char* method;
    const char* omit;
    const char* text;
  };
  const Case cases[] = {{"GetCommit", "commit", "server returned empty commit"},
                        {"ResolveRef", "ref", "server returned empty ref"},
                        {"GetChange", "change", "server returned empty change"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    emu_->control("DELETE", "/log");
    emu_->add_fault({{"method", c.method}, {"omit", {c.omit}}});
    VcsResult<int> r = [&]() -> VcsResult<int> {
      if (std::string_view(c.method) == "GetCommit") {
        auto x = run(client_->get_commit(head_commit()));
        if (!x) return std::unexpected(x.error());
      } else if (std::string_view(c.method) == "ResolveRef") {
        auto x = run(client_->resolve_ref("refs/heads/main"));
        if (!x) return std::unexpected(x.error());
      } else {
        auto ref = run(client_->resolve_ref("refs/heads/main"));
        auto x = run(client_->get_change(from_wire(ref->change_id())));
        if (!x) return std::unexpected(x.error());
      }
      return 0;
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status().code(), GrpcCode::Internal);
    EXPECT_EQ(r.error().status().message(), c.text);
    EXPECT_EQ(calls(c.method), 1u);
  }
}

TEST_F(VcsClientTest, IdsOfTheWrongLengthAreRefusedAsInternalAndRetried) {
  auto client = make_client(fast_retry(600ms));
  emu_->add_fault({{"method", "GetCommit"}, {"id_length", {{"commit", 19}}}, {"persistent", true}});
  auto r = run(client->get_commit(head_commit()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status().code(), GrpcCode::Internal);
  EXPECT_EQ(r.error().status().message(),
            "failed to decode Protobuf message: Commit.oid: GetCommitResponse.commit: OID length "
            "mismatch: expected 20, got 19");
  EXPECT_GE(calls("GetCommit"), 2u);
}

// ---- authentication ----

TEST_F(VcsClientTest, SendsTheBearerKeyOnEveryCallAndNeverShowsIt) {
  ASSERT_TRUE(run(client_->get_commit(head_commit())));
  const auto log = emu_->request_log("GetCommit");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("metadata").at("authorization"), "Bearer k-acme");
  EXPECT_EQ(log[0].at("metadata").at("grpc-encoding"), "gzip");
  EXPECT_EQ(base::debug_string(*client_).find("k-acme"), std::string::npos);
  EXPECT_EQ(base::debug_string(*api_).find("k-acme"), std::string::npos);

  // A wrong key is refused at once; a key that gRPC metadata cannot carry (a line feed, a tab,
  // a byte from 128 up) is not sent at all.
  for (const char* key : {"k-wrong", "k-acme\n", "k-acme\t", "caf\xc3\xa9"}) {
    SCOPED_TRACE(key);
    emu_->control("DELETE", "/log");
    auto r = run(make_client(fast_retry(), key)->get_commit(head_commit()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status().code(), GrpcCode::Unauthenticated);
    const auto l = emu_->request_log("GetCommit");
    ASSERT_EQ(l.size(), 1u);
    const std::string sent = l[0].at("metadata").value("authorization", std::string());
    EXPECT_EQ(sent, std::string(key) == "k-wrong" ? "Bearer k-wrong" : "");
  }
}

// ---- reads and revisions ----

TEST_F(VcsClientTest, ResolvesRevisions) {
  auto main = run(client_->resolve_rev(RevTarget::bookmark("main")));
  ASSERT_TRUE(main) << main.error().to_string();
  EXPECT_EQ(main->second, head_commit());
  auto by_change = run(client_->resolve_rev(RevTarget::change(main->first)));
  ASSERT_TRUE(by_change);
  EXPECT_EQ(*by_change, *main);

  // The empty root needs no service at all.
  VcsClient offline(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()),
                    std::nullopt, "r", fast_retry());
  auto root = run(offline.resolve_rev(RevTarget::empty_root()));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->first, ChangeId());
  EXPECT_EQ(root->second, CommitId());

  // A missing bookmark: the service's status, logged by resolve_ref and again by resolve_rev.
  capture_->clear();
  auto missing = run(client_->resolve_rev(RevTarget::bookmark("nope")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status().code(), GrpcCode::NotFound);
  const auto failures = failure_events();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].spans, (std::vector<std::string>{"resolve_ref", "resolve_rev"}));
  EXPECT_EQ(failures[1].spans, (std::vector<std::string>{"resolve_rev"}));
  const auto log = emu_->request_log("ResolveRef");
  EXPECT_EQ(log.back().at("request").at("ref_name"), "refs/heads/nope");
}

// ---- the last operation id ----

TEST_F(VcsClientTest, LastOperationIdTravelsFromApplyOpsToSnapshot) {
  auto change = run(client_->create_from_rev(RevTarget::bookmark("main"), std::nullopt));
  ASSERT_TRUE(change) << change.error().to_string();
  const ChangeId id = from_wire(change->id());

  // A new client's first write sends 0, present on the wire.
  EXPECT_EQ(client_->last_op_id(), 0u);
  auto created = run(client_->create_file(id, "new.txt", std::nullopt, ""));
  ASSERT_TRUE(created) << created.error().to_string();
  auto apply_log = emu_->request_log("ApplyOps");
  ASSERT_EQ(apply_log.size(), 1u);
  EXPECT_EQ(apply_log[0].at("request").at("expected_last_op_id"), "0");
  const auto& op = apply_log[0].at("request").at("ops")[0].at("create_file");
  EXPECT_EQ(op.at("mode"), 100644);
  EXPECT_EQ(op.at("content"), "");  // present although empty
  EXPECT_EQ(client_->last_op_id(), created->last_op_id());
  EXPECT_NE(created->last_op_id(), 0u);

  // The cell set by the data layer goes out with the next write; its answer replaces it, and
  // the snapshot sends that without changing the cell.
  client_->set_last_op_id(created->last_op_id());
  auto modified = run(client_->modify_file(id, "new.txt", "v2"));
  ASSERT_TRUE(modified) << modified.error().to_string();
  auto snap = run(client_->snapshot(id, ""));
  ASSERT_TRUE(snap) << snap.error().to_string();
  EXPECT_TRUE(snap->has_commit_oid());
  EXPECT_EQ(client_->last_op_id(), modified->last_op_id());
  apply_log = emu_->request_log("ApplyOps");
  EXPECT_EQ(apply_log[1].at("request").at("expected_last_op_id"),
            std::to_string(created->last_op_id()));
  const auto snap_log = emu_->request_log("SnapshotChange");
  ASSERT_EQ(snap_log.size(), 1u);
  EXPECT_EQ(snap_log[0].at("request").at("expected_last_op_id"),
            std::to_string(modified->last_op_id()));
  EXPECT_EQ(snap_log[0].at("request").at("message"), "");

  // Another handle of the same repository shares the channel but not the cell.
  auto other = make_client(fast_retry());
  EXPECT_EQ(other->last_op_id(), 0u);
  other->set_last_op_id(99);
  EXPECT_EQ(client_->last_op_id(), modified->last_op_id());

  // A stale id is the service's refusal, not retried, and leaves the cell alone.
  client_->set_last_op_id(1);
  auto stale = run(client_->delete_path(id, "new.txt", false));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status().code(), GrpcCode::Aborted);
  EXPECT_EQ(client_->last_op_id(), 1u);
  EXPECT_EQ(emu_->request_log("ApplyOps").size(), 3u);
  // The failing file operation logs twice: in apply_ops and in its own span.
  EXPECT_EQ(failure_events().size(), 2u);
}

TEST_F(VcsClientTest, ARetriedWriteReadsTheCellAgain) {
  auto change = run(client_->create_from_rev(RevTarget::bookmark("main"), "msg"));
  ASSERT_TRUE(change);
  const ChangeId id = from_wire(change->id());
  client_->set_last_op_id(change->last_op_id());
  emu_->add_fault({{"method", "ApplyOps"}, {"code", 14}, {"times", 1}});
  auto r = run(client_->set_symlink(id, "l2", "a.txt"));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto log = emu_->request_log("ApplyOps");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at("raw_hex"), log[1].at("raw_hex"));
  EXPECT_EQ(retry_warnings().size(), 1u);
}

// ModifyFile's content goes on the wire as it is, after a head the client writes itself: the
// request decodes to the path and the content whatever the sizes of their lengths.
TEST_F(VcsClientTest, AModifiedFileDecodesToItsPathAndContentAtEveryLengthSize) {
  auto change = run(client_->create_from_rev(RevTarget::bookmark("main"), "msg"));
  ASSERT_TRUE(change);
  const ChangeId id = from_wire(change->id());
  client_->set_last_op_id(change->last_op_id());
  const struct {
    size_t path_len;
    size_t content_len;
  } cases[] = {{1, 0}, {1, 1}, {9, 127}, {9, 128}, {130, 16383}, {130, 16384}, {3, 70000}};
  auto unhex = [](const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "path " << c.path_len << ", content " << c.content_len);
    const std::string path = std::string(c.path_len - 1, 'p') + std::to_string(c.content_len % 10);
    std::string content(c.content_len, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    ASSERT_TRUE(run(client_->create_file(id, path, std::nullopt, "")));
    auto modified = run(client_->modify_file(id, path, content));
    ASSERT_TRUE(modified) << modified.error().to_string();
    const auto log = emu_->request_log("ApplyOps");
    vcs::ApplyOpsRequest sent;
    ASSERT_TRUE(sent.ParseFromString(unhex(log.back().at("raw_hex").get<std::string>())));
    ASSERT_EQ(sent.ops_size(), 1);
    ASSERT_TRUE(sent.ops(0).has_modify_file());
    EXPECT_EQ(sent.ops(0).modify_file().path(), path);
    EXPECT_EQ(sent.ops(0).modify_file().source_case(), vcs::ModifyFile::kContent);
    EXPECT_EQ(sent.ops(0).modify_file().content(), content);
    EXPECT_EQ(from_wire(sent.change_id()), id);
    EXPECT_TRUE(sent.has_expected_last_op_id());
  }
}

// ---- blobs ----

class BlobTest : public VcsClientTest {
 protected:
  CommitId blob_of(const std::string& name) {
    auto entries = run(sp_list_tree(*client_, root_tree()));
    EXPECT_TRUE(entries);
    for (const auto& e : *entries) {
      if (e.name == name) return std::get<TreeEntryRecord::Blob>(e.object).oid;
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
  }
};

TEST_F(BlobTest, JoinsChunksAndSurvivesEveryStreamShape) {
  emu_->control("POST", "/config", {{"chunk_size", 2}});
  const CommitId oid = blob_of("a.txt");  // "alpha\n": chunks "al" "ph" "a\n"
  struct Case {
    const char* name;
    json fault;
    size_t attempts;
  };
  const Case cases[] = {
      {"plain", nullptr, 1},
      {"no eof flag", {{"method", "GetBlob"}, {"drop_eof", true}}, 1},
      // A failing status after the eof chunk is never read.
      {"status after eof", {{"method", "GetBlob"}, {"cut_after_chunks", 3}, {"code", 14}}, 1},
      // Cut after two chunks: the retry starts from the first byte.
      {"cut and retried", {{"method", "GetBlob"}, {"cut_after_chunks", 2}, {"code", 14}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu_->control("DELETE", "/log");
    if (!c.fault.is_null()) emu_->add_fault(c.fault);
    auto r = run(client_->get_blob(oid, 0, 0));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, "alpha\n");
    EXPECT_EQ(calls("GetBlob"), c.attempts);
  }
  // Every call ran in its DEBUG span with the caller's numbers.
  const auto spans = capture_->spans();
  const auto span = std::find_if(spans.begin(), spans.end(),
                                 [](const auto& sp) { return sp.name == "get_blob"; });
  ASSERT_NE(span, spans.end());
  EXPECT_EQ(span->level, trace::Level::Debug);
  EXPECT_EQ(span->target, "tolv_dev::client::vcs");
  EXPECT_EQ(span->fields, (trace::RecordedFields{{"offset", uint64_t{0}},
                                                 {"length", uint64_t{0}},
                                                 {"repo_id", repo_.at("id").get<std::string>()}}));
  // The range goes out present, also when empty.
  const auto log = emu_->request_log("GetBlob");
  EXPECT_TRUE(log.back().at("request").contains("range"));
}

// Gathered content has exactly the length received, whatever the string's growth step is
// (lengths just past the inline buffer once came back padded to the grown capacity).
TEST_F(BlobTest, EveryLengthComesBackExact) {
  json files = json::object();
  for (size_t n : {0, 1, 15, 16, 20, 29, 30, 31, 64, 1000}) {
    files["f" + std::to_string(n)] = std::string(n, 'x');
  }
  repo_ = emu_->add_repo({{"org", "acme"}, {"name", "sizes"}, {"files", files}});
  auto client = make_client(fast_retry());
  auto entries = run(sp_list_tree(*client, root_tree()));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), files.size());
  for (const auto& e : *entries) {
    SCOPED_TRACE(e.name);
    auto r = run(client->get_blob(std::get<TreeEntryRecord::Blob>(e.object).oid, 0, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, files[e.name].get<std::string>());
  }
}

// The length a caller tells beforehand (a tree entry's size) is what the blob may have at
// most: the answer is the blob as sent when it is no longer, across chunk boundaries, retries
// and failures alike, and a blob that goes on past it fails, after one attempt.
TEST_F(BlobTest, AnExpectedSizeBoundsTheAnswer) {
  emu_->control("POST", "/config", {{"chunk_size", 4}});
  json files = json::object();
  for (size_t n : {0, 1, 3, 4, 5, 8, 9}) files["f" + std::to_string(n)] = std::string(n, 'x');
  repo_ = emu_->add_repo({{"org", "acme"}, {"name", "told"}, {"files", files}});
  auto client = make_client(fast_retry());
  auto entries = run(sp_list_tree(*client, root_tree()));
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    const CommitId oid = std::get<TreeEntryRecord::Blob>(e.object).oid;
    const std::string want = files[e.name].get<std::string>();
    const std::optional<uint64_t> told[] = {std::nullopt,     e.size,      e.size + 1,
                                            e.size + 4096,    uint64_t{0}, e.size ? e.size - 1 : 0,
                                            uint64_t{1} << 40};
    for (const auto& t : told) {
      SCOPED_TRACE(e.name + " told " + (t ? std::to_string(*t) : "nothing"));
      emu_->control("DELETE", "/log");
      auto r = run(client->get_blob(oid, 0, 0, t));
      if (t && *t < want.size()) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status().code(), GrpcCode::OutOfRange);
        EXPECT_EQ(r.error().status().message(),
                  "blob stream goes on past its expected size of " + std::to_string(*t) + " bytes");
        EXPECT_EQ(calls("GetBlob"), 1u);
        continue;
      }
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, want);
    }
  }
  const CommitId oid = std::get<TreeEntryRecord::Blob>(entries->back().object).oid;
  const std::string want = files[entries->back().name].get<std::string>();
  const uint64_t size = entries->back().size;
  // A cut attempt's bytes are dropped: the retry fills a buffer of its own from the first byte.
  emu_->control("DELETE", "/log");
  emu_->add_fault({{"method", "GetBlob"}, {"cut_after_chunks", 1}, {"code", 14}});
  auto retried = run(client->get_blob(oid, 0, 0, size));
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(*retried, want);
  EXPECT_EQ(calls("GetBlob"), 2u);
  // A failure is the same failure.
  emu_->add_fault({{"method", "GetBlob"}, {"cut_after_chunks", 0}, {"code", 7}});
  auto denied = run(client->get_blob(oid, 0, 0, size));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().status().code(), GrpcCode::PermissionDenied);
  // A range's length is the length told.
  auto part = run(client->get_blob(oid, 2, 3, 3));
  ASSERT_TRUE(part) << part.error().to_string();
  EXPECT_EQ(*part, want.substr(2, 3));

  // A stream without end (chunks without eof for as long as it is read) ends at the length told;
  // without one it would gather until memory ran out.
  emu_->control("DELETE", "/log");
  emu_->add_fault({{"method", "GetBlob"}, {"endless_chunks", true}});
  auto endless = run(client->get_blob(oid, 0, 0, size));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().status().code(), GrpcCode::OutOfRange);
  EXPECT_EQ(endless.error().status().message(),
            "blob stream goes on past its expected size of " + std::to_string(size) + " bytes");
  EXPECT_EQ(calls("GetBlob"), 1u);
}

TEST_F(BlobTest, PermanentFailuresAndOversizedMessagesEndAfterOneAttempt) {
  const CommitId oid = blob_of("a.txt");
  emu_->add_fault({{"method", "GetBlob"}, {"cut_after_chunks", 0}, {"code", 7}});
  auto denied = run(client_->get_blob(oid, 0, 0));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().status().code(), GrpcCode::PermissionDenied);
  EXPECT_EQ(calls("GetBlob"), 1u);
  EXPECT_EQ(failure_events().size(), 1u);

  // One chunk of the whole content: a message of the data and 7 bytes of framing (tag, 4-byte
  // length, eof). Over 4 MiB the client's own check refuses it; far over, gRPC refuses it
  // before the client sees it. Both fail alike, after one attempt.
  struct Case {
    std::string name;
    std::string repo;
    size_t content;
    std::optional<size_t> refused_length;
  };
  const std::vector<Case> cases = {
      {"exactly 4 MiB", "big4", (size_t{4} << 20) - 7, std::nullopt},
      {"one byte over", "big4x", (size_t{4} << 20) - 6, (size_t{4} << 20) + 1},
      {"5 MiB, over gRPC's limit too", "big5", size_t{5} << 20, (size_t{5} << 20) + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu_->control("POST", "/config", {{"chunk_size", 8 << 20}});
    const std::string content(c.content, 'x');
    auto seeded = emu_->add_repo(
        {{"org", "acme"}, {"name", c.repo}, {"files", {{"big.bin", {{"content", content}}}}}});
    VcsClient client(*api_, base::SecretString("k-acme"), seeded.at("id").get<std::string>(),
                     fast_retry());
    auto entries = run(sp_list_tree(client, commit_from_hex(seeded.at("tree").get<std::string>())));
    ASSERT_TRUE(entries);
    const CommitId big_oid = std::get<TreeEntryRecord::Blob>(entries->at(0).object).oid;
    emu_->control("DELETE", "/log");
    capture_->clear();
    auto r = run(client.get_blob(big_oid, 0, 0));
    EXPECT_EQ(calls("GetBlob"), 1u);
    EXPECT_TRUE(retry_warnings().empty());
    if (!c.refused_length) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->size(), c.content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status().code(), GrpcCode::OutOfRange);
      EXPECT_EQ(r.error().status().message(), "decoded message length too large: found " +
                                                  std::to_string(*c.refused_length) +
                                                  " bytes, the limit is: 4194304 bytes");
      // The same content in chunks under the limit arrives whole.
      emu_->control("POST", "/config", {{"chunk_size", 1 << 20}});
      auto whole = run(client.get_blob(big_oid, 0, 0));
      ASSERT_TRUE(whole) << whole.error().to_string();
      EXPECT_EQ(*whole, content);
    }
  }

  // The service's own RESOURCE_EXHAUSTED stays transient, also one worded like gRPC's refusal
  // (at a limit other than the channel's).
  emu_->control("DELETE", "/log");
  emu_->add_fault({{"method", "GetBlob"},
                   {"cut_after_chunks", 0},
                   {"code", 8},
                   {"message", "Received message larger than max (5242887 vs. 4194304)"}});
  auto again = run(client_->get_blob(oid, 0, 0));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(calls("GetBlob"), 2u);
}

TEST_F(BlobTest, AbandoningAReadCancelsTheCall) {
  using namespace asio::experimental::awaitable_operators;
  const CommitId oid = blob_of("b.txt");
  emu_->add_fault({{"method", "GetBlob"}, {"delay_ms", 5000}});
  const auto start = std::chrono::steady_clock::now();
  auto raced = run([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 50ms);
    auto r = co_await (client_->get_blob(oid, 0, 0) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(raced);
  // The io_context ran dry well before the server's delay: nothing kept waiting on the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  auto again = run(client_->get_blob(oid, 0, 0));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "bravo\n");
}

// A runtime that ends with calls in flight cancels them and waits for gRPC to end them, so that
// nothing is posted into its context after it has gone: a unary call and a blob stream that
// the service holds back. Their coroutines go with the runtime, as the handlers it never ran
// do.
TEST_F(BlobTest, AnEndingRuntimeCancelsItsCallsInFlightAndReleasesThem) {
  const CommitId oid = blob_of("a.txt");
  VcsClient& client = *client_;
  emu_->add_fault({{"method", "GetCommit"}, {"delay_ms", 5000}});
  emu_->add_fault({{"method", "GetBlob"}, {"delay_ms", 5000}});

  auto rt = std::make_unique<runtime::Runtime>("ending", 1);
  auto token = std::make_shared<int>(0);
  asio::co_spawn(
      rt->executor(),
      [&client, token, c = head_commit()]() -> asio::awaitable<void> {
        co_await client.get_commit(c);
      },
      asio::detached);
  asio::co_spawn(
      rt->executor(),
      [&client, token, oid]() -> asio::awaitable<void> { co_await client.get_blob(oid, 0, 0); },
      asio::detached);
  // The runtime's one thread then stays busy until it has stopped.
  std::promise<void> release;
  asio::post(rt->executor(), [f = release.get_future()]() mutable { f.wait(); });
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while ((calls("GetCommit") == 0 || calls("GetBlob") == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(calls("GetBlob"), 1u);
  std::this_thread::sleep_for(100ms);
  rt->stop();
  release.set_value();

  const auto start = std::chrono::steady_clock::now();
  auto ended = std::async(std::launch::async, [&rt] { rt.reset(); });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the runtime's end hangs";
  // Cancelled rather than waited for: the service holds both answers back for 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(token.use_count(), 1);
}

// ---- paged listings ----

TEST_F(VcsClientTest, PagesAreFetchedOnlyWhenNeeded) {
  // Four root entries, two per page: two requests, the second with the first answer's token.
  auto entries = run(sp_list_tree(*client_, root_tree()));
  ASSERT_TRUE(entries) << entries.error().error.to_string();
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, "a.txt");
  EXPECT_EQ((*entries)[2].name, "dir");
  EXPECT_EQ((*entries)[2].kind, TreeEntryRecord::Kind::Directory);
  EXPECT_TRUE(std::holds_alternative<TreeEntryRecord::Tree>((*entries)[2].object));
  EXPECT_EQ((*entries)[3].kind, TreeEntryRecord::Kind::Symlink);
  EXPECT_EQ((*entries)[0].mode, 100644u);
  EXPECT_EQ((*entries)[0].size, 6u);
  const auto log = emu_->request_log("ListTree");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at("request").at("page"), json::object());  // present and empty
  EXPECT_EQ(log[0].at("request").at("include_sizes"), true);
  EXPECT_FALSE(log[1].at("request").at("page").contains("page_size"));
  EXPECT_FALSE(log[1].at("request").at("page").at("page_token").get<std::string>().empty());

  // A limit inside the first page makes one request; a limit of 0 makes none.
  emu_->control("DELETE", "/log");
  auto one = run(sp_list_changes(*client_, head_commit(), 1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(calls("ListChanges"), 1u);
  auto none = run(sp_list_changes(*client_, head_commit(), 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(calls("ListChanges"), 1u);

  // Bookmarks come without their prefix.
  emu_->control("POST", "/repos/" + repo_.at("id").get<std::string>() + "/bookmarks",
                {{"name", "feature/x"}, {"commit", repo_.at("commit")}});
  auto bookmarks = run(sp_list_bookmarks(*client_));
  ASSERT_TRUE(bookmarks);
  EXPECT_EQ(*bookmarks, (std::vector<std::string>{"feature/x", "main"}));
}

TEST_F(VcsClientTest, AnEmptyListingIsOneRequest) {
  auto empty = emu_->add_repo({{"org", "acme"}, {"name", "empty"}});
  VcsClient client(*api_, base::SecretString("k-acme"), empty.at("id").get<std::string>(),
                   fast_retry());
  auto entries = run(sp_list_tree(client, commit_from_hex(empty.at("tree").get<std::string>())));
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  EXPECT_EQ(calls("ListTree"), 1u);
}

TEST_F(VcsClientTest, AFailureOnALaterPageFailsTheWholeListing) {
  // The first page is held back by the server until the second page's failure is scripted.
  emu_->add_fault({{"method", "ListTree"}, {"delay_ms", 500}});
  std::optional<ListingResult<std::vector<TreeEntryRecord>>> result;
  std::thread lister([&] { result = run(sp_list_tree(*client_, root_tree())); });
  while (calls("ListTree") == 0) std::this_thread::sleep_for(5ms);
  emu_->add_fault({{"method", "ListTree"}, {"code", 5}});
  lister.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().op, "list_tree");
  EXPECT_EQ(result->error().resource, root_tree().to_string());
  ASSERT_TRUE(result->error().error.vcs());
  EXPECT_EQ(result->error().error.vcs()->status().code(), GrpcCode::NotFound);
  EXPECT_EQ(calls("ListTree"), 2u);
}

TEST_F(VcsClientTest, ARepeatedPageTokenEndsTheListing) {
  emu_->add_fault({{"method", "ListRefs"}, {"repeat_page_token", true}, {"persistent", true}});
  auto refs = run(sp_list_refs(*client_, "refs/"));
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().op, "list_refs");
  EXPECT_EQ(refs.error().resource, "prefix=refs/");
  EXPECT_EQ(refs.error().error.vcs()->status().code(), GrpcCode::Internal);
  EXPECT_EQ(refs.error().error.vcs()->status().message(), "server repeated a page token");
  EXPECT_EQ(calls("ListRefs"), 2u);
}

TEST_F(VcsClientTest, AListingThatNeverEndsFailsPastItsBound) {
  // Every page announces another with a new token; its items are the listing's over and over.
  struct Case {
    std::string what;
    std::string method;
    std::string prefix;  // ListRefs only
    ListingBound bound;
    size_t yielded;
    size_t requests;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"tree entries",
       "ListTree",
       "",
       {5, 1000},
       5,
       3,
       "listing goes on past 5 entries (in 3 pages): the service keeps announcing more"},
      {"refs",
       "ListRefs",
       "refs/",
       {5, 1000},
       5,
       3,
       "listing goes on past 5 entries (in 3 pages): the service keeps announcing more"},
      {"empty pages",
       "ListRefs",
       "nothing/",
       {1000, 4},
       0,
       4,
       "listing goes on past 4 pages (with 0 entries): the service keeps announcing more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emu_->control("DELETE", "/log");
    emu_->control("DELETE", "/faults");
    emu_->add_fault({{"method", c.method}, {"endless_pages", true}, {"persistent", true}});
    auto drain = [](auto stream) -> asio::awaitable<std::pair<size_t, std::optional<GrpcStatus>>> {
      size_t n = 0;
      while (auto item = co_await stream.next()) {
        if (!*item) co_return std::pair{n, std::optional(item->error().status())};
        ++n;
      }
      co_return std::pair{n, std::optional<GrpcStatus>()};
    };
    std::pair<size_t, std::optional<GrpcStatus>> got;
    if (c.method == "ListTree") {
      auto stream = client_->list_tree(root_tree());
      stream.set_bound(c.bound);
      got = run(drain(std::move(stream)));
    } else {
      auto stream = client_->list_refs(c.prefix);
      stream.set_bound(c.bound);
      got = run(drain(std::move(stream)));
    }
    EXPECT_EQ(got.first, c.yielded);
    ASSERT_TRUE(got.second.has_value());
    EXPECT_EQ(got.second->code(), GrpcCode::Internal);
    EXPECT_EQ(got.second->message(), c.message);
    EXPECT_EQ(calls(c.method), c.requests);
  }
}

// ---- extended attributes, changes, bookmarks ----

TEST_F(VcsClientTest, ExtendedAttributesRoundTripAndRefuseNonUtf8Values) {
  std::vector<XattrEntry> entries{{"user.a", "1", 0}, {"user.b", "", 0}};
  entries[1].value.reset();
  auto set = run(client_->set_xattrs("a.txt", entries));
  ASSERT_TRUE(set) << set.error().to_string();
  ASSERT_TRUE(run(client_->set_xattrs("a.txt", {{"user.c", "x", 0}})));
  auto got = run(client_->get_xattrs("a.txt"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("user.a"), "1");
  EXPECT_EQ(got->at("user.c"), "x");
  EXPECT_FALSE(got->contains("user.b"));
  const auto log = emu_->request_log("SetXattrs");
  EXPECT_FALSE(log[0].at("request").at("entries")[1].contains("value"));

  emu_->control("DELETE", "/log");
  capture_->clear();
  emu_->add_fault({{"method", "GetXattrs"}, {"non_utf8_xattr", true}});
  auto bad = run(client_->get_xattrs("a.txt"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status().message(), "non-UTF-8 xattr value (server contract violated)");
  EXPECT_EQ(calls("GetXattrs"), 1u);
  EXPECT_TRUE(retry_warnings().empty());

  auto cleared = run(client_->clear_xattrs("a.txt"));
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
}

TEST_F(VcsClientTest, CreatesChangesAndMovesBookmarks) {
  // From the empty root: one CreateChange on the all-zero commit, no read.
  auto fresh = run(client_->create_from_rev(RevTarget::empty_root(), std::nullopt));
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(calls("ResolveRef") + calls("GetChange"), 0u);
  auto log = emu_->request_log("CreateChange");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("request").at("parent_oids")[0].at("id"), std::string(40, '0'));
  EXPECT_FALSE(log[0].at("request").contains("message"));

  auto from_change = run(client_->create_from_rev(RevTarget::change(from_wire(fresh->id())), ""));
  ASSERT_TRUE(from_change);
  EXPECT_EQ(emu_->request_log("CreateChange")[1].at("request").at("message"), "");

  // A bookmark made on the head commit, then moved with the sequence read back.
  auto made = run(client_->create_bookmark("topic", head_commit()));
  ASSERT_TRUE(made) << made.error().to_string();
  auto ref = run(client_->resolve_ref("refs/heads/topic"));
  ASSERT_TRUE(ref);
  auto target = current_commit_id(*from_change);
  ASSERT_TRUE(target);
  auto moved = run(client_->move_bookmark("topic", *target, ref->update_seq()));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(emu_->request_log("CreateBookmark")[0].at("request").at("bookmark_name"), "topic");
  auto stale = run(client_->move_bookmark("topic", head_commit(), ref->update_seq()));
  ASSERT_FALSE(stale);
  EXPECT_FALSE(is_transient(stale.error().status().code()));
  EXPECT_EQ(calls("MoveBookmark"), 2u);
}

}  // namespace
}  // namespace tolv::sdk

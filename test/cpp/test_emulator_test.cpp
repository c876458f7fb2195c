// The emulator harness against the generated C++ stub: a seeded repository read back over gRPC
// with gzip-compressed requests, a refused key, a scripted fault and the request log.
#include "test_emulator.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "base/ids.hpp"
#include "tolv/vcs/vcs.grpc.pb.h"

namespace tolv::test_support {
namespace {

class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EmulatorOptions options;
    options.chunk_size = 4;
    emu_ = Emulator::start(options);
    emu_->add_org("acme", {"k-acme"});
    repo_ = emu_->add_repo(
        {{"org", "acme"}, {"name", "site"}, {"files", {{"hello.txt", "hello world\n"}}}});
    grpc::ChannelArguments args;
    args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
    stub_ = vcs::VCSService::NewStub(
        grpc::CreateCustomChannel(emu_->grpc_target(), grpc::InsecureChannelCredentials(), args));
  }

  std::unique_ptr<grpc::ClientContext> context(const char* key = "k-acme") {
    auto ctx = std::make_unique<grpc::ClientContext>();
    if (key != nullptr) ctx->AddMetadata("authorization", std::string("Bearer ") + key);
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return ctx;
  }

  vcs::RefInfo resolve_main() {
    vcs::ResolveRefRequest req;
    req.set_repo_id(repo_.at("id").get<std::string>());
    req.set_ref_name("refs/heads/main");
    vcs::ResolveRefResponse resp;
    auto ctx = context();
    grpc::Status st = stub_->ResolveRef(ctx.get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.ref();
  }

  std::unique_ptr<Emulator> emu_;
  nlohmann::json repo_;
  std::unique_ptr<vcs::VCSService::Stub> stub_;
};

TEST_F(EmulatorTest, SeededRepositoryReadsBackOverGrpc) {
  const vcs::RefInfo ref = resolve_main();
  EXPECT_EQ(base::hex_encode(ref.target_oid().id()), repo_.at("commit").get<std::string>());
  EXPECT_EQ(ref.change_id().id().size(), 16u);

  vcs::GetCommitRequest creq;
  creq.set_repo_id(repo_.at("id").get<std::string>());
  *creq.mutable_oid() = ref.target_oid();
  vcs::GetCommitResponse commit;
  auto ctx = context();
  ASSERT_TRUE(stub_->GetCommit(ctx.get(), creq, &commit).ok());

  vcs::ListTreeRequest treq;
  treq.set_repo_id(creq.repo_id());
  *treq.mutable_tree_oid() = commit.commit().tree_oid();
  treq.set_include_sizes(true);
  treq.mutable_page();
  vcs::ListTreeResponse tree;
  ctx = context();
  ASSERT_TRUE(stub_->ListTree(ctx.get(), treq, &tree).ok());
  ASSERT_EQ(tree.entries_size(), 1);
  EXPECT_EQ(tree.entries(0).name(), "hello.txt");
  EXPECT_EQ(tree.entries(0).size_bytes(), 12u);

  vcs::GetBlobRequest breq;
  breq.set_repo_id(creq.repo_id());
  *breq.mutable_oid() = tree.entries(0).target_oid();
  breq.mutable_range();
  ctx = context();
  auto reader = stub_->GetBlob(ctx.get(), breq);
  std::string content;
  int chunks = 0;
  vcs::BlobChunk chunk;
  while (reader->Read(&chunk)) {
    content += chunk.data();
    ++chunks;
  }
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_EQ(content, "hello world\n");
  EXPECT_EQ(chunks, 3);
  EXPECT_TRUE(chunk.eof());

  // The emulator saw the bearer key and the gzip-compressed request.
  const auto log = emu_->request_log("GetBlob");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("metadata").at("authorization"), "Bearer k-acme");
  EXPECT_EQ(log[0].at("metadata").at("grpc-encoding"), "gzip");
  std::string raw;
  breq.SerializeToString(&raw);
  EXPECT_EQ(log[0].at("raw_hex"), base::hex_encode(raw));
}

TEST_F(EmulatorTest, RefusesAMissingKeyAndFailsScriptedCalls) {
  vcs::ResolveRefRequest req;
  req.set_repo_id(repo_.at("id").get<std::string>());
  req.set_ref_name("refs/heads/main");
  vcs::ResolveRefResponse resp;
  auto ctx = context(nullptr);
  EXPECT_EQ(stub_->ResolveRef(ctx.get(), req, &resp).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);

  emu_->add_fault({{"method", "ResolveRef"}, {"code", 14}, {"message", "try later"}});
  ctx = context();
  grpc::Status st = stub_->ResolveRef(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "try later");
  ctx = context();
  EXPECT_TRUE(stub_->ResolveRef(ctx.get(), req, &resp).ok());
}

}  // namespace
}  // namespace tolv::test_support

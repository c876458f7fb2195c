// The gRPC bridge under load from several executors at once: every call of the process goes
// through the same few completion queues and their threads, and each completion must still
// come back on the executor of the coroutine that awaits it.
#include "sdk/grpc_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

#include "emulator_suite.hpp"
#include "sdk/api_client.hpp"
#include "sdk/sp_listings.hpp"
#include "sdk/vcs_client.hpp"
#include "test_emulator.hpp"

namespace tolv::sdk {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test_support::commit_from_hex;

class GrpcBridgeTest : public test_support::EmulatorSuite {};

// Several io_contexts, each run by its own thread, with many unary calls and blob streams in
// flight at once: every coroutine resumes on its own context's thread after every call, and
// every answer is whole. The blob is read in many chunks, so its sink sends notes to the
// reader as well.
TEST_F(GrpcBridgeTest, ConcurrentCallsFromSeveralContextsCompleteOnTheirOwnThreads) {
  emu_->reset();
  emu_->control("POST", "/config", {{"chunk_size", 16384}});
  emu_->add_org("acme", {"k-acme"});
  std::string content;
  for (int i = 0; content.size() < (size_t{1} << 20); ++i) content += std::to_string(i) + ",";
  auto repo = emu_->add_repo(
      {{"org", "acme"}, {"name", "load"}, {"files", {{"big.bin", {{"content", content}}}}}});
  auto api =
      ApiClient::for_org(base::SecretString("k-acme"), emu_->api_base_url(), emu_->vcs_url());
  ASSERT_TRUE(api) << api.error().to_string();
  VcsClient client(*api, base::SecretString("k-acme"), repo.at("id").get<std::string>(),
                   api->retry());
  const auto head = commit_from_hex(repo.at("commit").get<std::string>());
  base::CommitId blob;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto entries =
              co_await sp_list_tree(client, commit_from_hex(repo.at("tree").get<std::string>()));
          if (entries && entries->size() == 1) {
            blob = std::get<TreeEntryRecord::Blob>(entries->at(0).object).oid;
          }
        },
        asio::detached);
    io.run();
  }

  constexpr int kContexts = 3;
  constexpr int kCallers = 12;
  std::atomic<int> wrong_thread = 0;
  std::atomic<int> failed = 0;
  std::atomic<int> done = 0;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int c = 0; c < kContexts; ++c) contexts.push_back(std::make_unique<asio::io_context>());
  std::vector<std::thread> threads;
  for (auto& io : contexts) {
    for (int i = 0; i < kCallers; ++i) {
      asio::co_spawn(
          *io,
          [&, ctx = io.get()]() -> asio::awaitable<void> {
            auto here = [&] {
              if (!ctx->get_executor().running_in_this_thread()) ++wrong_thread;
            };
            for (int round = 0; round < 3; ++round) {
              auto commit = co_await client.get_commit(head);
              here();
              if (!commit) ++failed;
              auto bytes = co_await client.get_blob(blob, 0, 0);
              here();
              if (!bytes || *bytes != content) ++failed;
            }
            ++done;
          },
          asio::detached);
    }
    threads.emplace_back([ctx = io.get()] { ctx->run(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, kContexts * kCallers);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong_thread, 0);
}

}  // namespace
}  // namespace tolv::sdk

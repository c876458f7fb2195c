// Lookups, reads and writes in a multiplayer session against the emulator: a session's
// directories may hold any number of entries and its listings are not cached, so resolving a path
// and bringing a write's directories up to date find the one name each step needs instead of
// listing the directory; what they find is what the listing holds.
#include <gtest/gtest.h>

#include <atomic>

#include "data/mp_backend.hpp"
#include "ll/forwarding_backend.hpp"
#include "ll/test_support.hpp"

namespace tolv::ll {
namespace {

using testing::LlSuite;

// The session's own backend, unchanged, with its directory listings counted.
class ListingCounter final : public testing::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  uint64_t listings() const { return listings_.load(); }

  asio::awaitable<data::BackendResult<std::vector<data::TreeItem>>> list_tree(
      base::CommitId t) override {
    ++listings_;
    return inner_->list_tree(t);
  }

 private:
  std::atomic<uint64_t> listings_{0};
};

class SessionLookup : public LlSuite {};

TEST_F(SessionLookup, PathsResolveAndWritesLandWithoutListingDirectories) {
  nlohmann::json files = nlohmann::json::object();
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 50; ++f) {
      files["top/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt"] =
          "file " + std::to_string(d) + "/" + std::to_string(f);
    }
  }
  files["top.txt"] = "beside the directory";
  const auto repo = seed("wide", files);
  auto fs = make_fs();
  std::shared_ptr<ListingCounter> counter;
  auto connect = data::mp_connector();
  fs->ll()->data()->set_mp_connector(
      [&](std::string uri, base::SecretString token, std::shared_ptr<data::Backend> sp)
          -> asio::awaitable<data::DataResult<std::shared_ptr<data::Backend>>> {
        auto mp = co_await connect(std::move(uri), std::move(token), std::move(sp));
        if (!mp) co_return std::unexpected(std::move(mp.error()));
        counter = std::make_shared<ListingCounter>(std::move(*mp));
        co_return counter;
      });
  const auto head = *base::ChangeId::parse(repo["head_change_id"].get<std::string>());
  ASSERT_TRUE(run(fs->edit_change("acme", "wide", RevTarget::change(head), true)));
  ASSERT_TRUE(counter);

  // Reads, attributes and a missing name, as the listings have them.
  EXPECT_EQ(run(fs->read_file("/acme/wide/top/d2/f17.txt")).value(), "file 2/17");
  EXPECT_EQ(run(fs->read_file("/acme/wide/top.txt")).value(), "beside the directory");
  EXPECT_EQ(run(fs->stat("/acme/wide/top/d3/f49.txt")).value().size, 9u);
  EXPECT_EQ(run(fs->stat("/acme/wide/top/d3")).value().itype, InodeType::Directory);
  EXPECT_FALSE(run(fs->stat("/acme/wide/top/d9/f1.txt")));
  EXPECT_FALSE(run(fs->stat("/acme/wide/top.txt/below")));
  // A new file, a rewrite, and each read back.
  ASSERT_TRUE(run(fs->write_file("/acme/wide/top/d1/new.txt", base::SharedBytes("made here"))));
  ASSERT_TRUE(run(fs->write_file("/acme/wide/top/d0/f0.txt", base::SharedBytes("rewritten"))));
  EXPECT_EQ(run(fs->read_file("/acme/wide/top/d1/new.txt")).value(), "made here");
  EXPECT_EQ(run(fs->read_file("/acme/wide/top/d0/f0.txt")).value(), "rewritten");
  EXPECT_EQ(counter->listings(), 0u);

  // A listing asked for is one.
  auto names = run(fs->readdir_names("/acme/wide/top/d1"));
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 51u);
  EXPECT_GE(counter->listings(), 1u);
}

}  // namespace
}  // namespace tolv::ll

// Lookups, reads and writes in a multiplayer session against the emulator: a session's
// directories may hold any number of entries and its listings are not cached, so resolving a path
// and bringing a write's directories up to date find the one name each step needs instead of
// listing the directory; what they find is what the listing holds.
#include <gtest/gtest.h>

#include <atomic>

#include "data/mp_backend.hpp"
#include "ll/test_support.hpp"

namespace tolv::ll {
namespace {

using testing::LlSuite;

// The session's own backend, unchanged, with its directory listings counted.
class ListingCounter final : public data::Backend {
 public:
  explicit ListingCounter(std::shared_ptr<data::Backend> inner) : inner_(std::move(inner)) {}
  uint64_t listings() const { return listings_.load(); }

  void debug_fmt(base::DebugWriter& w) const override { inner_->debug_fmt(w); }
  asio::awaitable<data::BackendResult<base::CommitId>> get_commit(base::CommitId c) override {
    return inner_->get_commit(c);
  }
  asio::awaitable<data::BackendResult<std::vector<data::TreeItem>>> list_tree(
      base::CommitId t) override {
    ++listings_;
    return inner_->list_tree(t);
  }
  asio::awaitable<data::BackendResult<std::optional<data::TreeItem>>> find_entry(
      base::CommitId t, std::string d, std::string n) override {
    return inner_->find_entry(t, std::move(d), std::move(n));
  }
  asio::awaitable<data::BackendResult<std::string>> get_blob(base::CommitId b, uint64_t o,
                                                             uint64_t l,
                                                             std::optional<uint64_t> n) override {
    return inner_->get_blob(b, o, l, n);
  }
  asio::awaitable<data::BackendResult<std::pair<base::ChangeId, base::CommitId>>> resolve_rev(
      RevTarget r) override {
    return inner_->resolve_rev(std::move(r));
  }
  asio::awaitable<data::BackendResult<std::vector<std::string>>> list_refs(std::string p) override {
    return inner_->list_refs(std::move(p));
  }
  asio::awaitable<data::BackendResult<std::vector<std::string>>> list_bookmarks() override {
    return inner_->list_bookmarks();
  }
  asio::awaitable<data::BackendResult<std::vector<data::ChangeSummary>>> list_changes(
      base::CommitId f, uint64_t t) override {
    return inner_->list_changes(f, t);
  }
  asio::awaitable<data::BackendResult<sdk::ChangeWithConflicts>> get_change(
      base::ChangeId c) override {
    return inner_->get_change(c);
  }
  asio::awaitable<data::BackendResult<vcs::RefInfo>> resolve_ref(std::string r) override {
    return inner_->resolve_ref(std::move(r));
  }
  asio::awaitable<data::BackendResult<data::CreatedChange>> create_from_commit(
      base::CommitId b) override {
    return inner_->create_from_commit(b);
  }
  asio::awaitable<data::BackendResult<data::CreatedChange>> create_from_rev(
      RevTarget r, std::optional<std::string> m) override {
    return inner_->create_from_rev(std::move(r), std::move(m));
  }
  asio::awaitable<data::BackendResult<void>> create_file(base::ChangeId c, std::string p,
                                                         std::string b,
                                                         std::optional<uint32_t> m) override {
    return inner_->create_file(c, std::move(p), std::move(b), m);
  }
  asio::awaitable<data::BackendResult<void>> modify_file(base::ChangeId c, std::string p,
                                                         base::SharedBytes b) override {
    return inner_->modify_file(c, std::move(p), std::move(b));
  }
  asio::awaitable<data::BackendResult<void>> delete_path(base::ChangeId c, std::string p) override {
    return inner_->delete_path(c, std::move(p));
  }
  asio::awaitable<data::BackendResult<void>> move_path(base::ChangeId c, std::string f,
                                                       std::string t) override {
    return inner_->move_path(c, std::move(f), std::move(t));
  }
  asio::awaitable<data::BackendResult<void>> set_symlink(base::ChangeId c, std::string p,
                                                         std::string t) override {
    return inner_->set_symlink(c, std::move(p), std::move(t));
  }
  asio::awaitable<data::BackendResult<void>> set_mode(base::ChangeId c, std::string p,
                                                      uint32_t m) override {
    return inner_->set_mode(c, std::move(p), m);
  }
  asio::awaitable<data::BackendResult<base::CommitId>> snapshot(base::ChangeId c,
                                                                std::string m) override {
    return inner_->snapshot(c, std::move(m));
  }
  asio::awaitable<data::BackendResult<base::CommitId>> update_change_metadata(
      base::ChangeId c, std::string m) override {
    return inner_->update_change_metadata(c, std::move(m));
  }
  asio::awaitable<data::BackendResult<void>> create_bookmark(std::string n,
                                                             base::CommitId t) override {
    return inner_->create_bookmark(std::move(n), t);
  }
  asio::awaitable<data::BackendResult<void>> move_bookmark(std::string n, base::CommitId t,
                                                           uint64_t s) override {
    return inner_->move_bookmark(std::move(n), t, s);
  }
  asio::awaitable<data::XattrResult<std::vector<std::string>>> set_xattrs(
      std::string p, std::vector<sdk::XattrEntry> e) override {
    return inner_->set_xattrs(std::move(p), std::move(e));
  }
  asio::awaitable<data::XattrResult<data::XattrMap>> get_xattrs(std::string p) override {
    return inner_->get_xattrs(std::move(p));
  }
  asio::awaitable<data::XattrResult<bool>> clear_xattrs(std::string p) override {
    return inner_->clear_xattrs(std::move(p));
  }
  void set_last_op_id(uint64_t id) override { inner_->set_last_op_id(id); }
  bool is_cacheable() const override { return inner_->is_cacheable(); }
  std::optional<runtime::WatchReceiver<uint64_t>> remote_updates() override {
    return inner_->remote_updates();
  }
  std::optional<runtime::BroadcastReceiver<data::MpEvent>> subscribe() override {
    return inner_->subscribe();
  }
  uint32_t peer_count() const override { return inner_->peer_count(); }
  std::vector<data::ChangedPath> take_changed_paths() override {
    return inner_->take_changed_paths();
  }
  asio::awaitable<std::optional<std::string>> read_content(std::string p, uint64_t o,
                                                           uint64_t l) override {
    return inner_->read_content(std::move(p), o, l);
  }
  asio::awaitable<std::optional<uint64_t>> content_size(std::string p) override {
    return inner_->content_size(std::move(p));
  }
  asio::awaitable<bool> entry_untouched(std::string p) override {
    return inner_->entry_untouched(std::move(p));
  }
  std::shared_ptr<data::Backend> outside_session() const override {
    return inner_->outside_session();
  }
  bool session_closed() const override { return inner_->session_closed(); }
  data::BackendResult<void> admits_content(const std::string& p, uint64_t b) const override {
    return inner_->admits_content(p, b);
  }
  bool claim_follower() override { return inner_->claim_follower(); }
  void end_session() override { inner_->end_session(); }
  bool has_unconfirmed_updates() const override { return inner_->has_unconfirmed_updates(); }
  asio::awaitable<std::expected<void, errors::DataError>> rejoin(
      std::string u, base::SecretString t) override {
    return inner_->rejoin(std::move(u), std::move(t));
  }

 private:
  std::shared_ptr<data::Backend> inner_;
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

// Change, bookmark, switching, reset and metadata operations against the emulator.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "data/sp_backend.hpp"
#include "ll/forwarding_backend.hpp"
#include "ll/test_support.hpp"
#include "ll/tolv_ll.hpp"

namespace tolv::ll {
namespace {

using base::RevTarget;
using nlohmann::json;

// Each test seeds a repository "site" with `a.txt` and `dir/b.txt`, builds a layer with `make_ll`,
// and judges an operation twice: by what the layer answers and by which requests the emulator
// logged. `emu_->control` also plays the outside party, creating changes behind the layer's back,
// injecting faults and clearing the log. The log accumulates until `DELETE /log`, so every exact
// count depends on where it was last cleared. Inodes stay known to the layer only while a guard
// from `look` is held, which is why tests keep those results in named locals.
class ChangesTest : public testing::LlSuite {
 protected:
  void SetUp() override {
    LlSuite::SetUp();
    repo_ = seed("site", {{"a.txt", "alpha"}, {"dir/b.txt", "bee"}});
  }
  size_t count(std::string_view method) { return emu_->request_log(method).size(); }
  // Dereferences the parse result unchecked, so `text` must be a well-formed change id, as those
  // in the emulator's answers are.
  static base::ChangeId change_of(const std::string& text) { return *base::ChangeId::parse(text); }
  // Throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
  // value. The result owns a guard on the child, so discarding it lets the inode go.
  GuardedAttr look(TolvLL& ll, const InodeGuard& parent, const std::string& name) {
    auto r = run(ll.lookup(parent, name));
    if (!r) throw std::runtime_error("lookup " + name + ": " + r.error().to_string());
    return std::move(*r);
  }
  // The organization's guard ends with this call; the returned guard on "site" is enough to keep
  // the root usable.
  GuardedAttr root_of(TolvLL& ll) {
    auto org = ll.org_inode("acme");
    return look(ll, *org, "site");
  }
  json repo_;
};

TEST_F(ChangesTest, NewChangeBecomesCurrentAndListsFromIt) {
  auto ll = make_ll();
  auto fresh = run(ll->current_change("acme", "site"));
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  // Opened on its bookmark: the bookmark's change and commit, though not active for writes.
  const auto head = change_of(repo_["head_change_id"]);
  EXPECT_EQ(fresh->first, head);
  EXPECT_EQ(fresh->second, testing::oid_of_hex(repo_["commit"]));
  EXPECT_EQ(*run(ll->current_rev("acme", "site")), RevTarget::change(head));
  EXPECT_FALSE(
      run(ll->data()->repo_state("acme", "site"))->write_state.try_read().value()->active_change);

  auto made = run(ll->new_change("acme", "site", RevTarget::bookmark("main"), "first"));
  ASSERT_TRUE(made) << made.error().to_string();
  auto now = run(ll->current_change("acme", "site"));
  EXPECT_EQ(now->first, *made);
  EXPECT_EQ(*run(ll->current_rev("acme", "site")), RevTarget::change(*made));
  // Starts from a change rather than a bookmark. It also becomes current, so the listing below
  // must begin with it and not with `*made`.
  auto second = run(ll->new_change("acme", "site", RevTarget::change(*made), std::nullopt));
  ASSERT_TRUE(second);
  auto creates = emu_->request_log("CreateChange");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0]["request"]["message"], "first");
  EXPECT_FALSE(creates[1]["request"].contains("message"));  // no message: none sent

  emu_->control("DELETE", "/log");
  // With a limit of 1, a single ListChanges request must be enough.
  auto one = run(ll->list_changes("acme", "site", 1));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().change_id, second->to_string());
  EXPECT_EQ(count("ListChanges"), 1u);
  // A limit of 0 means no limit, not an empty answer: both changes made above have to appear.
  auto all = run(ll->list_changes("acme", "site", 0));
  ASSERT_TRUE(all);
  EXPECT_GE(all->size(), 2u);
}

TEST_F(ChangesTest, RefusalsComeBeforeAnyRequest) {
  auto c = config();
  // The organization mounts only "other", so "site" exists on the service but is out of reach for
  // this layer.
  c.orgs[0].mounted_repos = std::set<std::string>{"other"};
  auto ll = make_ll(std::move(c));
  // Cleared after the layer is built, so that only requests caused by the calls below can count.
  emu_->control("DELETE", "/log");
  auto r = run(ll->new_change("acme", "site", RevTarget::bookmark("main"), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<LlError::NotMounted>(r.error().variant()));
  EXPECT_FALSE(run(ll->list_bookmarks("acme", "site")));
  EXPECT_FALSE(run(ll->edit_change("acme", "site", RevTarget::empty_root(), false)));
  // Without a method name the log covers all methods, so this rules out even a lookup sent ahead
  // of the refusal.
  EXPECT_EQ(emu_->request_log().size(), 0u);

  auto c2 = config();
  base::RepoConfig ro;
  ro.name = "site";
  ro.read_only = true;
  c2.orgs[0].repos.push_back(ro);
  auto ro_ll = make_ll(std::move(c2));
  auto refused = run(ro_ll->new_change("acme", "site", RevTarget::bookmark("main"), "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "repo is read-only");
  EXPECT_FALSE(run(ro_ll->create_bookmark("acme", "site", "b", RevTarget::empty_root())));
  // Read-only stops changes and bookmark edits, while listing still goes through.
  EXPECT_TRUE(run(ro_ll->list_bookmarks("acme", "site")));
  EXPECT_EQ(count("CreateChange"), 0u);
}

TEST_F(ChangesTest, BookmarksAreCreatedAndMovedWithTheirSequence) {
  auto ll = make_ll();
  auto change = run(ll->new_change("acme", "site", RevTarget::bookmark("main"), std::nullopt));
  ASSERT_TRUE(change);
  ASSERT_TRUE(run(ll->create_bookmark("acme", "site", "feature", RevTarget::change(*change))));
  auto names = run(ll->list_bookmarks("acme", "site"));
  ASSERT_TRUE(names);
  EXPECT_NE(std::find(names->begin(), names->end(), "feature"), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), "main"), names->end());

  // The move first resolves the bookmark to learn its update sequence, then sends that number as
  // the expected one, so the service can refuse if the bookmark has moved in between.
  ASSERT_TRUE(run(ll->move_bookmark("acme", "site", "main", RevTarget::change(*change))));
  auto resolved = emu_->request_log("ResolveRef");
  ASSERT_FALSE(resolved.empty());
  EXPECT_EQ(resolved.back()["request"]["ref_name"], "refs/heads/main");
  auto moves = emu_->request_log("MoveBookmark");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]["request"]["bookmark_name"], "main");
  // A nonzero value shows that the sequence came from the lookup and is not a default.
  EXPECT_NE(moves[0]["request"]["expected_update_seq"], json(0));

  auto missing = run(ll->move_bookmark("acme", "site", "nope", RevTarget::change(*change)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(count("MoveBookmark"), 1u);  // refused at the lookup, before any move
}

TEST_F(ChangesTest, AMoveWhoseAnswerWasLostIsMadeAndOtherRefusalsStand) {
  auto ll = make_ll();
  const std::string id = repo_["id"];
  // Created straight on the emulator, so the layer's current change is not touched and the
  // bookmark still points elsewhere.
  auto target = emu_->control("POST", "/repos/" + id + "/changes", {{"files", {{"c.txt", "c"}}}});
  const auto change = change_of(target["change_id"]);
  // Reads the bookmark from the emulator's own record instead of through the layer, so the checks
  // see what the service really holds. Returns a copy, since `record` ends with the call.
  const auto ref = [&] {
    const json record = emu_->control("GET", "/repos/" + id);
    for (const auto& r : record["refs"]) {
      if (r["name"] == "refs/heads/main") return r;
    }
    throw std::runtime_error("no main");
  };
  const json before = ref();
  // The two targets must differ, or a bookmark that never moved would look the same as one that
  // did.
  ASSERT_NE(before["target"], target["commit"]);

  // Refused for its sequence with the bookmark where it was: the refusal stands.
  emu_->add_fault({{"method", "MoveBookmark"}, {"code", "ABORTED"}, {"message", "held back"}});
  auto refused = run(ll->move_bookmark("acme", "site", "main", RevTarget::change(change)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("held back"), std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(ref()["target"], before["target"]);

  // Carried out, its answer lost: the retry is refused for the sequence the move itself
  // passed, and the call resolves with the bookmark at its target.
  emu_->control("DELETE", "/log");
  // `after` lets the emulator carry out the move before it reports the failure.
  emu_->add_fault({{"method", "MoveBookmark"}, {"code", "UNAVAILABLE"}, {"after", true}});
  auto moved = run(ll->move_bookmark("acme", "site", "main", RevTarget::change(change)));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(ref()["target"], target["commit"]);
  // Two requests, one step: if the sequence was 5, the first request expects 5 and moves it to 6;
  // the retry expects 5 again and is refused, so the sequence ends at 6 and not 7.
  EXPECT_EQ(ref()["update_seq"], before["update_seq"].get<int>() + 1);
  auto moves = emu_->request_log("MoveBookmark");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1]["status"], 10);  // ABORTED: the sequence sent again was stale
}

TEST_F(ChangesTest, SwitchResetsDescendantsAndKeepsTheRoot) {
  auto hook = std::make_shared<testing::RecordingInvalidator>();
  auto ll = make_ll(config(), hook);
  auto root = root_of(*ll);
  auto dir = look(*ll, root.guard, "dir");
  auto file = look(*ll, dir.guard, "b.txt");
  const uint64_t old_dir = dir.attr.ino, old_file = file.attr.ino;
  // A descendant nobody holds: looked up, then let go.
  uint64_t dropped = look(*ll, root.guard, "a.txt").attr.ino;
  // The guard was a temporary that died at the end of the statement above, and the entry went with
  // it. That is also why "a.txt" is missing from the expected notices below.
  EXPECT_FALSE(ll->has_entry(dropped));

  auto other = emu_->control("POST", "/repos/" + std::string(repo_["id"]) + "/changes",
                             {{"files", {{"dir/b.txt", "changed"}}}});
  auto switched =
      run(ll->edit_change("acme", "site", RevTarget::change(change_of(other["change_id"])), false));
  ASSERT_TRUE(switched) << switched.error().to_string();

  // Held descendants stay, stale; the root keeps its number and points at the new tree.
  EXPECT_TRUE(ll->entry_copy(old_dir)->stale);
  EXPECT_TRUE(ll->entry_copy(old_file)->stale);
  EXPECT_FALSE(ll->entry_copy(root.attr.ino)->stale);
  auto again = look(*ll, *ll->org_inode("acme"), "site");
  EXPECT_EQ(again.attr.ino, root.attr.ino);
  // The old directory inode is stale but still held, so the same name under the same root must get
  // a fresh number.
  auto new_dir = look(*ll, root.guard, "dir");
  EXPECT_NE(new_dir.attr.ino, old_dir);
  auto new_file = look(*ll, new_dir.guard, "b.txt");
  // "changed" has 7 bytes; the old "bee" would give 3.
  EXPECT_EQ(new_file.attr.size, 7u);

  // The hook heard the root, then each descendant's entry and inode.
  auto heard = hook->invalidations();
  std::vector<Invalidation> want = {
      Invalidation{Invalidation::Inode{root.attr.ino}},
      Invalidation{Invalidation::Entry{root.attr.ino, "dir"}},
      Invalidation{Invalidation::Inode{old_dir}},
      Invalidation{Invalidation::Entry{old_dir, "b.txt"}},
      Invalidation{Invalidation::Inode{old_file}},
  };
  // Notices from before the switch are skipped by searching for the root's; from there the order
  // must match exactly, parents ahead of their children.
  auto first = std::find(heard.begin(), heard.end(), want[0]);
  ASSERT_NE(first, heard.end());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), first));
}

TEST_F(ChangesTest, SwitchStoresBufferedWritesFirst) {
  auto ll = make_ll();
  auto root = root_of(*ll);
  auto file = look(*ll, root.guard, "a.txt");
  ASSERT_TRUE(run(ll->write(file.guard, 0, "ALPHA")));  // buffered, not uploaded
  EXPECT_EQ(count("ApplyOps"), 0u);
  auto made = run(ll->new_change("acme", "site", RevTarget::bookmark("main"), std::nullopt));
  ASSERT_TRUE(made) << made.error().to_string();
  // The bytes went into the change that was current before the switch.
  auto ops = emu_->request_log("ApplyOps");
  ASSERT_EQ(ops.size(), 1u);
  auto changes = emu_->request_log("CreateChange");
  ASSERT_GE(changes.size(), 1u);
  // `seq` orders requests across methods, so a smaller number proves the upload came before the
  // new change was created.
  EXPECT_LT(ops[0]["seq"].get<int>(), changes.back()["seq"].get<int>());

  // A failing upload fails the switch and keeps the bytes.
  auto again = look(*ll, root_of(*ll).guard, "a.txt");
  // The file is looked up again for this write because the switch above left the earlier inode
  // stale.
  ASSERT_TRUE(run(ll->write(again.guard, 0, "BETA")));
  emu_->add_fault({{"method", "ApplyOps"}, {"code", 9}});
  // Taken before the failing call, so the last check can show that the current change did not
  // move.
  auto current = run(ll->current_change("acme", "site"))->first;
  auto refused = run(ll->new_change("acme", "site", RevTarget::bookmark("main"), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(run(ll->current_change("acme", "site"))->first, current);
}

TEST_F(ChangesTest, MetadataKeysAndErrnos) {
  auto ll = make_ll();
  auto root = root_of(*ll);
  auto file = look(*ll, root.guard, "a.txt");

  auto reserved = run(ll->set_metadata(file.attr.ino, {sdk::XattrEntry{"repo", "x", 0}}));
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().to_string(), "posix errno 1");

  // One reserved key refuses the whole batch, even when it carries no value: "color" is not stored
  // either, and no request goes out.
  EXPECT_FALSE(run(ll->set_metadata(file.attr.ino, {sdk::XattrEntry{"color", "red", 0},
                                                    sdk::XattrEntry{"org", std::nullopt, 0}})));
  EXPECT_EQ(count("SetXattrs"), 0u);
  ASSERT_TRUE(run(ll->set_metadata(file.attr.ino, {sdk::XattrEntry{"color", "red", 0}})));
  auto got = run(ll->get_metadata(file.attr.ino));
  ASSERT_TRUE(got);
  // "org" and "repo" were never stored; the layer adds them to what the service returns, which is
  // why they are reserved.
  EXPECT_EQ(*got, (data::XattrMap{{"color", "red"}, {"org", "acme"}, {"repo", "site"}}));

  emu_->control("DELETE", "/log");
  const uint64_t org_ino = *ll->org_ino("acme");
  // The organization and the mount root are answered from the layer's own knowledge, without a
  // GetXattrs request.
  EXPECT_EQ(*run(ll->get_metadata(org_ino)), (data::XattrMap{{"org", "acme"}}));
  EXPECT_TRUE(run(ll->get_metadata(kRootIno))->empty());
  EXPECT_EQ(count("GetXattrs"), 0u);
  // Even an empty list is refused here: an organization takes no metadata at all. Errno 95 is
  // EOPNOTSUPP on Linux.
  EXPECT_EQ(run(ll->set_metadata(org_ino, {})).error().to_string(), "posix errno 95");
  auto on_root = run(ll->get_metadata(root.attr.ino));
  ASSERT_TRUE(on_root);
  // The repository root is the empty path (proto3 leaves an empty text out).
  EXPECT_EQ(emu_->request_log("GetXattrs").at(0)["request"].value("path", std::string()), "");

  // Pairs the service's status code with the errno the caller must see. Several codes may share
  // one errno: 7 and 16 both give EPERM, 9 and 12 both give EIO.
  const struct {
    int code, err;
  } table[] = {{3, EINVAL}, {5, ENODATA}, {6, EEXIST}, {7, EPERM},
               {11, E2BIG}, {16, EPERM},  {9, EIO},    {12, EIO}};
  for (const auto& c : table) {
    emu_->add_fault({{"method", "GetXattrs"}, {"code", c.code}});
    auto failed = run(ll->get_metadata(file.attr.ino));
    ASSERT_FALSE(failed) << c.code;
    EXPECT_EQ(failed.error().to_string(), "posix errno " + std::to_string(c.err)) << c.code;
  }
}

// A backend whose document generation the test moves: the remote-update watcher's source.
class SignallingBackend final : public testing::ForwardingBackend {
 public:
  explicit SignallingBackend(std::shared_ptr<data::Backend> inner)
      : ForwardingBackend(std::move(inner)), channel_(runtime::make_watch<uint64_t>(0)) {}
  // Increments before sending, so the first signal carries 1 and differs from the channel's
  // initial 0.
  void signal() { channel_.first.send(++generation_); }

  bool is_cacheable() const override { return true; }
  // Hands out a copy of the receiver; the original stays in `channel_` beside its sender.
  std::optional<runtime::WatchReceiver<uint64_t>> remote_updates() override {
    return channel_.second;
  }
  // No event stream is offered, so the watch channel is the only way this backend announces an
  // update.
  std::optional<runtime::BroadcastReceiver<data::MpEvent>> subscribe() override {
    return std::nullopt;
  }

 private:
  std::pair<runtime::WatchSender<uint64_t>, runtime::WatchReceiver<uint64_t>> channel_;
  uint64_t generation_ = 0;
};

TEST_F(ChangesTest, RemoteUpdatesResetTheRepositoryWithoutKeepingTheLayerAlive) {
  auto ll = make_ll();
  std::shared_ptr<SignallingBackend> backend;
  // The connector keeps a reference to `backend`, so that local must outlive any call that may
  // connect.
  ll->data()->set_mp_connector(
      [&](std::string, base::SecretString, std::shared_ptr<data::Backend> sp)
          -> asio::awaitable<data::DataResult<std::shared_ptr<data::Backend>>> {
        backend = std::make_shared<SignallingBackend>(std::move(sp));
        co_return backend;
      });
  const auto head = change_of(repo_["head_change_id"]);
  // Passing true makes the layer run the connector, which fills `backend`; it is null until then.
  ASSERT_TRUE(run(ll->edit_change("acme", "site", RevTarget::change(head), true)));
  ASSERT_TRUE(backend);
  EXPECT_TRUE(ll->is_multiplayer("acme", "site"));

  {
    // The guards live in this inner scope so they are gone before the layer is dropped. While
    // held, `dir` keeps its entry in the table, where it can be seen turning stale.
    auto root = root_of(*ll);
    auto dir = look(*ll, root.guard, "dir");
    backend->signal();
    // The reset happens in the background, so this polls for up to 200 × 10 ms, about two seconds,
    // and stops as soon as the entry is stale.
    for (int i = 0; i < 200 && !ll->entry_copy(dir.attr.ino)->stale; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ll->entry_copy(dir.attr.ino)->stale);
  }

  // The watcher holds the layer weakly: dropping the last owner frees it.
  std::weak_ptr<TolvLL> weak = ll;
  ll.reset();
  // Polls again because background work may still hold the layer for a moment after the test lets
  // go.
  for (int i = 0; i < 200 && !weak.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(weak.expired());
  backend->signal();  // the watcher wakes, finds the layer gone and ends
}

}  // namespace
}  // namespace tolv::ll

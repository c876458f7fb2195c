// File content in the inode layer against the emulator: where writes and truncations land by
// backing, read-only repositories, concurrent writers, creating files and directories, and
// bringing inodes up to new snapshots.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "ll/test_support.hpp"

namespace tolv::ll {
namespace {

using nlohmann::json;
using testing::LlSuite;

// Each test seeds a fresh repository through site(), drives TolvLL coroutines to completion with
// run, then compares three views: the inode entry, the bytes read through a handle, and what the
// emulator stored or logged. The helpers throw on failure because gtest's ASSERT macros work only
// in functions returning void.
class FileContent : public LlSuite {
 protected:
  // Members are destroyed in reverse order, so the root guard goes before this reference to the
  // TolvLL that issued it. Keep ll first. Tests hold their own guards in locals declared after the
  // Site for the same order.
  struct Site {
    std::shared_ptr<TolvLL> ll;
    GuardedAttr root;
    std::string id;
  };

  // Repository "site": two tracked files at two depths, ignore rules for "*.log" and "build/",
  // and a committed file those rules match.
  Site site(base::FsConfig c) {
    const json rec = seed("site", {{"a.txt", "0123456789"},
                                   {"dir/b.txt", "bee"},
                                   {"dir/c.txt", "sea"},
                                   {".gitignore", "*.log\nbuild/\n"},
                                   {"keep.log", "committed log"}});
    auto ll = make_ll(std::move(c));
    auto root = open_root(*ll, "site");
    return Site{std::move(ll), std::move(root), rec["id"]};
  }
  Site site() { return site(config()); }
  // The entry's name has to match the repository that site() seeds, otherwise the read-only
  // setting would not apply to it.
  base::FsConfig read_only_config() {
    base::FsConfig c = config();
    c.orgs[0].repos.push_back(base::RepoConfig{"site", std::nullopt, true});
    return c;
  }

  // Looks the name up in the tree the directory inode currently holds, so the directory must have
  // a tree-backed entry. The item is returned by value because the listing dies with this call.
  data::TreeItem listed(TolvLL& ll, const InodeGuard& dir, const std::string& name) {
    auto tree = ll.entry_copy(dir.addr())->backing.tree_id();
    auto items = run(ll.data()->list_tree("acme", "site", *tree));
    for (const auto& item : *items) {
      if (item.name == name) return item;
    }
    throw std::runtime_error("not listed: " + name);
  }
  // The committed "keep.log", placed as lookup places an ignored entry.
  GuardedAttr ignored_committed(Site& s) {
    // The inode starts out pointing at the committed object and carrying its size, with no
    // ephemeral node yet. That is the state in which a first change has to copy the bytes.
    data::TreeItem item = listed(*s.ll, s.root.guard, "keep.log");
    return add_child(*s.ll, s.root.guard, "keep.log", InodeBacking::ignored(item.object),
                     InodeType::File, item.size);
  }

  // Opens with flags 0, so looking at the content never truncates it, and reads at most 1 MiB in
  // one call. Each call opens another handle, which matters to tests that compare fh numbers.
  std::string content(TolvLL& ll, const InodeGuard& file) {
    auto handle = run(ll.open(file, 0));
    if (!handle) throw std::runtime_error("open: " + handle.error().to_string());
    auto bytes = run(ll.read(*handle, 0, 1u << 20));
    if (!bytes) throw std::runtime_error("read: " + bytes.error().to_string());
    return *bytes;
  }
  // The size recorded in the entry, which is kept apart from the bytes. Tests check it next to
  // content() to catch the two drifting apart.
  uint64_t size_of(TolvLL& ll, const InodeGuard& g) { return ll.entry_copy(g.addr())->size; }

  // The active change as the emulator holds it.
  json service_change(Site& s) {
    // TolvLL supplies only the id of the change; the body comes straight from the emulator, so a
    // stale local view cannot make a check pass.
    auto change = run(s.ll->current_change("acme", "site"));
    return emu_->control("GET", "/repos/" + s.id + "/changes/" + change->first.to_string());
  }
  // Goes from path to object id to blob. An absent path gives a marker string instead of an
  // exception, so a comparison fails with a readable message.
  std::string service_file(Site& s, const std::string& path) {
    const json files = service_change(s)["files"];
    if (!files.contains(path)) return "<missing>";
    auto bytes =
        run(s.ll->data()->read_blob("acme", "site", testing::oid_of_hex(files[path]["oid"]), 0, 0));
    return *bytes;
  }
  // Counts from the last time the log was cleared. Tests that care only about later requests send
  // DELETE /log once their setup is done.
  size_t count(std::string_view method) { return emu_->request_log(method).size(); }

  template <class T>
  std::vector<T> run_all(std::vector<asio::awaitable<T>> tasks) {
    // Awaitables do nothing until spawned, so all are spawned before the first wait; getting each
    // result right after its spawn would run them one by one. Futures keep the input order, so
    // out[i] belongs to tasks[i], and get() rethrows what a task threw.
    std::vector<std::future<T>> futures;
    for (auto& t : tasks) {
      futures.push_back(asio::co_spawn(rt_->executor(), std::move(t), asio::use_future));
    }
    std::vector<T> out;
    for (auto& f : futures) out.push_back(f.get());
    return out;
  }
};

// Uses the count constructor because a literal such as "\0\0" would end at its first NUL when
// converted to a string.
std::string zeros(size_t n) { return std::string(n, '\0'); }

// ---- writes, truncations and reads by backing ----

TEST_F(FileContent, TrackedFilesChangeOnlyTheirBufferSeededWithTheStoredContent) {
  Site s = site();
  auto a = add_listed(*s.ll, s.root.guard, "a.txt");
  emu_->control("DELETE", "/log");

  auto n = run(s.ll->write(a.guard, 4, "XY"));
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(content(*s.ll, a.guard), "0123XY6789");
  EXPECT_EQ(size_of(*s.ll, a.guard), 10u);  // a write inside the file keeps its size
  // Offset 12 lies two bytes past the ten-byte end, so bytes 10 and 11 must read as zeros and the
  // file grows to 13 bytes.
  ASSERT_TRUE(run(s.ll->write(a.guard, 12, "!")));
  EXPECT_EQ(content(*s.ll, a.guard), "0123XY6789" + zeros(2) + "!");
  ASSERT_TRUE(run(s.ll->truncate(a.guard, 4)));
  EXPECT_EQ(size_of(*s.ll, a.guard), 4u);
  // Growing after a shrink has to expose zeros. If the buffer kept the cut bytes, "XY67" would
  // reappear here.
  ASSERT_TRUE(run(s.ll->truncate(a.guard, 8)));
  EXPECT_EQ(content(*s.ll, a.guard), "0123" + zeros(4));

  auto info = run(s.ll->file_wal()->entry_info(a.guard.addr()));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->dirty);
  // Two writes and two truncations make four; the reads in between do not raise the generation.
  EXPECT_EQ(info->generation, 4u);
  EXPECT_EQ(count("ApplyOps"), 0u);  // nothing is uploaded before a flush
}

TEST_F(FileContent, AnIgnoredCommittedFileIsCopiedOnItsFirstChange) {
  Site s = site();
  auto log = ignored_committed(s);
  // Taken before the write, so the original blob can still be read by its id once the inode has
  // moved to its own copy.
  const base::CommitId committed =
      std::get<TreeBlob>(listed(*s.ll, s.root.guard, "keep.log").object).oid;

  // One byte at offset 0 shows that the whole content was copied first: the other twelve bytes can
  // only come from the committed blob.
  ASSERT_TRUE(run(s.ll->write(log.guard, 0, "L")));
  EXPECT_EQ(content(*s.ll, log.guard), "Lommitted log");
  auto backing = s.ll->entry_copy(log.guard.addr())->backing;
  ASSERT_TRUE(backing.ephemeral_node());
  EXPECT_EQ(*run(s.ll->data()->read_blob("acme", "site", committed, 0, 0)), "committed log");
  EXPECT_EQ(count("ApplyOps"), 0u);
  // The second change works on the copy already made. Copying again from the commit would give
  // "com" instead of "Lom".
  ASSERT_TRUE(run(s.ll->truncate(log.guard, 3)));
  EXPECT_EQ(content(*s.ll, log.guard), "Lom");
}

TEST_F(FileContent, ATruncationOfAnIgnoredCommittedFileCopiesItToo) {
  Site s = site();
  auto log = ignored_committed(s);
  // Sixteen is three more than the 13 committed bytes, so the result is right only if the copy
  // happens before the file is extended.
  ASSERT_TRUE(run(s.ll->truncate(log.guard, 16)));
  EXPECT_EQ(content(*s.ll, log.guard), "committed log" + zeros(3));
  EXPECT_EQ(s.ll->entry_copy(log.guard.addr())->backing.ephemeral_node()->stat().mode, 0644);
}

TEST_F(FileContent, WhatCannotHoldBytesIsRefused) {
  Site s = site();
  auto dir = add_listed(*s.ll, s.root.guard, "dir");
  auto local = add_child(*s.ll, s.root.guard, "local.txt", InodeBacking::synthetic());
  struct Case {
    const InodeGuard* inode;
    std::string write_error;
    std::string truncate_error;
  };
  const std::vector<Case> cases = {
      {&dir.guard, "write called on a directory inode", "truncate called on a directory inode"},
      // Nothing would ever store the bytes of a file without repository object.
      {&local.guard, "write called on a local-only inode whose content is never stored",
       "truncate called on a local-only inode whose content is never stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write_error);
    auto w = run(s.ll->write(*c.inode, 0, "x"));
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().to_string().find(c.write_error), std::string::npos)
        << w.error().to_string();
    auto t = run(s.ll->truncate(*c.inode, 0));
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().to_string().find(c.truncate_error), std::string::npos);
  }
  // Refused changes leave the local-only file usable: it still opens and reads as empty.
  EXPECT_EQ(content(*s.ll, local.guard), "");
}

TEST_F(FileContent, ReadsEndAtTheContentAndOpenTruncatesOnlyWithOTrunc) {
  Site s = site();
  auto a = add_listed(*s.ll, s.root.guard, "a.txt");
  auto handle = run(s.ll->open(a.guard, 0));
  ASSERT_TRUE(handle);
  // A read is clipped at the end of the content: from offset 8 of 10 only two bytes remain.
  // Starting exactly at the end gives an empty result, not an error.
  EXPECT_EQ(*run(s.ll->read(*handle, 8, 100)), "89");
  EXPECT_EQ(*run(s.ll->read(*handle, 10, 100)), "");
  EXPECT_EQ(*run(s.ll->read(*handle, 3, 0)), "");
  auto second = run(s.ll->open(a.guard, 0x400));  // O_APPEND changes nothing
  EXPECT_EQ(second->fh, handle->fh + 1);
  EXPECT_EQ(size_of(*s.ll, a.guard), 10u);
  // 0x200 is O_TRUNC on Linux. The recorded size drops to zero during the open itself, without any
  // write.
  ASSERT_TRUE(run(s.ll->open(a.guard, 0x200)));
  EXPECT_EQ(size_of(*s.ll, a.guard), 0u);
  EXPECT_EQ(content(*s.ll, a.guard), "");
}

// ---- read-only repositories ----

TEST_F(FileContent, AReadOnlyRepositoryRefusesEveryTrackedChangeBeforeBufferingIt) {
  Site s = site(read_only_config());
  // Placed with the entry's own read-only flag clear: the data layer's word decides.
  auto a = add_listed(*s.ll, s.root.guard, "a.txt");
  auto log = ignored_committed(s);
  ASSERT_FALSE(s.ll->entry_copy(a.guard.addr())->read_only);
  emu_->control("DELETE", "/log");
  const std::string refused = "repo is read-only";

  EXPECT_EQ(run(s.ll->write(a.guard, 0, "x")).error().to_string(), refused);
  EXPECT_EQ(run(s.ll->truncate(a.guard, 0)).error().to_string(), refused);
  EXPECT_EQ(run(s.ll->append(a.guard, "x")).error().to_string(), refused);
  EXPECT_FALSE(run(s.ll->file_wal()->entry_info(a.guard.addr())));  // nothing buffered
  // Matching an ignore rule does not help a file whose bytes are still the committed ones. The
  // refusal comes before the copy, so the backing has no ephemeral node afterwards.
  EXPECT_EQ(run(s.ll->write(log.guard, 0, "x")).error().to_string(), refused);
  EXPECT_FALSE(s.ll->entry_copy(log.guard.addr())->backing.ephemeral_node());
  EXPECT_EQ(run(s.ll->create(s.root.guard, "new.txt", 0644)).error().to_string(), refused);
  EXPECT_EQ(run(s.ll->mkdir(s.root.guard, "new", 0755)).error().to_string(), refused);

  // Ignored paths never reach the service, so they are made and written all the same.
  auto made = run(s.ll->create(s.root.guard, "new.log", 0644));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_TRUE(made->attr.itype == InodeType::File);
  ASSERT_TRUE(run(s.ll->write(made->guard, 0, "local")));
  EXPECT_EQ(content(*s.ll, made->guard), "local");
  ASSERT_TRUE(run(s.ll->mkdir(s.root.guard, "build", 0755)));
  // The log was cleared before the first refused call, so this covers both the refusals and the
  // ignored paths that succeeded.
  for (const auto& r : emu_->request_log()) {
    const std::string method = r["method"];
    EXPECT_TRUE(method != "ApplyOps" && method != "CreateChange" && method != "SnapshotChange")
        << method;
  }
}

// ---- concurrent writers ----

TEST_F(FileContent, ConcurrentAppendsAndFirstWritesAllLand) {
  Site s = site();
  auto a = add_listed(*s.ll, s.root.guard, "a.txt");
  auto log = ignored_committed(s);
  constexpr int kWriters = 16;
  std::vector<asio::awaitable<LlResult<uint32_t>>> appends;
  std::vector<asio::awaitable<LlResult<uint32_t>>> first_writes;
  for (int i = 0; i < kWriters; ++i) {
    appends.push_back(s.ll->append(a.guard, "<" + std::to_string(i) + ">"));
    // Each writer's byte at its own offset past the committed content.
    first_writes.push_back(s.ll->write(log.guard, 13 + i, std::string(1, char('a' + i))));
  }
  // The appends finish before the first writes start; the race is within each batch, not between
  // them.
  for (auto& r : run_all(std::move(appends))) ASSERT_TRUE(r) << r.error().to_string();
  for (auto& r : run_all(std::move(first_writes))) ASSERT_TRUE(r) << r.error().to_string();

  const std::string appended = content(*s.ll, a.guard);
  // Starts from the ten seeded bytes. Ten chunks of three characters and six of four add 54,
  // giving 64. The order of the chunks is left open, but each must be intact.
  size_t expected = 10;
  for (int i = 0; i < kWriters; ++i) {
    const std::string chunk = "<" + std::to_string(i) + ">";
    expected += chunk.size();
    EXPECT_NE(appended.find(chunk), std::string::npos) << chunk;
  }
  EXPECT_EQ(appended.size(), expected);
  EXPECT_EQ(size_of(*s.ll, a.guard), expected);
  EXPECT_EQ(content(*s.ll, log.guard), "committed logabcdefghijklmnop");
}

// ---- creating ----

TEST_F(FileContent, ACreatedFileIsUploadedEmptyAndTrackedByTheIdOfItsNewTree) {
  Site s = site();
  auto dir = add_listed(*s.ll, s.root.guard, "dir");
  // Remembered before the create, so the test can tell that the directory's tree id really moved.
  const auto dir_tree = s.ll->entry_copy(dir.guard.addr())->backing.tree_id();
  emu_->control("DELETE", "/log");

  auto made = run(s.ll->create(dir.guard, "new.txt", 0644));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(count("ApplyOps"), 1u);
  EXPECT_EQ(count("SnapshotChange"), 1u);
  const json file = service_change(s)["files"]["dir/new.txt"];
  // The emulator reports git modes as decimal numbers whose digits read as octal, hence 100644
  // without a leading zero.
  EXPECT_EQ(file["mode"], 100644);
  const InodeEntry e = *s.ll->entry_copy(made->guard.addr());
  EXPECT_EQ(e.size, 0u);
  EXPECT_EQ(e.crtime, e.mtime);
  EXPECT_TRUE(e.itype == InodeType::File);
  EXPECT_EQ(std::get<TreeBlob>(*e.backing.tracked_target()).oid, testing::oid_of_hex(file["oid"]));
  EXPECT_EQ(made->attr, e.attr());
  // The directories on the way hold the new trees.
  EXPECT_NE(s.ll->entry_copy(dir.guard.addr())->backing.tree_id(), dir_tree);
  EXPECT_EQ(s.ll->entry_copy(s.root.guard.addr())->backing.tree_id(),
            *run(s.ll->data()->resolve_root_tree("acme", "site")));
  EXPECT_EQ(made->handle.guard.addr(), made->guard.addr());
  // Creating already opened one handle, so the next open takes the number right after it.
  EXPECT_EQ(run(s.ll->open(made->guard, 0))->fh, made->handle.fh + 1);
}

TEST_F(FileContent, ModesOnCreate) {
  Site s = site();
  struct Case {
    uint32_t mode;
    uint16_t perm;
    int git_mode;
  };
  // A single execute bit decides the outcome: 0001 becomes 0755 and 100755, while 0600 widens to
  // 0644 and 100644.
  const std::vector<Case> files = {
      {0644, 0644, 100644}, {0600, 0644, 100644}, {0700, 0755, 100755},
      {0755, 0755, 100755}, {0001, 0755, 100755},
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = "f" + std::to_string(i);
    auto made = run(s.ll->create(s.root.guard, name, files[i].mode));
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(made->attr.perm, files[i].perm) << name;
    EXPECT_EQ(service_change(s)["files"][name]["mode"], files[i].git_mode) << name;
  }
  // File type bits are dropped, so 040755 becomes 0755, but the sticky bit of 01777 survives.
  const std::vector<std::pair<uint32_t, uint16_t>> dirs = {
      {0755, 0755}, {040755, 0755}, {01777, 01777}};
  for (size_t i = 0; i < dirs.size(); ++i) {
    auto made = run(s.ll->mkdir(s.root.guard, "d" + std::to_string(i), dirs[i].first));
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(made->attr.perm, dirs[i].second);
    // Git trees cannot record an empty directory, so a new one is synthetic in the inode layer and
    // found by path in the ephemeral tree.
    EXPECT_TRUE(std::holds_alternative<InodeBacking::Synthetic>(
        s.ll->entry_copy(made->guard.addr())->backing.v));
    EXPECT_TRUE(s.ll->ephemeral().resolve("acme", "site", "d" + std::to_string(i)));
  }
}

TEST_F(FileContent, RacingCreatorsOfOneIgnoredNameShareOneNode) {
  Site s = site();
  std::vector<asio::awaitable<LlResult<CreatedFile>>> creates;
  std::vector<asio::awaitable<LlResult<GuardedAttr>>> mkdirs;
  for (int i = 0; i < 8; ++i) {
    creates.push_back(s.ll->create(s.root.guard, "race.log", 0644));
    mkdirs.push_back(s.ll->mkdir(s.root.guard, "build", 0755));
  }
  auto files = run_all(std::move(creates));
  auto dirs = run_all(std::move(mkdirs));
  // Losing the race is not an error: all eight creators succeed and get the same inode address.
  for (auto& f : files) {
    ASSERT_TRUE(f) << f.error().to_string();
    EXPECT_EQ(f->guard.addr(), files[0]->guard.addr());
  }
  // Bytes written through the inode are the bytes the ephemeral tree holds.
  ASSERT_TRUE(run(s.ll->write(files[0]->guard, 0, "kept")));
  auto node = s.ll->ephemeral().resolve("acme", "site", "race.log");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->stat().size, 4u);

  auto made = run(s.ll->create(dirs[0]->guard, "out.log", 0644));
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_TRUE(s.ll->ephemeral().resolve("acme", "site", "build/out.log"));
}

// ---- object ids along a path ----

TEST_F(FileContent, UpdatingAlongAPathFindsTheEntryOrPreservesPrunedDirectories) {
  Site s = site();
  auto dir = add_listed(*s.ll, s.root.guard, "dir");
  // Another writer's edit of the head change; its tree lists the new file.
  const json repo = emu_->control("GET", "/repos/" + s.id);
  const std::string head = repo["changes"][0];
  // This edit goes around TolvLL, so its inodes still hold the old trees until update_path_oids is
  // given the new root tree.
  json edited = emu_->control("POST", "/repos/" + s.id + "/changes/" + head + "/edit",
                              {{"files", {{"dir/new.txt", "n"}}}});
  const base::CommitId tree = testing::oid_of_hex(edited["tree"]);
  // The outer result reports failure; the inner optional says whether the name is a file in the
  // new tree. Entries from the root down to the directory are moved to their new trees on the way.
  auto found = run(s.ll->update_path_oids(dir.guard.addr(), "new.txt", tree));
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, testing::oid_of_hex(edited["files"]["dir/new.txt"]["oid"]));
  EXPECT_EQ(s.ll->entry_copy(s.root.guard.addr())->backing.tree_id(), tree);
  // A missing name and a name that is a directory both succeed with an empty optional.
  EXPECT_EQ(*run(s.ll->update_path_oids(dir.guard.addr(), "absent", tree)), std::nullopt);
  EXPECT_EQ(*run(s.ll->update_path_oids(s.root.guard.addr(), "dir", tree)), std::nullopt);

  // Removing every file of "dir" prunes it: it stays as a local directory.
  edited = emu_->control("POST", "/repos/" + s.id + "/changes/" + head + "/edit",
                         {{"delete", {"dir/b.txt", "dir/c.txt", "dir/new.txt"}}});
  const base::CommitId pruned = testing::oid_of_hex(edited["tree"]);
  // Asking for a named entry means it was just written, so a missing directory is an error.
  // Passing nullopt below stands for a removal, where the same situation is expected and turns the
  // directory into a local one.
  auto named = run(s.ll->update_path_oids(dir.guard.addr(), "b.txt", pruned));
  ASSERT_FALSE(named);
  EXPECT_NE(
      named.error().to_string().find("update_path_oids: directory missing from just-written tree"),
      std::string::npos);
  auto removal = run(s.ll->update_path_oids(dir.guard.addr(), std::nullopt, pruned));
  ASSERT_TRUE(removal) << removal.error().to_string();
  EXPECT_EQ(*removal, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<InodeBacking::Synthetic>(
      s.ll->entry_copy(dir.guard.addr())->backing.v));
  auto kept = s.ll->ephemeral().resolve("acme", "site", "dir");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->stat().kind, InodeType::Directory);
}

TEST_F(FileContent, AnOlderSnapshotNeverReplacesTheTreesOfANewerOne) {
  Site s = site();
  auto dir = add_listed(*s.ll, s.root.guard, "dir");
  auto b = add_listed(*s.ll, dir.guard, "b.txt");
  auto c = add_listed(*s.ll, dir.guard, "c.txt");
  ASSERT_TRUE(run(s.ll->write(b.guard, 0, "B")));
  ASSERT_TRUE(run(s.ll->write(c.guard, 0, "C")));
  // The first snapshot's walk waits on its first listing while the second one completes.
  emu_->add_fault({{"method", "ListTree"}, {"delay_ms", 400}});
  std::vector<asio::awaitable<LlResult<void>>> flushes;
  flushes.push_back(s.ll->flush_wal(b.guard));
  flushes.push_back(s.ll->flush_wal(c.guard));
  for (auto& r : run_all(std::move(flushes))) ASSERT_TRUE(r) << r.error().to_string();
  // Has to finish before the entries are inspected, since flushes returning does not by itself
  // mean the trees have settled.
  run(s.ll->stored_content_recorded());

  const base::CommitId latest = *run(s.ll->data()->resolve_root_tree("acme", "site"));
  EXPECT_EQ(s.ll->entry_copy(s.root.guard.addr())->backing.tree_id(), latest);
  auto root_items = run(s.ll->data()->list_tree("acme", "site", latest));
  for (const auto& item : *root_items) {
    if (item.name != "dir") continue;
    // Checking the root alone is not enough: a late walk could leave the new root above an older
    // "dir" tree.
    EXPECT_EQ(s.ll->entry_copy(dir.guard.addr())->backing.tree_id(),
              std::get<TreeTree>(item.object).oid);
  }
  EXPECT_EQ(service_file(s, "dir/b.txt"), "Bee");
  EXPECT_EQ(service_file(s, "dir/c.txt"), "Cea");
}

TEST_F(FileContent, AStaleFileIsNotUploaded) {
  Site s = site();
  auto a = add_listed(*s.ll, s.root.guard, "a.txt");
  ASSERT_TRUE(run(s.ll->write(a.guard, 0, "x")));
  // The guard is still held, so the address stays usable after the detach and can be matched in
  // the error text.
  s.ll->detach_inode(s.root.guard.addr(), "a.txt");
  emu_->control("DELETE", "/log");
  auto flushed = run(s.ll->flush_wal(a.guard));
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().to_string(),
            "inode " + std::to_string(a.guard.addr()) + " is stale (detached)");
  EXPECT_EQ(count("ApplyOps"), 0u);
  // New writes are refused with the same error as the flush, so a detached inode gathers no
  // further bytes.
  EXPECT_EQ(run(s.ll->write(a.guard, 0, "y")).error().to_string(),
            "inode " + std::to_string(a.guard.addr()) + " is stale (detached)");
}

}  // namespace
}  // namespace tolv::ll

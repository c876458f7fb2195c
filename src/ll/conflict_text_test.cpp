// Conflicted files (rendering shared by concurrent readers, retried after a failed side, the
// size they report), whole stored content by backing, and link targets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "conflicts/materialize.hpp"
#include "ll/test_support.hpp"

namespace tolv::ll {
namespace {

using testing::LlSuite;
using testing::oid_of_hex;
using testing::RecordingInvalidator;

std::string text_of(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The result is dereferenced unchecked, so callers must pass terms that can be rendered: one side
// more than bases. The callers here pass two sides and one base. The order of the sides counts,
// since the text lists them as given.
std::string rendered(std::vector<std::string_view> adds, std::vector<std::string_view> removes) {
  return *conflicts::materialize(adds, removes);
}

class ConflictText : public LlSuite {
 protected:
  // Repository "conf" with a change whose "c.txt" has sides "left", "right" and base "base";
  // its root opened, and the conflicted file placed as lookup places it.
  struct Conflicted {
    // Declared before the guards, so it is destroyed after them: members go in reverse order, and
    // the guards hold inodes of this instance's table.
    std::shared_ptr<TolvLL> ll;
    GuardedAttr root;
    GuardedAttr file;
    TreeConflict terms;
  };
  // The default listed size of 5 is deliberately not the length of the rendering, so a test can
  // tell a size taken from the table from one that was worked out. Tests that do not watch
  // invalidations leave the hook null.
  Conflicted conflicted(std::shared_ptr<KernelCacheInvalidator> hook = nullptr,
                        uint64_t listed_size = 5) {
    const std::string id = seed("conf", {{"plain.txt", "plain\n"}})["id"];
    // The reply names each term's blob by its hex id: the sides come back as "adds", the bases as
    // "removes".
    auto change = emu_->control(
        "POST", "/repos/" + id + "/changes",
        {{"conflicts",
          {{"c.txt",
            {{"sides", {"left\nsame\n", "right\nsame\n"}}, {"bases", {"base\nsame\n"}}}}}}});
    const auto& c = change["conflicts"][0];
    // Bases come first in this initializer and sides second, the reverse of the argument order of
    // conflict_text. Swapping them would give one side and two bases, which do not pair up.
    TreeConflict terms{{oid_of_hex(c["removes"][0])},
                       {oid_of_hex(c["adds"][0]), oid_of_hex(c["adds"][1])}};
    auto ll = make_ll(config(), std::move(hook));
    auto root = open_root(*ll, "conf");
    // The backing gets the terms as an lvalue because they are still needed for the returned
    // struct, which takes them by move below.
    auto file = add_child(*ll, root.guard, "c.txt", InodeBacking::tracked(terms), InodeType::File,
                          listed_size);
    return Conflicted{std::move(ll), std::move(root), std::move(file), std::move(terms)};
  }

  // Repeats the literals that conflicted() seeds, in the same order; a change to one must be made
  // to the other.
  static std::string expected_text() {
    return rendered({"left\nsame\n", "right\nsame\n"}, {"base\nsame\n"});
  }

  // Counts the fetches since the log was last cleared, so a test that expects an exact number
  // first sends DELETE to "/log".
  size_t blob_requests() { return emu_->request_log("GetBlob").size(); }
};

TEST_F(ConflictText, ConcurrentReadersShareOneRendering) {
  auto f = conflicted();
  emu_->control("DELETE", "/log");
  constexpr int kReaders = 8;
  std::vector<std::future<LlResult<cache::ConflictText>>> readers;
  for (int i = 0; i < kReaders; ++i) {
    // All eight are spawned before the first get() below, so they can overlap. Waiting for each
    // one before spawning the next would test only the cache and not the sharing of a rendering in
    // progress.
    readers.push_back(asio::co_spawn(
        rt_->executor(), f.ll->conflict_text(f.file.guard.addr(), f.terms.adds, f.terms.removes),
        asio::use_future));
  }
  for (auto& r : readers) {
    auto text = r.get();
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(**text, expected_text());
  }
  // Two sides and one base make 3. Eight readers that each fetched for themselves could make up to
  // 8 * 3 = 24.
  EXPECT_EQ(blob_requests(), 3u);  // each term's blob once
  // Served from the cache afterwards.
  ASSERT_TRUE(run(f.ll->conflict_text(f.file.guard.addr(), f.terms.adds, f.terms.removes)));
  EXPECT_EQ(blob_requests(), 3u);
}

TEST_F(ConflictText, AFailedSideFailsTheReadAndTheNextReadTriesAgain) {
  auto f = conflicted();
  // No "times" is given here, and the second read below gets through, so the fault is used up by
  // the first one.
  emu_->add_fault({{"method", "GetBlob"}, {"code", 5}, {"message", "blob is gone"}});
  auto failed = run(f.ll->conflict_text(f.file.guard.addr(), f.terms.adds, f.terms.removes));
  ASSERT_FALSE(failed);
  const std::string why = failed.error().to_string();
  EXPECT_NE(why.find("External error => fetch failed, source: "), std::string::npos) << why;
  EXPECT_NE(why.find("blob is gone"), std::string::npos) << why;

  // A failure must not be remembered under these terms: the same call, with the fault spent, has
  // to fetch again and succeed.
  auto again = run(f.ll->conflict_text(f.file.guard.addr(), f.terms.adds, f.terms.removes));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(**again, expected_text());
}

TEST_F(ConflictText, TheRenderingIsKeyedByTheTermsNotByTheInode) {
  auto f = conflicted();
  ASSERT_TRUE(run(f.ll->conflict_text(f.file.guard.addr(), f.terms.adds, f.terms.removes)));
  emu_->control("DELETE", "/log");
  // Another inode with the same terms (a copy of the file) is served without a fetch; the
  // same inode with other terms is rendered for those.
  auto copy = add_child(*f.ll, f.root.guard, "copy.txt", InodeBacking::tracked(f.terms));
  // A different inode number with equal terms. Were the number part of the key, this call would
  // fetch and the count below would not be 0.
  auto same = run(f.ll->conflict_text(copy.guard.addr(), f.terms.adds, f.terms.removes));
  ASSERT_TRUE(same);
  EXPECT_EQ(**same, expected_text());
  EXPECT_EQ(blob_requests(), 0u);
  // The same ids with the sides exchanged. A key that ignored their order would return the earlier
  // text, with "left" first, and the comparison below would fail.
  std::vector<base::CommitId> swapped = {f.terms.adds[1], f.terms.adds[0]};
  auto other = run(f.ll->conflict_text(f.file.guard.addr(), swapped, f.terms.removes));
  ASSERT_TRUE(other);
  EXPECT_EQ(**other, rendered({"right\nsame\n", "left\nsame\n"}, {"base\nsame\n"}));
}

TEST_F(ConflictText, TermsThatDoNotPairUpAreRefusedWithoutAFetch) {
  auto f = conflicted();
  emu_->control("DELETE", "/log");
  // The rule is sides = bases + 1. The cases have 0 sides for 0 bases (1 needed), 2 for 0 (1
  // needed) and 1 for 1 (2 needed), so there are both too few and too many.
  for (const auto& [adds, removes] :
       std::vector<std::pair<std::vector<base::CommitId>, std::vector<base::CommitId>>>{
           {{}, {}}, {f.terms.adds, {}}, {{f.terms.adds[0]}, f.terms.removes}}) {
    auto text = run(f.ll->conflict_text(f.file.guard.addr(), adds, removes));
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().to_string().find("expected one side more than bases"),
              std::string::npos);
  }
  EXPECT_EQ(blob_requests(), 0u);
}

TEST_F(ConflictText, AnInodeOutsideRepositoriesFailsBeforeTheCache) {
  auto f = conflicted();
  // The terms are valid ones, so the refusal can only come from the inode: the walk up from the
  // root finds no repository above it.
  auto text = run(f.ll->conflict_text(kRootIno, f.terms.adds, f.terms.removes));
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().to_string().find("walk-up reached None parent"), std::string::npos);
}

TEST_F(ConflictText, GetattrReportsTheRenderedLengthAndCorrectsTheTableOnce) {
  auto hook = std::make_shared<RecordingInvalidator>();
  auto f = conflicted(hook, 5);
  const uint64_t ino = f.file.guard.addr();
  auto attr = run(f.ll->getattr(f.file.guard));
  ASSERT_TRUE(attr) << attr.error().to_string();
  EXPECT_EQ(attr->size, expected_text().size());
  // The length is also written back over the listed 5, which is what lets the second getattr find
  // nothing to correct.
  EXPECT_EQ(f.ll->entry_copy(ino)->size, expected_text().size());
  // The kernel may hold the old size, so the correction has to be announced, once and for this
  // inode alone.
  EXPECT_EQ(hook->invalidations(), std::vector<Invalidation>{{Invalidation::Inode{ino}}});

  auto again = run(f.ll->getattr(f.file.guard));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size, expected_text().size());
  // Still the one from the first call. This differs from open, which invalidates a conflicted file
  // each time it is opened.
  EXPECT_EQ(hook->invalidations().size(), 1u);
}

TEST_F(ConflictText, AConflictedFileWithBufferedWritesReportsTheBufferedLength) {
  auto f = conflicted();
  const uint64_t ino = f.file.guard.addr();
  auto wal = f.ll->file_wal();
  // This goes to the write log directly. TolvLL::write would also set the size in the table, and
  // the test could then not tell which of the two getattr reports.
  ASSERT_TRUE(run(wal->write(ino, 0, {'a', 'b', 'c'})));  // seeded with the rendering first
  // Writing three bytes at 0 leaves the rest of the seeded rendering behind them; the cut leaves
  // just "abc".
  ASSERT_TRUE(run(wal->truncate(ino, 3)));
  auto attr = run(f.ll->getattr(f.file.guard));
  ASSERT_TRUE(attr) << attr.error().to_string();
  EXPECT_EQ(attr->size, 3u);
}

TEST_F(ConflictText, AFailedRenderingFailsGetattr) {
  auto f = conflicted();
  // One failure for each of the three terms, so no fetch gets through in whatever order they are
  // sent.
  emu_->add_fault({{"method", "GetBlob"}, {"code", 5}, {"times", 3}});
  EXPECT_FALSE(run(f.ll->getattr(f.file.guard)));
}

// Each path call lets its inode go, and a stat or read of a conflicted file looks it up anew: the
// text it shows stays rendered all the same, as long as the conflict is the same. One small
// text, and one heavier than an eighth of the cache's memory.
TEST_F(ConflictText, ARenderingOutlivesItsInodesAndIsNotMadeAgain) {
  const std::string id = seed("conf", {{"plain.txt", "plain\n"}})["id"];
  std::string left, right, base;
  // Each line differs between the three texts. With the numbers and newlines taking 108,890 bytes,
  // left and base come to 208,890 bytes each and right to 228,890.
  for (int i = 0; i < 20000; ++i) {
    const std::string n = std::to_string(i) + "\n";
    left += "left " + n;
    right += "right " + n;
    base += "base " + n;
  }
  auto change = emu_->control(
      "POST", "/repos/" + id + "/changes",
      {{"conflicts",
        {{"c.txt", {{"sides", {"left\nsame\n", "right\nsame\n"}}, {"bases", {"base\nsame\n"}}}},
         {"big.txt", {{"sides", {left, right}}, {"bases", {base}}}}}}});
  auto fs = make_fs();
  ASSERT_TRUE(run(fs->edit_change(
      "acme", "conf",
      base::RevTarget::change(*base::ChangeId::parse(change["change_id"].get<std::string>())),
      false)));
  auto& conflicts = *fs->ll()->conflicts();
  // Checks the premise: the text must outweigh one shard's even share of the memory, or the big
  // file would test nothing that the small one does not.
  ASSERT_GT(rendered({left, right}, {base}).size(), conflicts.capacity() / cache::kMemoryShards);
  for (const auto& c : change["conflicts"]) {
    const std::string path = "/acme/conf/" + c["path"].get<std::string>();
    const auto key =
        cache::ConflictKey::of(std::vector{oid_of_hex(c["adds"][0]), oid_of_hex(c["adds"][1])},
                               std::vector{oid_of_hex(c["removes"][0])});
    auto first = run(fs->stat(path));
    ASSERT_TRUE(first) << first.error().to_string();
    // Looked up only after stat has returned and let its inode go, so a text found here is held by
    // the cache itself.
    auto text = conflicts.get_memory(key);
    ASSERT_TRUE(text) << path << ": the rendering went with the inode";
    EXPECT_EQ(first->size, (*text)->size());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(run(fs->stat(path))->size, (*text)->size());
      EXPECT_EQ(*run(fs->read_file(path)), **text);
    }
    // The very text rendered first: nothing rendered it again.
    EXPECT_EQ(conflicts.get_memory(key), text) << path;
  }
}

// A text heavier than the conflicts cache's whole memory is not kept, nor are sides heavier than
// what the blobs cache keeps in memory: a read renders such a file again, but its length, which
// is all a stat needs, is known from the first rendering on.
TEST_F(ConflictText, TheLengthOfATextTooLargeToKeepIsKnownWithoutRenderingAgain) {
  const std::string id = seed("conf", {{"plain.txt", "plain\n"}})["id"];
  std::string left, right, base;
  for (int i = 0; i < 30000; ++i) {
    const std::string n = std::to_string(i) + "\n";
    left += "left " + n;
    right += "right " + n;
    base += "base " + n;
  }
  auto change =
      emu_->control("POST", "/repos/" + id + "/changes",
                    {{"conflicts", {{"big.txt", {{"sides", {left, right}}, {"bases", {base}}}}}}});
  auto c = config();
  // One MiB for the caches together. The two size assertions below confirm that this is small
  // enough for the texts built above, should the cache's shares or limits change.
  c.cache.memory = 1ull << 20;
  auto fs = run(TolvFs::create(c, next_options()));
  ASSERT_TRUE(fs) << fs.error().to_string();
  ASSERT_TRUE(run((*fs)->edit_change(
      "acme", "conf",
      base::RevTarget::change(*base::ChangeId::parse(change["change_id"].get<std::string>())),
      false)));
  const std::string text = rendered({left, right}, {base});
  ASSERT_GT(text.size(), (*fs)->ll()->conflicts()->capacity());
  ASSERT_GT(base.size(), (*fs)->ll()->data()->blob_memory_entry_limit());

  emu_->control("DELETE", "/log");
  EXPECT_EQ(run((*fs)->stat("/acme/conf/big.txt"))->size, text.size());
  // The first stat has to render in order to learn the length, which costs one fetch for each
  // term.
  EXPECT_EQ(blob_requests(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run((*fs)->stat("/acme/conf/big.txt"))->size, text.size());
  EXPECT_EQ(blob_requests(), 3u);
  // Fetches are not counted after this read, because it is allowed to render again; only the text
  // has to be right.
  EXPECT_EQ(*run((*fs)->read_file("/acme/conf/big.txt")), text);
}

class StoredContent : public LlSuite {};

TEST_F(StoredContent, EachBackingGivesItsWholeContent) {
  seed("site", {{"a.txt", "committed\n"}, {"dir/x", "x"}, {"link", {{"symlink", "dir/x"}}}});
  auto ll = make_ll();
  auto root = open_root(*ll, "site");
  auto file = add_listed(*ll, root.guard, "a.txt");
  auto dir = add_listed(*ll, root.guard, "dir");
  const TreeRef blob =
      std::get<InodeBacking::Tracked>(ll->entry_copy(file.guard.addr())->backing.v).target;
  // One node serves two cases below: as an ephemeral file's own content, and as the local copy of
  // an ignored committed file.
  auto heap_file = storage::EphemeralNode::new_file(ll->ephemeral().heap(),
                                                    std::vector<uint8_t>{'e', 'p', 'h'}, 0644);
  ASSERT_TRUE(heap_file);
  // The target still names the committed blob while the copy holds "eph". The copy has to win, or
  // the last case would read "committed\n".
  auto ignored_copy = InodeBacking::ignored(blob);
  std::get<InodeBacking::Ignored>(ignored_copy.v).copy = *heap_file;

  auto synthetic = add_child(*ll, root.guard, "local", InodeBacking::synthetic());
  auto eph_dir = add_child(*ll, root.guard, "edir",
                           InodeBacking::ephemeral(storage::EphemeralNode::new_dir(0755)),
                           InodeType::Directory);
  auto eph_file = add_child(*ll, root.guard, "efile", InodeBacking::ephemeral(*heap_file));
  auto ignored = add_child(*ll, root.guard, "ign", InodeBacking::ignored(blob));
  auto ignored_with_copy = add_child(*ll, root.guard, "ign2", std::move(ignored_copy));

  // Buffered bytes of the tracked file are not its stored content.
  auto wal = ll->file_wal();
  // Written to the log and not flushed. An ordinary read would now start with 'Z', while
  // read_full_blob must still give "committed\n".
  ASSERT_TRUE(run(wal->write(file.guard.addr(), 0, {'Z'})));

  struct Case {
    const GuardedAttr* inode;
    // Empty means that the call succeeds and answers that there is no stored content, which is not
    // the same as an error.
    std::optional<std::string> content;
  };
  for (const Case& c :
       {Case{&file, "committed\n"}, Case{&synthetic, std::nullopt}, Case{&eph_dir, std::nullopt},
        Case{&eph_file, "eph"}, Case{&ignored, "committed\n"}, Case{&ignored_with_copy, "eph"}}) {
    auto got = run(ll->read_full_blob(c.inode->guard.addr()));
    ASSERT_TRUE(got) << got.error().to_string();
    if (c.content) {
      ASSERT_TRUE(*got);
      EXPECT_EQ(text_of(**got), *c.content);
    } else {
      EXPECT_FALSE(*got);
    }
  }

  // A committed directory is an error, whereas the ephemeral directory above answered with no
  // content.
  auto directory = run(ll->read_full_blob(dir.guard.addr()));
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().to_string().find("read_full_blob called on a directory inode"),
            std::string::npos);
  // No bases and one side do pair up (1 = 0 + 1), so it is the ignored backing that gets refused
  // and not the terms.
  auto ignored_conflict = add_child(*ll, root.guard, "ignc",
                                    InodeBacking::ignored(TreeConflict{{}, {base::CommitId()}}));
  auto refused = run(ll->read_full_blob(ignored_conflict.guard.addr()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("conflicted file cannot be gitignored"),
            std::string::npos);
}

TEST_F(StoredContent, LinkTargetsComeFromTheStoreOrTheEphemeralNode) {
  seed("site", {{"a.txt", "x"}, {"link", {{"symlink", "dir/x"}}}});
  auto ll = make_ll();
  auto root = open_root(*ll, "site");
  auto committed = add_listed(*ll, root.guard, "link");
  ASSERT_EQ(committed.attr.itype, InodeType::Symlink);
  auto target = run(ll->readlink(committed.guard));
  ASSERT_TRUE(target) << target.error().to_string();
  EXPECT_EQ(text_of(*target), "dir/x");

  // The byte 0xff never occurs in valid UTF-8. A target is plain bytes and must come back
  // unchanged, hence the comparison of vectors below.
  auto node = storage::EphemeralNode::new_symlink(ll->ephemeral().heap(),
                                                  std::vector<uint8_t>{'/', 't', 0xff});
  ASSERT_TRUE(node);
  auto ignored =
      add_child(*ll, root.guard, "elink", InodeBacking::ephemeral(*node), InodeType::Symlink);
  auto eph_target = run(ll->readlink(ignored.guard));
  ASSERT_TRUE(eph_target);
  EXPECT_EQ(*eph_target, (std::vector<uint8_t>{'/', 't', 0xff}));

  auto file = add_listed(*ll, root.guard, "a.txt");
  // A directory and a regular file get the same refusal, compared as a whole string and not by a
  // part of it.
  for (const GuardedAttr* not_link : {&root, &file}) {
    auto refused = run(ll->readlink(not_link->guard));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid argument: inode is not a symlink");
  }
}

}  // namespace
}  // namespace tolv::ll

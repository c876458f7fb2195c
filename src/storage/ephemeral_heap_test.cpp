/*
 * Exercises the ephemeral store over a real chunk heap in a test directory, from path lookup and
 * file contents to child maps, parent creation and lifetimes. Nodes are built detached, attached
 * with `insert_child` or found under parents made by `add_ephemeral_parents`, and then looked up
 * again through `resolve`. Identity is checked with `same_node`, because two different nodes can
 * have equal stats. The concurrent tests let threads race for one tree and join them before they
 * look at the outcome.
 */
#include "storage/ephemeral_heap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "storage/test_dir.hpp"

namespace tolv::storage {
namespace {

using testing::TestDir;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class EphemeralHeapTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can dereference
  // `store_` without checking it. The 64 KiB chunk size is small enough for the larger contents
  // below to exceed one chunk.
  void SetUp() override {
    auto made = EphemeralHeap::create(dir_ / "heap_chunks", 64 * 1024);
    ASSERT_TRUE(made) << made.error().to_string();
    store_ = std::move(*made);
  }
  MmapHeap& heap() { return store_->heap(); }
  // The file belongs to no directory until a test inserts it, and the returned handle is what
  // keeps it alive until then.
  EphemeralNode file(std::string_view content, uint16_t mode = 0644) {
    return *EphemeralNode::new_file(heap(), bytes(content), mode);
  }

  // Declared before `store_`, so that it is destroyed after it: the store goes while its directory
  // is still there.
  TestDir dir_;
  std::unique_ptr<EphemeralHeap> store_;
};

TEST_F(EphemeralHeapTest, ResolveWalksComponentsAndSkipsEmptyOnes) {
  EphemeralNode root = store_->repo_root("acme", "web");
  EphemeralNode a = EphemeralNode::new_dir(0700);
  EphemeralNode b = file("hello");
  ASSERT_TRUE(root.insert_child("a", a));
  ASSERT_TRUE(a.insert_child("b.txt", b));

  // An empty `want` means that the path must not resolve. Skipping empty components leaves
  // `/a//b.txt` with just `a` and `b.txt`, so it has to reach the same node as `a/b.txt`, while
  // `a/b.txt/x` asks for a child of a file.
  struct Case {
    std::string_view path;
    std::optional<EphemeralNode> want;
  } cases[] = {
      {"", root},
      {"/", root},
      {"a", a},
      {"a/", a},
      {"/a//b.txt", b},
      {"a/b.txt", b},
      {"a/b.txt/x", std::nullopt},
      {"missing", std::nullopt},
      {"a/missing/b.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = store_->resolve("acme", "web", c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
    if (got) {
      EXPECT_TRUE(got->same_node(*c.want)) << c.path;
    }
  }
}

// The lookup of the empty path itself creates the root, and `repo_root` must then return that node
// instead of a second one. Another repository of the same organisation gets a different root.
TEST_F(EphemeralHeapTest, AnUnusedRepositoryGetsAnEmptyRoot) {
  auto root = store_->resolve("acme", "new", "");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->stat(), (EphemeralStat{0755, InodeType::Directory, 0}));
  EXPECT_TRUE(root->same_node(store_->repo_root("acme", "new")));
  EXPECT_FALSE(root->same_node(store_->repo_root("acme", "other")));
}

TEST_F(EphemeralHeapTest, StatOfEachKind) {
  EphemeralNode d = EphemeralNode::new_dir(0700);
  for (const char* n : {"x", "y", "z"})
    ASSERT_TRUE(d.insert_child(n, EphemeralNode::new_dir(0755)));
  // The target is 12 bytes long, which is the size the link must report. It doesn't have to name
  // anything that exists.
  EphemeralNode link = *EphemeralNode::new_symlink(heap(), bytes("../target.tx"));
  EXPECT_EQ(d.stat(), (EphemeralStat{0700, InodeType::Directory, 3}));
  EXPECT_EQ(link.stat(), (EphemeralStat{0777, InodeType::Symlink, 12}));
  link.set_mode(0600);
  EXPECT_EQ(link.stat(), (EphemeralStat{0777, InodeType::Symlink, 12}));
  EphemeralNode f = file("abc", 0600);
  f.set_mode(0640);
  EXPECT_EQ(f.stat(), (EphemeralStat{0640, InodeType::File, 3}));
  EXPECT_EQ(link.symlink_target(), bytes("../target.tx"));
  EXPECT_FALSE(f.symlink_target());
}

TEST_F(EphemeralHeapTest, WritesZeroFillGapsAndReadsClampToTheEnd) {
  EphemeralNode f = file("");
  EXPECT_EQ(f.stat().size, 0u);
  // Writing 4 bytes at offset 10 of an empty file gives 14 bytes, the first 10 of them zero. The
  // answer counts just the 4 bytes passed in, not the filled gap.
  auto n = f.write_at(heap(), 10, bytes("abcd"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  std::vector<uint8_t> want(10, 0);
  want.insert(want.end(), {'a', 'b', 'c', 'd'});
  EXPECT_EQ(f.read_all(), want);

  // The file ends at 14, so this replaces `cd` at 12 and 13 and extends the content to 16 bytes.
  ASSERT_TRUE(f.write_at(heap(), 12, bytes("XYZW")));  // overlaps the end
  EXPECT_EQ(f.read_at(10, 100), bytes("abXYZW"));
  EXPECT_EQ(f.read_at(16, 5), std::vector<uint8_t>{});
  EXPECT_EQ(f.read_at(100, 5), std::vector<uint8_t>{});
  // The sum 11 + (2^64 - 1) wraps to 10 in 64 bits, which lies before the offset. The read must
  // still clamp to the end at 16 and return the last 5 bytes.
  EXPECT_EQ(f.read_at(11, ~uint64_t{0}), bytes("bXYZW"));
  EXPECT_EQ(f.read_string(11, ~uint64_t{0}), "bXYZW");
  EXPECT_EQ(f.read_string(12, 2), "XY");
  EXPECT_EQ(f.read_string(16, 5), "");

  ASSERT_TRUE(f.truncate(heap(), 0));
  EXPECT_EQ(f.read_all(), std::vector<uint8_t>{});
  ASSERT_TRUE(f.truncate(heap(), 5));
  EXPECT_EQ(f.read_all(), std::vector<uint8_t>(5, 0));  // not the old bytes
}

// Covers a shorter, a much longer and an empty replacement. After the first, none of the 22
// original bytes may show behind the 5 new ones.
TEST_F(EphemeralHeapTest, ReplaceMakesTheBytesTheWholeContent) {
  EphemeralNode f = file("a longer first content");
  auto n = f.replace(heap(), bytes("short"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(f.read_all(), bytes("short"));
  std::vector<uint8_t> big(100 * 1024, 3);
  ASSERT_TRUE(f.replace(heap(), big));
  EXPECT_EQ(f.read_all(), big);
  ASSERT_TRUE(f.replace(heap(), {}));
  EXPECT_EQ(f.stat().size, 0u);
}

TEST_F(EphemeralHeapTest, ContentGrowsAcrossChunks) {
  EphemeralNode f = file("start");
  std::vector<uint8_t> big(300 * 1024);
  // The factor 13 is odd, so the pattern runs through all 256 byte values before it repeats. A
  // piece copied to a place less than 256 bytes off would therefore fail the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  ASSERT_TRUE(f.write_at(heap(), 5, big));
  // 300 KiB can't fit in one 64 KiB chunk, so the heap must have added another. The five bytes
  // written before the growth must survive it.
  EXPECT_GT(heap().chunk_count(), 1u);
  auto all = f.read_all();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5 + big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), all->begin() + 5));
  EXPECT_EQ(f.read_at(0, 5), bytes("start"));
}

TEST_F(EphemeralHeapTest, OperationsOnTheWrongKind) {
  EphemeralNode d = EphemeralNode::new_dir(0755);
  EphemeralNode link = *EphemeralNode::new_symlink(heap(), bytes("t"));
  EphemeralNode f = file("x");
  // Neither kind has file content. Writers answer with an error and readers with an empty
  // optional, which is distinct from the empty vector that reading an empty file gives.
  for (const EphemeralNode& n : {d, link}) {
    auto w = n.write_at(heap(), 0, bytes("x"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), EphemeralHeapError::Kind::WrongNodeKind);
    auto t = n.truncate(heap(), 3);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(), "ephemeral heap: wrong node kind for operation");
    auto r = n.replace(heap(), bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EphemeralHeapError::Kind::WrongNodeKind);
    EXPECT_FALSE(n.read_all());
    EXPECT_FALSE(n.read_at(0, 1));
    EXPECT_FALSE(n.read_string(0, 1));
  }
  // Of the directory operations, just `insert_child` reports an error here. The others answer as
  // they would for an absent name or an empty directory.
  for (const EphemeralNode& n : {f, link}) {
    EXPECT_FALSE(n.insert_child("c", EphemeralNode::new_dir(0755)));
    EXPECT_FALSE(n.child("c"));
    EXPECT_FALSE(n.remove_child("c"));
    EXPECT_FALSE(n.remove_child_if("c", f));
    EXPECT_TRUE(n.list().empty());
  }
}

TEST_F(EphemeralHeapTest, ChildrenAreReplacedRemovedAndListed) {
  EphemeralNode d = EphemeralNode::new_dir(0755);
  ASSERT_TRUE(d.insert_child("a", file("1")));
  EphemeralNode second = file("22", 0600);
  // The second insertion under the same name must win, so the entry read back below has size 2 and
  // mode 0600, not the first file's 1 and 0644.
  ASSERT_TRUE(d.insert_child("a", second));
  ASSERT_TRUE(d.insert_child("l", *EphemeralNode::new_symlink(heap(), bytes("a"))));
  auto a = d.child("a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->node.same_node(second));
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ(a->size, 2u);
  EXPECT_EQ(a->mode, 0600);
  EXPECT_EQ(a->kind, InodeType::File);

  auto listed = d.list();
  // `list` promises no order, so the entries are sorted before they are indexed.
  std::sort(listed.begin(), listed.end(), [](auto& x, auto& y) { return x.name < y.name; });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].name, "l");
  EXPECT_EQ(listed[1].kind, InodeType::Symlink);

  EXPECT_FALSE(d.remove_child("absent"));
  // Only while the name still holds the node the caller found.
  EXPECT_FALSE(d.remove_child_if("a", file("22")));
  EXPECT_FALSE(d.remove_child_if("absent", second));
  ASSERT_TRUE(d.child("a"));
  EphemeralNode t = file("t");
  ASSERT_TRUE(d.insert_child("t", t));
  auto taken = d.remove_child_if("t", t);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->same_node(t));
  EXPECT_FALSE(d.child("t"));
  auto removed = d.remove_child("a");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->same_node(second));
  EXPECT_EQ(removed->read_all(), bytes("22"));  // lives on detached
  // Of the three names inserted, `t` and `a` have been removed, which leaves `l`.
  EXPECT_EQ(d.stat().size, 1u);
}

TEST_F(EphemeralHeapTest, RemoveRepoForgetsTheTreeButNotHeldNodes) {
  auto parent = add_ephemeral_parents(*store_, "acme", "web", "build/out");
  ASSERT_TRUE(parent);
  ASSERT_TRUE(parent->insert_child("a.o", file("obj")));
  auto held = store_->resolve("acme", "web", "build/out/a.o");
  ASSERT_TRUE(held);
  store_->remove_repo("acme", "web");
  store_->remove_repo("acme", "never");  // no tree: nothing happens
  // This lookup makes a new, empty root for the forgotten repository, so the old path is missing
  // and the root has no entries. The handle in `held` still reaches the old file.
  EXPECT_FALSE(store_->resolve("acme", "web", "build/out/a.o"));
  EXPECT_EQ(store_->resolve("acme", "web", "")->stat().size, 0u);
  EXPECT_EQ(held->read_all(), bytes("obj"));
}

TEST_F(EphemeralHeapTest, ConcurrentCallersShareOneRoot) {
  constexpr int kThreads = 16;
  // The slots are optionals because a node has no default constructor. Each thread writes its own
  // slot only, so the vector needs no lock, and the joins make the writes visible to this thread.
  std::vector<std::optional<EphemeralNode>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { got[i] = store_->repo_root("acme", "race"); });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) EXPECT_TRUE(got[i]->same_node(*got[0]));
}

TEST_F(EphemeralHeapTest, AddParentsMakesMissingDirectoriesOnly) {
  EphemeralNode root = store_->repo_root("acme", "web");
  EphemeralNode existing = EphemeralNode::new_dir(0700);
  ASSERT_TRUE(root.insert_child("node_modules", existing));

  // Leading, doubled and trailing slashes must add no components: the path means
  // `node_modules/pkg/dist`, of which just `pkg` and `dist` have to be made.
  auto deepest = add_ephemeral_parents(*store_, "acme", "web", "/node_modules//pkg/dist/");
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->stat(), (EphemeralStat{0755, InodeType::Directory, 0}));
  EXPECT_TRUE(deepest->same_node(*store_->resolve("acme", "web", "node_modules/pkg/dist")));
  EXPECT_TRUE(store_->resolve("acme", "web", "node_modules")->same_node(existing));
  EXPECT_EQ(existing.stat().mode, 0700);  // left as it was

  auto again = add_ephemeral_parents(*store_, "acme", "web", "node_modules/pkg/dist");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->same_node(*deepest));
  auto at_root = add_ephemeral_parents(*store_, "acme", "web", "");
  ASSERT_TRUE(at_root);
  EXPECT_TRUE(at_root->same_node(root));
}

TEST_F(EphemeralHeapTest, AddParentsThroughAFileFailsAndCreatesNothing) {
  EphemeralNode root = store_->repo_root("acme", "web");
  ASSERT_TRUE(add_ephemeral_parents(*store_, "acme", "web", "dir"));
  ASSERT_TRUE(store_->resolve("acme", "web", "dir")->insert_child("file", file("content")));
  ASSERT_TRUE(root.insert_child("link", *EphemeralNode::new_symlink(heap(), bytes("dir"))));

  // The error names the path up to the blocking component, not the whole request: `dir/file/sub`
  // stops at `dir/file`. A file as the last component fails as well, and `link` blocks even though
  // its target is a directory, since links aren't followed.
  for (auto [path, blocked] : {std::pair{"dir/file/sub", "dir/file"},
                               std::pair{"dir/file", "dir/file"}, std::pair{"link/x", "link"}}) {
    auto got = add_ephemeral_parents(*store_, "acme", "web", path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().path(), blocked);
    EXPECT_EQ(got.error().to_string(), std::string("not a directory: ") + blocked);
  }
  // The root still holds just `dir` and `link`, and `dir` just `file`, so the failed calls left no
  // directories behind.
  EXPECT_EQ(root.stat().size, 2u);
  EXPECT_EQ(store_->resolve("acme", "web", "dir")->stat().size, 1u);
  EXPECT_EQ(store_->resolve("acme", "web", "dir/file")->read_all(), bytes("content"));
}

TEST_F(EphemeralHeapTest, ConcurrentAddParentsBuildOneChain) {
  constexpr int kThreads = 12;
  std::vector<std::optional<EphemeralNode>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Half of them ask for a prefix of the others' path.
      auto r = add_ephemeral_parents(*store_, "acme", "web", i % 2 ? "a/b/c/d" : "a/b");
      if (r) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  auto ab = store_->resolve("acme", "web", "a/b");
  auto abcd = store_->resolve("acme", "web", "a/b/c/d");
  ASSERT_TRUE(ab && abcd);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(got[i]);
    // Whichever thread came first, callers of one path must all hold the node that is in the tree
    // now. Had the longer chain replaced an existing `a/b`, an even-numbered thread would be left
    // with a detached node.
    EXPECT_TRUE(got[i]->same_node(i % 2 ? *abcd : *ab));
  }
  EXPECT_EQ(store_->repo_root("acme", "web").stat().size, 1u);
  EXPECT_EQ(ab->stat().size, 1u);
}

// Makes its own store instead of using the fixture's, because it has to destroy it midway.
// Resetting it removes the heap's directory, yet the handle `f` must still read its content
// afterwards.
TEST(EphemeralHeap, NodesOutliveTheStore) {
  TestDir dir;
  auto store = EphemeralHeap::create(dir / "heap_chunks", 4096);
  ASSERT_TRUE(store);
  auto f = EphemeralNode::new_file((*store)->heap(), bytes("kept after drop"), 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*store)->repo_root("o", "r").insert_child("f", *f));
  store->reset();
  EXPECT_FALSE(std::filesystem::exists(dir / "heap_chunks"));
  EXPECT_EQ(f->read_all(), bytes("kept after drop"));
}

}  // namespace
}  // namespace tolv::storage

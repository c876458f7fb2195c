// The inode table: construction, stable numbers, guards and eviction, detaching, and the walk
// that locates an inode in its repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "cache/bundle.hpp"
#include "ll/test_support.hpp"
#include "runtime/trace_capture.hpp"

namespace tolv::ll {
namespace {

namespace trace = runtime::trace;
using testing::LlSuite;
using testing::RecordingInvalidator;

// Checks a layer's inode table through its public calls, against repositories seeded for each
// test. Two kinds of state are kept apart: name bindings, which give a parent and name its number
// through `child_addr`, and entries, which live while counted guards hold them. Evicting an entry
// leaves its binding, so the number comes back, while detaching removes the binding and leaves a
// guarded entry stale. The later tests build chains of entries and walk them up to the repository.
// Log capture is global, so tests that count events clear it first.
class InodeTable : public LlSuite {};

std::string message_of(const LlError& e) { return e.to_string(); }

TEST_F(InodeTable, WithoutOrganisationsTheRootIsAloneAndNumbersGoOnFromTwo) {
  auto c = config();
  c = std::move(c).with_orgs({});
  // Copied out now because the configuration is moved into the layer on the next line.
  const auto wal_dir = c.wal.dir;
  auto ll = make_ll(std::move(c));
  auto attr = run(ll->getattr(ll->guard(kRootIno)));
  ASSERT_TRUE(attr) << attr.error().to_string();
  EXPECT_EQ(attr->parent, std::nullopt);
  EXPECT_EQ(attr->ino, kRootIno);
  EXPECT_EQ(attr->itype, InodeType::Directory);
  EXPECT_EQ(attr->perm, 0755);
  EXPECT_EQ(attr->size, 0u);
  EXPECT_TRUE(ll->org_inodes().empty());
  // `child_addr` draws a number for an unbound name, so getting 2 shows that nothing but the root
  // took one during construction.
  EXPECT_EQ(ll->child_addr(kRootIno, "x"), 2u);
  // A configured write-log directory is used as it is, without a per-instance suffix.
  EXPECT_TRUE(std::filesystem::is_directory(wal_dir));
}

TEST_F(InodeTable, AnOrganisationWithoutClientIsSkippedAndUsesUpItsNumber) {
  auto cap = trace::global_capture();
  cap->clear();
  std::vector<base::OrgConfig> orgs;
  orgs.push_back(org("acme", "k-acme"));
  // The line feed makes the client's construction fail, while the organisations before and after
  // it must still come up.
  orgs.push_back(org("broken", "key\nwith a line feed"));  // refused as a header value
  orgs.push_back(org("other", "k-other"));
  auto ll = make_ll(config().with_orgs(std::move(orgs)));

  EXPECT_EQ(ll->org_ino("acme"), 2u);
  EXPECT_EQ(ll->org_ino("broken"), std::nullopt);
  // Numbers follow the configured order: acme 2, broken 3, other 4. The failed one leaves a hole
  // at 3 instead of moving the later ones down.
  EXPECT_EQ(ll->org_ino("other"), 4u);
  EXPECT_EQ(ll->org_inodes().size(), 2u);
  EXPECT_FALSE(ll->has_entry(3));
  EXPECT_EQ(
      cap->events_with_message("failed to create a tolv client for org broken. skipping...").size(),
      1u);
  auto org_guard = ll->org_inode("broken");
  ASSERT_FALSE(org_guard);
  EXPECT_EQ(message_of(org_guard.error()), "org 'broken' not found");
  auto other = run(ll->getattr(*ll->org_inode("other")));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->parent, kRootIno);
  EXPECT_EQ(other->ino, 4u);
}

TEST_F(InodeTable, ADiskCachePathHoldsTheConflictsEphemeralAndWriteLogDirectories) {
  auto c = config();
  c.cache.disk = base::DiskCacheConfig::enabled(dir_ / "dc", 64ull << 20);
  // The default stands in for the suite's own directory here, which lets the write log settle
  // under the disk cache path.
  c.wal.dir = base::default_wal_dir();
  auto ll = make_ll(std::move(c));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "dc" / "conflicts"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "dc" / "ephemeral" / "heap_chunks"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "dc" / "wal"));
  ll.reset();
  // The heaps take their directories with them; the ephemeral directory stays.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dc" / "wal"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "dc" / "ephemeral"));
}

TEST_F(InodeTable, AnEphemeralDirectoryThatCannotBeMadeFailsConstruction) {
  std::filesystem::create_directories(dir_ / "dc");
  // A regular file holds the name the directory needs. The temporary stream closes at the end of
  // the statement, so the file exists before construction starts.
  std::ofstream(dir_ / "dc" / "ephemeral") << "a file in the way";
  auto c = config();
  c.cache.disk = base::DiskCacheConfig::enabled(dir_ / "dc", 64ull << 20);
  const auto wal_dir = c.wal.dir;
  auto made = try_make_ll(std::move(c));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().to_string().starts_with("system error: ")) << made.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(wal_dir));  // never reached
}

TEST_F(InodeTable, RacingCallersAgreeOnOneNumberPerNameWithoutGaps) {
  auto ll = make_ll();
  // The probe uses up one number, so the next one drawn is the start of the range the threads
  // should fill.
  const uint64_t first = ll->child_addr(kRootIno, "probe") + 1;
  constexpr int kNames = 200, kThreads = 8;
  // Each thread writes its own row, so the results need no lock; they are read after the joins.
  std::vector<std::vector<uint64_t>> seen(kThreads, std::vector<uint64_t>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread starts at its own place in the names, so first sightings collide.
      for (int i = 0; i < kNames; ++i) {
        // Starting points are 25 names apart, from 0 for thread 0 to 175 for thread 7. Thread 3 at
        // i = 130 wraps round: (130 + 75) % 200 = 5.
        const int n = (i + t * 25) % kNames;
        seen[t][n] = ll->child_addr(42, "name-" + std::to_string(n));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> distinct;
  for (int n = 0; n < kNames; ++n) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][n], seen[0][n]) << n;
    distinct.insert(seen[0][n]);
  }
  ASSERT_EQ(distinct.size(), size_t{kNames});
  EXPECT_EQ(*distinct.begin(), first);
  // 200 distinct numbers between first and first + 199 leave no room for a gap. The draw after it
  // must then give first + 200, so a lost race used up no number either.
  EXPECT_EQ(*distinct.rbegin(), first + kNames - 1);
  EXPECT_EQ(ll->child_addr(kRootIno, "after"), first + kNames);
}

TEST_F(InodeTable, RebindingOntoABoundNameLeavesTheDestinationAlone) {
  auto ll = make_ll();
  // Parents 10 and 11 are bare numbers that this test gives no entry: bindings work without one.
  const uint64_t a = ll->child_addr(10, "a");
  const uint64_t b = ll->child_addr(10, "b");
  ll->rebind_child(10, "a", 11, "a2");
  EXPECT_EQ(ll->child_addr(11, "a2"), a);
  // (10, "b") is already bound to b, so it keeps that number, and a is left without a name.
  ll->rebind_child(11, "a2", 10, "b");
  EXPECT_EQ(ll->child_addr(10, "b"), b);
  // `child_addr` would return a if the old binding were still there; a number above b, the highest
  // drawn so far, shows that it had to draw anew.
  EXPECT_GT(ll->child_addr(11, "a2"), b);  // the source binding went
}

TEST_F(InodeTable, TheLastGuardEvictsTheEntryAndItsWriteLogEntryButNotItsRendering) {
  auto cap = trace::global_capture();
  seed("site", {{"a.txt", "hello\n"}});
  auto conflicted = emu_->control(
      "POST", "/repos/" + seed("conf", {})["id"].get<std::string>() + "/changes",
      {{"conflicts", {{"c.txt", {{"sides", {"left\n", "right\n"}}, {"bases", {"base\n"}}}}}}});
  auto ll = make_ll();
  auto root = open_root(*ll, "conf");
  const auto& c = conflicted["conflicts"][0];
  // `TreeConflict` takes the removes first, here the one base, then the adds, here the two sides.
  // `ConflictKey::of` below takes them the other way round.
  TreeConflict terms{{testing::oid_of_hex(c["removes"][0])},
                     {testing::oid_of_hex(c["adds"][0]), testing::oid_of_hex(c["adds"][1])}};
  auto file = add_child(*ll, root.guard, "c.txt", InodeBacking::tracked(terms));
  const uint64_t ino = file.guard.addr();
  const auto key = cache::ConflictKey::of(terms.adds, terms.removes);

  auto wal = ll->file_wal();
  ASSERT_TRUE(run(wal->ensure_entry(ino)));  // renders the text to seed the buffer
  ASSERT_TRUE(ll->conflicts()->get_memory(key));
  ASSERT_TRUE(run(wal->entry_info(ino)));
  {
    InodeGuard second = ll->guard(ino);
    // One count is from `file.guard`, the other from `second`; leaving the block brings it back to
    // 1, which keeps the entry.
    EXPECT_EQ(ll->entry_copy(ino)->refcount, 2u);
  }
  EXPECT_TRUE(ll->has_entry(ino));

  cap->clear();
  file.guard = InodeGuard::from_weak({}, 0);  // drops the last counted guard
  EXPECT_FALSE(ll->has_entry(ino));
  // The rendering is the conflict's, not the inode's: the next lookup of the path shows it.
  EXPECT_TRUE(ll->conflicts()->get_memory(key));
  // The table entry is gone at once, but the write log drops its own entry some time later, so
  // this polls every 5 ms for up to 5 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (run(wal->entry_info(ino)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(run(wal->entry_info(ino)));
  auto evictions = cap->events_with_message("evicting inode (refcount → 0)");
  ASSERT_EQ(evictions.size(), 1u);
  EXPECT_NE(evictions[0].text().find(std::to_string(ino)), std::string::npos);

  // The binding stays: the same name comes back under the same number.
  EXPECT_EQ(ll->child_addr(root.guard.addr(), "c.txt"), ino);
}

TEST_F(InodeTable, RootAndOrganisationsStayAtCountZero) {
  auto ll = make_ll();
  const uint64_t acme = *ll->org_ino("acme");
  { InodeGuard r = ll->guard(kRootIno), o = ll->guard(acme); }
  // For an ordinary inode, losing the last guard means eviction; these entries must outlast it,
  // since nothing would put them back.
  EXPECT_EQ(ll->entry_copy(kRootIno)->refcount, 0u);
  EXPECT_EQ(ll->entry_copy(acme)->refcount, 0u);
  EXPECT_TRUE(ll->has_entry(kRootIno));
  EXPECT_TRUE(ll->has_entry(acme));
}

TEST_F(InodeTable, AGuardOutlivingTheLayerDoesNothing) {
  auto ll = make_ll();
  seed("site", {{"a.txt", "x"}});
  auto root = open_root(*ll, "site");
  std::weak_ptr<TolvLL> weak = ll;
  ll.reset();
  // `root.guard` is still alive here, so this also shows that a guard does not keep its layer
  // alive.
  EXPECT_TRUE(weak.expired());
  root.guard = InodeGuard::from_weak({}, 0);  // released after the layer went: no effect
}

TEST_F(InodeTable, ADetachedGuardedInodeGoesStaleAndLeavesWithItsLastGuard) {
  seed("site", {{"d/f.txt", "x"}});
  auto hook = std::make_shared<RecordingInvalidator>();
  auto ll = make_ll(config(), hook);
  auto root = open_root(*ll, "site");
  auto dir = add_listed(*ll, root.guard, "d");
  const uint64_t ino = dir.guard.addr();

  // An unbound name must not reach the invalidator, which would otherwise be told of an inode that
  // never went away.
  ll->detach_inode(root.guard.addr(), "nothing-bound-here");
  EXPECT_TRUE(hook->detached().empty());

  ll->detach_inode(root.guard.addr(), "d");
  EXPECT_EQ(hook->detached(), std::vector<uint64_t>{ino});
  // The guard in `dir` still counts the entry, so detaching marks it stale rather than removing
  // it. Lookup's `held_child` passes over stale entries.
  ASSERT_TRUE(ll->has_entry(ino));
  EXPECT_TRUE(ll->entry_copy(ino)->stale);
  // Reads still work on a stale inode; the name now gets a fresh, higher number.
  EXPECT_TRUE(run(ll->getattr(dir.guard)));
  EXPECT_GT(ll->child_addr(root.guard.addr(), "d"), ino);

  dir.guard = InodeGuard::from_weak({}, 0);
  EXPECT_FALSE(ll->has_entry(ino));
}

TEST_F(InodeTable, LocationsAreWalkedUpToTheRepositoryRoot) {
  seed("site", {{"a/b/f.txt", "x"}});
  auto ll = make_ll();
  auto root = open_root(*ll, "site");
  auto a = add_listed(*ll, root.guard, "a");
  auto b = add_listed(*ll, a.guard, "b");
  auto f = add_listed(*ll, b.guard, "f.txt");

  struct Case {
    uint64_t ino;
    std::string path;
  };
  for (const Case& c : {Case{root.guard.addr(), ""}, Case{a.guard.addr(), "a"},
                        Case{f.guard.addr(), "a/b/f.txt"}}) {
    // The walk gathers names from the bottom up, "f.txt", "b", "a", and joins them in reverse. It
    // stops at the entry whose parent is an organisation: that entry's name is the repository and
    // adds nothing to the path.
    auto loc = run(ll->walk_to_repo(c.ino));
    ASSERT_TRUE(loc) << loc.error().to_string();
    EXPECT_EQ(*loc, (RepoLocation{"acme", "site", c.path}));
    EXPECT_EQ(run(ll->repo_relative_path(c.ino)), *loc);
    EXPECT_EQ(ll->repo_name_of(c.ino), "site");
  }
  auto pair = run(ll->repo_location(f.guard.addr()));
  ASSERT_TRUE(pair);
  EXPECT_EQ(*pair, (std::pair<std::string, std::string>("acme", "site")));

  auto cap = trace::global_capture();
  cap->clear();
  // The root has no parent at all, and the organisation's parent is the root, so both walks run
  // out of parents without meeting an organisation above them.
  for (uint64_t outside : {kRootIno, *ll->org_ino("acme")}) {
    auto loc = run(ll->walk_to_repo(outside));
    ASSERT_FALSE(loc);
    EXPECT_NE(message_of(loc.error()).find("walk-up reached None parent on repo-interior inode"),
              std::string::npos);
    // `repo_name_of` finds no repository here, so the full walk is not tried and logs no failure,
    // which the last check of this test relies on.
    EXPECT_EQ(run(ll->repo_relative_path(outside)), std::nullopt);
  }
  // A chain whose middle was evicted is walked through the middle's name, which stays bound;
  // once that name is unbound too, it cannot be walked, and the quiet form says so quietly.
  const uint64_t a_ino = a.guard.addr();
  a.guard = InodeGuard::from_weak({}, 0);
  // The entry of b names its parent by number and holds no count on it, so a can go while its
  // descendants are guarded.
  ASSERT_FALSE(ll->has_entry(a_ino));
  auto through = run(ll->walk_to_repo(f.guard.addr()));
  ASSERT_TRUE(through) << through.error().to_string();
  EXPECT_EQ(*through, (RepoLocation{"acme", "site", "a/b/f.txt"}));
  // The walk bridged the gap by searching the bindings for a's number. With the binding gone each
  // of its three attempts meets the same gap, and the error follows.
  ll->detach_inode(root.guard.addr(), "a");
  auto broken = run(ll->walk_to_repo(f.guard.addr()));
  ASSERT_FALSE(broken);
  EXPECT_NE(message_of(broken.error()).find("itable lookup failed on active inode"),
            std::string::npos);
  // `repo_name_of` reads entries and does not search the bindings, so it gives up at the gap
  // before the logging walk starts.
  EXPECT_EQ(run(ll->repo_relative_path(f.guard.addr())), std::nullopt);
  EXPECT_TRUE(cap->events_with_message("repo_relative_path: failed to resolve").empty());
}

TEST_F(InodeTable, AWalkReadsAtMost4096Entries) {
  seed("site", {{"x", "x"}});
  auto ll = make_ll();
  auto root = open_root(*ll, "site");
  std::vector<GuardedAttr> chain;
  // `parent` points into this vector, so it must not reallocate while the chain grows.
  chain.reserve(4096);
  const InodeGuard* parent = &root.guard;
  for (int depth = 1; depth <= 4096; ++depth) {
    chain.push_back(add_child(*ll, *parent, "d", InodeBacking::synthetic(), InodeType::Directory));
    parent = &chain.back().guard;
  }
  auto cap = trace::global_capture();
  cap->clear();
  // 4095 levels below the root: 4096 entries read, located.
  auto deep = run(ll->walk_to_repo(chain[4094].guard.addr()));
  ASSERT_TRUE(deep) << deep.error().to_string();
  // 4095 one-letter names and 4094 slashes make 8189 characters.
  EXPECT_EQ(deep->path.size(), 4095u * 2 - 1);
  // One more level fails, naming the inode the walk started from.
  const uint64_t too_deep = chain[4095].guard.addr();
  auto failed = run(ll->walk_to_repo(too_deep));
  ASSERT_FALSE(failed);
  EXPECT_NE(message_of(failed.error())
                .find("parent chain exceeded MAX_PARENT_WALK_DEPTH for inode " +
                      std::to_string(too_deep)),
            std::string::npos);
  // Exceeding the depth is a final answer, not a gap, so the walk is not repeated and the event
  // appears once rather than three times.
  EXPECT_EQ(cap->events_with_message("parent chain exceeded MAX_PARENT_WALK_DEPTH").size(), 1u);
}

}  // namespace
}  // namespace tolv::ll

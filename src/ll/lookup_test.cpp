// Name lookup and directory listing against the emulator: organisations below the root, the
// mount list and revision choice below an organisation, tree entries, ignored entries and the
// ephemeral store inside a repository, conflicted files, and listings whose numbers agree with
// later lookups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ll/test_support.hpp"

namespace tolv::ll {
namespace {

using ::testing::ElementsAre;
using testing::LlSuite;
using testing::oid_of_hex;
using ::testing::UnorderedElementsAre;

// The vector owns a copy of the text and has exactly its length, with no terminating zero, so the
// sizes the tests expect can be counted from the literals.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Two kinds of helper share this fixture: lookup hands a failure back for the test to inspect,
// while found, repo_root and listing throw it, so that a step a test relies on ends the test with
// the error text. The instance is a parameter because some tests drive two of them against the
// same emulator.
class NameLookup : public LlSuite {
 protected:
  static LlResult<GuardedAttr> lookup(TolvLL& ll, const InodeGuard& parent, std::string name) {
    return run(ll.lookup(parent, std::move(name)));
  }
  static GuardedAttr found(TolvLL& ll, const InodeGuard& parent, std::string name) {
    // The name is copied here rather than moved, because the exception text below still needs it.
    auto r = lookup(ll, parent, name);
    if (!r) throw std::runtime_error("lookup " + name + ": " + r.error().to_string());
    return std::move(*r);
  }
  static GuardedAttr repo_root(TolvLL& ll, std::string repo) {
    // Goes through the organisation's inode, so the mount list and the configured revision apply
    // exactly as in a direct lookup. The instance must have "acme" configured, since the result of
    // org_inode is dereferenced unchecked.
    return found(ll, *ll.org_inode("acme"), std::move(repo));
  }
  // The number must already have a table entry, which a successful lookup provides; a number taken
  // from a listing alone has none. The backing is returned by value and so outlives the temporary
  // entry.
  static InodeBacking backing_of(TolvLL& ll, uint64_t ino) { return ll.entry_copy(ino)->backing; }

  // Places a file (or, without content, a directory) in the repository's ephemeral store.
  static void put_ephemeral(TolvLL& ll, std::string_view repo, std::string_view dir,
                            std::string_view name, std::optional<std::string_view> content,
                            uint16_t mode = 0600) {
    // Directories already in the store are reused with their mode: a test that makes "newdir" with
    // 0700 and then puts a file into it still sees 0700. A failed ASSERT leaves this helper, not
    // the calling test.
    auto parent = ll.add_ephemeral_parents("acme", repo, dir);
    ASSERT_TRUE(parent);
    if (content) {
      const auto data = bytes_of(*content);
      auto file = storage::EphemeralNode::new_file(ll.ephemeral().heap(), data, mode);
      ASSERT_TRUE(file);
      ASSERT_TRUE(parent->insert_child(name, std::move(*file)));
    } else {
      ASSERT_TRUE(parent->insert_child(name, storage::EphemeralNode::new_dir(mode)));
    }
  }

  static std::vector<DirEntry> listing(TolvLL& ll, const InodeGuard& dir) {
    // Listing takes two steps: readdir may fail and yields a handle, and dir_entries then reads
    // the entries through that handle.
    auto handle = run(ll.readdir(dir));
    if (!handle) throw std::runtime_error("readdir: " + handle.error().to_string());
    return run(ll.dir_entries(*handle));
  }
  static std::vector<std::string> names_of(const std::vector<DirEntry>& entries) {
    std::vector<std::string> names;
    // Keeps the order of the entries, which the tests on listing order depend on.
    for (const auto& e : entries) names.push_back(e.name);
    return names;
  }

  base::FsConfig config_with(std::optional<std::set<std::string>> mounted,
                             std::vector<base::RepoConfig> repos = {}) {
    // Changes the first organisation alone. For the mount list, std::nullopt and an empty set mean
    // opposite things: without a list any repository of the service can be opened, with an empty
    // one none can.
    base::FsConfig c = config();
    c.orgs[0].mounted_repos = std::move(mounted);
    c.orgs[0].repos = std::move(repos);
    return c;
  }
};

// ---- below the root and below an organisation ----

TEST_F(NameLookup, BelowTheRootOnlyConfiguredOrganisationsAreFound) {
  auto ll = make_ll();
  auto root = ll->guard(kRootIno);
  auto acme = found(*ll, root, "acme");
  // The number and the attributes found by name must be those the organisation accessors give, so
  // both ways lead to one inode.
  EXPECT_EQ(acme.guard.addr(), *ll->org_ino("acme"));
  EXPECT_EQ(acme.attr, *run(ll->getattr(*ll->org_inode("acme"))));

  // "other" exists on the service but is not configured.
  auto other = lookup(*ll, root, "other");
  ASSERT_FALSE(other);
  ASSERT_TRUE(other.error().is<LlError::PathNotFound>());
  EXPECT_EQ(other.error().to_string(), "'other' not found in inode 1");
}

TEST_F(NameLookup, TheMountListIsConsultedBeforeAnyRequest) {
  seed("site", {{"a.txt", "a"}});
  seed("hidden", {{"b.txt", "b"}});
  // The two names fail for different reasons: "hidden" exists on the service but is not mounted,
  // and "ghost" is mounted but was never seeded. Each error can therefore have one cause only.
  auto ll = make_ll(config_with(std::set<std::string>{"site", "ghost"}));
  auto org = *ll->org_inode("acme");
  // Seeding and start-up may have left requests in the log. Clearing it here makes the emptiness
  // check below speak for the lookup of "hidden" alone, and that check has to come before "ghost",
  // which does reach the service.
  emu_->control("DELETE", "/log");

  auto hidden = lookup(*ll, org, "hidden");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().to_string(),
            "repo 'acme/hidden' is not mounted; run `tolv repo open hidden --org acme` to mount");
  EXPECT_TRUE(emu_->request_log().empty());

  // Mounted but unknown to the service: the data layer's answer.
  auto ghost = lookup(*ll, org, "ghost");
  ASSERT_FALSE(ghost);
  EXPECT_TRUE(ghost.error().is<errors::DataError>()) << ghost.error().to_string();
  EXPECT_TRUE(lookup(*ll, org, "site"));

  // An empty mount list mounts nothing.
  auto none = make_ll(config_with(std::set<std::string>{}));
  auto refused = lookup(*none, *none->org_inode("acme"), "site");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<LlError::NotMounted>());
}

TEST_F(NameLookup, ARepositoryOpensOnItsConfiguredRevisionElseItsDefaultBookmark) {
  const std::string id = seed("site", {{"a.txt", "a"}})["id"];
  // later.txt arrives with a change that the bookmark "later" points to, so finding it below
  // "site" shows that the configured revision was opened.
  emu_->control("POST", "/repos/" + id + "/changes",
                {{"files", {{"later.txt", "later"}}}, {"set_bookmark", "later"}});
  seed("plain", {{"a.txt", "a"}});
  base::RepoConfig site{"site", base::RevTarget::bookmark("later"), false};
  // Without a revision the repository opens on its default bookmark. The last field is the
  // read-only flag, which the next test sets and checks on the root's entry.
  base::RepoConfig plain{"plain", std::nullopt, false};
  auto ll = make_ll(config_with(std::nullopt, {site, plain}));

  auto site_root = repo_root(*ll, "site");
  EXPECT_TRUE(lookup(*ll, site_root.guard, "later.txt"));
  auto plain_root = repo_root(*ll, "plain");
  EXPECT_TRUE(lookup(*ll, plain_root.guard, "a.txt"));
  EXPECT_FALSE(lookup(*ll, plain_root.guard, "later.txt"));
}

TEST_F(NameLookup, ARepositoryRootKeepsItsNumberAndFirstAttributes) {
  auto record = seed("site", {{"a.txt", "a"}});
  base::RepoConfig site{"site", std::nullopt, true};
  auto ll = make_ll(config_with(std::nullopt, {site}));
  auto first = repo_root(*ll, "site");
  EXPECT_EQ(first.attr.parent, *ll->org_ino("acme"));
  EXPECT_EQ(first.attr.itype, InodeType::Directory);
  EXPECT_EQ(first.attr.perm, 0755);
  // A repository root reports size 0 although it holds a.txt, unlike a local directory, whose size
  // counts its entries.
  EXPECT_EQ(first.attr.size, 0u);
  EXPECT_EQ(first.attr.crtime, first.attr.mtime);
  // Creation and modification time are both the one time kept for the repository, and its children
  // report the same one.
  EXPECT_EQ(first.attr.crtime, ll->repo_time("acme", "site"));
  auto entry = ll->entry_copy(first.guard.addr());
  EXPECT_TRUE(entry->read_only);
  EXPECT_FALSE(entry->multiplayer);
  // The root is backed by the tree of the seeded change, which ties this inode to the revision
  // that was opened.
  EXPECT_EQ(entry->backing.tree_id(), oid_of_hex(record["tree"]));

  auto second = repo_root(*ll, "site");
  EXPECT_EQ(second.guard.addr(), first.guard.addr());
  // The comparison includes the times, so a repeated lookup must not stamp new ones.
  EXPECT_EQ(second.attr, first.attr);
}

// ---- inside a repository ----

TEST_F(NameLookup, TreeEntriesTakeKindPermissionsAndSizeFromTheListing) {
  // The mode 100755 is a decimal literal whose digits spell an octal file mode; it has to come out
  // as the octal permission 0755 in the cases below.
  seed("site", {{"a.txt", "hello"},
                {"run.sh", {{"content", "#!/bin/sh\n"}, {"mode", 100755}}},
                {"dir/b.txt", "b"},
                {"link", {{"symlink", "a.txt"}}}});
  auto ll = make_ll();
  auto root = repo_root(*ll, "site");
  const WallTime t = ll->repo_time("acme", "site");
  struct Case {
    std::string name;
    InodeType itype;
    uint16_t perm;
    std::optional<uint64_t> size;
  };
  // Sizes are byte counts: "hello" gives 5, the script gives 10 with its newline, and the link
  // gives 5, the length of its target "a.txt". The directory's size is left unchecked.
  const std::vector<Case> cases = {{"a.txt", InodeType::File, 0644, 5},
                                   {"run.sh", InodeType::File, 0755, 10},
                                   {"dir", InodeType::Directory, 0755, std::nullopt},
                                   {"link", InodeType::Symlink, 0777, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = found(*ll, root.guard, c.name);
    EXPECT_EQ(child.attr.itype, c.itype);
    EXPECT_EQ(child.attr.perm, c.perm);
    if (c.size) {
      EXPECT_EQ(child.attr.size, *c.size);
    }
    EXPECT_EQ(child.attr.parent, root.guard.addr());
    EXPECT_EQ(child.attr.crtime, t);
    EXPECT_EQ(child.attr.mtime, t);
    // The number follows from the parent's number and the name, which is what lets a listing state
    // it before any lookup.
    EXPECT_EQ(child.guard.addr(), ll->child_addr(root.guard.addr(), c.name));
    EXPECT_TRUE(backing_of(*ll, child.guard.addr()).tracked_target());
  }
  auto missing = lookup(*ll, root.guard, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "'nope' not found in inode " + std::to_string(root.guard.addr()));
}

TEST_F(NameLookup, BelowAFileOrALinkTheAnswerIsNotADirectory) {
  seed("site", {{"a.txt", "hello"}, {"link", {{"symlink", "a.txt"}}}});
  auto ll = make_ll();
  auto root = repo_root(*ll, "site");
  // The link points to a regular file and is not followed. In both cases the kind of the parent
  // decides, so the error is NotDirectory and not the PathNotFound that a missing name gives in a
  // directory.
  for (const char* name : {"a.txt", "link"}) {
    SCOPED_TRACE(name);
    auto file = found(*ll, root.guard, name);
    auto below = lookup(*ll, file.guard, "x");
    ASSERT_FALSE(below);
    EXPECT_TRUE(below.error().is<LlError::NotDirectory>()) << below.error().to_string();
  }
}

TEST_F(NameLookup, EntriesMatchingTheIgnoreRulesAreBackedAsIgnored) {
  // The log file and the build directory are seeded into the tree along with the rules that match
  // them, so this shows that a matching rule outweighs being in the tree.
  seed("site", {{".gitignore", "*.log\nbuild/\n"},
                {"app.log", "log"},
                {"build/out.txt", "out"},
                {"a.txt", "a"}});
  auto ll = make_ll();
  auto root = repo_root(*ll, "site");
  for (const char* name : {"app.log", "build"}) {
    SCOPED_TRACE(name);
    auto child = found(*ll, root.guard, name);
    EXPECT_TRUE(
        std::holds_alternative<InodeBacking::Ignored>(backing_of(*ll, child.guard.addr()).v));
  }
  auto tracked = found(*ll, root.guard, "a.txt");
  EXPECT_TRUE(backing_of(*ll, tracked.guard.addr()).tracked_target());
}

// A file this instance made for itself (claimed) at a path the rules no longer ignore, and that
// the tree holds, is what the path holds here: a change of the rules never hides it.
TEST_F(NameLookup, AClaimedFileAtAPathTheTreeHoldsIsTheLocalFile) {
  seed("site", {{"a.txt", "hello"}, {"b.txt", "bee"}});
  auto ll = make_ll();
  auto root = repo_root(*ll, "site");
  put_ephemeral(*ll, "site", "", "a.txt", "a much longer local text");
  put_ephemeral(*ll, "site", "", "b.txt", "local bee");
  // The claim is the one thing that sets the two stored files apart. Both names are also in the
  // tree, with other lengths, so the size tells which source won: 24 bytes against 5 for a.txt, 9
  // against 3 for b.txt.
  ll->ephemeral().claim(*ll->ephemeral().resolve("acme", "site", "a.txt"));

  auto a = found(*ll, root.guard, "a.txt");
  EXPECT_EQ(a.attr.size, 24u);
  auto backing = backing_of(*ll, a.guard.addr());
  ASSERT_TRUE(backing.ephemeral_node());
  EXPECT_TRUE(backing.ephemeral_node()->claimed());
  // The unclaimed one stays the tree's.
  auto b = found(*ll, root.guard, "b.txt");
  EXPECT_EQ(b.attr.size, 3u);
  EXPECT_TRUE(backing_of(*ll, b.guard.addr()).tracked_target());
}

TEST_F(NameLookup, ANameInTheTreeAndTheEphemeralStoreIsTheTreeEntry) {
  seed("site", {{"a.txt", "hello"}, {"dir/b.txt", "b"}});
  auto ll = make_ll();
  // The flag is set before the repository is first looked up; the entries of the root and of its
  // tree child are then both expected to carry it.
  ll->mark_multiplayer("acme", "site");
  auto root = repo_root(*ll, "site");
  put_ephemeral(*ll, "site", "", "a.txt", "a much longer local text");
  // A mode other than the helper's default of 0600 shows that the permission reported below is the
  // stored one.
  put_ephemeral(*ll, "site", "", "local.txt", "local", 0640);
  // In the tree "dir" is a tracked directory, so its children come from two sources: b.txt from
  // the tree and extra.txt from the store.
  put_ephemeral(*ll, "site", "dir", "extra.txt", "extra");

  // Tree children share the repository's multiplayer flag; local ones never have it.
  auto a = found(*ll, root.guard, "a.txt");
  EXPECT_EQ(a.attr.size, 5u);
  EXPECT_TRUE(backing_of(*ll, a.guard.addr()).tracked_target());
  EXPECT_TRUE(ll->entry_copy(root.guard.addr())->multiplayer);
  EXPECT_TRUE(ll->entry_copy(a.guard.addr())->multiplayer);

  auto local = found(*ll, root.guard, "local.txt");
  EXPECT_EQ(local.attr.size, 5u);
  EXPECT_EQ(local.attr.perm, 0640);
  // A local file reports the repository's time too, not the moment it was written.
  EXPECT_EQ(local.attr.crtime, ll->repo_time("acme", "site"));
  auto entry = ll->entry_copy(local.guard.addr());
  EXPECT_TRUE(std::holds_alternative<InodeBacking::Ephemeral>(entry->backing.v));
  EXPECT_FALSE(entry->multiplayer);

  // Below a tracked directory the store is reached by the directory's path.
  auto dir = found(*ll, root.guard, "dir");
  EXPECT_TRUE(lookup(*ll, dir.guard, "b.txt"));
  auto extra = found(*ll, dir.guard, "extra.txt");
  EXPECT_TRUE(
      std::holds_alternative<InodeBacking::Ephemeral>(backing_of(*ll, extra.guard.addr()).v));
}

TEST_F(NameLookup, ALocalDirectoryIsSyntheticUnlessIgnored) {
  seed("site", {{".gitignore", "tmp/\n"}, {"a.txt", "a"}});
  auto ll = make_ll();
  auto root = repo_root(*ll, "site");
  put_ephemeral(*ll, "site", "", "newdir", std::nullopt, 0700);
  put_ephemeral(*ll, "site", "newdir", "f.txt", "f");
  // The rule "tmp/" matches this directory. Because it exists in the store and not in the tree,
  // its backing is Ephemeral, whereas a tree entry that matches a rule is backed as Ignored.
  put_ephemeral(*ll, "site", "", "tmp", std::nullopt);

  auto newdir = found(*ll, root.guard, "newdir");
  EXPECT_EQ(newdir.attr.itype, InodeType::Directory);
  EXPECT_EQ(newdir.attr.perm, 0700);
  EXPECT_EQ(newdir.attr.size, 1u);  // a directory's size is its number of entries
  EXPECT_TRUE(
      std::holds_alternative<InodeBacking::Synthetic>(backing_of(*ll, newdir.guard.addr()).v));
  auto f = found(*ll, newdir.guard, "f.txt");
  EXPECT_EQ(f.attr.size, 1u);
  // A name missing from a local directory is not sought further up: a.txt exists at the root and
  // must stay invisible here.
  EXPECT_FALSE(lookup(*ll, newdir.guard, "a.txt"));

  auto tmp = found(*ll, root.guard, "tmp");
  EXPECT_TRUE(std::holds_alternative<InodeBacking::Ephemeral>(backing_of(*ll, tmp.guard.addr()).v));
}

TEST_F(NameLookup, AConflictedFileReportsItsRenderedLengthAndListsWithItsTreeSize) {
  const std::string id = seed("conf", {{"plain.txt", "plain\n"}})["id"];
  // The change is created and "main" moved to it before the instance exists, so the repository
  // opens on the conflicted revision.
  auto change = emu_->control(
      "POST", "/repos/" + id + "/changes",
      {{"conflicts",
        {{"c.txt", {{"sides", {"left\nsame\n", "right\nsame\n"}}, {"bases", {"base\nsame\n"}}}}}},
       {"set_bookmark", "main"}});
  auto ll = make_ll();
  auto root = repo_root(*ll, "conf");
  // The conflicts of the change the repository stands on are recorded when it is edited.
  ASSERT_TRUE(run(ll->data()->edit_change(
      "acme", "conf",
      base::RevTarget::change(*base::ChangeId::parse(change["change_id"].get<std::string>())),
      false)));

  // The listing shows the length of the first side, 10 bytes. The second side has 11, so the two
  // cannot be confused.
  const uint64_t listed_size = std::string("left\nsame\n").size();
  // Listed before the file is looked up or read, so the size is the one a listing gives without
  // rendering the conflict.
  auto entries = listing(*ll, root.guard);
  auto it = std::find_if(entries.begin(), entries.end(),
                         [](const DirEntry& e) { return e.name == "c.txt"; });
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(it->attr.size, listed_size);

  auto file = found(*ll, root.guard, "c.txt");
  auto text = run(ll->read_full_blob(file.guard.addr()));
  // Two levels are checked: the read may fail, and a successful read may still carry no text.
  ASSERT_TRUE(text && *text);
  EXPECT_GT((*text)->size(), listed_size);
  // The looked-up attributes and the table entry must both carry the rendered length; a reader
  // that stops at the reported size would otherwise lose the end of the text.
  EXPECT_EQ(file.attr.size, (*text)->size());
  EXPECT_EQ(ll->entry_copy(file.guard.addr())->size, (*text)->size());
  EXPECT_TRUE(backing_of(*ll, file.guard.addr()).tracked_conflict());
}

// ---- listings ----

using DirectoryListing = NameLookup;

// DirectoryListing is an alias of the fixture above, so these tests use the same helpers but are
// reported as a suite of their own.
TEST_F(DirectoryListing, TheRootListsTheOrganisations) {
  base::FsConfig c = config();
  c.orgs.push_back(org("other", "k-other"));
  auto ll = make_ll(std::move(c));
  auto entries = listing(*ll, ll->guard(kRootIno));
  // The match is ordered: "acme" comes from the base configuration and "other" was appended after
  // it.
  ASSERT_THAT(names_of(entries), ElementsAre("acme", "other"));
  for (const auto& e : entries) {
    EXPECT_EQ(e.attr, *run(ll->getattr(*ll->org_inode(e.name))));
  }
}

TEST_F(DirectoryListing, AnOrganisationListsItsMountListOrElseTheService) {
  seed("site", {{"a.txt", "a"}});
  seed("blog", {{"b.txt", "b"}});
  seed("wiki", {{"c.txt", "c"}});

  // "unknown" was never seeded and is listed all the same, because a mount list is reported
  // without asking the service; a lookup of such a name is where the failure shows.
  auto mounted = make_ll(config_with(std::set<std::string>{"site", "unknown"}));
  emu_->control("DELETE", "/log");
  auto org = *mounted->org_inode("acme");
  auto entries = listing(*mounted, org);
  EXPECT_THAT(names_of(entries), UnorderedElementsAre("site", "unknown"));
  EXPECT_TRUE(emu_->request_log().empty());
  for (const auto& e : entries) {
    EXPECT_EQ(e.attr.itype, InodeType::Directory);
    EXPECT_EQ(e.attr.perm, 0755);
    EXPECT_EQ(e.attr.parent, org.addr());
    // A listed repository already has the number that its parent and name determine, although it
    // has not been opened.
    EXPECT_EQ(e.attr.ino, mounted->child_addr(org.addr(), e.name));
  }

  auto all = make_ll();
  EXPECT_THAT(names_of(listing(*all, *all->org_inode("acme"))),
              UnorderedElementsAre("site", "blog", "wiki"));
}

TEST_F(DirectoryListing, ARepositoryListsTreeEntriesThenLocalOnlyNamesOnce) {
  seed("site",
       {{"a.txt", "hello"}, {"dir/b.txt", "b"}, {"run.sh", {{"content", "x"}, {"mode", 100755}}}});
  auto ll = make_ll();
  auto root = repo_root(*ll, "site");
  // This name is in the tree as well, so it has to be listed once, with the tree's attributes.
  put_ephemeral(*ll, "site", "", "a.txt", "a much longer local text");
  put_ephemeral(*ll, "site", "", "local.txt", "local");
  put_ephemeral(*ll, "site", "", "localdir", std::nullopt);

  // Calls readdir directly instead of the listing helper, because the handle itself is compared
  // further down.
  auto first = run(ll->readdir(root.guard));
  ASSERT_TRUE(first) << first.error().to_string();
  auto entries = run(ll->dir_entries(*first));
  auto names = names_of(entries);
  // Three tree names and two local ones make 5; listing the stored a.txt again would make 6. The
  // check must stop the test on failure, since the ranges below reach three names past the
  // beginning.
  ASSERT_EQ(names.size(), 5u);
  EXPECT_THAT(std::vector(names.begin(), names.begin() + 3),
              UnorderedElementsAre("a.txt", "dir", "run.sh"));
  EXPECT_THAT(std::vector(names.begin() + 3, names.end()),
              UnorderedElementsAre("local.txt", "localdir"));

  // Numbers and attributes are those a later lookup gives; listing made no table entries.
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    // Has to come before the lookup in this iteration, as the lookup is what creates the table
    // entry.
    EXPECT_FALSE(ll->has_entry(e.attr.ino));
    auto child = found(*ll, root.guard, e.name);
    EXPECT_EQ(child.guard.addr(), e.attr.ino);
    EXPECT_EQ(child.attr, e.attr);
  }

  auto second = run(ll->readdir(root.guard));
  ASSERT_TRUE(second);
  // Reading the same directory again gives a new handle with equal entries in the same order, even
  // though the children have been looked up in between.
  EXPECT_NE(second->fh, first->fh);
  EXPECT_EQ(run(ll->dir_entries(*second)), entries);
}

TEST_F(DirectoryListing, ALocalOnlyDirectoryListsItsEphemeralChildren) {
  seed("site", {{"a.txt", "a"}});
  auto ll = make_ll();
  auto root = repo_root(*ll, "site");
  put_ephemeral(*ll, "site", "", "newdir", std::nullopt);
  put_ephemeral(*ll, "site", "newdir", "f.txt", "four");
  put_ephemeral(*ll, "site", "newdir", "sub", std::nullopt);
  // This directory has no tree behind it, so its names can come only from the store.
  auto newdir = found(*ll, root.guard, "newdir");

  auto entries = listing(*ll, newdir.guard);
  EXPECT_THAT(names_of(entries), UnorderedElementsAre("f.txt", "sub"));
  for (const auto& e : entries) {
    auto child = found(*ll, newdir.guard, e.name);
    // The agreement between listing and lookup holds for local children too, including the size of
    // 4 for f.txt.
    EXPECT_EQ(child.attr, e.attr);
  }
}

}  // namespace
}  // namespace tolv::ll

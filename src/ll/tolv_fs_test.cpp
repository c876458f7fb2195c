// The path API's foundation: lexical splitting, resolution through the emulator's repositories
// with symbolic links, the pinned directories and their hook, parents, and directories by path.
#include "ll/tolv_fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ll/test_support.hpp"

namespace tolv::ll {
namespace {

using ::testing::ElementsAre;
using testing::LlSuite;

// ---- splitting ----

struct SplitCase {
  std::string input;
  // A list of components, or the message of the InvalidArgument failure.
  std::variant<std::vector<std::string>, std::string> strict;
  // The lenient result differs in two ways: ".." at the root stays at the root, and there is no
  // limit on depth.
  std::variant<std::vector<std::string>, std::string> lenient;
};

using Components = std::vector<std::string>;

// The input must be the very buffer that was split, still alive, because the components are
// checked by address as well as by value. An equal copy of the text would fail.
void expect_split(const FsResult<std::vector<std::string_view>>& got, std::string_view input,
                  const std::variant<Components, std::string>& want) {
  if (const auto* message = std::get_if<std::string>(&want)) {
    // A failed ASSERT leaves this helper but not the calling test, so the remaining cases still
    // run.
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<FsError::InvalidArgument>());
    EXPECT_EQ(got.error().to_string(), "invalid argument: " + *message);
    return;
  }
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(Components(got->begin(), got->end()), std::get<Components>(want));
  // Components are views into the caller's path.
  for (std::string_view c : *got) {
    // Compares the start and end of each view with the input's bounds, so a component that had
    // been copied elsewhere is caught.
    EXPECT_TRUE(c.data() >= input.data() && c.data() + c.size() <= input.data() + input.size());
  }
}

TEST(PathSplitting, StrictAndLenientFormsFollowTheTable) {
  // The strict form fails here as soon as ".." has nothing left to remove: "/org/../../x" fails at
  // the second "..", while the lenient form yields "x".
  const std::string above = "cannot navigate above root directory";
  // Components are checked from left to right, before a later ".." can remove them: "/a/\xff/.."
  // fails on the bad byte, while the strict form of "/../\xff" fails on the "..".
  const std::string bad_utf8 = "invalid UTF-8 in path component";
  // The test for a leading slash comes before both other checks, so "rel/\xff/.." fails as
  // relative. Its message shows the invalid byte as the replacement character U+FFFD.
  std::vector<SplitCase> cases = {
      {"/", Components{}, Components{}},
      {"///", Components{}, Components{}},
      {"/org/repo/src/main.c", Components{"org", "repo", "src", "main.c"},
       Components{"org", "repo", "src", "main.c"}},
      {"/org//repo/./src/", Components{"org", "repo", "src"}, Components{"org", "repo", "src"}},
      {"/org/repo/", Components{"org", "repo"}, Components{"org", "repo"}},
      {"/org/repo/a/../b", Components{"org", "repo", "b"}, Components{"org", "repo", "b"}},
      {"/a/.../b", Components{"a", "...", "b"}, Components{"a", "...", "b"}},
      {"/..", above, Components{}},
      {"/org/../../x", above, Components{"x"}},
      {"/../\xff", above, bad_utf8},
      {"/a/\xff/..", bad_utf8, bad_utf8},
      {"org/repo", "path must be absolute, got 'org/repo'",
       "path must be absolute, got 'org/repo'"},
      {"", "path must be absolute, got ''", "path must be absolute, got ''"},
      {"rel/\xff/..", "path must be absolute, got 'rel/\xEF\xBF\xBD/..'",
       "path must be absolute, got 'rel/\xEF\xBF\xBD/..'"},
  };
  // Deeper than the walks go: a walk refuses it, joining texts takes it.
  std::string deep;
  for (int i = 0; i < 4097; ++i) deep += "/a";
  cases.push_back(
      {deep, "path is nested too deeply: 4097 components, at most 4096", Components(4097, "a")});
  // Dropping the first "/a" leaves 4096 components, exactly the limit, which the strict form
  // accepts.
  cases.push_back({deep.substr(2), Components(4096, "a"), Components(4096, "a")});
  // Taken by reference, so that the views and the bounds they are checked against refer to the
  // same string.
  for (const SplitCase& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    expect_split(tolv_fs::split_absolute_path(c.input), c.input, c.strict);
    expect_split(tolv_fs::normalize_path(c.input), c.input, c.lenient);
  }
}

// ---- resolution ----

class PathResolution : public LlSuite {
 protected:
  // Runs the data layer and the methods on the runtime's executor, and takes the configuration
  // from the caller.
  std::unique_ptr<TolvFs> make_fs(base::FsConfig c) {
    ++instances_;
    LlOptions options;
    options.data.executor = rt_->executor();
    options.data.registry = &registry_;
    // Engages the optional with a default-built value instead of leaving it unset.
    options.data.ignore_candidates.emplace();
    options.method_executor = rt_->executor();
    auto fs = run(TolvFs::create(std::move(c), std::move(options)));
    // Throws because the ASSERT macros can't be used in a function that returns a value.
    if (!fs) throw std::runtime_error("TolvFs: " + fs.error().to_string());
    return std::move(*fs);
  }

  // Repository "site": files, a directory with links of every kind, and a link per chain step:
  // l{i} points at l{i+1} and l40 at a.txt, so l1 starts a chain of 40 links and l2 one of 39.
  std::unique_ptr<TolvFs> site_fs() {
    // "bad" is given as encoded bytes with a mode because its target isn't valid UTF-8 and so
    // can't be written as JSON text like the other targets. dir holds six entries, a number the
    // listing test relies on.
    nlohmann::json files = {{"a.txt", "hello"},
                            {"dir/b.txt", "bee"},
                            {"dir/inner/c.txt", "sea"},
                            {"dir/up", {{"symlink", "../a.txt"}}},
                            {"dir/abs", {{"symlink", "/acme/site/a.txt"}}},
                            {"dir/sub", {{"symlink", "inner"}}},
                            {"dir/gone", {{"symlink", "missing.txt"}}},
                            {"dirlink", {{"symlink", "dir"}}},
                            {"high", {{"symlink", "../../../x"}}},
                            {"self", {{"symlink", "self"}}},
                            {"bad", {{"content_base64", "/w=="}, {"mode", 120000}}}};
    for (int i = 1; i <= 40; ++i) {
      const std::string next = i == 40 ? "a.txt" : "l" + std::to_string(i + 1);
      files["l" + std::to_string(i)] = {{"symlink", next}};
    }
    seed("site", files);
    return make_fs(config());
  }

  // The flag concerns the last component alone; links earlier in the path are followed either way.
  static FsResult<ResolvedPath> walk(TolvFs& fs, std::string path, bool follow = true) {
    return run(fs.walk(std::move(path), follow));
  }
  static std::string failure(const FsResult<ResolvedPath>& r) {
    return r ? "resolved" : r.error().to_string();
  }
  // Gives the number of the path itself, a link's own if it is one. The guard is released on
  // return, so the number doesn't keep the inode in memory.
  static uint64_t ino_of(TolvFs& fs, std::string path) {
    auto r = run(fs.resolve_no_follow(std::move(path)));
    if (!r) throw std::runtime_error("resolve: " + r.error().to_string());
    return r->guard.addr();
  }
};

TEST_F(PathResolution, TheRootResolvesToInodeOneWithoutLookup) {
  auto fs = make_fs(config());
  auto root = walk(*fs, "/");
  ASSERT_TRUE(root) << failure(root);
  EXPECT_EQ(root->guard.addr(), kRootIno);
  EXPECT_EQ(root->attr.ino, kRootIno);
  EXPECT_EQ(root->attr.itype, InodeType::Directory);
  EXPECT_EQ(root->canonical, "/");
  // The root is the last component here, not one passed through, so it isn't pinned.
  EXPECT_EQ(fs->pinned()->size(), 0u);
}

TEST_F(PathResolution, ThirtyNineLinksAreFollowedAndTheFortiethFails) {
  auto fs = site_fs();
  auto chain39 = walk(*fs, "/acme/site/l2");
  ASSERT_TRUE(chain39) << failure(chain39);
  EXPECT_EQ(chain39->canonical, "/acme/site/a.txt");
  // The attributes are those of the file at the end of the chain: five bytes for "hello".
  EXPECT_EQ(chain39->attr.size, 5u);

  auto chain40 = walk(*fs, "/acme/site/l1");
  ASSERT_FALSE(chain40);
  EXPECT_TRUE(chain40.error().is<FsError::SymlinkLoop>());
  // The error names the path the caller gave, unlike a path not found, which names the path as
  // rewritten by the links.
  EXPECT_EQ(chain40.error().to_string(), "symlink loop resolving \"/acme/site/l1\"");

  // A link to itself ends with the same error instead of being followed without end.
  auto self = walk(*fs, "/acme/site/self");
  EXPECT_EQ(failure(self), "symlink loop resolving \"/acme/site/self\"");
}

TEST_F(PathResolution, LinksAreTakenFromTheirDirectoryOrFromTheRoot) {
  auto fs = site_fs();
  struct Case {
    std::string path;
    bool follow;
    std::string expected;  // canonical path, or the failure's text
  };
  // Relative targets start at the link's directory: "../a.txt" in dir gives /acme/site/a.txt.
  // "high" sits in /acme/site, so its first two ".." reach the root and the third fails.
  // dirlink/sub/c.txt passes through two links even though following is off.
  const std::vector<Case> cases = {
      {"/acme/site/dir/up", true, "/acme/site/a.txt"},
      {"/acme/site/dir/abs", true, "/acme/site/a.txt"},
      {"/acme/site/dir/sub/c.txt", true, "/acme/site/dir/inner/c.txt"},
      {"/acme/site/dirlink/sub/c.txt", false, "/acme/site/dir/inner/c.txt"},
      {"/acme/site/dir/up", false, "/acme/site/dir/up"},
      {"/acme/site/dir/../a.txt", true, "/acme/site/a.txt"},
      // A failure after a substitution names the rewritten path.
      {"/acme/site/dir/gone", true, "path not found: \"/acme/site/dir/missing.txt\""},
      {"/acme/site/dirlink/nope/x", true, "path not found: \"/acme/site/dir/nope/x\""},
      {"/acme/site/high", true, "invalid argument: cannot navigate above root directory"},
      {"/acme/site/bad", true, "invalid argument: invalid UTF-8 in symlink target"},
      {"/acme/site/nope", true, "path not found: \"/acme/site/nope\""},
      {"/nope", true, "path not found: \"/nope\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = walk(*fs, c.path, c.follow);
    EXPECT_EQ(r ? r->canonical : r.error().to_string(), c.expected);
  }
  auto link = run(fs->resolve_no_follow("/acme/site/dir/up"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->attr.itype, InodeType::Symlink);
  auto target = run(fs->resolve("/acme/site/dir/up"));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->attr.itype, InodeType::File);
  // The same inode is reached through the link and by the file's own path.
  EXPECT_EQ(target->guard.addr(), ino_of(*fs, "/acme/site/a.txt"));
}

TEST_F(PathResolution, BelowAFileThePathIsNotADirectory) {
  auto fs = site_fs();
  const std::string not_dir = "path is not a directory: \"/acme/site/a.txt\"";
  auto below = walk(*fs, "/acme/site/a.txt/x");
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().is<FsError::NotDirectory>());
  EXPECT_EQ(below.error().to_string(), not_dir);
  // Through a link to the file, the file's own path is named.
  EXPECT_EQ(failure(walk(*fs, "/acme/site/dir/up/x")), not_dir);

  // Without the recursive flag the parent is resolved like any path and reports the file in the
  // way.
  auto made = run(fs->mkdir("/acme/site/a.txt/b", false));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), not_dir);
  // With the recursive flag the same obstacle is reported differently: as already existing, and
  // with the full path asked for.
  auto made_all = run(fs->mkdir("/acme/site/a.txt/b/c", true));
  ASSERT_FALSE(made_all);
  EXPECT_EQ(made_all.error().to_string(), "path already exists: \"/acme/site/a.txt/b/c\"");
}

TEST_F(PathResolution, WalksPinTheDirectoriesTheyPassThrough) {
  auto fs = site_fs();
  auto& ll = *fs->ll();
  const uint64_t org = *ll.org_ino("acme");
  // Declared outside the block so that the number outlives the guard, whose release is what the
  // check of the file's entry depends on.
  uint64_t file = 0;
  {
    auto r = walk(*fs, "/acme/site/dir/b.txt");
    ASSERT_TRUE(r) << failure(r);
    file = r->guard.addr();
  }
  const uint64_t site = ll.child_addr(org, "site");
  const uint64_t dir = ll.child_addr(site, "dir");
  // The directories above b.txt: the root, the organisation, the repository and dir.
  for (uint64_t pinned : {kRootIno, org, site, dir}) EXPECT_TRUE(fs->pinned()->contains(pinned));
  EXPECT_EQ(fs->pinned()->size(), 4u);
  // The last component is the caller's: released with its guard.
  EXPECT_FALSE(ll.has_entry(file));
  EXPECT_TRUE(ll.has_entry(dir));

  // Walking the same way again adds no further pins, as the directories are already held.
  ASSERT_TRUE(walk(*fs, "/acme/site/dir/b.txt"));
  EXPECT_EQ(fs->pinned()->size(), 4u);
  // A directory as the last component is not pinned by the walk.
  ASSERT_TRUE(walk(*fs, "/acme/site/dir/inner"));
  EXPECT_EQ(fs->pinned()->size(), 4u);
  // A failing walk keeps what it pinned.
  ASSERT_FALSE(walk(*fs, "/acme/site/dir/inner/nope"));
  // The search for "nope" passed through inner, which becomes the fifth pin although the walk
  // failed.
  EXPECT_EQ(fs->pinned()->size(), 5u);
}

TEST_F(PathResolution, TheHookLetsPinsGoOnInodeInvalidationAndDetach) {
  auto fs = site_fs();
  auto& ll = *fs->ll();
  // Passes through five directories on the way to c.txt: the root, acme, site, dir and inner.
  ASSERT_TRUE(walk(*fs, "/acme/site/dir/inner/c.txt"));
  const uint64_t site = ll.child_addr(*ll.org_ino("acme"), "site");
  const uint64_t dir = ll.child_addr(site, "dir");
  const uint64_t inner = ll.child_addr(dir, "inner");
  ASSERT_EQ(fs->pinned()->size(), 5u);

  // A second hook over the same pins, called directly to show that a changed entry or a changed
  // repository leaves them in place.
  PinnedInvalidator hook(fs->pinned());
  hook.invalidate(Invalidation{Invalidation::Entry{site, "dir"}});
  hook.repo_changed("acme", "site", {data::ChangedPath{}});
  EXPECT_EQ(fs->pinned()->size(), 5u);

  // Sent through the inode layer this time, so the pin goes by way of the hook that the file
  // system has there.
  ll.invalidate(Invalidation{Invalidation::Inode{inner}});
  EXPECT_FALSE(fs->pinned()->contains(inner));
  EXPECT_FALSE(ll.has_entry(inner));  // the pin was its last reference

  // Detaching goes by parent and name and releases the pin on dir. With inner already gone, the
  // root, the organisation and the repository remain.
  ll.detach_inode(site, "dir");
  EXPECT_FALSE(fs->pinned()->contains(dir));
  EXPECT_EQ(fs->pinned()->size(), 3u);
}

TEST_F(PathResolution, ParentsAreLexicalAndResolvedThroughLinks) {
  auto fs = site_fs();
  const uint64_t site = ino_of(*fs, "/acme/site");
  const uint64_t dir = ino_of(*fs, "/acme/site/dir");
  struct Case {
    std::string path;
    std::string expected;  // "{parent ino} {name}", or the failure's text
  };
  // The last name is cut off as text, ignoring a trailing slash or ".", and what remains is
  // resolved with links followed. So dirlink/x gives dir's inode although x doesn't exist, and
  // "a/b" fails on its parent 'a'. A final ".." is no name.
  const std::vector<Case> cases = {
      {"/acme/site/dir/", std::to_string(site) + " dir"},
      {"/acme/site/./dir/.", std::to_string(site) + " dir"},
      {"/acme/site/dirlink/x", std::to_string(dir) + " x"},
      {"/acme/site/dir/..", "invalid argument: path has no file name component"},
      {"/", "invalid argument: path has no parent directory"},
      {"", "invalid argument: path has no parent directory"},
      {"a", "invalid argument: path must be absolute, got ''"},
      {"a/b", "invalid argument: path must be absolute, got 'a'"},
      {"/acme/site/\xff", "invalid argument: invalid UTF-8 in path component"},
      {"/acme/site/missing/x", "path not found: \"/acme/site/missing\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = run(fs->resolve_parent(c.path));
    EXPECT_EQ(r ? std::to_string(r->guard.addr()) + " " + r->name : r.error().to_string(),
              c.expected);
  }
}

// ---- directories by path ----

TEST_F(PathResolution, ListingsKeepTheInodeLayersOrderAndKinds) {
  auto fs = site_fs();
  auto root = run(fs->readdir("/"));
  ASSERT_TRUE(root);
  EXPECT_THAT(*root, ElementsAre(ListedName{"acme", InodeType::Directory}));
  auto org = run(fs->readdir_names("/acme"));
  ASSERT_TRUE(org);
  EXPECT_THAT(*org, ElementsAre("site"));

  // Through a link to the directory, as the inode layer lists it.
  auto listed = run(fs->readdir("/acme/site/dirlink"));
  ASSERT_TRUE(listed) << listed.error().to_string();
  auto dir = run(fs->resolve("/acme/site/dir"));
  ASSERT_TRUE(dir);
  // The expected order is read from the inode layer itself, so the test fixes no order of its own.
  auto handle = run(fs->ll()->readdir(dir->guard));
  ASSERT_TRUE(handle);
  std::vector<ListedName> expected;
  for (const auto& e : handle->entries) expected.push_back({e.name, e.attr.itype});
  EXPECT_EQ(*listed, expected);
  // The entries are b.txt, inner, up, abs, sub and gone; a link is listed under its own kind.
  EXPECT_EQ(expected.size(), 6u);
  auto names = run(fs->readdir_names("/acme/site/dir"));
  ASSERT_TRUE(names);
  // Stops here if the sizes differ, since the loop below indexes both lists.
  ASSERT_EQ(names->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*names)[i], expected[i].name);

  auto file = run(fs->readdir("/acme/site/dir/up"));
  ASSERT_FALSE(file);
  // The error names the path as the caller gave it, not the file the link leads to.
  EXPECT_EQ(file.error().to_string(), "path is not a directory: \"/acme/site/dir/up\"");
}

TEST_F(PathResolution, MakingDirectories) {
  auto fs = site_fs();
  auto existing = run(fs->mkdir("/acme/site/dir", false));
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().to_string(), "path already exists: \"/acme/site/dir\"");
  // With the recursive flag an existing directory is a success, but the next call shows that an
  // existing file is still an error.
  EXPECT_TRUE(run(fs->mkdir("/acme/site/dir", true)));
  auto on_file = run(fs->mkdir("/acme/site/a.txt", true));
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().to_string(), "path already exists: \"/acme/site/a.txt\"");

  auto orphan = run(fs->mkdir("/acme/site/q/r", false));
  ASSERT_FALSE(orphan);
  // The missing parent is named, not the directory that was to be made.
  EXPECT_EQ(orphan.error().to_string(), "path not found: \"/acme/site/q\"");

  ASSERT_TRUE(run(fs->mkdir("/acme/site/new", false)));
  // dir exists already, so x, y and z are made below it in one call.
  ASSERT_TRUE(run(fs->mkdir("/acme/site/dir/x/y/z", true)));
  for (const char* made : {"/acme/site/new", "/acme/site/dir/x", "/acme/site/dir/x/y/z"}) {
    SCOPED_TRACE(made);
    auto r = run(fs->resolve(made));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attr.itype, InodeType::Directory);
    EXPECT_EQ(r->attr.perm, 0755);
  }
  // A walk doesn't pin its last component, so this pin comes from making the directory.
  EXPECT_TRUE(fs->pinned()->contains(ino_of(*fs, "/acme/site/dir/x/y/z")));
  auto listed = run(fs->readdir_names("/acme/site/dir/x/y"));
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ElementsAre("z"));
  // Through a link, the missing directories are made in its target.
  ASSERT_TRUE(run(fs->mkdir("/acme/site/dirlink/via/link", true)));
  // Resolved by the directory's real path, which shows that the new directories aren't tied to the
  // link.
  EXPECT_TRUE(run(fs->resolve("/acme/site/dir/via/link")));
}

}  // namespace
}  // namespace tolv::ll

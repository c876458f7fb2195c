// The file index kept up to date key by key against a full build of the same document, through
// random local edits and peers' updates (concurrent ones, late ones, removals of whole files).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

#include "base/trim.hpp"
#include "data/mp_index.hpp"
#include "resident.hpp"
#include "runtime/runtime.hpp"

namespace tolv::data {
namespace {

constexpr crdt::Origin kPeer = 7;

crdt::Bytes bytes_of(std::string_view s) { return crdt::Bytes(s.begin(), s.end()); }

// The listing as a walk over the ordered files gives it: every path below the directory, a
// name taken at its first path.
std::vector<TreeItem> walk_listing(const FsIndex& idx, const std::string& dir) {
  std::vector<TreeItem> out;
  const std::string prefix = dir.empty() ? std::string() : dir + "/";
  std::unordered_set<std::string> seen;
  for (auto it = idx.files.lower_bound(prefix);
       it != idx.files.end() && it->first.starts_with(prefix); ++it) {
    const std::string rest = it->first.substr(prefix.size());
    const size_t slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    if (!seen.insert(name).second) continue;
    TreeItem item;
    item.name = name;
    if (slash != std::string::npos) {
      item.object = TreeItem::Tree{dir_id(prefix + name)};
      item.mode = 40000;
      item.kind = EntryKind::Directory;
    } else {
      item.object = TreeItem::Blob{sha1_of(it->second.content)};
      item.size = it->second.content.size();
      item.mode = it->second.mode;
      item.kind = it->second.mode == kModeSymlink ? EntryKind::Symlink : EntryKind::File;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// What changed from one full build to the next, deletions first, each kind in path order.
std::vector<ChangedPath> full_diff(const FsIndex& before, const FsIndex& after) {
  std::vector<ChangedPath> out;
  for (const auto& [path, entry] : before.files) {
    if (!after.files.contains(path)) out.push_back({path, ChangedPath::Kind::Deleted});
  }
  for (const auto& [path, entry] : after.files) {
    auto old = before.files.find(path);
    if (old == before.files.end()) {
      out.push_back({path, ChangedPath::Kind::Added});
    } else if (before.content_ids.at(path) != after.content_ids.at(path) ||
               old->second.mode != entry.mode || old->second.untouched != entry.untouched) {
      out.push_back({path, ChangedPath::Kind::Modified});
    }
  }
  return out;
}

// Every answer a reader can get from the two indexes is the same.
void expect_same(const FsIndex& kept, const FsIndex& built, const std::string& step) {
  SCOPED_TRACE(step);
  ASSERT_EQ(kept.files.size(), built.files.size());
  for (const auto& [path, entry] : built.files) {
    auto k = kept.files.find(path);
    ASSERT_NE(k, kept.files.end()) << path;
    EXPECT_EQ(k->second.content, entry.content) << path;
    EXPECT_EQ(k->second.mode, entry.mode) << path;
    EXPECT_EQ(k->second.symlink_target, entry.symlink_target) << path;
    EXPECT_EQ(k->second.untouched, entry.untouched) << path;
  }
  EXPECT_EQ(kept.content_ids, built.content_ids);
  EXPECT_EQ(kept.dir_ids, built.dir_ids);
  EXPECT_EQ(kept.dir_paths, built.dir_paths);
  // Which of several equal files names a content is free; that it holds the content is not.
  ASSERT_EQ(kept.content_paths.size(), built.content_paths.size());
  for (const auto& [cid, path] : kept.content_paths) {
    ASSERT_TRUE(built.content_paths.contains(cid));
    ASSERT_TRUE(kept.content_ids.contains(path)) << path;
    EXPECT_EQ(kept.content_ids.at(path), cid) << path;
    ASSERT_NE(kept.content_of(cid), nullptr);
    EXPECT_EQ(*kept.content_of(cid), *built.content_of(cid));
  }
  EXPECT_EQ(kept.digest(), built.digest());
  for (const auto& [dir, id] : built.dir_ids) {
    const auto listing = kept.list(id);
    EXPECT_EQ(listing, built.list(id)) << "listing of '" << dir << "'";
    EXPECT_EQ(listing, walk_listing(built, dir)) << "listing of '" << dir << "'";
  }
}

// The two documents of a session: ours, whose index is kept, and a peer's.
struct Session {
  crdt::Doc ours{1};
  crdt::Doc theirs{2};
  // Peer updates not yet delivered to ours, in commit order.
  std::deque<crdt::Bytes> in_flight;
  std::vector<StaleKey> stale;
  crdt::Subscription keys;
  crdt::Subscription sent;

  Session() {
    keys = ours.observe_changed_keys(
        "fs", [this](const std::vector<std::string_view>& changed, crdt::Origin origin) {
          for (std::string_view k : changed) stale.push_back({std::string(k), origin == kPeer});
        });
    sent = theirs.observe_update([this](crdt::ByteView update, crdt::Origin origin) {
      if (origin != kPeer) in_flight.emplace_back(update.begin(), update.end());
    });
  }

  // Reads the stale keys again; as the backend does it, one key reported when any of its
  // changes was a peer's.
  std::vector<ChangedPath> refresh(FsIndex& idx) {
    auto txn = ours.read();
    std::map<std::string, bool> merged;
    for (auto& s : stale) merged[s.key] = merged[s.key] || s.reported;
    stale.clear();
    std::vector<StaleKey> keys_now;
    for (auto& [k, r] : merged) keys_now.push_back({k, r});
    std::vector<ChangedPath> changes;
    idx.refresh(txn, std::move(keys_now), nullptr, &changes);
    return changes;
  }
};

void write_file(crdt::WriteTxn& txn, const crdt::MapRef& fs, const std::string& path,
                const std::string& content, int64_t mode,
                std::optional<std::string> target = std::nullopt) {
  auto file = fs.insert_map(txn, path);
  file->set(txn, "content", crdt::Any(bytes_of(content)));
  file->set(txn, "mode", crdt::Any(mode));
  if (target) file->set(txn, "symlink_target", crdt::Any(*target));
}

// One random edit of `doc`, as a client of the session makes them.
void random_edit(crdt::Doc& doc, std::mt19937& rng, const FsIndex& view) {
  static const std::vector<std::string> names = {"a", "b", "a.txt", "c", "a/b", "d/e/f"};
  static const std::vector<std::string> contents = {"", "x", "same", "other", "same"};
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  auto path = [&] {
    std::string p = pick(names);
    const int depth = static_cast<int>(rng() % 3);
    for (int i = 0; i < depth; ++i) p = pick(names) + "/" + p;
    return p;
  };
  // An existing path most of the time.
  auto existing = [&] {
    if (view.files.empty() || rng() % 4 == 0) return path();
    auto it = view.files.begin();
    std::advance(it, rng() % view.files.size());
    return it->first;
  };
  auto txn = doc.write();
  auto fs = txn.get_or_create_map("fs");
  switch (rng() % 12) {
    case 0:
    case 1:
      write_file(txn, fs, path(), pick(contents), 100644);
      break;
    case 2: {  // rewrite in place
      const std::string p = existing();
      auto v = fs.get(txn, p);
      if (v && v->map()) {
        v->map()->set(txn, "content", crdt::Any(bytes_of(pick(contents))));
      } else {
        write_file(txn, fs, p, pick(contents), 100644);
      }
      break;
    }
    case 3: {  // mode, as an integer or as a peer's float
      auto v = fs.get(txn, existing());
      if (v && v->map()) {
        if (rng() % 2) {
          v->map()->set(txn, "mode", crdt::Any(int64_t{100755}));
        } else {
          v->map()->set(txn, "mode", crdt::Any(100644.5));
        }
      }
      break;
    }
    case 4:
      write_file(txn, fs, path(), "target", 120000, "target");
      break;
    case 5:
      fs.remove(txn, existing());
      break;
    case 6: {  // a directory or file removed with everything below it
      const std::string p = existing();
      const std::string dir = p.substr(0, p.find('/'));
      for (const auto& k : fs.keys(txn)) {
        if (k == dir || k.starts_with(dir + "/")) fs.remove(txn, k);
      }
      break;
    }
    case 7: {  // a rename of a file or of a directory
      const std::string from = existing();
      const std::string dir = rng() % 2 ? from : from.substr(0, from.find('/'));
      const std::string to = pick(names);
      std::vector<std::pair<std::string, FileEntry>> moved;
      for (const auto& k : fs.keys(txn)) {
        if (k != dir && !k.starts_with(dir + "/")) continue;
        auto v = fs.get(txn, k);
        if (v && v->map()) moved.emplace_back(k, read_file_map(txn, *v->map()));
      }
      for (const auto& [k, e] : moved) fs.remove(txn, k);
      for (const auto& [k, e] : moved) {
        write_file(txn, fs, to + k.substr(dir.size()), e.content, e.mode, e.symlink_target);
      }
      break;
    }
    case 8: {  // keys no path can name, and values that are no file
      static const std::vector<std::string> bad = {"a//b", "/x", "d/", "a/./b", "../up"};
      if (rng() % 2) {
        write_file(txn, fs, pick(bad), "bad", 100644);
      } else {
        fs.set(txn, path(), crdt::Any("not a map"));
      }
      break;
    }
    case 9: {  // a nested value inside a file map, and a content that is not bytes
      auto v = fs.get(txn, existing());
      if (v && v->map()) {
        if (rng() % 2) {
          auto inner = v->map()->insert_map(txn, "extra");
          inner->set(txn, "k", crdt::Any("v"));
        } else {
          v->map()->set(txn, "content", crdt::Any("a string"));
        }
      }
      break;
    }
    case 10: {  // a change deep inside a nested value
      auto v = fs.get(txn, existing());
      if (v && v->map()) {
        if (auto extra = v->map()->get(txn, "extra"); extra && extra->map()) {
          extra->map()->set(txn, "k", crdt::Any(static_cast<int64_t>(rng() % 5)));
        } else {
          v->map()->remove(txn, "mode");
        }
      }
      break;
    }
    default: {  // several files of equal content at once
      for (int i = 0; i < 3; ++i) write_file(txn, fs, path(), "same", 100644);
      break;
    }
  }
}

TEST(FsIndexKeptTest, AgreesWithAFullBuildThroughRandomEditsOfBothSides) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Session s;
    FsIndex kept = FsIndex::build(s.ours);
    FsIndex peer_view;
    for (int step = 0; step < 900; ++step) {
      const FsIndex before = FsIndex::build(s.ours);
      const auto action = rng() % 10;
      bool only_peer = false;
      if (action < 4) {
        random_edit(s.ours, rng, kept);
      } else if (action < 8) {
        // The peer edits its copy; its updates reach us now, later, or out of order (structs
        // that wait for their dependencies are applied by a later update).
        peer_view = FsIndex::build(s.theirs);
        random_edit(s.theirs, rng, peer_view);
        only_peer = true;
        if (rng() % 3 == 0 && s.in_flight.size() > 1) std::swap(s.in_flight[0], s.in_flight[1]);
        const size_t deliver = rng() % 4 == 0 ? 0 : s.in_flight.size();
        for (size_t i = 0; i < deliver; ++i) {
          ASSERT_TRUE(s.ours.apply_update(s.in_flight.front(), kPeer));
          s.in_flight.pop_front();
        }
      } else {
        // Both edit before they hear of each other, then exchange everything: concurrent
        // edits of the same keys resolve the same way on both sides.
        random_edit(s.ours, rng, kept);
        random_edit(s.theirs, rng, FsIndex::build(s.theirs));
        s.in_flight.clear();
        ASSERT_TRUE(s.ours.apply_update(s.theirs.encode_state_as_update(s.ours.state_vector()),
                                        kPeer));
        ASSERT_TRUE(s.theirs.apply_update(s.ours.encode_state_as_update(s.theirs.state_vector()),
                                          kPeer));
      }
      const auto changes = s.refresh(kept);
      const FsIndex built = FsIndex::build(s.ours);
      expect_same(kept, built, "step " + std::to_string(step));
      if (only_peer) {
        EXPECT_EQ(changes, full_diff(before, built)) << "step " << step;
      } else if (action < 4) {
        EXPECT_TRUE(changes.empty()) << "step " << step;
      }
      if (::testing::Test::HasFailure()) return;
    }
    // Both sides converge once everything is delivered.
    for (auto& u : s.in_flight) ASSERT_TRUE(s.ours.apply_update(u, kPeer));
    ASSERT_TRUE(
        s.theirs.apply_update(s.ours.encode_state_as_update(s.theirs.state_vector()), kPeer));
    s.refresh(kept);
    expect_same(kept, FsIndex::build(s.theirs), "converged");
  }
}

TEST(FsIndexKeptTest, KeysBelowAPathComeFromTheIndex) {
  crdt::Doc doc;
  {
    auto txn = doc.write();
    auto fs = txn.get_or_create_map("fs");
    for (const char* k : {"a", "a/b", "a/c/d", "a.txt", "ab", "a//x"}) write_file(txn, fs, k, k, 1);
    fs.set(txn, "a/value", crdt::Any("no file"));
    fs.set(txn, "a/y/", crdt::Any("no path"));
  }
  const FsIndex idx = FsIndex::build(doc);
  using V = std::vector<std::string>;
  EXPECT_EQ(idx.paths_at_or_below("a"), (V{"a", "a/b", "a/c/d"}));
  EXPECT_EQ(idx.paths_at_or_below("a", true), (V{"a", "a/b", "a/c/d", "a/value"}));
  EXPECT_EQ(idx.paths_at_or_below("a/c"), (V{"a/c/d"}));
  EXPECT_EQ(idx.paths_at_or_below("zz"), V{});
}

TEST(FsIndexKeptTest, RemovingOneOfTwoEqualFilesKeepsTheContentAndRetiresItWithTheLast) {
  crdt::Doc doc{1};
  std::vector<StaleKey> stale;
  auto sub = doc.observe_changed_keys("fs", [&](const auto& keys, crdt::Origin) {
    for (auto k : keys) stale.push_back({std::string(k), false});
  });
  auto edit = [&](auto f) {
    auto txn = doc.write();
    auto fs = txn.get_or_create_map("fs");
    f(txn, fs);
  };
  FsIndex idx = FsIndex::build(doc);
  auto refresh = [&] {
    auto txn = doc.read();
    idx.refresh(txn, std::exchange(stale, {}), nullptr, nullptr);
  };
  edit([](auto& txn, auto& fs) {
    write_file(txn, fs, "one", "same", 100644);
    write_file(txn, fs, "two", "same", 100644);
  });
  refresh();
  const base::CommitId cid = sha1_of("same");
  for (const char* gone : {"one", "two"}) {
    edit([&](auto& txn, auto& fs) { fs.remove(txn, gone); });
    refresh();
    ASSERT_NE(idx.content_of(cid), nullptr) << gone;
    EXPECT_EQ(*idx.content_of(cid), "same");
  }
  EXPECT_FALSE(idx.content_paths.contains(cid));
  ASSERT_EQ(idx.retired.size(), 1u);
  EXPECT_EQ(idx.retired.front().first, cid);
}

// The sanitizers' allocators keep freed memory in a quarantine of their own.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
using test_support::resident;

// A peer appends to a file that grows to a few hundred KiB, each append an update of the whole
// file, applied and read into the index on a runtime's threads as a session's loop and watcher
// do. Every copy of the file is a little larger than the blocks freed before it, so their pages
// stay free in the threads' arenas; once the updates stop, a trim hands them back: one made after
// it finds little left to give.
TEST(FsIndexMemoryTest, PagesOfAGrowingFileGoBackOnceItsUpdatesStop) {
  runtime::Runtime rt("index-memory", 4);
  Session s;
  FsIndex idx;
  auto deliver = [&] {
    runtime::block_on(rt.executor(), [&]() -> asio::awaitable<void> {
      for (; !s.in_flight.empty(); s.in_flight.pop_front()) {
        EXPECT_TRUE(s.ours.apply_update(s.in_flight.front(), kPeer));
      }
      s.refresh(idx);
      co_return;
    }());
  };
  {
    auto txn = s.theirs.write();
    write_file(txn, txn.get_or_create_map("fs"), "app.log", "", 100644);
  }
  deliver();
  std::string content;
  for (int i = 0; i < 1000; ++i) {
    content.append(229, static_cast<char>('a' + i % 26)).push_back('\n');
    {
      auto txn = s.theirs.write();
      auto file = txn.get_or_create_map("fs").get(txn, "app.log");
      ASSERT_TRUE(file && file->map());
      file->map()->set(txn, "content", crdt::Any(bytes_of(content)));
    }
    deliver();
  }
  ASSERT_EQ(idx.files.at("app.log").content, content);
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       base::trim_pending() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const uint64_t left = resident();
  base::trim_now();
  const uint64_t trimmed = resident();
  EXPECT_LT(left, trimmed + (uint64_t{3} << 20))
      << "resident " << left << " once the updates stopped, " << trimmed << " after a trim";
}
#endif

}  // namespace
}  // namespace tolv::data

// TolvData against the emulator: opening repositories, reads through the caches, the mutation
// road, revision switching and the repository listing.
#include "data/tolv_data.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>

#include "cache/test_support.hpp"
#include "data/test_support.hpp"
#include "data/write_handle.hpp"
#include "runtime/trace_capture.hpp"

namespace tolv::data {
namespace {

using base::RevTarget;
using nlohmann::json;

// Fixture for the TolvData tests. A cached answer is told from a fetched one by counting entries
// in the emulator's request log, so a call added in the middle of a test can shift the counts
// asserted further down. A test that needs counts from zero clears the log with DELETE /log;
// others compare with a count taken beforehand.
class TolvDataTest : public testing::DataSuite {
 protected:
  // A repository "site" with two files; remembers its record.
  json seed(const std::string& name = "site") {
    // The content of a.txt carries meaning for the range tests: each digit equals its own offset,
    // so offset 3 with length 4 must give "3456", and its size of 10 bytes is what the size-bound
    // and prefetch checks expect. write_file is fixed to acme/site, so tests that write need the
    // default name.
    return emu_->add_repo({{"org", "acme"},
                           {"name", name},
                           {"default_bookmark", "main"},
                           {"files", {{"a.txt", "0123456789"}, {"dir/b.txt", "bee"}}}});
  }
  // Counts from the last time the log was cleared or the emulator was reset, not from the start of
  // the calling line. Requests made by earlier helpers in the same test are included.
  size_t count(std::string_view method) { return emu_->request_log(method).size(); }

  // Both steps are dereferenced unchecked, so the text must be well-formed hex of a commit id's
  // length. Callers pass ids that the emulator itself returned.
  static base::CommitId oid_of(const std::string& hex) {
    auto bytes = base::hex_decode(hex);
    return *base::CommitId::from_bytes(*bytes);
  }
  static base::ChangeId change_of(const std::string& text) { return *base::ChangeId::parse(text); }
  // Gives a copy of the write state, taken under its read lock. The guard ends with the inner
  // coroutine, so a result kept by a test neither blocks later mutations nor follows them; call
  // this again to see the state after a write. The repository must already be open, because the
  // looked-up state is dereferenced unchecked.
  static WriteState state_of(TolvData& data, std::string repo = "site") {
    auto st = run(data.repo_state("acme", repo));
    // The lambda captures nothing and takes the state by value, so the coroutine frame owns what
    // it uses while it waits for the lock.
    auto task = [](RepoState s) -> asio::awaitable<WriteState> {
      auto g = co_await s.write_state.read();
      co_return *g;
    };
    return run(task(*st));
  }
  // One file write as the inode layer does it: writeable, ensure_change, create_file.
  static DataResult<base::CommitId> write_file(std::shared_ptr<TolvData> data, std::string path,
                                               std::string content) {
    // The handle is moved through the stages: ensure_change consumes the one from writeable and
    // returns one that holds the change. A failure in any of the three steps comes back as the
    // result, so a test can tell from the error text which step refused.
    auto task = [](std::shared_ptr<TolvData> d, std::string p,
                   std::string c) -> asio::awaitable<DataResult<base::CommitId>> {
      auto h = co_await d->writeable("acme", "site");
      if (!h) co_return std::unexpected(std::move(h.error()));
      auto changed = co_await WriteHandle::ensure_change(std::move(*h));
      if (!changed) co_return std::unexpected(std::move(changed.error()));
      co_return co_await changed->create_file(std::move(p), std::move(c), std::nullopt);
    };
    return run(task(std::move(data), std::move(path), std::move(content)));
  }
};

TEST_F(TolvDataTest, OpensOnABookmarkOrAChangeWithoutActiveChange) {
  auto repo = seed();
  auto m = make_data();
  ASSERT_TRUE(run(m.data->ensure_repo_state("acme", "site", RevTarget::bookmark("main"))));
  EXPECT_TRUE(run(m.data->has_repo_state("acme", "site")));
  auto st = state_of(*m.data);
  // Opening on a bookmark fixes a commit but no change. The change comes with the first mutation,
  // when ensure_change finds active_change empty and creates one from this commit.
  EXPECT_FALSE(st.active_change);
  EXPECT_EQ(st.commit, oid_of(repo["commit"]));
  auto root = run(m.data->resolve_root_tree("acme", "site"));
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, oid_of(repo["tree"]));
  // A commit's root tree is asked for once.
  ASSERT_TRUE(run(m.data->resolve_root_tree("acme", "site")));
  EXPECT_EQ(count("GetCommit"), 1u);

  // A second open with another revision changes nothing and asks nothing.
  const size_t before = emu_->request_log().size();
  ASSERT_TRUE(run(m.data->ensure_repo_state("acme", "site", RevTarget::empty_root())));
  EXPECT_EQ(emu_->request_log().size(), before);
  EXPECT_EQ(state_of(*m.data).commit, oid_of(repo["commit"]));

  // On a change: that change's commit, still no active change.
  auto third = emu_->add_repo({{"org", "acme"}, {"name", "third"}});
  auto m2 = make_data();
  auto head = change_of(third["head_change_id"]);
  ASSERT_TRUE(run(m2.data->ensure_repo_state("acme", "third", RevTarget::change(head))));
  auto st2 = state_of(*m2.data, "third");
  EXPECT_FALSE(st2.active_change);
}

TEST_F(TolvDataTest, OpeningOnAConflictedChangeLearnsItsConflictsAsASwitchDoes) {
  const json repo = seed();
  const std::string id = repo["id"];
  // One conflicted path with two sides and one base, reachable both by its change id and by the
  // bookmark "conflicted". The cases below open it by either road.
  const json conflicted = emu_->control(
      "POST", "/repos/" + id + "/changes",
      {{"conflicts", {{"a.txt", {{"sides", {"left\n", "right\n"}}, {"bases", {"base\n"}}}}}},
       {"set_bookmark", "conflicted"}});
  const auto change = change_of(conflicted["change_id"]);
  auto switched = make_data();
  ASSERT_TRUE(run(switched.data->ensure_repo_state("acme", "site", RevTarget::bookmark("main"))));
  EXPECT_FALSE(switched.data->path_conflict("acme", "site", "a.txt"));
  ASSERT_TRUE(run(switched.data->edit_change("acme", "site", RevTarget::change(change), false)));
  // The conflict as learnt by edit_change serves as the reference: the openings further down must
  // produce an equal value, not merely some conflict. Two sides give two adds.
  const auto want = switched.data->path_conflict("acme", "site", "a.txt");
  ASSERT_TRUE(want);
  ASSERT_EQ(want->adds.size(), 2u);

  // The change's record lists every file the change touched: it is asked for where it is the
  // way to the commit (a change id) or where the commit says it has conflicts. The commit's
  // root tree comes with the opening, so the first lookup asks nothing more.
  const auto plain = change_of(repo["head_change_id"]);
  const struct {
    const char* what;
    RevTarget rev;
    bool conflicted;
    size_t resolve_ref, get_commit, get_change;
  } cases[] = {
      {"conflicted bookmark", RevTarget::bookmark("conflicted"), true, 1, 1, 1},
      {"conflicted change", RevTarget::change(change), true, 0, 0, 1},
      {"bookmark without conflicts", RevTarget::bookmark("main"), false, 1, 1, 0},
      {"change without conflicts", RevTarget::change(plain), false, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new TolvData for each case keeps the commit and change records learnt by the previous one
    // out of its caches. Without it, later rows would show fewer requests than the table says. The
    // log is cleared after it, so the counts cover the opening and the root lookup.
    auto m = make_data();
    emu_->control("DELETE", "/log");
    ASSERT_TRUE(run(m.data->ensure_repo_state("acme", "site", c.rev)));
    ASSERT_TRUE(run(m.data->resolve_root_tree("acme", "site")));
    if (c.conflicted) {
      EXPECT_EQ(m.data->path_conflict("acme", "site", "a.txt"), want);
    } else {
      EXPECT_FALSE(m.data->path_conflict("acme", "site", "a.txt"));
    }
    EXPECT_FALSE(m.data->path_conflict("acme", "site", "dir/b.txt"));
    EXPECT_FALSE(state_of(*m.data).active_change);
    EXPECT_EQ(count("ResolveRef"), c.resolve_ref);
    EXPECT_EQ(count("GetCommit"), c.get_commit);
    EXPECT_EQ(count("GetChange"), c.get_change);
  }

  // Conflicts that cannot be learnt open nothing; the next use starts over.
  auto m = make_data();
  // The fault strikes one GetChange. The opening that meets it fails, and the same opening
  // repeated below succeeds without the fault being removed.
  emu_->add_fault({{"method", "GetChange"}, {"code", "FAILED_PRECONDITION"}});
  auto failed = run(m.data->ensure_repo_state("acme", "site", RevTarget::bookmark("conflicted")));
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix. The text names the change although the caller gave a
  // bookmark, which places the failure in the look-up of the change's conflicts and not in
  // resolving the name.
  EXPECT_EQ(failed.error().to_string().rfind("get_change on " + change.to_string(), 0), 0u)
      << failed.error().to_string();
  EXPECT_FALSE(run(m.data->has_repo_state("acme", "site")));
  EXPECT_FALSE(m.data->path_conflict("acme", "site", "a.txt"));
  ASSERT_TRUE(run(m.data->ensure_repo_state("acme", "site", RevTarget::bookmark("conflicted"))));
  EXPECT_EQ(m.data->path_conflict("acme", "site", "a.txt"), want);
}

TEST_F(TolvDataTest, OpeningFailuresCarryTheirTexts) {
  seed();
  auto m = make_data();
  struct Case {
    std::string org, repo;
    RevTarget rev;
    json fault;
    std::string text;
  };
  // The rows fail at successive stages: an organisation that was not registered with this
  // TolvData, a repository the service does not know, a refused GetRepo, and a bookmark that does
  // not resolve. Texts ending in ": " are prefixes, since the service's own message follows; the
  // comparison below cuts the error to the length of the expected text.
  const Case cases[] = {
      {"ghost", "site", RevTarget::bookmark("main"), nullptr, "org 'ghost' not found"},
      {"acme", "nope", RevTarget::bookmark("main"), nullptr, "repo 'acme/nope' not found"},
      {"acme",
       "site",
       RevTarget::bookmark("main"),
       {{"method", "GetRepo"}, {"status", 403}},
       "vcs_channel on acme/site: "},
      {"acme", "site", RevTarget::bookmark("gone"), nullptr, "resolve_rev on Bookmark(\"gone\"): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    emu_->control("DELETE", "/log");
    if (!c.fault.is_null()) emu_->add_fault(c.fault);
    auto r = run(m.data->ensure_repo_state(c.org, c.repo, c.rev));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().substr(0, c.text.size()), c.text);
    // An unregistered organisation is refused locally. The log was cleared at the top of the loop,
    // so zero entries here means that no request went out for it.
    if (c.org == "ghost") {
      EXPECT_EQ(emu_->request_log().size(), 0u);
    }
    EXPECT_FALSE(run(m.data->has_repo_state(c.org, c.repo)));
  }
  // None of the failed openings left a state behind, so a lookup that relies on one is reported as
  // an internal error: callers must have opened the repository first.
  auto none = run(m.data->resolve_root_tree("acme", "site"));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().to_string().find("internal tolv bug: repo state not initialized"),
            std::string::npos);
}

TEST_F(TolvDataTest, BlobRangesComeFromOneFetch) {
  seed();
  auto m = make_data();
  ASSERT_TRUE(run(m.data->ensure_repo_state("acme", "site", RevTarget::bookmark("main"))));
  auto root = run(m.data->resolve_root_tree("acme", "site"));
  auto items = run(m.data->list_tree("acme", "site", *root));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  // The two entries are told apart by name, so the test does not depend on the order of the
  // listing.
  const auto& a = (*items)[0].name == "a.txt" ? (*items)[0] : (*items)[1];
  const auto oid = std::get<TreeItem::Blob>(a.object).oid;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Length 0 means up to the end of the blob, so {0, 0} gives the ten bytes and {20, 0} gives
  // nothing. A range running past the end is cut: 8 with 100 leaves "89". With kMax, offset plus
  // length would wrap around in 64 bits, 5 + (2^64 - 1) giving 4, yet "56789" is expected. An
  // offset at or past the end is an empty result, not an error.
  const struct {
    uint64_t offset, length;
    std::string want;
  } cases[] = {{0, 0, "0123456789"}, {3, 4, "3456"}, {8, 100, "89"}, {5, kMax, "56789"},
               {10, 1, ""},          {20, 0, ""},    {9, 1, "9"}};
  for (const auto& c : cases) {
    auto got = run(m.data->read_blob("acme", "site", oid, c.offset, c.length));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.offset << "+" << c.length;
  }
  // Seven reads cost one request: the first brings the whole blob, and the ranges are cut from the
  // cached bytes.
  EXPECT_EQ(count("GetBlob"), 1u);
  // The listing is cached too, and a cached blob needs no repository state.
  ASSERT_TRUE(run(m.data->list_tree("acme", "site", *root)));
  EXPECT_EQ(count("ListTree"), 1u);
  auto cached = run(m.data->read_blob("acme", "nowhere", oid, 0, 0));
  EXPECT_TRUE(cached) << cached.error().to_string();
  // The empty tree needs neither state nor request.
  auto empty = run(m.data->list_tree(
      "x", "y",
      *base::CommitId::from_bytes(*base::hex_decode("4b825dc642cb6eb9a060e54bf8d69288fbee4904"))));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A blob's size as its tree entry tells it shapes only how the fetch receives it: told right or
// wrong, a whole read, a range, a shared read and a prefetch give the blob's own bytes.
// A tree entry's size, told with a read, bounds the fetch: a blob no longer than told reads as it
// is, one that goes on past it fails every kind of read.
TEST_F(TolvDataTest, ATreeEntrysSizeBoundsTheFetch) {
  seed();
  // a.txt has 10 bytes. The sizes told are none, the exact one, one too few, one too many, zero
  // and 2^40. Zero counts as a size that was told, not as an unknown one, so it must fail just as
  // 9 does. The huge value must still read normally, so a told size cannot be taken as the amount
  // that will arrive.
  const std::optional<uint64_t> told[] = {std::nullopt, 10, 9, 11, 0, uint64_t{1} << 40};
  for (const auto& t : told) {
    SCOPED_TRACE(t ? std::to_string(*t) : "nothing");
    // True for 9 and 0. An absent size sets no bound, and a size larger than the blob is accepted.
    const bool past = t && *t < 10;
    const std::string refusal =
        past ? "blob stream goes on past its expected size of " + std::to_string(*t) + " bytes"
             : "";
    // An ASSERT inside this lambda leaves the lambda, not the test, so the remaining kinds of read
    // still run after one has failed.
    auto expect = [&](const auto& r, const std::string& want) {
      if (!past) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, want);
        return;
      }
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(refusal), std::string::npos) << r.error().to_string();
    };
    // The log is not cleared between rounds, so the counts of a round are taken relative to this
    // value.
    const size_t before = count("GetBlob");
    // Whole, part, shared and warmed are separate instances with their own caches, so each kind of
    // read has to fetch for itself. On a common instance the first fetch would answer the others,
    // and their handling of the told size would go untested.
    auto whole = make_data();
    ASSERT_TRUE(run(whole.data->ensure_repo_state("acme", "site", RevTarget::bookmark("main"))));
    auto root = run(whole.data->resolve_root_tree("acme", "site"));
    auto items = *run(whole.data->list_tree("acme", "site", *root));
    const auto& a = items[0].name == "a.txt" ? items[0] : items[1];
    const auto oid = std::get<TreeItem::Blob>(a.object).oid;
    expect(run(whole.data->read_blob("acme", "site", oid, 0, 0, t)), "0123456789");

    auto part = make_data();
    ASSERT_TRUE(run(part.data->ensure_repo_state("acme", "site", RevTarget::bookmark("main"))));
    expect(run(part.data->read_blob("acme", "site", oid, 3, 4, t)), "3456");

    auto shared = make_data();
    ASSERT_TRUE(run(shared.data->ensure_repo_state("acme", "site", RevTarget::bookmark("main"))));
    auto shared_blob = run(shared.data->shared_blob("acme", "site", oid, t));
    ASSERT_EQ(shared_blob.has_value(), !past);
    if (past) {
      EXPECT_NE(shared_blob.error().to_string().find(refusal), std::string::npos);
    } else {
      EXPECT_EQ(**shared_blob, "0123456789");
    }

    auto warmed = make_data();
    ASSERT_TRUE(run(warmed.data->ensure_repo_state("acme", "site", RevTarget::bookmark("main"))));
    auto warming = run(warmed.data->prefetch_blob("acme", "site", oid, t));
    EXPECT_EQ(warming.has_value(), !past);
    // Four instances, one request each, in the failing rounds too: an oversized blob is refused
    // without being asked for again.
    EXPECT_EQ(count("GetBlob"), before + 4);
    if (past) continue;
    // The prefetch reports the number of bytes it brought. The read after it gives no size and
    // leaves the count at before + 4, so it was answered from the cache.
    EXPECT_EQ(*warming, 10u);
    EXPECT_EQ(run(warmed.data->read_blob("acme", "site", oid, 0, 0)).value(), "0123456789");
    EXPECT_EQ(count("GetBlob"), before + 4);
  }
}

TEST_F(TolvDataTest, WholeBlobTooLargeForMemoryIsStoredOnDiskAndHandedOver) {
  // 8 MiB claimed: the blobs get 6.4 MiB of memory in 8 shards, so no shard keeps 2 MiB. A
  // whole read of such a blob hands the fetched bytes over; the disk tier has it before the
  // read returns, and answers the next reads of it, whole or in part.
  std::string big(2u << 20, '\0');
  // Within a block of 4096 bytes the letters repeat every 26 positions, and i / 4096 shifts the
  // pattern by one letter per block. Offset 4096 holds 'v', where the unshifted pattern would have
  // 'u'. A range taken from a wrong block offset therefore does not easily match by chance.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  emu_->add_repo({{"org", "acme"},
                  {"name", "site"},
                  {"default_bookmark", "main"},
                  {"files", {{"big.bin", big}, {"small.txt", "0123456789"}}}});
  cache::testing::TempDir dir;
  DataOptions options;
  options.executor = rt_->executor();
  options.registry = &new_registry();
  options.ignore_candidates.emplace();
  base::CacheConfig config;
  config.memory = 8ull << 20;
  config.disk = base::DiskCacheConfig::enabled(dir.path(), 32ull << 20);
  auto data = *run(TolvData::create(config, std::move(options)));
  data->add_org_sync("acme", testing::api_client(*emu_), MountMode::all(), {});
  ASSERT_TRUE(run(data->ensure_repo_state("acme", "site", RevTarget::bookmark("main"))));
  auto root = run(data->resolve_root_tree("acme", "site"));
  auto items = *run(data->list_tree("acme", "site", *root));
  base::CommitId big_oid, small_oid;
  for (const auto& item : items) {
    (item.name == "big.bin" ? big_oid : small_oid) = std::get<TreeItem::Blob>(item.object).oid;
  }
  const auto& blobs = *data->caches().blobs();

  auto whole = run(data->read_blob("acme", "site", big_oid, 0, 0));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, big);
  EXPECT_EQ(blobs.disk_entries(), 1u);  // stored before the read returned
  // Nothing of the big blob stays in memory, so the reads that follow cannot be memory hits; with
  // the request count still at 1 after them, they came from disk.
  EXPECT_EQ(blobs.usage(), 0u);
  // The whole blob asked for by length 0 and by its exact length, a range inside it, and a range
  // that starts three bytes before the end and is cut to those three.
  const struct {
    uint64_t offset, length;
  } reads[] = {{0, 0}, {0, 2u << 20}, {1000, 5000}, {(2u << 20) - 3, 10}};
  for (const auto& r : reads) {
    auto got = run(data->read_blob("acme", "site", big_oid, r.offset, r.length));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, big.substr(r.offset, r.length == 0 ? std::string::npos : r.length))
        << r.offset << "+" << r.length;
  }
  EXPECT_EQ(count("GetBlob"), 1u);
  // A blob the memory keeps is still shared with the cache.
  EXPECT_EQ(*run(data->read_blob("acme", "site", small_oid, 0, 0)), "0123456789");
  // The usage is the 10 bytes of small.txt alone. The big blob was read five times by now and
  // added nothing to it.
  EXPECT_EQ(blobs.usage(), 10u);
}

TEST_F(TolvDataTest, AFailedDiskReadOfAJoinedFetchIsLoggedAndTreatedAsAMiss) {
  seed();
  cache::testing::TempDir dir;
  DataOptions options;
  options.executor = rt_->executor();
  options.registry = &new_registry();
  options.ignore_candidates.emplace();
  base::CacheConfig config;
  config.memory = 8ull << 20;
  config.disk = base::DiskCacheConfig::enabled(dir.path(), 32ull << 20);
  auto data = *run(TolvData::create(config, std::move(options)));
  data->add_org_sync("acme", testing::api_client(*emu_), MountMode::all(), {});
  ASSERT_TRUE(run(data->ensure_repo_state("acme", "site", RevTarget::bookmark("main"))));
  auto root = run(data->resolve_root_tree("acme", "site"));
  base::CommitId oid;
  auto items = run(data->list_tree("acme", "site", *root));
  for (const auto& item : *items) {
    if (item.name == "a.txt") oid = std::get<TreeItem::Blob>(item.object).oid;
  }
  auto& blobs = *data->caches().blobs();
  // The blob on disk only, then every read of the disk tier's files failing.
  ASSERT_EQ(*run(data->read_blob("acme", "site", oid, 0, 0, 10)), "0123456789");
  const uint64_t capacity = blobs.capacity();
  // Shrinking the memory tier to nothing pushes the blob out of it, and the flush completes the
  // pending disk writes, so the entry counted below is on disk. The capacity is then restored,
  // because the read under test must be of a size that memory keeps.
  ASSERT_TRUE(blobs.resize(0));
  blobs.flush_disk_writes();
  ASSERT_TRUE(blobs.resize(capacity));
  ASSERT_EQ(blobs.disk_entries(), 1u);
  // A descriptor opened for writing only makes read calls on it fail. Placed over the cache's own
  // descriptors, it breaks their reads without touching the files or the cache's bookkeeping.
  const int unreadable = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(unreadable, 0);
  int broken = 0;
  // Linux lists the process's open descriptors here as links to their targets. Those that lead to
  // a "segment-" file in a directory named "blobs" belong to the blob cache's disk tier; the
  // others are left alone. A link that cannot be read is skipped too.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (ec || !target.filename().string().starts_with("segment-") ||
        target.parent_path().filename() != "blobs") {
      continue;
    }
    // dup2 closes the segment file under that number and puts the write-only descriptor in its
    // place. The cache goes on using the same number and meets the error at its next read.
    ASSERT_GE(::dup2(unreadable, std::stoi(fd.path().filename().string())), 0);
    ++broken;
  }
  ::close(unreadable);
  // Had no descriptor matched, the read below would simply hit the disk and prove nothing about
  // failures.
  ASSERT_GT(broken, 0);

  auto cap = runtime::trace::global_capture();
  cap->clear();
  const size_t before = count("GetBlob");
  // Of a size the memory tier keeps: the read joins (or starts) the key's one shared fetch.
  EXPECT_EQ(*run(data->read_blob("acme", "site", oid, 0, 0, 10)), "0123456789");
  // The broken disk entry costs one request and the caller still gets the right bytes: the failure
  // shows in the log, not in the result.
  EXPECT_EQ(count("GetBlob"), before + 1);
  const auto failed = cap->events_with_message("blob cache get failed — treating as miss");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, runtime::trace::Level::Error);
  EXPECT_EQ(failed[0].target, kDataTarget);
  EXPECT_THAT(failed[0].text(), ::testing::HasSubstr("I/O error"));
  const auto events = cap->events();
  // Position of the first event with this message, or the number of events if there is none. The
  // disk error must come before the announcement of the fetch.
  const auto at = [&](std::string_view message) {
    return std::find_if(events.begin(), events.end(),
                        [&](const auto& e) { return e.message == message; }) -
           events.begin();
  };
  EXPECT_LT(at("blob cache get failed — treating as miss"),
            at("blob cache miss, fetching from VCS"));
}

TEST_F(TolvDataTest, ReadOnlyIsRefusedBeforeAnyRequest) {
  seed();
  auto m = make_data({"site"});
  EXPECT_TRUE(m.data->is_read_only("acme", "site"));
  EXPECT_FALSE(m.data->is_read_only("acme", "other"));
  EXPECT_FALSE(m.data->is_read_only("ghost", "site"));
  // The repository was not opened here, yet the answer is the read-only refusal and not a missing
  // state: the refusal comes before a state is needed.
  auto r = write_file(m.data, "x.txt", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "repo is read-only");
  EXPECT_EQ(emu_->request_log().size(), 0u);
}

TEST_F(TolvDataTest, FirstWriteCreatesOneChangeAndLaterWritesReuseIt) {
  seed();
  auto m = make_data();
  ASSERT_TRUE(run(m.data->ensure_repo_state("acme", "site", RevTarget::bookmark("main"))));
  auto first = write_file(m.data, "new.txt", "one");
  ASSERT_TRUE(first) << first.error().to_string();
  auto st = state_of(*m.data);
  ASSERT_TRUE(st.active_change);
  auto second = write_file(m.data, "new2.txt", "two");
  ASSERT_TRUE(second);
  // Each file costs one upload and one snapshot, hence two of both, while the change is created
  // once. The second write finds active_change set and ensure_change returns at once.
  EXPECT_EQ(count("CreateChange"), 1u);
  EXPECT_EQ(count("ApplyOps"), 2u);
  EXPECT_EQ(count("SnapshotChange"), 2u);
  EXPECT_EQ(state_of(*m.data).active_change, st.active_change);
  // The answer is the new root tree, which lists both files.
  auto items = run(m.data->list_tree("acme", "site", *second));
  ASSERT_TRUE(items);
  std::set<std::string> names;
  for (const auto& i : *items) names.insert(i.name);
  EXPECT_TRUE(names.contains("new.txt") && names.contains("new2.txt") && names.contains("a.txt"));
  // The root lookup agrees with the tree the last write returned, so a reader who looks up the
  // root after a mutation sees its files.
  EXPECT_EQ(*run(m.data->resolve_root_tree("acme", "site")), *second);
}

TEST_F(TolvDataTest, FailedChangeCreationLeavesNoActiveChange) {
  seed();
  auto m = make_data();
  ASSERT_TRUE(run(m.data->ensure_repo_state("acme", "site", RevTarget::bookmark("main"))));
  emu_->add_fault({{"method", "CreateChange"}, {"code", 7}});
  auto r = write_file(m.data, "x.txt", "x");
  ASSERT_FALSE(r);
  // The message names the commit the change was to be built on. It is still the current one,
  // because ensure_change assigns the new state after the creation has succeeded.
  EXPECT_EQ(r.error().to_string().rfind(
                "create_from_commit on " + state_of(*m.data).commit.to_string(), 0),
            0u);
  EXPECT_FALSE(state_of(*m.data).active_change);
  // A failed upload keeps the created change and the commit.
  emu_->add_fault({{"method", "ApplyOps"}, {"code", 7}});
  auto before = state_of(*m.data).commit;
  ASSERT_FALSE(write_file(m.data, "x.txt", "x"));
  EXPECT_TRUE(state_of(*m.data).active_change);
  EXPECT_NE(state_of(*m.data).commit, before);  // the created change's commit
  // Neither write reached a snapshot: the first failed before its upload, and after the second's
  // failed upload snapshot_after returns without taking one.
  EXPECT_EQ(count("SnapshotChange"), 0u);
}

// A refusal for a stale operation id fails that write only: the next one goes out with the
// change's current id instead of being refused the same way for as long as the change is active.
TEST_F(TolvDataTest, AStaleOperationIdIsRelearntAfterItsRefusal) {
  const struct {
    const char* name;
    // Makes the operation id this client holds fall behind the service's. It runs after the first
    // write, when the change exists and its id is known.
    std::function<void(TolvDataTest&, const std::string& repo_id, const std::string& change)> move;
  } cases[] = {
      {"an answer lost after the service applied the call",
       [](TolvDataTest& t, const std::string&, const std::string&) {
         // With "after" the service applies the operations and then answers with an error, so the
         // change moves on while the client goes on holding the old operation id.
         t.emu_->add_fault({{"method", "ApplyOps"}, {"code", "UNAVAILABLE"}, {"after", true}});
       }},
      {"another writer's edit of the change",
       [](TolvDataTest& t, const std::string& repo_id, const std::string& change) {
         t.emu_->control("POST", "/repos/" + repo_id + "/changes/" + change + "/edit",
                         {{"files", {{"other.txt", "theirs"}}}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset also drops the organisation, so it is added again before the repository is seeded.
    // A fresh TolvData follows, because ids and caches of the previous round mean nothing to the
    // emptied emulator.
    emu_->reset();
    emu_->add_org("acme", {"k-acme"});
    const json repo = seed();
    auto m = make_data();
    ASSERT_TRUE(run(m.data->ensure_repo_state("acme", "site", RevTarget::bookmark("main"))));
    ASSERT_TRUE(write_file(m.data, "first.txt", "1"));
    const std::string change = state_of(*m.data).active_change->to_string();
    c.move(*this, repo["id"], change);
    auto refused = write_file(m.data, "second.txt", "2");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("stale expected_last_op_id"), std::string::npos)
        << refused.error().to_string();
    // Two writes follow the refusal. The third file shows that the id was fetched anew, the fourth
    // that the id is kept up to date again after a successful write.
    for (const char* name : {"third.txt", "fourth.txt"}) {
      auto later = write_file(m.data, name, name);
      ASSERT_TRUE(later) << name << ": " << later.error().to_string();
    }
    // The files are read from the emulator's record of the change, so the check does not rest on
    // this client's caches.
    const json files = emu_->control("GET", "/repos/" + std::string(repo["id"]) + "/changes/" +
                                                change + "?committed=1")["files"];
    EXPECT_TRUE(files.contains("third.txt") && files.contains("fourth.txt")) << files.dump();
  }
}

TEST_F(TolvDataTest, MutationsOfOneRepositoryRunOneAfterTheOther) {
  seed();
  auto m = make_data();
  ASSERT_TRUE(run(m.data->ensure_repo_state("acme", "site", RevTarget::bookmark("main"))));
  ASSERT_TRUE(write_file(m.data, "warm.txt", "w"));  // the change exists from here on
  // Drops the upload and snapshot of warm.txt, which would otherwise stand at the head of the
  // order compared below.
  emu_->control("DELETE", "/log");
  // Slow snapshots give an unserialised second upload time to overtake.
  emu_->add_fault({{"method", "SnapshotChange"}, {"delay_ms", 150}, {"times", 2}});
  auto both = [](std::shared_ptr<TolvData> d) -> asio::awaitable<int> {
    auto one = [](std::shared_ptr<TolvData> d, std::string p) -> asio::awaitable<bool> {
      auto h = co_await d->writeable("acme", "site");
      auto c = co_await WriteHandle::ensure_change(std::move(*h));
      auto created = co_await c->create_file(std::move(p), "x", std::nullopt);
      co_return static_cast<bool>(created);
    };
    auto ex = co_await asio::this_coro::executor;
    auto f1 = asio::co_spawn(ex, one(d, "p1.txt"), asio::use_awaitable);
    auto f2 = asio::co_spawn(ex, one(d, "p2.txt"), asio::use_awaitable);
    int ok = 0;
    ok += co_await std::move(f1);
    ok += co_await std::move(f2);
    co_return ok;
  };
  EXPECT_EQ(run(both(m.data)), 2);
  std::vector<std::string> order;
  for (const auto& e : emu_->request_log()) {
    const std::string method = e["method"];
    if (method == "ApplyOps" || method == "SnapshotChange") order.push_back(method);
  }
  // Two ApplyOps in a row would mean that one write's upload came between another's upload and its
  // snapshot, and that snapshot would then contain both. The write guard held by the handle from
  // writeable to the end of the snapshot forbids this.
  EXPECT_EQ(order,
            (std::vector<std::string>{"ApplyOps", "SnapshotChange", "ApplyOps", "SnapshotChange"}));
}

TEST_F(TolvDataTest, SwitchingFollowsTheRevisionAndItsConflicts) {
  auto repo = seed();
  const std::string id = repo["id"];
  auto conflicted = emu_->control(
      "POST", "/repos/" + id + "/changes",
      {{"conflicts", {{"c.txt", {{"sides", {"left\n", "right\n"}}, {"bases", {"base\n"}}}}}}});
  auto clean = emu_->control("POST", "/repos/" + id + "/changes", json::object());
  auto m = make_data();
  ASSERT_TRUE(run(m.data->ensure_repo_state("acme", "site", RevTarget::bookmark("main"))));

  const auto cid = change_of(conflicted["change_id"]);
  // The last argument asks for a multiplayer session; false makes a plain switch. Unlike opening
  // on a change, switching to one makes it active, so later writes go into it.
  auto switched = run(m.data->edit_change("acme", "site", RevTarget::change(cid), false));
  ASSERT_TRUE(switched) << switched.error().to_string();
  EXPECT_EQ(*switched, cid);
  EXPECT_EQ(state_of(*m.data).active_change, cid);
  auto sides = m.data->path_conflict("acme", "site", "c.txt");
  ASSERT_TRUE(sides);
  EXPECT_EQ(sides->adds.size(), 2u);
  EXPECT_EQ(sides->removes.size(), 1u);
  EXPECT_FALSE(m.data->path_conflict("acme", "site", "a.txt"));

  // Another change: the first change's conflicts no longer show.
  const auto other = change_of(clean["change_id"]);
  ASSERT_TRUE(run(m.data->edit_change("acme", "site", RevTarget::change(other), false)));
  EXPECT_EQ(state_of(*m.data).active_change, other);
  EXPECT_FALSE(m.data->path_conflict("acme", "site", "c.txt"));

  // Back to the conflicted one, then to a revision without a change.
  ASSERT_TRUE(run(m.data->edit_change("acme", "site", RevTarget::change(cid), false)));
  EXPECT_TRUE(m.data->path_conflict("acme", "site", "c.txt"));
  // A session is requested here, but the empty root has no change to hold one. The answer is a
  // default-constructed ChangeId, and the count at the end confirms that no session was asked for.
  auto root = run(m.data->edit_change("acme", "site", RevTarget::empty_root(), true));
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, base::ChangeId());
  EXPECT_FALSE(state_of(*m.data).active_change);
  EXPECT_FALSE(m.data->path_conflict("acme", "site", "c.txt"));
  EXPECT_EQ(count("CreateMpSession"), 0u);
}

TEST_F(TolvDataTest, ReadOnlySwitchAndMultiplayerSeam) {
  auto repo = seed();
  auto m = make_data({"site"});
  ASSERT_TRUE(run(m.data->ensure_repo_state("acme", "site", RevTarget::bookmark("main"))));
  const auto head = change_of(repo["head_change_id"]);
  ASSERT_TRUE(run(m.data->edit_change("acme", "site", RevTarget::change(head), false)));
  // On a read-only repository the switch succeeds but activates no change, since nothing may be
  // written to it.
  EXPECT_FALSE(state_of(*m.data).active_change);

  // Without a connector the session fails after the switch stood.
  auto failed = run(m.data->edit_change("acme", "site", RevTarget::change(head), true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(count("CreateMpSession"), 1u);

  // A session request the service refuses: the service's error, with what was asked.
  emu_->add_fault({{"method", "CreateMpSession"}, {"status", 409}});
  auto refused = run(m.data->edit_change("acme", "site", RevTarget::change(head), true));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<DataError::Sdk>());
  EXPECT_EQ(refused.error().to_string().rfind("create_mp_session on acme/site: http 409", 0), 0u)
      << refused.error().to_string();

  // With a connector, its backend replaces the repository's; a later plain switch keeps it.
  std::atomic<int> calls{0};
  std::string seen_uri;
  // The connector refers to locals of this test, so it must not run after they are gone. It hands
  // back the backend it was given, which is enough for the pointer comparisons below.
  m.data->set_mp_connector(
      [&](std::string uri, base::SecretString,
          std::shared_ptr<Backend> sp) -> asio::awaitable<DataResult<std::shared_ptr<Backend>>> {
        ++calls;
        seen_uri = uri;
        co_return sp;
      });
  auto before = run(m.data->repo_state("acme", "site"))->backend;
  ASSERT_TRUE(run(m.data->edit_change("acme", "site", RevTarget::change(head), true)));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seen_uri.rfind("ws://", 0), 0u);
  auto after = run(m.data->repo_state("acme", "site"))->backend;
  EXPECT_NE(after, before);
  ASSERT_TRUE(run(m.data->edit_change("acme", "site", RevTarget::change(head), false)));
  EXPECT_EQ(run(m.data->repo_state("acme", "site"))->backend, after);
}

TEST_F(TolvDataTest, ListingsAreCachedFor300Seconds) {
  for (int i = 0; i < 3; ++i) seed("r" + std::to_string(i));  // two pages of two
  // The clock stands still unless the test moves it, which puts the expiry at an exact second. The
  // lambda shares ownership of the time point, so it stays valid for as long as the data object
  // keeps the clock.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  DataOptions options;
  options.clock = [now] { return *now; };
  auto m = make_data({}, std::move(options));
  auto listing = run(m.data->ls_repos("acme"));
  ASSERT_TRUE(listing);
  ASSERT_EQ((*listing)->size(), 3u);
  EXPECT_EQ((**listing)[0], (RepoSummary{"r0", "main"}));
  const size_t pages = count("ListRepos");
  EXPECT_EQ(pages, 2u);
  *now += std::chrono::seconds(299);
  // A single repository is looked up in the cached listing, so at 299 seconds it costs no request.
  ASSERT_TRUE(run(m.data->get_repo("acme", "r2")));
  EXPECT_EQ(count("ListRepos"), pages);
  *now += std::chrono::seconds(1);
  // At exactly 300 seconds the listing has expired, and both pages are fetched again: the count
  // goes from 2 to 4.
  ASSERT_TRUE(run(m.data->ls_repos("acme")));
  EXPECT_EQ(count("ListRepos"), 2 * pages);

  auto wrong_case = run(m.data->get_repo("acme", "R2"));
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().to_string(), "repo 'acme/R2' not found");

  // A failing refresh caches nothing: the next call asks again.
  *now += std::chrono::seconds(300);
  emu_->add_fault({{"method", "ListRepos"}, {"status", 404}});
  auto gone = run(m.data->ls_repos("acme"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "org 'acme' not found");
  emu_->control("DELETE", "/log");
  // Ten faults are set up so that a request repeated within the call meets the same error. Those
  // left over are removed before the next listing, which succeeds without the clock being moved:
  // the failure was not cached.
  emu_->add_fault({{"method", "ListRepos"}, {"status", 500}, {"times", 10}});
  auto broken = run(m.data->ls_repos("acme"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string().rfind("list_repos on acme: ", 0), 0u);
  emu_->control("DELETE", "/faults");
  ASSERT_TRUE(run(m.data->ls_repos("acme")));
  auto unregistered = run(m.data->ls_repos("ghost"));
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().to_string(), "org 'ghost' not found");
}

TEST_F(TolvDataTest, MountModes) {
  auto m = make_data({}, {}, MountMode::only({"b", "a"}));
  EXPECT_TRUE(m.data->is_mounted("acme", "a"));
  EXPECT_FALSE(m.data->is_mounted("acme", "c"));
  // An organisation that is not registered restricts nothing here, while mounted_repo_names has no
  // list to give for it. The two answers differ, and callers must not derive one from the other.
  EXPECT_TRUE(m.data->is_mounted("ghost", "anything"));
  auto names = m.data->mounted_repo_names("acme");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 2u);
  EXPECT_FALSE(m.data->mounted_repo_names("ghost"));
}

TEST(RepoRevision, FromConfig) {
  using K = RevisionConfigError::Kind;
  // The outer layer tells whether the configuration is valid, the inner one whether it names a
  // revision. Giving neither a bookmark nor a change is valid and yields an empty inner value.
  EXPECT_EQ(*RepoRevision::from_config(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(**RepoRevision::from_config("main", std::nullopt), RevTarget::bookmark("main"));
  const std::string ok(32, 'k');
  EXPECT_TRUE((*RepoRevision::from_config(std::nullopt, ok))->is_change());
  // Giving both is an error in itself, even though either would be valid alone.
  EXPECT_EQ(RepoRevision::from_config("main", ok).error().kind, K::BothGiven);
  // One character short, one too long, and the right length with a letter outside the change id
  // alphabet. The error carries the rejected text unchanged, so a message can quote what was
  // configured.
  for (std::string bad : {std::string(31, 'k'), std::string(33, 'k'), std::string(31, 'k') + "a"}) {
    auto r = RepoRevision::from_config(std::nullopt, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::InvalidChangeId);
    EXPECT_EQ(r.error().change_id, bad);
  }
}

}  // namespace
}  // namespace tolv::data

// TolvData: construction, organisations, repository state, content reads, queries, listings.
#include "data/tolv_data.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "base/large_buffers.hpp"
#include "data/sp_backend.hpp"
#include "data/write_handle.hpp"
#include "runtime/span_executor.hpp"
#include "runtime/task_tag.hpp"
#include "runtime/trace.hpp"
#include "sdk/repo.hpp"
#include "sdk/repos.hpp"
#include "storage/global_ignore.hpp"

namespace tolv::data {

namespace trace = runtime::trace;
using trace::Level;

namespace {

// Commits whose root tree is remembered; past this the memory starts over.
constexpr size_t kRootTreesKept = 4096;

bool is_not_found(const sdk::RestError& e) {
  const auto* client = e.get_if<sdk::RestError::ClientError>();
  return client != nullptr && client->status == 404;
}

// The bytes [offset, offset + length) of `blob`, cut at its end; length 0 means to the end.
std::string select_range(const std::string& blob, uint64_t offset, uint64_t length) {
  const uint64_t n = blob.size();
  if (offset >= n) return {};
  uint64_t end = n;
  if (length != 0 && length <= n - offset) end = offset + length;
  return blob.substr(offset, end - offset);
}

// Leaves out the entries whose names cannot be path components and every later entry of a
// name listed before, with one WARN for each of the two, naming `listing` (a field naming the
// tree or organisation): a name that is no component would take a recursive removal or copy
// outside the directory, or list the same directory without end; a name listed twice would be
// removed or copied twice, the second time failing half done.
template <class Item, class NameOf>
void keep_listable_names(std::vector<Item>& items, NameOf name_of, std::string_view what,
                         const trace::FieldArg& listing) {
  std::vector<std::string> unsafe;
  std::vector<std::string> repeated;
  // Views into the names: nothing moves until every name has been seen, and a clean listing
  // (the usual one) copies no name.
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  std::vector<bool> dropped(items.size(), false);
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& name = name_of(items[i]);
    if (!is_entry_name(name)) {
      unsafe.push_back(name);
      dropped[i] = true;
    } else if (!seen.insert(name).second) {
      repeated.push_back(name);
      dropped[i] = true;
    }
  }
  if (unsafe.empty() && repeated.empty()) return;
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (dropped[i]) continue;
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
  if (!unsafe.empty()) {
    trace::event(Level::Warn, kDataTarget,
                 std::string(what) + " holds names that are no path component — left out",
                 {listing, trace::field("names", trace::debug(unsafe))});
  }
  if (!repeated.empty()) {
    trace::event(Level::Warn, kDataTarget,
                 std::string(what) + " holds names more than once — the first of each kept",
                 {listing, trace::field("names", trace::debug(repeated))});
  }
}

void keep_listable_names(std::vector<TreeItem>& items, const base::CommitId& tree) {
  const std::string hex = tree.to_string();
  keep_listable_names(
      items, [](const TreeItem& i) -> const std::string& { return i.name; }, "tree listing",
      trace::field("tree", hex));
}

}  // namespace

// Coroutine bodies that run inside the public operations' spans.
struct TolvDataImpl {
  static asio::awaitable<DataResult<void>> ensure_repo_state(std::shared_ptr<TolvData> self,
                                                             std::string org, std::string repo,
                                                             base::RevTarget rev) {
    TolvData::RepoKey key{org, repo};
    if (self->has_state(key)) co_return DataResult<void>();
    // Concurrent first uses of the repository wait for one opening (one record request and one
    // revision resolution) and share its outcome; a failure is not kept.
    auto open = [self, key, org = std::move(org), repo = std::move(repo), rev = std::move(rev)] {
      return open_repo(self, key, org, repo, rev);
    };
    co_return co_await self->opening_runs_.run(key, std::move(open), abandoned<void>);
  }

  template <class T>
  static DataResult<T> abandoned() {
    return std::unexpected(
        DataError(base::Fault::internal("the shared request this call waited for was abandoned")));
  }

  static asio::awaitable<DataResult<void>> open_repo(std::shared_ptr<TolvData> self,
                                                     TolvData::RepoKey key, std::string org,
                                                     std::string repo, base::RevTarget rev) {
    // An opening that ended just before this one began has left its state.
    if (self->has_state(key)) co_return DataResult<void>();
    auto backend = co_await self->open_sp_backend(org, repo);
    if (!backend) co_return std::unexpected(std::move(backend.error()));
    // The conflicts of the change the repository stands on are learnt before it serves a path,
    // as a switch learns them: a conflicted file would otherwise read as one of its sides, and
    // writing back what was read would drop the others. The commit, whose root tree the first
    // lookup needs anyway, says whether there are any; only then is the change's record read,
    // which lists every file the change touched (a large answer for a large change).
    auto opening = co_await (*backend)->open_on(rev);
    if (!opening) co_return std::unexpected(DataError(std::move(opening.error())));
    if (opening->tree) self->remember_root_tree(opening->commit, *opening->tree);
    ConflictMap conflicts = conflict_map(opening->conflicts);
    RepoState state{std::move(*backend),
                    WriteStateLock(WriteState{std::nullopt, opening->commit, opening->change}),
                    std::nullopt,
                    {}};
    std::shared_ptr<const ConflictMap> dropped;  // released after the lock
    {
      std::lock_guard lk(self->mu_);
      const std::string conflicts_key = key.first + "/" + key.second;
      // Only the opening whose state went in records its conflicts (a switch may follow it).
      if (self->repos_.try_emplace(std::move(key), std::move(state)).second && !conflicts.empty()) {
        dropped = std::exchange(self->conflicts_[conflicts_key],
                                std::make_shared<const ConflictMap>(std::move(conflicts)));
      }
    }
    co_return DataResult<void>();
  }

  static asio::awaitable<DataResult<base::CommitId>> resolve_root_tree(
      std::shared_ptr<const TolvData> self, std::string org, std::string repo) {
    auto state = co_await self->repo_state(org, repo);
    if (!state) co_return std::unexpected(std::move(state.error()));
    base::CommitId commit;
    {
      auto g = co_await state->write_state.read();
      commit = g->commit;
    }
    co_return co_await root_tree_of(std::move(self), std::move(org), std::move(repo),
                                    state->backend, commit);
  }

  static asio::awaitable<DataResult<base::CommitId>> root_tree_of(
      std::shared_ptr<const TolvData> self, std::string org, std::string repo,
      std::shared_ptr<Backend> backend, base::CommitId commit) {
    // A commit's root tree never changes: for a repository whose answers may be cached, ask the
    // service once per commit (every lookup of a repository root comes here).
    if (!backend->is_cacheable()) {
      auto tree = co_await backend->get_commit(commit);
      if (!tree) co_return std::unexpected(DataError(std::move(tree.error())));
      co_return *tree;
    }
    {
      std::lock_guard lk(self->mu_);
      if (auto it = self->root_trees_.find(commit); it != self->root_trees_.end()) {
        co_return it->second;
      }
    }
    auto fetch = [self, backend = std::move(backend), commit]() {
      return fetch_root_tree(self, backend, commit);
    };
    co_return co_await self->root_tree_runs_.run(
        std::tuple{std::move(org), std::move(repo), commit}, std::move(fetch),
        abandoned<base::CommitId>);
  }

  static asio::awaitable<DataResult<base::CommitId>> fetch_root_tree(
      std::shared_ptr<const TolvData> self, std::shared_ptr<Backend> backend,
      base::CommitId commit) {
    {
      std::lock_guard lk(self->mu_);
      if (auto it = self->root_trees_.find(commit); it != self->root_trees_.end()) {
        co_return it->second;
      }
    }
    auto tree = co_await backend->get_commit(commit);
    if (!tree) co_return std::unexpected(DataError(std::move(tree.error())));
    self->remember_root_tree(commit, *tree);
    co_return *tree;
  }

  static asio::awaitable<DataResult<std::vector<TreeItem>>> list_tree(
      std::shared_ptr<const TolvData> self, std::string org, std::string repo, base::CommitId oid) {
    auto state = co_await self->repo_state(org, repo);
    if (!state) co_return std::unexpected(std::move(state.error()));
    auto backend = state->backend;
    if (!backend->is_cacheable()) {
      auto items = co_await backend->list_tree(oid);
      if (!items) co_return std::unexpected(DataError(std::move(items.error())));
      keep_listable_names(*items, oid);
      co_return std::move(*items);
    }
    auto& trees = *self->caches_->trees();
    auto hit = co_await trees.get(oid);
    if (!hit) {
      trace::event(Level::Error, kDataTarget, "tree cache get failed — treating as miss",
                   {trace::field("err", trace::debug(hit.error()))});
    } else if (*hit) {
      trace::event(Level::Debug, kDataTarget, "tree cache hit",
                   {trace::field("cache", "tree"), trace::field("hit", true)});
      co_return std::vector<TreeItem>(***hit);
    }
    trace::event(Level::Debug, kDataTarget, "tree cache miss, fetching from VCS",
                 {trace::field("cache", "tree"), trace::field("hit", false)});
    // Concurrent misses of one tree share one listing (a cold start asks for the same few trees
    // from every call at once).
    auto fetch = [self, backend, oid] { return fetch_tree(self, backend, oid); };
    co_return co_await self->tree_runs_.run(std::tuple{std::move(org), std::move(repo), oid},
                                            std::move(fetch), abandoned<std::vector<TreeItem>>);
  }

  static asio::awaitable<DataResult<std::vector<TreeItem>>> fetch_tree(
      std::shared_ptr<const TolvData> self, std::shared_ptr<Backend> backend, base::CommitId oid) {
    auto& trees = *self->caches_->trees();
    // A listing that ended just before this one began has been inserted.
    if (auto hit = co_await trees.get(oid); hit && *hit) co_return std::vector<TreeItem>(***hit);
    auto items = co_await backend->list_tree(oid);
    if (!items) co_return std::unexpected(DataError(std::move(items.error())));
    // Checked once, before the listing is kept: what the cache holds is safe to use.
    keep_listable_names(*items, oid);
    trees.insert(oid, std::make_shared<const cache::TreeListing>(*items));
    co_return std::move(*items);
  }

  // Where a reader of a blob's first `length` bytes (0: all) takes a fetched blob that the
  // memory tier would not keep.
  struct Handover {
    uint64_t length = 0;
    std::string bytes;
    bool taken = false;
  };

  // A failed lookup of the blobs cache, which the read then treats as a miss.
  static void report_get_failure(const cache::CacheError& error, bool for_prefetch) {
    trace::event(Level::Error, kDataTarget,
                 for_prefetch ? "blob cache get failed during prefetch — treating as miss"
                              : "blob cache get failed — treating as miss",
                 {trace::field("err", trace::debug(error))});
  }

  // What the fetch of a shared flight leaves to the caller that started it.
  struct FlightOutcome {
    bool fetched = false;
    std::optional<DataError> error;
  };

  // Where a blob is fetched from: the backend serving the repository, or the service also while
  // a session's document serves it.
  enum class Source { Repository, Service };

  // The blob's bytes (into one buffer of `blob_size` when that is known).
  static asio::awaitable<DataResult<std::string>> fetch_blob(std::shared_ptr<const TolvData> self,
                                                             std::string org, std::string repo,
                                                             base::CommitId oid,
                                                             std::optional<uint64_t> blob_size,
                                                             Source source) {
    auto state = co_await self->repo_state(org, repo);
    if (!state) co_return std::unexpected(std::move(state.error()));
    std::shared_ptr<Backend> backend = state->backend;
    if (source == Source::Service) {
      if (auto outside = backend->outside_session()) backend = std::move(outside);
    }
    auto bytes = co_await backend->get_blob(oid, 0, 0, blob_size);
    if (!bytes) co_return std::unexpected(DataError(std::move(bytes.error())));
    co_return std::move(*bytes);
  }

  static asio::awaitable<std::expected<cache::BlobValue, cache::CacheError>> flight_fetch(
      std::shared_ptr<const TolvData> self, std::string org, std::string repo, base::CommitId oid,
      std::optional<uint64_t> blob_size, bool for_prefetch, std::shared_ptr<FlightOutcome> outcome,
      std::optional<cache::CacheError> disk_error, Source source) {
    if (disk_error) report_get_failure(*disk_error, for_prefetch);
    if (!for_prefetch) {
      trace::event(Level::Debug, kDataTarget, "blob cache miss, fetching from VCS",
                   {trace::field("cache", "blob"), trace::field("hit", false)});
    }
    auto bytes = co_await fetch_blob(std::move(self), std::move(org), std::move(repo), oid,
                                     blob_size, source);
    if (!bytes) {
      outcome->error = std::move(bytes.error());
      co_return std::unexpected(cache::CacheError::fetch_failed(*outcome->error));
    }
    outcome->fetched = true;
    co_return base::share_large(std::move(*bytes));
  }

  // The whole blob: from the cache, else fetched (into one buffer of `blob_size` when that is
  // known) and inserted. `fetched` tells which. With
  // `handover`, a fetched blob that the memory tier would not keep, and of which the reader
  // wants every byte, goes to the disk tier at once and its bytes into the handover (the
  // answer is then null): the cache lets go of it as soon as it is stored, so a shared copy
  // would only make the reader copy it once more.
  static asio::awaitable<DataResult<cache::BlobValue>> whole_blob(
      std::shared_ptr<const TolvData> self, std::string org, std::string repo, base::CommitId oid,
      std::optional<uint64_t> blob_size, bool for_prefetch, bool* fetched,
      Handover* handover = nullptr, Source source = Source::Repository) {
    auto& blobs = *self->caches_->blobs();
    // A blob the memory tier keeps is fetched once for all who want it at the same time, the
    // prefetcher's walks included. A failed fetch answers its error to the caller that started
    // it; the others fetch on their own, for an error of their own.
    if (blob_size && blobs.keeps_in_memory(*blob_size)) {
      auto outcome = std::make_shared<FlightOutcome>();
      // The fetch runs in the cache's task, inside the span of the caller that started it, and
      // carries the caller's call while that waits to hear of its first content fetch to where
      // the request goes out. Looked up only when there is a fetch: a hit pays nothing for it.
      auto caller = co_await asio::this_coro::executor;
      auto fetch = [span = trace::current_span(), self, org, repo, oid, blob_size, for_prefetch,
                    outcome, source, caller](std::optional<cache::CacheError> disk_error) {
        std::shared_ptr<runtime::TaskTag> waiting;
        if (const auto* tag = for_prefetch ? nullptr : runtime::tag_of(caller);
            tag && *tag && (*tag)->awaits_fetch()) {
          waiting = *tag;
        }
        return runtime::run_tagged(
            std::move(waiting),
            trace::instrument(span, flight_fetch(self, org, repo, oid, blob_size, for_prefetch,
                                                 outcome, std::move(disk_error), source)));
      };
      auto shared = co_await blobs.get_or_fetch(oid, std::move(fetch));
      if (shared) {
        *fetched = outcome->fetched;
        if (!for_prefetch && !outcome->fetched) {
          trace::event(Level::Debug, kDataTarget, "blob cache hit",
                       {trace::field("cache", "blob"), trace::field("hit", true),
                        trace::field("blob_len", static_cast<uint64_t>((*shared)->size()))});
        }
        co_return std::move(*shared);
      }
      if (outcome->error) co_return std::unexpected(std::move(*outcome->error));
      // Another caller's failed fetch is not the cache's; anything else is (a waiter left
      // without an answer, say).
      const auto& e = shared.error();
      if (e.kind() != cache::CacheError::Kind::External || e.message() != "fetch failed") {
        report_get_failure(e, for_prefetch);
      }
    }
    auto hit = co_await blobs.get(oid);
    if (!hit) {
      report_get_failure(hit.error(), for_prefetch);
    } else if (*hit) {
      if (!for_prefetch) {
        trace::event(Level::Debug, kDataTarget, "blob cache hit",
                     {trace::field("cache", "blob"), trace::field("hit", true),
                      trace::field("blob_len", static_cast<uint64_t>((**hit)->size()))});
      }
      *fetched = false;
      co_return std::move(**hit);
    }
    if (!for_prefetch) {
      trace::event(Level::Debug, kDataTarget, "blob cache miss, fetching from VCS",
                   {trace::field("cache", "blob"), trace::field("hit", false)});
    }
    auto bytes = co_await fetch_blob(self, std::move(org), std::move(repo), oid, blob_size, source);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    *fetched = true;
    const uint64_t size = bytes->size();
    if (handover && (handover->length == 0 || handover->length >= size) &&
        !blobs.keeps_in_memory(cache::blob_weight(*bytes))) {
      // A view of the bytes without ownership: the disk tier reads them only during the call.
      blobs.insert_on_disk(oid, cache::BlobValue(std::shared_ptr<void>(), &*bytes));
      handover->bytes = std::move(*bytes);
      handover->taken = true;
      co_return cache::BlobValue();
    }
    auto value = base::share_large(std::move(*bytes));
    if (for_prefetch && !blobs.keeps_in_memory(cache::blob_weight(*value))) {
      // A warmed blob only the disk tier keeps is stored by the warming task itself, rather
      // than held in the writer's queue beside the memory tier.
      blobs.insert_on_disk(oid, value);
    } else {
      blobs.insert(oid, value);
    }
    co_return value;
  }

  static asio::awaitable<DataResult<std::string>> read_blob(std::shared_ptr<const TolvData> self,
                                                            std::string org, std::string repo,
                                                            base::CommitId oid, uint64_t offset,
                                                            uint64_t length,
                                                            std::optional<uint64_t> blob_size,
                                                            Source source = Source::Repository) {
    bool fetched = false;
    Handover handover;
    handover.length = length;
    auto blob = co_await whole_blob(self, std::move(org), std::move(repo), oid, blob_size, false,
                                    &fetched, offset == 0 ? &handover : nullptr, source);
    if (!blob) co_return std::unexpected(std::move(blob.error()));
    if (handover.taken) co_return std::move(handover.bytes);
    co_return select_range(**blob, offset, length);
  }

  template <class T, class Call>
  static asio::awaitable<DataResult<T>> with_backend(std::shared_ptr<const TolvData> self,
                                                     std::string org, std::string repo, Call call) {
    auto state = co_await self->repo_state(org, repo);
    if (!state) co_return std::unexpected(std::move(state.error()));
    auto result = co_await call(state->backend);
    if (!result) co_return std::unexpected(DataError(std::move(result.error())));
    co_return std::move(*result);
  }

  static asio::awaitable<DataResult<WriteHandle>> writeable(std::shared_ptr<const TolvData> self,
                                                            std::string org, std::string repo) {
    if (self->is_read_only(org, repo)) co_return std::unexpected(DataError(DataError::ReadOnly{}));
    auto state = co_await self->repo_state(org, repo);
    if (!state) co_return std::unexpected(std::move(state.error()));
    auto guard = co_await state->write_state.upgradable_read();
    // The backend as it stands now that no switch is in progress: one taken before waiting may
    // be a session a switch has left meanwhile, whose document is no place for this mutation.
    if (auto now = co_await self->repo_state(org, repo)) state->backend = std::move(now->backend);
    WriteHandle::RootTreeSeen seen;
    if (state->backend->is_cacheable()) {
      seen = [weak = std::weak_ptr<const TolvData>(self)](const base::CommitId& commit,
                                                          const base::CommitId& tree) {
        if (auto data = weak.lock()) data->remember_root_tree(commit, tree);
      };
    }
    WriteHandle::ViewBehind behind;
    {
      std::lock_guard lk(self->mu_);
      if (self->view_behind_) {
        behind = [hook = self->view_behind_, org = std::move(org),
                  repo = std::move(repo)](TolvData::ViewNeed need) { hook(org, repo, need); };
      }
    }
    co_return WriteHandle(std::move(state->backend), std::move(guard), std::move(seen),
                          std::move(behind));
  }

  static asio::awaitable<DataResult<std::shared_ptr<const RepoListing>>> list_repos_paged(
      std::shared_ptr<const TolvData> self, std::string org) {
    auto client = self->org_client(org);
    if (!client) co_return std::unexpected(DataError(DataError::OrgNotFound{org}));
    auto stream = sdk::list_repos(*client, org);
    auto listing = std::make_shared<RepoListing>();
    while (true) {
      auto next = co_await stream.next();
      if (!next) break;
      if (!*next) {
        if (is_not_found(next->error())) {
          co_return std::unexpected(DataError(DataError::OrgNotFound{org}));
        }
        co_return std::unexpected(
            DataError::sdk("list_repos", org, sdk::SdkError(std::move(next->error()))));
      }
      listing->push_back(
          RepoSummary{std::move((*next)->name), std::move((*next)->default_bookmark)});
    }
    keep_listable_names(
        *listing, [](const RepoSummary& r) -> const std::string& { return r.name; },
        "repository listing", trace::field("org", org));
    co_return std::shared_ptr<const RepoListing>(std::move(listing));
  }

  static asio::awaitable<DataResult<std::shared_ptr<const RepoListing>>> ls_repos(
      std::shared_ptr<const TolvData> self, std::string org) {
    if (auto cached = self->listings_->get_now(org)) co_return std::move(*cached);
    // Concurrent misses of one organisation share one paged listing and its outcome; a failure
    // is neither cached nor kept.
    auto fetch = [self, org] { return fetch_listing(self, org); };
    co_return co_await self->listing_runs_.run(org, std::move(fetch),
                                               abandoned<std::shared_ptr<const RepoListing>>);
  }

  static asio::awaitable<DataResult<std::shared_ptr<const RepoListing>>> fetch_listing(
      std::shared_ptr<const TolvData> self, std::string org) {
    // A listing that ended just before this one began has been inserted.
    if (auto cached = self->listings_->get_now(org)) co_return std::move(*cached);
    auto fetched = co_await list_repos_paged(self, org);
    if (fetched) self->listings_->insert_now(org, *fetched);
    co_return fetched;
  }

  static asio::awaitable<DataResult<RepoSummary>> get_repo(std::shared_ptr<const TolvData> self,
                                                           std::string org, std::string name) {
    auto listing = co_await ls_repos(self, org);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    for (const auto& r : **listing) {
      if (r.name == name) co_return r;
    }
    co_return std::unexpected(DataError(DataError::RepoNotFound{org, name}));
  }
};

// ---- construction and organisations ----

asio::awaitable<DataResult<std::shared_ptr<TolvData>>> TolvData::create(base::CacheConfig config,
                                                                        DataOptions options) {
  auto span = trace::span(Level::Debug, kDataTarget, "TolvData::new");
  std::shared_ptr<TolvData> self(new TolvData());
  self->executor_ = options.executor;
  self->metrics_ = std::make_shared<cache::CacheMetricsStore>();
  auto trees_registry = std::make_shared<cache::InMemoryRegistry>(self->metrics_);
  auto blobs_registry = std::make_shared<cache::InMemoryRegistry>(self->metrics_);
  auto bundle = span.in_scope([&] {
    return cache::CacheBundle::create(
        config, std::move(trees_registry), std::move(blobs_registry), options.executor,
        options.registry ? *options.registry : cache::CacheRegistry::global());
  });
  if (!bundle) co_return std::unexpected(std::move(bundle.error()));
  self->caches_ = std::move(*bundle);
  auto global = span.in_scope([&] {
    return options.ignore_candidates ? storage::load_global_ignore(*options.ignore_candidates)
                                     : storage::load_global_ignore();
  });
  self->global_ = std::move(global.matcher);
  self->listings_ = std::make_unique<cache::KvCache<RepoListing>>(std::chrono::seconds(300),
                                                                  std::move(options.clock));
  co_return self;
}

TolvData::~TolvData() {
  // Sessions left with updates no server has confirmed go with the instance; their writes may
  // never have reached anyone.
  for (const auto& [key, entry] : repos_) {
    for (const auto& [change, session] : entry.parked_sessions) {
      if (!session->has_unconfirmed_updates()) continue;
      trace::event(Level::Warn, kDataTarget,
                   "multiplayer document dropped with updates no server has confirmed",
                   {trace::field("org", key.first), trace::field("repo", key.second),
                    trace::field("change", change.to_string())});
    }
  }
}

void TolvData::add_org_sync(std::string name, sdk::ApiClient client, MountMode mount,
                            std::set<std::string> read_only) {
  auto span = trace::span(Level::Debug, kDataTarget, "TolvData::add_org_sync",
                          {trace::field("read_only_repos", trace::debug(read_only)),
                           trace::field("name", trace::debug(name))});
  std::lock_guard lk(mu_);
  orgs_.try_emplace(name, std::move(client));
  for (const auto& repo : read_only) read_only_.emplace(name, repo);
  mounts_.insert_or_assign(std::move(name), std::move(mount));
}

void TolvData::abandon_io() const {
  std::lock_guard lk(mu_);
  for (const auto& [name, client] : orgs_) client.abandon();
}

bool TolvData::is_read_only(std::string_view org, std::string_view repo) const {
  std::lock_guard lk(mu_);
  return read_only_.contains(RepoKey{std::string(org), std::string(repo)});
}

bool TolvData::is_mounted(std::string_view org, std::string_view repo) const {
  std::lock_guard lk(mu_);
  auto it = mounts_.find(org);
  if (it == mounts_.end() || !it->second.explicit_names) return true;
  return it->second.explicit_names->contains(std::string(repo));
}

std::optional<std::vector<RepoSummary>> TolvData::mounted_repo_names(std::string_view org) const {
  std::lock_guard lk(mu_);
  auto it = mounts_.find(org);
  if (it == mounts_.end() || !it->second.explicit_names) return std::nullopt;
  std::vector<RepoSummary> names;
  for (const auto& n : *it->second.explicit_names) names.push_back(RepoSummary{n, ""});
  return names;
}

std::optional<sdk::ApiClient> TolvData::org_client(std::string_view org) const {
  std::lock_guard lk(mu_);
  auto it = orgs_.find(org);
  if (it == orgs_.end()) return std::nullopt;
  return it->second;
}

std::expected<std::optional<base::RevTarget>, RevisionConfigError> RepoRevision::from_config(
    std::optional<std::string> bookmark, std::optional<std::string> change_id) {
  if (bookmark && change_id) return std::unexpected(RevisionConfigError{});
  if (bookmark) return base::RevTarget::bookmark(std::move(*bookmark));
  if (change_id) {
    auto id = base::ChangeId::parse(*change_id);
    if (!id) {
      return std::unexpected(RevisionConfigError{RevisionConfigError::Kind::InvalidChangeId,
                                                 std::move(*change_id), id.error()});
    }
    return base::RevTarget::change(*id);
  }
  return std::nullopt;
}

// ---- repository state ----

asio::awaitable<DataResult<std::shared_ptr<SpBackend>>> TolvData::open_sp_backend(
    std::string org, std::string repo) const {
  auto client = org_client(org);
  if (!client) co_return std::unexpected(DataError(DataError::OrgNotFound{org}));
  sdk::RepoClient repo_client(std::move(*client), org, repo);
  auto vcs = co_await repo_client.get();
  if (!vcs) {
    if (is_not_found(vcs.error())) {
      co_return std::unexpected(DataError(DataError::RepoNotFound{org, repo}));
    }
    co_return std::unexpected(
        DataError::sdk("vcs_channel", org + "/" + repo, sdk::SdkError(std::move(vcs.error()))));
  }
  co_return std::make_shared<SpBackend>(std::make_shared<const sdk::VcsClient>(std::move(*vcs)));
}

bool TolvData::has_state(const RepoKey& key) const {
  std::lock_guard lk(mu_);
  return repos_.contains(key);
}

asio::awaitable<bool> TolvData::has_repo_state(std::string org, std::string repo) const {
  std::lock_guard lk(mu_);
  co_return repos_.contains(RepoKey{std::move(org), std::move(repo)});
}

asio::awaitable<DataResult<void>> TolvData::ensure_repo_state(std::string org, std::string repo,
                                                              base::RevTarget rev) {
  auto span = trace::span(Level::Debug, kDataTarget, "TolvData::ensure_repo_state",
                          {trace::field("org", org), trace::field("repo", repo),
                           trace::field("from_revision", trace::debug(rev))});
  auto task = TolvDataImpl::ensure_repo_state(shared_from_this(), std::move(org), std::move(repo),
                                              std::move(rev));
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

asio::awaitable<DataResult<RepoState>> TolvData::repo_state(std::string org,
                                                            std::string repo) const {
  std::lock_guard lk(mu_);
  auto it = repos_.find(RepoKey{std::move(org), std::move(repo)});
  if (it == repos_.end()) {
    co_return std::unexpected(DataError(base::Fault::internal("repo state not initialized")));
  }
  co_return it->second;
}

uint64_t TolvData::view_epoch(std::string_view org, std::string_view repo) const {
  std::lock_guard lk(mu_);
  auto it = repos_.find(RepoKey{std::string(org), std::string(repo)});
  return it == repos_.end() ? 0 : it->second.view_epoch;
}

void TolvData::remember_root_tree(const base::CommitId& commit, const base::CommitId& tree) const {
  std::lock_guard lk(mu_);
  if (root_trees_.size() >= kRootTreesKept) root_trees_.clear();
  root_trees_.insert_or_assign(commit, tree);
}

void TolvData::set_view_behind_hook(ViewBehindHook hook) {
  std::lock_guard lk(mu_);
  view_behind_ = std::move(hook);
}

asio::awaitable<DataResult<base::CommitId>> TolvData::resolve_root_tree(std::string org,
                                                                        std::string repo) const {
  auto span = trace::span(Level::Debug, kDataTarget, "TolvData::resolve_root_tree",
                          {trace::field("org", org), trace::field("repo", repo)});
  auto task = TolvDataImpl::resolve_root_tree(shared_from_this(), std::move(org), std::move(repo));
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

asio::awaitable<DataResult<base::CommitId>> TolvData::root_tree_of(std::string org,
                                                                   std::string repo,
                                                                   std::shared_ptr<Backend> backend,
                                                                   base::CommitId commit) const {
  co_return co_await TolvDataImpl::root_tree_of(shared_from_this(), std::move(org), std::move(repo),
                                                std::move(backend), commit);
}

// ---- content reads ----

asio::awaitable<DataResult<std::vector<TreeItem>>> TolvData::list_tree(std::string org,
                                                                       std::string repo,
                                                                       base::CommitId oid) const {
  auto span = trace::span(Level::Debug, kDataTarget, "TolvData::list_tree",
                          {trace::field("org", org), trace::field("repo", repo),
                           trace::field("oid_hex", oid.to_string())});
  if (oid == kEmptyTree) co_return std::vector<TreeItem>{};
  auto task = TolvDataImpl::list_tree(shared_from_this(), std::move(org), std::move(repo), oid);
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

asio::awaitable<DataResult<std::optional<TreeItem>>> TolvData::find_entry(
    std::string org, std::string repo, base::CommitId oid, std::string dir_path,
    std::string name) const {
  if (oid == kEmptyTree) co_return std::nullopt;
  auto state = co_await repo_state(org, repo);
  if (!state) co_return std::unexpected(std::move(state.error()));
  if (state->backend->is_cacheable()) {
    auto listing = co_await list_tree(std::move(org), std::move(repo), oid);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    co_return take_named(*listing, name);
  }
  if (!is_entry_name(name)) co_return std::nullopt;
  auto span = trace::span(Level::Debug, kDataTarget, "TolvData::find_entry",
                          {trace::field("org", org), trace::field("repo", repo),
                           trace::field("oid_hex", oid.to_string())});
  auto task = state->backend->find_entry(oid, std::move(dir_path), std::move(name));
  auto found = co_await trace::instrument(std::move(span), std::move(task));
  if (!found) co_return std::unexpected(DataError(std::move(found.error())));
  co_return std::move(*found);
}

asio::awaitable<DataResult<std::string>> TolvData::read_blob(
    std::string org, std::string repo, base::CommitId oid, uint64_t offset, uint64_t length,
    std::optional<uint64_t> blob_size) const {
  auto span = trace::span(
      Level::Debug, kDataTarget, "TolvData::read_blob",
      {trace::field("org", org), trace::field("repo", repo), trace::field("offset", offset),
       trace::field("length", length), trace::field("oid_hex", oid.to_string())});
  auto task = TolvDataImpl::read_blob(shared_from_this(), std::move(org), std::move(repo), oid,
                                      offset, length, blob_size);
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

asio::awaitable<DataResult<std::string>> TolvData::read_service_blob(std::string org,
                                                                     std::string repo,
                                                                     base::CommitId oid) const {
  auto span = trace::span(Level::Debug, kDataTarget, "TolvData::read_service_blob",
                          {trace::field("org", org), trace::field("repo", repo),
                           trace::field("oid_hex", oid.to_string())});
  auto task = TolvDataImpl::read_blob(shared_from_this(), std::move(org), std::move(repo), oid, 0,
                                      0, std::nullopt, TolvDataImpl::Source::Service);
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

asio::awaitable<DataResult<cache::BlobValue>> TolvData::shared_blob(
    std::string org, std::string repo, base::CommitId oid,
    std::optional<uint64_t> blob_size) const {
  auto span = trace::span(
      Level::Debug, kDataTarget, "TolvData::read_blob",
      {trace::field("org", org), trace::field("repo", repo), trace::field("offset", uint64_t{0}),
       trace::field("length", uint64_t{0}), trace::field("oid_hex", oid.to_string())});
  bool fetched = false;
  auto task = TolvDataImpl::whole_blob(shared_from_this(), std::move(org), std::move(repo), oid,
                                       blob_size, false, &fetched);
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

asio::awaitable<DataResult<uint64_t>> TolvData::prefetch_blob(
    std::string org, std::string repo, base::CommitId oid,
    std::optional<uint64_t> blob_size) const {
  bool fetched = false;
  auto blob = co_await TolvDataImpl::whole_blob(shared_from_this(), std::move(org), std::move(repo),
                                                oid, blob_size, true, &fetched);
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  co_return fetched ? static_cast<uint64_t>((*blob)->size()) : 0;
}

double TolvData::blob_fill_ratio() const {
  const auto& blobs = *caches_->blobs();
  const uint64_t capacity = blobs.capacity();
  if (capacity == 0) return 1.0;
  return static_cast<double>(blobs.usage()) / static_cast<double>(capacity);
}

uint64_t TolvData::blob_memory_entry_limit() const {
  return caches_->blobs()->capacity() / cache::kMemoryShards;
}

// ---- queries ----

asio::awaitable<DataResult<std::vector<ChangeSummary>>> TolvData::list_changes(
    std::string org, std::string repo, base::CommitId from, uint64_t take) const {
  auto span = trace::span(
      Level::Debug, kDataTarget, "TolvData::list_changes",
      {trace::field("org", org), trace::field("repo", repo), trace::field("take", take)});
  auto call = [from, take](std::shared_ptr<Backend> b) { return b->list_changes(from, take); };
  auto task = TolvDataImpl::with_backend<std::vector<ChangeSummary>>(
      shared_from_this(), std::move(org), std::move(repo), std::move(call));
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

asio::awaitable<DataResult<std::vector<std::string>>> TolvData::list_bookmarks(
    std::string org, std::string repo) const {
  auto span = trace::span(Level::Debug, kDataTarget, "TolvData::list_bookmarks",
                          {trace::field("org", org), trace::field("repo", repo)});
  auto call = [](std::shared_ptr<Backend> b) { return b->list_bookmarks(); };
  auto task = TolvDataImpl::with_backend<std::vector<std::string>>(
      shared_from_this(), std::move(org), std::move(repo), std::move(call));
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

asio::awaitable<DataResult<XattrResult<XattrMap>>> TolvData::get_xattrs(std::string org,
                                                                        std::string repo,
                                                                        std::string path) const {
  auto span = trace::span(
      Level::Debug, kDataTarget, "TolvData::get_xattrs",
      {trace::field("org", org), trace::field("repo", repo), trace::field("path", path)});
  auto state = co_await repo_state(org, repo);
  if (!state) co_return std::unexpected(std::move(state.error()));
  auto task = state->backend->get_xattrs(std::move(path));
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

// ---- mutations ----

asio::awaitable<DataResult<WriteHandle>> TolvData::writeable(std::string org,
                                                             std::string repo) const {
  auto span = trace::span(Level::Debug, kDataTarget, "TolvData::writeable",
                          {trace::field("org", org), trace::field("repo", repo)});
  auto task = TolvDataImpl::writeable(shared_from_this(), std::move(org), std::move(repo));
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

// ---- multiplayer queries ----

asio::awaitable<std::vector<ChangedPath>> TolvData::take_changed_paths(std::string org,
                                                                       std::string repo) const {
  auto state = co_await repo_state(std::move(org), std::move(repo));
  if (!state) co_return std::vector<ChangedPath>{};
  co_return state->backend->take_changed_paths();
}

asio::awaitable<std::optional<runtime::BroadcastReceiver<MpEvent>>> TolvData::mp_subscribe(
    std::string org, std::string repo) const {
  auto state = co_await repo_state(std::move(org), std::move(repo));
  if (!state) co_return std::nullopt;
  co_return state->backend->subscribe();
}

asio::awaitable<uint32_t> TolvData::mp_peer_count(std::string org, std::string repo) const {
  auto state = co_await repo_state(std::move(org), std::move(repo));
  if (!state) co_return 0;
  co_return state->backend->peer_count();
}

// ---- repository listings ----

asio::awaitable<DataResult<std::shared_ptr<const RepoListing>>> TolvData::ls_repos(
    std::string org) const {
  auto span =
      trace::span(Level::Debug, kDataTarget, "TolvData::ls_repos", {trace::field("org", org)});
  auto task = TolvDataImpl::ls_repos(shared_from_this(), std::move(org));
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

asio::awaitable<DataResult<RepoSummary>> TolvData::get_repo(std::string org,
                                                            std::string name) const {
  auto span = trace::span(Level::Debug, kDataTarget, "TolvData::get_repo",
                          {trace::field("org", org), trace::field("name", name)});
  auto task = TolvDataImpl::get_repo(shared_from_this(), std::move(org), std::move(name));
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

asio::awaitable<DataResult<std::shared_ptr<const RepoListing>>> TolvData::list_repos_paged(
    std::string org) const {
  co_return co_await TolvDataImpl::list_repos_paged(shared_from_this(), std::move(org));
}

// ---- caches ----

std::expected<std::shared_ptr<cache::ConflictCache>, DataError> TolvData::build_conflict_cache(
    uint64_t memory_capacity, std::optional<std::filesystem::path> disk_dir,
    uint64_t disk_capacity) const {
  cache::CacheBuildSpec spec;
  spec.memory_capacity = memory_capacity;
  spec.disk_dir = std::move(disk_dir);
  spec.disk_capacity = disk_capacity;
  spec.executor = executor_;
  auto built = cache::build_conflict_cache(std::move(spec));
  if (!built) {
    trace::event(Level::Error, kDataTarget, "failed to build conflicts cache",
                 {trace::field("error", built.error().to_string())});
  }
  return built;
}

}  // namespace tolv::data

#include "data/prefetch.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/join_set.hpp"
#include "runtime/trace.hpp"

namespace tolv::data {

namespace trace = runtime::trace;
using trace::Level;

std::shared_ptr<Prefetcher> Prefetcher::create(std::shared_ptr<TolvData> data,
                                               base::PrefetchConfig config,
                                               asio::any_io_executor method_executor) {
  const auto& blobs = *data->caches().blobs();
  const uint64_t budget = blobs.capacity() + blobs.disk_capacity();
  return create(std::move(data), std::move(config), std::move(method_executor), budget);
}

std::shared_ptr<Prefetcher> Prefetcher::create(std::shared_ptr<TolvData> data,
                                               base::PrefetchConfig config,
                                               asio::any_io_executor method_executor,
                                               uint64_t budget_bytes) {
  return std::shared_ptr<Prefetcher>(
      new Prefetcher(std::move(data), config, std::move(method_executor), budget_bytes));
}

// With no permits every blob task would wait for ever and its walk would never end, so a
// concurrency of 0 still lets one fetch run.
Prefetcher::Prefetcher(std::shared_ptr<TolvData> data, const base::PrefetchConfig& config,
                       asio::any_io_executor executor, uint64_t budget_bytes)
    : data_(data),
      executor_(std::move(executor)),
      max_depth_(config.max_depth),
      budget_bytes_(budget_bytes),
      fill_threshold_(std::clamp(config.fill_threshold, 0.0, 1.0)),
      blob_permits_(std::max<size_t>(config.concurrency, 1)),
      listing_permits_(std::max<size_t>(config.concurrency, 1)) {}

bool Prefetcher::SeenSet::insert(const base::CommitId& id) {
  std::lock_guard lk(mu_);
  return ids_.insert(id).second;
}

bool Prefetcher::budget_spent(const WalkState& walk) const {
  return walk.fetched_bytes.load(std::memory_order_relaxed) >= budget_bytes_;
}

uint64_t Prefetcher::entry_limit() const {
  auto data = data_.lock();
  // A disk tier keeps what the memory tier would not: any size is worth warming there.
  if (!data || data->caches().blobs()->disk_capacity() > 0) {
    return std::numeric_limits<uint64_t>::max();
  }
  return data->blob_memory_entry_limit();
}

struct Prefetcher::Call final : runtime::TaskTag, std::enable_shared_from_this<Call> {
  explicit Call(std::weak_ptr<Prefetcher> p) : prefetcher(std::move(p)) {}

  // Its walks wait for it to end, which a read does soon after its fetch is answered: started
  // any earlier, their requests and the work of their answers stand beside the read's own, at
  // the service and here, and slow it. A fetch that takes long (held by the service, or large)
  // lets them go after a grace of a few round trips all the same.
  void fetch_started() noexcept override {
    if (!holds_walks.load(std::memory_order_relaxed)) return;
    if (grace_armed.exchange(true, std::memory_order_relaxed)) return;
    auto p = prefetcher.lock();
    if (!p) return;
    auto timer = std::make_shared<asio::steady_timer>(p->executor_, kFetchAnswerGrace);
    timer->async_wait([timer, call = weak_from_this()](const boost::system::error_code&) {
      if (auto c = call.lock()) c->end();
    });
  }
  bool awaits_fetch() const noexcept override {
    return holds_walks.load(std::memory_order_relaxed);
  }
  void end() noexcept {
    if (!holding.load(std::memory_order_relaxed)) return;
    if (auto p = prefetcher.lock()) p->release(*this);
  }

  std::weak_ptr<Prefetcher> prefetcher;
  // Neither ended nor let its walks go after its first content fetch. Changed under the
  // prefetcher's `deferred_mu_`, which guards `trees` too; read without it only to skip work.
  std::atomic<bool> holding{true};
  std::atomic<bool> holds_walks{false};  // `holding` and `trees` not empty
  std::atomic<bool> grace_armed{false};
  std::vector<base::CommitId> trees;  // the walks it holds back
};

Prefetcher::Operation Prefetcher::begin_operation() {
  return Operation(std::make_shared<Call>(weak_from_this()));
}

std::shared_ptr<runtime::TaskTag> Prefetcher::Operation::tag() const { return call_; }

Prefetcher::Operation::~Operation() {
  if (call_) call_->end();
}

void Prefetcher::release(Call& call) {
  std::vector<std::pair<Deferred, base::CommitId>> ready;
  {
    std::lock_guard lk(deferred_mu_);
    if (!call.holding.load(std::memory_order_relaxed)) return;
    call.holding.store(false, std::memory_order_relaxed);
    call.holds_walks.store(false, std::memory_order_relaxed);
    for (const auto& tree : call.trees) {
      // Gone when a listing started it meanwhile.
      if (auto node = deferred_.extract(tree)) ready.emplace_back(std::move(node.mapped()), tree);
    }
    call.trees.clear();
  }
  for (auto& [d, tree] : ready) start_walk(std::move(d.org), std::move(d.repo), tree);
}

void Prefetcher::prefetch_tree(std::string org, std::string repo, base::CommitId tree) {
  if (!seen_trees_.insert(tree)) {
    // A listing of a directory whose walk waits for a call: the walk starts now.
    std::optional<Deferred> waiting;
    {
      std::lock_guard lk(deferred_mu_);
      auto node = deferred_.extract(tree);
      if (!node) return;
      waiting.emplace(std::move(node.mapped()));
    }
    start_walk(std::move(waiting->org), std::move(waiting->repo), tree);
    return;
  }
  start_walk(std::move(org), std::move(repo), tree);
}

void Prefetcher::prefetch_tree(std::string org, std::string repo, base::CommitId tree,
                               runtime::TaskTag* asking) {
  if (!seen_trees_.insert(tree)) return;
  auto* call = dynamic_cast<Call*>(asking);
  if (call && call->prefetcher.lock().get() == this) {
    std::lock_guard lk(deferred_mu_);
    if (call->holding.load(std::memory_order_relaxed)) {
      call->trees.push_back(tree);
      call->holds_walks.store(true, std::memory_order_relaxed);
      deferred_.emplace(tree, Deferred{std::move(org), std::move(repo)});
      return;
    }
  }
  start_walk(std::move(org), std::move(repo), tree);
}

void Prefetcher::start_walk(std::string org, std::string repo, base::CommitId tree) {
  auto data = data_.lock();
  if (!data) return;  // the file system is gone
  auto state = std::make_shared<WalkState>();
  state->start_fill_ratio = data->blob_fill_ratio();
  data.reset();
  // Detached: nobody waits for a walk, and a failure of the root task has nobody to tell.
  // Posted: spawned here, on a thread of the executor, the walk would run at once up to its
  // first wait for the service (for a cached tree, past the spawning of all its tasks), and the
  // lookup, listing or operation end that asked for it would wait that long.
  auto root = walk(shared_from_this(), std::move(state), std::move(org), std::move(repo), tree, 0);
  asio::post(executor_, [ex = executor_, root = std::move(root)]() mutable {
    asio::co_spawn(ex, std::move(root), asio::detached);
  });
}

asio::awaitable<void> Prefetcher::walk(std::shared_ptr<Prefetcher> self,
                                       std::shared_ptr<WalkState> walk, std::string org,
                                       std::string repo, base::CommitId tree, size_t depth) {
  if (self->budget_spent(*walk)) co_return;

  std::optional<DataResult<std::vector<TreeItem>>> listed;
  {
    auto permit = co_await self->listing_permits_.acquire();
    // The wait for a listing permit may be long; budget reached meanwhile means no more work.
    if (self->budget_spent(*walk)) co_return;
    auto data = self->data_.lock();
    if (!data) co_return;
    auto listing = data->list_tree(org, repo, tree);
    auto got = co_await std::move(listing);
    listed.emplace(std::move(got));
  }
  if (!*listed) {
    trace::event(Level::Debug, kPrefetchTarget, "prefetch: list_tree failed (skipping subtree)",
                 {trace::field("error", listed->error().to_string())});
    co_return;
  }

  runtime::JoinSet<void> tasks;
  for (const TreeItem& item : **listed) {
    if (self->budget_spent(*walk)) break;

    if (const auto* sub = std::get_if<TreeItem::Tree>(&item.object)) {
      if (self->max_depth_ && depth >= *self->max_depth_) continue;
      if (walk->start_fill_ratio < self->fill_threshold_) {
        auto data = self->data_.lock();
        if (!data) break;
        if (data->blob_fill_ratio() >= self->fill_threshold_) continue;
      }
      if (!self->seen_trees_.insert(sub->oid)) continue;
      auto task = Prefetcher::walk(self, walk, org, repo, sub->oid, depth + 1);
      tasks.spawn(self->executor_, std::move(task));
    } else if (const auto* blob = std::get_if<TreeItem::Blob>(&item.object)) {
      if (item.size == 0) continue;
      // Without a disk tier, a blob the memory tier would hand straight back is not worth its
      // transfer and its memory while in flight: a read fetches it when asked.
      if (item.size > self->entry_limit()) continue;
      if (!self->seen_blobs_.insert(blob->oid)) continue;
      auto task = prefetch_blob_task(self, walk, org, repo, item.name, blob->oid, BlobRole::File,
                                     item.size);
      tasks.spawn(self->executor_, std::move(task));
    } else if (const auto* conflict = std::get_if<TreeItem::Conflict>(&item.object)) {
      // Sides, then bases; terms carry no size, so each is warmed whatever its length (up to the
      // most the client takes for a blob of untold size).
      std::vector<base::CommitId> terms = conflict->adds;
      terms.insert(terms.end(), conflict->removes.begin(), conflict->removes.end());
      for (const auto& term : terms) {
        if (self->budget_spent(*walk)) break;
        if (!self->seen_blobs_.insert(term)) continue;
        auto task = prefetch_blob_task(self, walk, org, repo, item.name, term,
                                       BlobRole::ConflictTerm, std::nullopt);
        tasks.spawn(self->executor_, std::move(task));
      }
    }
  }
  // The listing of a wide tree may be large; the subtree below no longer needs it.
  listed.reset();

  while (auto joined = co_await tasks.join_next()) {
    if (!*joined) {
      trace::event(Level::Debug, kPrefetchTarget, "prefetch task panicked",
                   {trace::field("error", joined->error().display())});
    }
  }
}

asio::awaitable<void> Prefetcher::prefetch_blob_task(std::shared_ptr<Prefetcher> self,
                                                     std::shared_ptr<WalkState> walk,
                                                     std::string org, std::string repo,
                                                     std::string name, base::CommitId blob,
                                                     BlobRole role, std::optional<uint64_t> size) {
  // A blob no memory shard keeps goes to the disk tier whole through memory: such blobs are
  // warmed one at a time, so that warming holds at most one of them beside what reads hold.
  std::optional<runtime::SemaphorePermit> large;
  if (size) {
    auto data = self->data_.lock();
    if (data && *size > data->blob_memory_entry_limit()) {
      data.reset();
      auto permit = co_await self->large_blob_permits_.acquire();
      large.emplace(std::move(permit));
    }
  }
  auto permit = co_await self->blob_permits_.acquire();
  // Queued behind the permits while the walk's budget filled up: nothing fetched yet, so the
  // budget still stops it (a wide directory would otherwise be fetched whole). A fetch counts
  // from its start, by the size its entry tells (its bytes are held from then on): the fetches
  // in flight stop the walk as the ones done do, and it overshoots by one blob, not one per
  // permit. A conflict term carries no size and counts once fetched.
  auto& spent = walk->fetched_bytes;
  const uint64_t reserved = size.value_or(0);
  if (spent.fetch_add(reserved, std::memory_order_relaxed) >= self->budget_bytes_) {
    spent.fetch_sub(reserved, std::memory_order_relaxed);
    co_return;
  }
  auto data = self->data_.lock();
  if (!data) {
    spent.fetch_sub(reserved, std::memory_order_relaxed);
    co_return;
  }
  auto warming = data->prefetch_blob(std::move(org), std::move(repo), blob, size);
  auto warmed = co_await std::move(warming);
  data.reset();
  // What it fetched (0 on a hit, which costs nothing) in place of what it reserved.
  spent.fetch_add(warmed ? *warmed : 0, std::memory_order_relaxed);
  spent.fetch_sub(reserved, std::memory_order_relaxed);
  if (warmed) co_return;
  const std::string_view message = role == BlobRole::File
                                       ? "prefetch blob failed (skipping)"
                                       : "prefetch conflict blob failed (skipping)";
  trace::event(Level::Debug, kPrefetchTarget, message,
               {trace::field("name", name), trace::field("error", warmed.error().to_string())});
}

}  // namespace tolv::data

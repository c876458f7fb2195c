// `Prefetcher`: warms the "blobs" cache in the background from the trees the inode layer visits.
//
// When the inode layer lists a directory of a repository, or a lookup finds a subdirectory, it
// hands the directory's tree id to `prefetch_tree`, which returns at once. A walk then lists
// the tree, fetches every non-empty file and every term of every conflicted file into the blob
// cache (`TolvData::prefetch_blob`), and descends into the subdirectories, each in a task of
// its own. Nobody waits for a walk: its only effects are cache entries and DEBUG events (target
// "tolv_core::prefetch"); every failure is logged and the step skipped.
//
// A walk that a lookup requests may wait for the call of the file system's caller (its method
// call) that made the lookup, and for nothing else: the read that found a directory asks the
// service for its own content before anything the walk of that directory asks, so none of the
// walk's listings and fetches queues in front of the read's own requests (at the service, on
// the channel, or in a shared fetch). The walk starts once that call has ended, or
// `kFetchAnswerGrace` after its first content fetch went out (however long the service then
// holds or streams it), whichever comes first: other calls, of this repository or another, slow
// or never answered, hold no walk back. The call is known by the
// tag its work carries in its executor (runtime/task_tag.hpp). A walk that a directory listing
// requests starts at once: the listing is its first step, and the walk is what the caller
// listing a directory is about to want.
//
// Limits:
//   - each tree id and each blob id is handed to a walk at most once in the prefetcher's life
//     (the seen sets only grow: an evicted blob or a walk cut short is never made up for);
//   - a walk stops starting work once the blobs it fetched and is fetching reach the byte
//     budget (a fetch counts from its start by its entry's size, so a walk overshoots by one
//     blob at most; a conflict term, which has no size, counts once fetched);
//   - a walk that began below the fill threshold of the blob cache's memory tier stops entering
//     subdirectories once the tier reaches it (it still warms the files of trees it lists);
//   - an optional depth limit (the handed tree is depth 0);
//   - at most `concurrency` blob fetches and at most `concurrency` tree listings run at once,
//     across all walks, so one wide tree cannot flood the service.
//
// Ownership: the inode layer keeps one shared handle and every task of a walk holds one. The
// prefetcher holds the `TolvData` weakly and takes a strong reference only for one step (a
// listing, a blob warming, a fill measurement): a file system that is dropped is not kept alive
// by a long walk, and its walks end at their next step.
//
// Thread-safety: every method may be called from any thread; the prefetcher takes no lock
// across a suspension.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/config.hpp"
#include "base/ids.hpp"
#include "data/tolv_data.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task_tag.hpp"

namespace tolv::data {

inline constexpr std::string_view kPrefetchTarget = "tolv_core::prefetch";
// How long after a call's first content fetch went out the walks it holds back wait for its end.
inline constexpr std::chrono::milliseconds kFetchAnswerGrace{100};

class Prefetcher : public std::enable_shared_from_this<Prefetcher> {
  // A call's tag: the walks waiting for it.
  struct Call;

 public:
  // A prefetcher whose walks run on `method_executor`, with the byte budget of each walk set to
  // the blob cache's memory capacity plus its disk capacity as they stand now (not recomputed
  // when the registry later resizes the memory tier).
  static std::shared_ptr<Prefetcher> create(std::shared_ptr<TolvData> data,
                                            base::PrefetchConfig config,
                                            asio::any_io_executor method_executor);
  // The same with an explicit byte budget per walk.
  static std::shared_ptr<Prefetcher> create(std::shared_ptr<TolvData> data,
                                            base::PrefetchConfig config,
                                            asio::any_io_executor method_executor,
                                            uint64_t budget_bytes);

  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // One call of the file system's callers, under way from `begin_operation` until the handle is
  // dropped. Its work runs on executors carrying `tag()` (runtime::with_tag), through which its
  // lookups and content fetches are told apart from other calls'.
  class Operation {
   public:
    Operation(Operation&& o) noexcept = default;
    Operation& operator=(Operation&&) = delete;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    ~Operation();

    std::shared_ptr<runtime::TaskTag> tag() const;

   private:
    friend class Prefetcher;
    explicit Operation(std::shared_ptr<Call> call) : call_(std::move(call)) {}
    std::shared_ptr<Call> call_;
  };
  Operation begin_operation();

  // Starts a detached walk of `tree` at once unless the id was handed to a walk before (as a
  // root or as a subdirectory); a walk still waiting for the call that asked for it is started
  // now. For a directory listing. Never blocks, never fails, never reports anything.
  void prefetch_tree(std::string org, std::string repo, base::CommitId tree);
  // The same for a lookup, made by the task whose tag is `asking` (none: a task of no call):
  // when that is a call of this prefetcher's file system that still holds walks back (see the
  // file comment), the walk waits with them; otherwise it starts at once. A tree handed to a walk
  // before is left as it is.
  void prefetch_tree(std::string org, std::string repo, base::CommitId tree,
                     runtime::TaskTag* asking);

  uint64_t budget_bytes() const { return budget_bytes_; }
  double fill_threshold() const { return fill_threshold_; }

 private:
  struct WalkState {
    double start_fill_ratio = 0;
    std::atomic<uint64_t> fetched_bytes{0};
  };
  enum class BlobRole { File, ConflictTerm };

  Prefetcher(std::shared_ptr<TolvData> data, const base::PrefetchConfig& config,
             asio::any_io_executor executor, uint64_t budget_bytes);

  // A walk waiting for the call that asked for it.
  struct Deferred {
    std::string org;
    std::string repo;
  };

  void start_walk(std::string org, std::string repo, base::CommitId tree);
  // Starts the walks waiting for `call`; from now on its requests start walks at once.
  void release(Call& call);
  bool budget_spent(const WalkState& walk) const;
  // The heaviest blob the blob cache keeps now: the memory tier's limit, none with a disk tier
  // (nor once the data is gone).
  uint64_t entry_limit() const;
  // A set of object ids that only grows; inserting is atomic, so one caller wins each id.
  class SeenSet {
   public:
    // True when `id` was not in the set (and now is).
    bool insert(const base::CommitId& id);

   private:
    std::mutex mu_;  // held for one insertion
    std::unordered_set<base::CommitId> ids_;
  };

  static asio::awaitable<void> walk(std::shared_ptr<Prefetcher> self,
                                    std::shared_ptr<WalkState> walk, std::string org,
                                    std::string repo, base::CommitId tree, size_t depth);
  static asio::awaitable<void> prefetch_blob_task(std::shared_ptr<Prefetcher> self,
                                                  std::shared_ptr<WalkState> walk, std::string org,
                                                  std::string repo, std::string name,
                                                  base::CommitId blob, BlobRole role,
                                                  std::optional<uint64_t> size);

  std::weak_ptr<TolvData> data_;
  asio::any_io_executor executor_;
  std::optional<uint64_t> max_depth_;
  uint64_t budget_bytes_;
  double fill_threshold_;
  runtime::Semaphore blob_permits_;
  runtime::Semaphore large_blob_permits_{1};
  runtime::Semaphore listing_permits_;

  SeenSet seen_trees_;  // trees a walk was started or queued for
  SeenSet seen_blobs_;  // blobs a warming task was queued for

  // Walks waiting for their calls, by tree id; a call's holding flag and its list of trees are
  // guarded by the same lock.
  std::mutex deferred_mu_;  // held for one update, never across a suspension
  std::unordered_map<base::CommitId, Deferred> deferred_;
};

}  // namespace tolv::data

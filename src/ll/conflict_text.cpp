// The text of conflicted files: every term's blob fetched in parallel, rendered once, kept in
// the "conflicts" cache under the terms themselves.
#include <boost/asio/this_coro.hpp>
#include <string_view>

#include "conflicts/materialize.hpp"
#include "ll/tolv_ll.hpp"
#include "runtime/join_set.hpp"

namespace tolv::ll {

// What a rendering needs, captured when it starts: the terms (sides first), where to read their
// blobs, and the data layer held weakly, so a rendering never keeps a dropped layer alive.
struct TolvLL::RenderRequest {
  std::vector<base::CommitId> terms;
  size_t adds = 0;
  std::string org;
  std::string repo;
  std::weak_ptr<data::TolvData> data;
};

asio::awaitable<LlResult<cache::ConflictText>> TolvLL::conflict_text(
    uint64_t addr, std::vector<base::CommitId> adds, std::vector<base::CommitId> removes) {
  auto loc = co_await repo_location(addr);
  if (!loc) co_return std::unexpected(std::move(loc.error()));
  cache::ConflictKey key = cache::ConflictKey::of(adds, removes);
  RenderRequest request;
  request.adds = adds.size();
  request.terms = std::move(adds);
  request.terms.insert(request.terms.end(), removes.begin(), removes.end());
  request.org = std::move(loc->first);
  request.repo = std::move(loc->second);
  request.data = data_;
  auto fetch = [request = std::move(request)]() mutable {
    return render_conflict(std::move(request));
  };
  auto text = co_await conflicts_->get_or_fetch(key, std::move(fetch));
  if (!text) co_return std::unexpected(LlError::internal(text.error().to_string()));
  conflict_sizes_->insert(std::move(key), (*text)->size());
  co_return std::move(*text);
}

asio::awaitable<std::expected<cache::ConflictText, cache::CacheError>> TolvLL::render_conflict(
    RenderRequest request) {
  using Rendered = std::expected<cache::ConflictText, cache::CacheError>;
  const size_t n = request.terms.size();
  // Conflict rendering needs one side more than bases; anything else is refused whole, before
  // any blob is read, and stays uncached.
  if (request.adds == 0 || request.adds != n - request.adds + 1) {
    co_return Rendered(
        std::unexpect,
        cache::CacheError::fetch_failed(data::DataError(base::Fault::internal(
            "conflict has " + std::to_string(request.adds) + " sides and " +
            std::to_string(n - request.adds) + " bases; expected one side more than bases"))));
  }

  const auto ex = co_await asio::this_coro::executor;
  runtime::JoinSet<data::DataResult<std::pair<size_t, std::string>>> tasks;
  for (size_t i = 0; i < n; ++i) {
    tasks.spawn(ex, fetch_side_blob(request.data, request.org, request.repo, i, request.terms[i]));
  }
  std::vector<std::string> contents(n);
  while (auto joined = co_await tasks.join_next()) {
    if (!*joined) {
      // A task that ended without a result: dropping the set cancels the others.
      data::DataError failed(base::Fault::system(base::ErrorMessage{joined->error().display()}));
      co_return Rendered(std::unexpect, cache::CacheError::fetch_failed(std::move(failed)));
    }
    auto& side = **joined;
    if (!side) co_return Rendered(std::unexpect, cache::CacheError::fetch_failed(side.error()));
    contents[side->first] = std::move(side->second);
  }

  std::vector<std::string_view> adds(contents.begin(), contents.begin() + request.adds);
  std::vector<std::string_view> removes(contents.begin() + request.adds, contents.end());
  auto text = conflicts::materialize(adds, removes);
  if (!text) {
    co_return Rendered(std::unexpect, cache::CacheError::fetch_failed(std::move(text.error())));
  }
  co_return cache::ConflictText(std::make_shared<const std::string>(std::move(*text)));
}

asio::awaitable<data::DataResult<std::pair<size_t, std::string>>> TolvLL::fetch_side_blob(
    std::weak_ptr<data::TolvData> data, std::string org, std::string repo, size_t index,
    base::CommitId oid) {
  auto d = data.lock();
  if (!d) {
    co_return std::unexpected(
        data::DataError(base::Fault::internal("data layer dropped before a conflict side read")));
  }
  // From the service even in a session: its document holds no conflict's terms. No tree entry
  // tells a term's size: its stream ends at the most the client takes for a blob of untold size
  // (sdk::kMaxUntoldBlobSize).
  auto bytes = co_await d->read_service_blob(std::move(org), std::move(repo), oid);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return std::pair(index, std::move(*bytes));
}

asio::awaitable<LlResult<uint64_t>> TolvLL::conflict_file_size(uint64_t addr,
                                                               TreeConflict conflict) {
  // Buffered writes win over the rendering for reads, so they do for the size too.
  if (auto wal = file_wal()) {
    if (auto info = co_await wal->entry_info(addr)) co_return info->len;
  }
  if (auto size =
          conflict_sizes_->get_memory(cache::ConflictKey::of(conflict.adds, conflict.removes))) {
    co_return *size;
  }
  auto text = co_await conflict_text(addr, std::move(conflict.adds), std::move(conflict.removes));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return static_cast<uint64_t>((*text)->size());
}

}  // namespace tolv::ll

// TolvData::edit_change: switching a repository to a revision, optionally into a multiplayer
// session, and the conflict table that follows each repository's current change.
#include "data/sp_backend.hpp"
#include "data/tolv_data.hpp"
#include "runtime/span_executor.hpp"
#include "runtime/trace.hpp"
#include "sdk/repo.hpp"

namespace tolv::data {

namespace trace = runtime::trace;
using trace::Level;

ConflictMap conflict_map(const std::vector<vcs::ConflictInfo>& conflicts) {
  ConflictMap map;
  for (const auto& c : conflicts) {
    ConflictSides sides;
    for (const auto& id : c.adds()) {
      if (auto oid = base::CommitId::from_bytes(id.id())) sides.adds.push_back(*oid);
    }
    for (const auto& id : c.removes()) {
      if (auto oid = base::CommitId::from_bytes(id.id())) sides.removes.push_back(*oid);
    }
    map.insert_or_assign(c.path(), std::move(sides));
  }
  return map;
}

namespace {

// A session's connection that the service refused or did not answer in time names the
// repository, as a refused session request does.
DataError in_repository(DataError e, const std::string& key) {
  if (const auto* sdk = e.get_if<DataError::Sdk>(); sdk && sdk->context.op() == "mp_connect") {
    return DataError::sdk("mp_connect", key, sdk->source);
  }
  return e;
}

}  // namespace

struct EditChangeImpl {
  static asio::awaitable<DataResult<base::ChangeId>> run(std::shared_ptr<TolvData> self,
                                                         std::string org, std::string repo,
                                                         base::RevTarget rev, bool multiplayer) {
    auto state = co_await self->repo_state(org, repo);
    if (!state) co_return std::unexpected(std::move(state.error()));
    const std::string key = org + "/" + repo;
    base::ChangeId change;
    // A switch into a session holds the repository's mutations back (readers go on) from the
    // switch until the session serves the repository or the attempt failed: a write resolved
    // meanwhile would otherwise go to a backend about to be replaced.
    runtime::UpgradableGuard<WriteState> held;
    {
      auto guard = co_await state->write_state.write();
      auto resolved = co_await state->backend->resolve_rev(rev);
      if (!resolved) co_return std::unexpected(DataError(std::move(resolved.error())));
      change = resolved->first;
      // A live session on the change switched to stays (a plain switch to the session's own
      // change); any other is left, or writes would land in another change's document. Decided
      // under the write lock, so that no mutation runs between the switch and it. A switch
      // into a session of another change leaves the one it is in only when its own is in
      // place (or has failed): until then the repository's view stays the session's, and
      // nothing is written meanwhile.
      const bool joining = multiplayer && change != base::ChangeId();
      if (!joining) self->leave_session_unless(org, repo, change);
      if (change == base::ChangeId()) {
        *guard = WriteState{std::nullopt, resolved->second, change};
        // The conflicts shown so far belonged to the change left behind.
        self->set_change_conflicts(org, repo, ConflictMap());
        co_return change;
      }
      auto fetched = co_await state->backend->get_change(change);
      if (!fetched) co_return std::unexpected(DataError(std::move(fetched.error())));
      self->set_change_conflicts(org, repo, conflict_map(fetched->conflicts));
      // Learnt by the backend serving the repository now and by the single-player one that
      // serves it once a session is left (a session's backend ignores it).
      {
        std::shared_ptr<Backend> serving;
        {
          std::lock_guard lk(self->mu_);
          auto it = self->repos_.find(TolvData::RepoKey{org, repo});
          serving = it != self->repos_.end() ? it->second.backend : state->backend;
        }
        serving->set_last_op_id(fetched->change.last_op_id());
        if (auto outside = serving->outside_session()) {
          outside->set_last_op_id(fetched->change.last_op_id());
        }
      }
      const bool read_only = self->is_read_only(org, repo);
      *guard =
          WriteState{read_only ? std::nullopt : std::optional(change), resolved->second, change};
      if (!multiplayer) co_return change;
      held = runtime::WriteGuard<WriteState>::downgrade(std::move(guard));
    }
    // From here the repository stands on `change`: a failure leaves the session of any other
    // change, and the single-player backend serves the repository.
    auto failed = [&](DataError e) -> DataResult<base::ChangeId> {
      self->leave_session_unless(org, repo, change);
      return std::unexpected(std::move(e));
    };

    // A live session on this change is the one joined: no second connection, and writes under
    // way stay in the document they went to.
    {
      std::lock_guard lk(self->mu_);
      auto it = self->repos_.find(TolvData::RepoKey{org, repo});
      if (it != self->repos_.end() && it->second.session_change == change &&
          !it->second.backend->session_closed()) {
        co_return change;
      }
    }

    auto client = self->org_client(org);
    if (!client) co_return failed(DataError(DataError::OrgNotFound{org}));
    sdk::RepoClient repo_client(std::move(*client), org, repo);
    auto session = co_await repo_client.create_mp_session(change.to_string());
    if (!session) {
      // The service's refusal, as the service put it: nothing of ours broke.
      co_return failed(
          DataError::sdk("create_mp_session", key, sdk::SdkError(std::move(session.error()))));
    }
    std::shared_ptr<Backend> joined;
    std::shared_ptr<Backend> resumed;
    bool serving = false;  // `resumed` is the repository's backend: its connection ended
    {
      std::lock_guard lk(self->mu_);
      auto it = self->repos_.find(TolvData::RepoKey{org, repo});
      if (it != self->repos_.end()) {
        auto& entry = it->second;
        auto parked = entry.parked_sessions.find(change);
        if (entry.session_change == change) {
          resumed = entry.backend;
          serving = true;
        } else if (parked != entry.parked_sessions.end()) {
          resumed = std::move(parked->second);
          entry.parked_sessions.erase(parked);
        }
      }
    }
    if (resumed) {
      // The document of this change's last session: what it holds that the server lacks
      // (writes the previous connection never delivered) goes out in the sync exchange.
      auto rejoined = co_await resumed->rejoin(std::move(session->session_uri),
                                               std::move(session->token));
      // Still in place (nothing else replaces the backend while the mode is held).
      if (serving && rejoined) {
        // The document joined again is the server's: what the view held of it may be gone.
        std::lock_guard lk(self->mu_);
        auto it = self->repos_.find(TolvData::RepoKey{org, repo});
        if (it != self->repos_.end()) ++it->second.view_epoch;
        co_return change;
      }
      if (serving) co_return failed(in_repository(std::move(rejoined.error()), key));
      if (!rejoined) {
        std::vector<std::shared_ptr<Backend>> dropped;  // after the lock
        {
          std::lock_guard lk(self->mu_);
          auto it = self->repos_.find(TolvData::RepoKey{org, repo});
          if (it != self->repos_.end()) {
            dropped = TolvData::park_session(it->second, std::move(resumed), change);
          }
        }
        co_return failed(in_repository(std::move(rejoined.error()), key));
      }
      joined = std::move(resumed);
    } else {
      auto vcs = co_await repo_client.get();
      if (!vcs) {
        co_return failed(
            DataError::sdk("vcs_channel", key, sdk::SdkError(std::move(vcs.error()))));
      }
      auto sp =
          std::make_shared<SpBackend>(std::make_shared<const sdk::VcsClient>(std::move(*vcs)));
      MpConnector connect;
      {
        std::lock_guard lk(self->mu_);
        connect = self->mp_connector_;
      }
      if (!connect) {
        co_return failed(
            DataError(base::Fault::internal("multiplayer sessions are not available")));
      }
      auto mp = co_await connect(std::move(session->session_uri), std::move(session->token),
                                 std::move(sp));
      if (!mp) co_return failed(in_repository(std::move(mp.error()), key));
      joined = std::move(*mp);
    }
    // The session replaces the backend, under the mode held since the switch: no mutation is
    // under way, and none started since the switch (they wait for it, and then go to the
    // session's document).
    std::vector<std::shared_ptr<Backend>> released;  // after the lock: a session's tasks end
    bool late = false;
    {
      std::lock_guard lk(self->mu_);
      auto it = self->repos_.find(TolvData::RepoKey{org, repo});
      if (it == self->repos_.end()) {
        joined->end_session();
        released.push_back(std::move(joined));
      } else if (held->change != change) {
        released = TolvData::park_session(it->second, std::move(joined), change);
        late = true;
      } else if (it->second.session_change == change &&
                 !it->second.backend->session_closed()) {
        // A join of this change that ran alongside got there first: its session stays.
        joined->end_session();
        released.push_back(std::move(joined));
      } else {
        auto& entry = it->second;
        auto previous = std::exchange(entry.backend, std::move(joined));
        ++entry.view_epoch;
        auto previous_change = std::exchange(entry.session_change, change);
        if (previous->outside_session() && previous_change) {
          released = TolvData::park_session(entry, std::move(previous), *previous_change);
        } else {
          released.push_back(std::move(previous));
        }
      }
    }
    if (late) {
      trace::event(Level::Info, kDataTarget,
                   "multiplayer session dropped: the repository was switched while it opened",
                   {trace::field("org", org), trace::field("repo", repo),
                    trace::field("change", change.to_string())});
    }
    co_return change;
  }
};

asio::awaitable<DataResult<base::ChangeId>> TolvData::edit_change(std::string org, std::string repo,
                                                                  base::RevTarget rev,
                                                                  bool multiplayer) {
  auto span = trace::span(
      Level::Info, kDataTarget, "TolvData::edit_change",
      {trace::field("org", org), trace::field("repo", repo), trace::field("rev", trace::debug(rev)),
       trace::field("multiplayer", multiplayer)});
  auto task = EditChangeImpl::run(shared_from_this(), std::move(org), std::move(repo),
                                  std::move(rev), multiplayer);
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

void TolvData::set_change_conflicts(std::string_view org, std::string_view repo,
                                    ConflictMap conflicts) {
  std::shared_ptr<const ConflictMap> dropped;  // released after the lock
  const std::string key = std::string(org) + "/" + std::string(repo);
  std::lock_guard lk(mu_);
  auto it = conflicts_.find(key);
  if (conflicts.empty()) {
    if (it == conflicts_.end()) return;
    dropped = std::move(it->second);
    conflicts_.erase(it);
  } else if (it == conflicts_.end()) {
    conflicts_.emplace(key, std::make_shared<const ConflictMap>(std::move(conflicts)));
  } else {
    dropped = std::exchange(it->second, std::make_shared<const ConflictMap>(std::move(conflicts)));
  }
}

std::optional<ConflictSides> TolvData::path_conflict(std::string_view org, std::string_view repo,
                                                     std::string_view path) const {
  std::shared_ptr<const ConflictMap> map;
  {
    std::lock_guard lk(mu_);
    auto it = conflicts_.find(std::string(org) + "/" + std::string(repo));
    if (it == conflicts_.end()) return std::nullopt;
    map = it->second;
  }
  auto it = map->find(std::string(path));
  if (it == map->end()) return std::nullopt;
  return it->second;
}

asio::awaitable<std::optional<ConflictSides>> TolvData::shown_conflict(std::string org,
                                                                       std::string repo,
                                                                       std::string path) const {
  auto recorded = path_conflict(org, repo, path);
  if (!recorded) co_return std::nullopt;
  auto state = co_await repo_state(std::move(org), std::move(repo));
  if (!state) co_return recorded;
  const bool untouched = co_await state->backend->entry_untouched(std::move(path));
  if (!untouched) co_return std::nullopt;
  co_return recorded;
}

void TolvData::forget_path_conflict(std::string_view org, std::string_view repo,
                                    std::string_view path) {
  std::shared_ptr<const ConflictMap> dropped;  // released after the lock
  std::lock_guard lk(mu_);
  auto it = conflicts_.find(std::string(org) + "/" + std::string(repo));
  if (it == conflicts_.end() || !it->second->contains(std::string(path))) return;
  auto rest = std::make_shared<ConflictMap>(*it->second);
  rest->erase(std::string(path));
  dropped = std::exchange(it->second, std::move(rest));
}

asio::awaitable<bool> TolvData::leave_session(std::string org, std::string repo) {
  co_return leave_session_unless(org, repo, std::nullopt);
}

std::vector<std::shared_ptr<Backend>> TolvData::park_session(RepoState& entry,
                                                             std::shared_ptr<Backend> session,
                                                             base::ChangeId change) {
  session->end_session();
  std::vector<std::shared_ptr<Backend>> released;
  auto& slot = entry.parked_sessions[change];
  if (slot && slot != session) {
    // Two documents of one change: only one can be joined again. The one holding what no
    // server has is kept.
    std::shared_ptr<Backend> dropped;
    if (slot->has_unconfirmed_updates() && !session->has_unconfirmed_updates()) {
      dropped = std::move(session);
    } else {
      dropped = std::exchange(slot, std::move(session));
    }
    if (dropped->has_unconfirmed_updates()) {
      trace::event(Level::Warn, kDataTarget,
                   "multiplayer document dropped with updates no server has confirmed",
                   {trace::field("change", change.to_string())});
    }
    released.push_back(std::move(dropped));
  } else {
    slot = std::move(session);
  }
  for (auto it = entry.parked_sessions.begin(); it != entry.parked_sessions.end();) {
    if (it->first != change && !it->second->has_unconfirmed_updates()) {
      released.push_back(std::move(it->second));
      it = entry.parked_sessions.erase(it);
    } else {
      ++it;
    }
  }
  return released;
}

bool TolvData::leave_session_unless(const std::string& org, const std::string& repo,
                                    std::optional<base::ChangeId> change) {
  std::vector<std::shared_ptr<Backend>> released;  // after the table's lock: that ends tasks
  bool was_closed = false;
  {
    std::lock_guard lk(mu_);
    auto it = repos_.find(RepoKey{org, repo});
    if (it == repos_.end()) return false;
    auto& entry = it->second;
    auto outside = entry.backend->outside_session();
    if (!outside) return false;
    if (change && entry.session_change == change && !entry.backend->session_closed()) {
      return false;
    }
    was_closed = entry.backend->session_closed();
    auto left = std::exchange(entry.backend, std::move(outside));
    ++entry.view_epoch;
    auto left_change = std::exchange(entry.session_change, std::nullopt);
    if (left_change) {
      released = park_session(entry, std::move(left), *left_change);
    } else {
      released.push_back(std::move(left));
    }
  }
  trace::event(Level::Info, kDataTarget, "left multiplayer session",
               {trace::field("org", org), trace::field("repo", repo),
                trace::field("was_closed", was_closed)});
  return true;
}

void TolvData::end_sessions() {
  std::vector<std::shared_ptr<Backend>> sessions;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, entry] : repos_) {
      if (entry.session_change) sessions.push_back(entry.backend);
    }
  }
  // After the table's lock: a leave starts tasks.
  for (const auto& session : sessions) session->end_session();
}

asio::awaitable<bool> TolvData::session_closed(std::string org, std::string repo) const {
  auto state = co_await repo_state(std::move(org), std::move(repo));
  co_return state && state->backend->session_closed();
}

void TolvData::set_mp_connector(MpConnector connector) {
  std::lock_guard lk(mu_);
  mp_connector_ = std::move(connector);
}

}  // namespace tolv::data

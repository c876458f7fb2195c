// TolvLL: change and bookmark operations, switching the active change, and the task that
// follows a multiplayer repository's remote updates.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <limits>

#include "data/write_handle.hpp"
#include "ll/tolv_ll.hpp"
#include "runtime/span_executor.hpp"
#include "runtime/trace.hpp"

namespace tolv::ll {

namespace trace = runtime::trace;
using trace::Level;

namespace {

LlError from_wal(errors::WalFlushError e) {
  if (const LlError* b = e.backend()) return *b;
  return LlError(*e.fault());
}

}  // namespace

asio::awaitable<LlResult<void>> TolvLL::ensure_repo(std::string org, std::string repo) {
  // Names outside the mount list are refused before anything is opened, as lookups do.
  if (!data_->is_mounted(org, repo)) {
    co_return std::unexpected(LlError(LlError::NotMounted{org, repo}));
  }
  if (co_await data_->has_repo_state(org, repo)) co_return LlResult<void>();
  std::optional<base::RevTarget> start;
  for (const auto& o : config_.orgs) {
    if (o.name != org) continue;
    for (const auto& r : o.repos) {
      if (r.name == repo) {
        start = r.rev;
        break;
      }
    }
    break;
  }
  auto record = co_await data_->get_repo(org, repo);
  if (!record) co_return std::unexpected(LlError(std::move(record.error())));
  auto rev = start ? *start : base::RevTarget::bookmark(record->default_bookmark);
  auto opened = co_await data_->ensure_repo_state(std::move(org), std::move(repo), std::move(rev));
  if (!opened) co_return std::unexpected(LlError(std::move(opened.error())));
  co_return LlResult<void>();
}

// Stores every buffered write below the repository's roots, so that switching the change the
// repository stands on never drops bytes a caller was told were written.
asio::awaitable<LlResult<void>> TolvLL::flush_repo(std::string org, std::string repo) {
  auto wal = file_wal();
  auto org_ino_v = org_ino(org);
  if (!wal || !org_ino_v) co_return LlResult<void>();
  for (const auto& d : collect_descendants(repo_roots(*org_ino_v, repo))) {
    auto flushed = co_await wal->flush_inode(d.ino);
    if (!flushed) co_return std::unexpected(from_wal(std::move(flushed.error())));
  }
  co_return LlResult<void>();
}

asio::awaitable<LlResult<void>> TolvLL::leave_for_switch(std::string org, std::string repo) {
  auto flushed = co_await flush_repo(org, repo);
  bool closed = false;
  if (!flushed) closed = co_await data_->session_closed(org, repo);
  if (closed) {
    // A session whose connection ended takes no writes. The buffered ones were acknowledged:
    // they go into the session's change through the single-player backend instead.
    trace::event(Level::Warn, kLlTarget,
                 "multiplayer session closed with buffered writes; storing them in the change",
                 {trace::field("org", org), trace::field("repo", repo)});
    co_await data_->leave_session(org, repo);
    unmark_multiplayer(org, repo);
    flushed = co_await flush_repo(org, repo);
    if (!flushed) {
      // Left all the same: the view follows the repository onto the single-player backend, or
      // its inodes would go on naming the document's ids to the service. The repository stays
      // on its change, so what this instance keeps for itself stays too: the switch that follows
      // leaves it behind if it goes to another change.
      if (auto reset = co_await reset_repo(org, repo, false); !reset) {
        trace::event(Level::Warn, kLlTarget, "view not reset after leaving a closed session",
                     {trace::field("org", org), trace::field("repo", repo),
                      trace::field("error", reset.error().to_string())});
      }
    }
  }
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  co_return LlResult<void>();
}

asio::awaitable<std::optional<base::ChangeId>> TolvLL::standing_change(std::string org,
                                                                      std::string repo) {
  auto state = co_await data_->repo_state(std::move(org), std::move(repo));
  if (!state) co_return std::nullopt;
  auto g = co_await state->write_state.read();
  co_return g->change;
}

asio::awaitable<std::shared_ptr<void>> TolvLL::hold_off_switches(std::string org,
                                                                 std::string repo) {
  co_return co_await switching_.shared(std::pair(std::move(org), std::move(repo)));
}

uint64_t TolvLL::view_mark(std::string_view org, std::string_view repo) const {
  return data_->view_epoch(org, repo);
}

bool TolvLL::view_moved(std::string_view org, std::string_view repo, uint64_t mark) const {
  const uint64_t now = data_->view_epoch(org, repo);
  if (now != mark) return true;
  std::lock_guard lk(views_mu_);
  auto it = settled_views_.find(std::pair(std::string(org), std::string(repo)));
  return now != (it == settled_views_.end() ? 0 : it->second);
}

asio::awaitable<void> TolvLL::view_settled(std::string org, std::string repo) {
  // Not the gate: a read asking for it would queue behind a switch that waits for a mutation.
  auto ends = switch_ends_.subscribe();
  const std::pair key(std::move(org), std::move(repo));
  for (;;) {
    {
      std::lock_guard lk(views_mu_);
      if (!running_switches_.contains(key)) co_return;
    }
    if (!co_await ends.changed()) co_return;
  }
}

asio::awaitable<std::unique_ptr<TolvLL::SwitchHeld>> TolvLL::hold_switch(std::string org,
                                                                         std::string repo) {
  auto gate = co_await switching_.exclusive(std::pair(org, repo));
  {
    std::lock_guard lk(views_mu_);
    ++running_switches_[std::pair(org, repo)];
  }
  std::weak_ptr<TolvLL> weak = weak_from_this();
  co_return std::make_unique<SwitchHeld>(std::move(gate), [weak, org, repo] {
    auto self = weak.lock();
    if (!self) return;
    const uint64_t now = self->data_->view_epoch(org, repo);
    uint64_t ended = 0;
    {
      std::lock_guard lk(self->views_mu_);
      self->settled_views_.insert_or_assign(std::pair(org, repo), now);
      auto it = self->running_switches_.find(std::pair(org, repo));
      if (it != self->running_switches_.end() && --it->second <= 0) {
        self->running_switches_.erase(it);
      }
      ended = ++self->switches_ended_;
    }
    self->switch_ends_.send_replace(ended);
  });
}

asio::awaitable<LlResult<base::ChangeId>> TolvLL::new_change(std::string org, std::string repo,
                                                             base::RevTarget rev,
                                                             std::optional<std::string> message) {
  auto span = trace::span(
      Level::Info, kLlTarget, "TolvLL::new_change",
      {trace::field("rev", trace::debug(rev)), trace::field("message", trace::debug(message))});
  auto body = [](std::shared_ptr<TolvLL> self, std::string org, std::string repo,
                 base::RevTarget rev,
                 std::optional<std::string> message) -> asio::awaitable<LlResult<base::ChangeId>> {
    // Alone among the switches of the repository, and after the writes under way (which go
    // into the change they started in); writes that come meanwhile go into the new one.
    auto switching = co_await self->hold_switch(org, repo);
    if (auto ok = co_await self->ensure_repo(org, repo); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
    // Refused before anything is stored; the flush then takes the repository's handle itself.
    if (self->data_->is_read_only(org, repo)) {
      co_return std::unexpected(LlError(data::DataError(data::DataError::ReadOnly{})));
    }
    if (auto left = co_await self->leave_for_switch(org, repo); !left) {
      co_return std::unexpected(std::move(left.error()));
    }
    auto handle = co_await self->data_->writeable(org, repo);
    if (!handle) co_return std::unexpected(LlError(std::move(handle.error())));
    // A new change leaves the session: what follows is written to it, not shared. Left under
    // the handle, which a session opened by a switch racing this one waits for before it goes
    // in: it then finds the repository on the new change and is dropped, rather than going in
    // after it was left here and before the new change is stored.
    if (co_await self->data_->leave_session(org, repo)) self->unmark_multiplayer(org, repo);
    auto created = co_await data::WriteHandle::new_change(std::move(*handle), std::move(rev),
                                                          std::move(message));
    if (!created) co_return std::unexpected(LlError(std::move(created.error())));
    // Before the reset, so that no path looked up afresh shows a conflict of the change left
    // behind. Conflicts that could not be learnt show as none, and the call fails.
    data::ConflictMap conflicts;
    if (created->conflicts) conflicts = std::move(*created->conflicts);
    self->data_->set_change_conflicts(org, repo, std::move(conflicts));
    if (auto reset = co_await self->reset_repo_state(org, repo); !reset) {
      co_return std::unexpected(std::move(reset.error()));
    }
    if (!created->conflicts)
      co_return std::unexpected(LlError(std::move(created->conflicts.error())));
    co_return created->id;
  };
  auto task =
      body(shared_from_this(), std::move(org), std::move(repo), std::move(rev), std::move(message));
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

asio::awaitable<LlResult<std::pair<base::ChangeId, base::CommitId>>> TolvLL::current_change(
    std::string org, std::string repo) {
  auto span = trace::span(Level::Info, kLlTarget, "TolvLL::current_change");
  auto body =
      [](std::shared_ptr<TolvLL> self, std::string org,
         std::string repo) -> asio::awaitable<LlResult<std::pair<base::ChangeId, base::CommitId>>> {
    if (auto ok = co_await self->ensure_repo(org, repo); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
    auto state = co_await self->data_->repo_state(org, repo);
    if (!state) co_return std::unexpected(LlError(std::move(state.error())));
    auto g = co_await state->write_state.read();
    co_return std::pair(g->change, g->commit);
  };
  auto task = body(shared_from_this(), std::move(org), std::move(repo));
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

asio::awaitable<LlResult<base::RevTarget>> TolvLL::current_rev(std::string org, std::string repo) {
  auto span = trace::span(Level::Info, kLlTarget, "TolvLL::current_rev");
  auto task = current_change(std::move(org), std::move(repo));
  auto current = co_await trace::instrument(std::move(span), std::move(task));
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (current->first == base::ChangeId()) co_return base::RevTarget::empty_root();
  co_return base::RevTarget::change(current->first);
}

asio::awaitable<LlResult<base::CommitId>> TolvLL::current_commit_oid(std::string org,
                                                                     std::string repo) {
  auto span = trace::span(Level::Info, kLlTarget, "TolvLL::current_commit_oid");
  auto task = current_change(std::move(org), std::move(repo));
  auto current = co_await trace::instrument(std::move(span), std::move(task));
  if (!current) co_return std::unexpected(std::move(current.error()));
  co_return current->second;
}

asio::awaitable<LlResult<std::vector<data::ChangeSummary>>> TolvLL::list_changes(std::string org,
                                                                                 std::string repo,
                                                                                 uint64_t limit) {
  auto span = trace::span(Level::Info, kLlTarget, "TolvLL::list_changes");
  auto body = [](std::shared_ptr<TolvLL> self, std::string org, std::string repo,
                 uint64_t limit) -> asio::awaitable<LlResult<std::vector<data::ChangeSummary>>> {
    auto from = co_await self->current_commit_oid(org, repo);
    if (!from) co_return std::unexpected(std::move(from.error()));
    const uint64_t take = limit == 0 ? std::numeric_limits<uint64_t>::max() : limit;
    auto listed = co_await self->data_->list_changes(std::move(org), std::move(repo), *from, take);
    if (!listed) co_return std::unexpected(LlError(std::move(listed.error())));
    co_return std::move(*listed);
  };
  auto task = body(shared_from_this(), std::move(org), std::move(repo), limit);
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

namespace {

// Creating and moving a bookmark: the repository opened, its writeability checked, then the
// handle's operation (which neither locks nor changes the active change).
asio::awaitable<LlResult<void>> change_bookmark(std::shared_ptr<TolvLL> ll, std::string org,
                                                std::string repo, std::string name,
                                                base::RevTarget rev, bool move) {
  if (auto ok = co_await ll->ensure_repo(org, repo); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto handle = co_await ll->data()->writeable(std::move(org), std::move(repo));
  if (!handle) co_return std::unexpected(LlError(std::move(handle.error())));
  // Not a conditional expression: g++ 12 mishandles co_await inside one.
  data::DataResult<void> done;
  if (move) {
    done = co_await handle->move_bookmark(std::move(name), std::move(rev));
  } else {
    done = co_await handle->create_bookmark(std::move(name), std::move(rev));
  }
  if (!done) co_return std::unexpected(LlError(std::move(done.error())));
  co_return LlResult<void>();
}

}  // namespace

asio::awaitable<LlResult<void>> TolvLL::create_bookmark(std::string org, std::string repo,
                                                        std::string name, base::RevTarget rev) {
  auto span = trace::span(Level::Info, kLlTarget, "TolvLL::create_bookmark",
                          {trace::field("rev", trace::debug(rev))});
  auto task = change_bookmark(shared_from_this(), std::move(org), std::move(repo), std::move(name),
                              std::move(rev), false);
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

asio::awaitable<LlResult<void>> TolvLL::move_bookmark(std::string org, std::string repo,
                                                      std::string name, base::RevTarget rev) {
  auto span = trace::span(Level::Info, kLlTarget, "TolvLL::move_bookmark",
                          {trace::field("rev", trace::debug(rev))});
  auto task = change_bookmark(shared_from_this(), std::move(org), std::move(repo), std::move(name),
                              std::move(rev), true);
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

asio::awaitable<LlResult<std::vector<std::string>>> TolvLL::list_bookmarks(std::string org,
                                                                           std::string repo) {
  auto span = trace::span(Level::Info, kLlTarget, "TolvLL::list_bookmarks");
  auto body = [](std::shared_ptr<TolvLL> self, std::string org,
                 std::string repo) -> asio::awaitable<LlResult<std::vector<std::string>>> {
    if (auto ok = co_await self->ensure_repo(org, repo); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
    auto names = co_await self->data_->list_bookmarks(std::move(org), std::move(repo));
    if (!names) co_return std::unexpected(LlError(std::move(names.error())));
    co_return std::move(*names);
  };
  auto task = body(shared_from_this(), std::move(org), std::move(repo));
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

asio::awaitable<LlResult<base::ChangeId>> TolvLL::edit_change(std::string org, std::string repo,
                                                              base::RevTarget rev,
                                                              bool multiplayer) {
  auto span = trace::span(
      Level::Info, kLlTarget, "TolvLL::edit_change",
      {trace::field("org", org), trace::field("repo", repo), trace::field("rev", trace::debug(rev)),
       trace::field("multiplayer", multiplayer)});
  auto body = [](std::shared_ptr<TolvLL> self, std::string org, std::string repo,
                 base::RevTarget rev,
                 bool multiplayer) -> asio::awaitable<LlResult<base::ChangeId>> {
    // As for a new change: the writes under way end in the change they started in, those that
    // come meanwhile wait and go into the change switched to (or its session).
    auto switching = co_await self->hold_switch(org, repo);
    if (auto ok = co_await self->ensure_repo(org, repo); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
    const std::optional<base::ChangeId> stood_on = co_await self->standing_change(org, repo);
    if (auto left = co_await self->leave_for_switch(org, repo); !left) {
      co_return std::unexpected(std::move(left.error()));
    }
    if (multiplayer) self->mark_multiplayer(org, repo);
    auto switched = co_await self->data_->edit_change(org, repo, std::move(rev), multiplayer);
    // The data layer kept, opened or left the session: the mark follows what it decided.
    std::optional<runtime::WatchReceiver<uint64_t>> updates;
    bool followed = true;
    if (auto state = co_await self->data_->repo_state(org, repo)) {
      updates = state->backend->remote_updates();
      followed = !multiplayer || !state->backend->claim_follower();
    }
    if (updates) {
      self->mark_multiplayer(org, repo);
    } else {
      self->unmark_multiplayer(org, repo);
    }
    // A join of the session of the change the repository already stands on (the way back after
    // a dropped connection) is no switch: what this instance keeps for itself stays, as at an
    // update of the document. Also when the join failed: the repository is still on that change.
    const std::optional<base::ChangeId> now_on = co_await self->standing_change(org, repo);
    const bool rejoin = multiplayer && stood_on && *stood_on != base::ChangeId() &&
                        now_on && *now_on == *stood_on;
    // Also after a failed switch: one that failed once the repository stood on the new change
    // (its session could not be opened) has still moved it, and the view must follow, or reads
    // would show the old change while writes go to the new one.
    auto reset = co_await self->reset_repo(org, repo, !rejoin);
    if (!switched) co_return std::unexpected(LlError(std::move(switched.error())));
    if (!reset) co_return std::unexpected(std::move(reset.error()));
    // A session this switch opened gets its watcher; a kept or joined again one has its own.
    if (multiplayer && updates && !followed) {
      watch_remote_updates(self, std::move(org), std::move(repo), std::move(*updates));
    }
    co_return *switched;
  };
  auto task =
      body(shared_from_this(), std::move(org), std::move(repo), std::move(rev), multiplayer);
  co_return co_await trace::instrument(std::move(span), std::move(task));
}

namespace {

// One remote-update watcher. It holds the inode layer weakly: a file system dropped while its
// repository is in a session is freed, and the watcher ends at its next wake-up.
asio::awaitable<void> watch_loop(std::weak_ptr<TolvLL> weak, std::string org, std::string repo,
                                 runtime::WatchReceiver<uint64_t> updates) {
  while (true) {
    if (!co_await updates.changed()) co_return;  // the backend that owned the sender is gone
    auto ll = weak.lock();
    if (!ll) co_return;
    trace::event(Level::Debug, kLlTarget, "remote CRDT update, invalidating repo",
                 {trace::field("org", org), trace::field("repo", repo)});
    // An update of the document is no switch: what this instance keeps for itself (ignored
    // entries, local copies, directories made here) stays until it switches to another change.
    auto reset = co_await ll->reset_repo(org, repo, false);
    if (!reset) {
      trace::event(Level::Warn, kLlTarget, "failed to invalidate repo after remote CRDT update",
                   {trace::field("org", org), trace::field("repo", repo),
                    trace::field("error", reset.error().to_string())});
      continue;
    }
    auto paths = co_await ll->data()->take_changed_paths(org, repo);
    if (!paths.empty()) ll->repo_changed(org, repo, std::move(paths));
  }
}

}  // namespace

void TolvLL::watch_remote_updates(std::shared_ptr<TolvLL> self, std::string org, std::string repo,
                                  runtime::WatchReceiver<uint64_t> updates) {
  auto ex = self->method_executor();
  asio::co_spawn(
      ex,
      watch_loop(std::weak_ptr<TolvLL>(self), std::move(org), std::move(repo), std::move(updates)),
      asio::detached);
}

asio::awaitable<std::optional<runtime::BroadcastReceiver<data::MpEvent>>> TolvLL::mp_subscribe(
    std::string org, std::string repo) {
  co_return co_await data_->mp_subscribe(std::move(org), std::move(repo));
}

asio::awaitable<uint32_t> TolvLL::mp_peer_count(std::string org, std::string repo) {
  co_return co_await data_->mp_peer_count(std::move(org), std::move(repo));
}

}  // namespace tolv::ll

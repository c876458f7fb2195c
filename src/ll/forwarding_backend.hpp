// A backend that hands every operation to another one: tests derive from it to count or
// replace a few operations of a real backend and keep the rest as they are.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/backend.hpp"

namespace tolv::ll::testing {

namespace asio = boost::asio;

// Passes each call to the backend in `inner_` and returns its answer unchanged, errors and empty
// optionals included. The asynchronous methods are plain functions, not coroutines: they return
// the inner awaitable itself, so no coroutine frame is added here. The only state is the shared
// pointer, so wrappers around one backend share whatever that backend holds. Calls the inner
// backend makes to itself do not come back through a derived override. A virtual function with a
// default body in the base class needs a forward here too, or the default answers in place of the
// inner backend.
class ForwardingBackend : public data::Backend {
 public:
  // `inner` must not be null: no method checks it before calling through it.
  explicit ForwardingBackend(std::shared_ptr<data::Backend> inner) : inner_(std::move(inner)) {}

  // Prints the inner backend alone, so the wrapper does not show in debug output.
  void debug_fmt(base::DebugWriter& w) const override { inner_->debug_fmt(w); }
  asio::awaitable<data::BackendResult<base::CommitId>> get_commit(base::CommitId c) override {
    // The inner function is called at once, but an Asio awaitable runs its body only when awaited
    // or spawned, so an override that counts before returning it counts calls, not completed
    // operations. Nothing here ties the backend's lifetime to the awaitable: this object or
    // another owner must keep it alive until the work completes.
    return inner_->get_commit(c);
  }
  asio::awaitable<data::BackendResult<std::vector<data::TreeItem>>> list_tree(
      base::CommitId t) override {
    return inner_->list_tree(t);
  }
  asio::awaitable<data::BackendResult<std::optional<data::TreeItem>>> find_entry(
      base::CommitId t, std::string d, std::string n) override {
    // The strings are taken by value and moved on because the awaitable may run after this
    // function has returned, when its own parameters are gone.
    return inner_->find_entry(t, std::move(d), std::move(n));
  }
  asio::awaitable<data::BackendResult<std::string>> get_blob(base::CommitId b, uint64_t o,
                                                             uint64_t l,
                                                             std::optional<uint64_t> n) override {
    return inner_->get_blob(b, o, l, n);
  }
  asio::awaitable<data::BackendResult<std::pair<base::ChangeId, base::CommitId>>> resolve_rev(
      base::RevTarget r) override {
    return inner_->resolve_rev(std::move(r));
  }
  asio::awaitable<data::BackendResult<std::vector<std::string>>> list_refs(std::string p) override {
    return inner_->list_refs(std::move(p));
  }
  asio::awaitable<data::BackendResult<std::vector<std::string>>> list_bookmarks() override {
    return inner_->list_bookmarks();
  }
  asio::awaitable<data::BackendResult<std::vector<data::ChangeSummary>>> list_changes(
      base::CommitId f, uint64_t t) override {
    return inner_->list_changes(f, t);
  }
  asio::awaitable<data::BackendResult<sdk::ChangeWithConflicts>> get_change(
      base::ChangeId c) override {
    return inner_->get_change(c);
  }
  asio::awaitable<data::BackendResult<vcs::RefInfo>> resolve_ref(std::string r) override {
    return inner_->resolve_ref(std::move(r));
  }
  asio::awaitable<data::BackendResult<data::CreatedChange>> create_from_commit(
      base::CommitId b) override {
    return inner_->create_from_commit(b);
  }
  asio::awaitable<data::BackendResult<data::CreatedChange>> create_from_rev(
      base::RevTarget r, std::optional<std::string> m) override {
    return inner_->create_from_rev(std::move(r), std::move(m));
  }
  asio::awaitable<data::BackendResult<void>> create_file(base::ChangeId c, std::string p,
                                                         std::string b,
                                                         std::optional<uint32_t> m) override {
    return inner_->create_file(c, std::move(p), std::move(b), m);
  }
  asio::awaitable<data::BackendResult<void>> modify_file(base::ChangeId c, std::string p,
                                                         base::SharedBytes b) override {
    return inner_->modify_file(c, std::move(p), std::move(b));
  }
  asio::awaitable<data::BackendResult<void>> delete_path(base::ChangeId c, std::string p) override {
    return inner_->delete_path(c, std::move(p));
  }
  asio::awaitable<data::BackendResult<void>> move_path(base::ChangeId c, std::string f,
                                                       std::string t) override {
    return inner_->move_path(c, std::move(f), std::move(t));
  }
  asio::awaitable<data::BackendResult<void>> set_symlink(base::ChangeId c, std::string p,
                                                         std::string t) override {
    return inner_->set_symlink(c, std::move(p), std::move(t));
  }
  asio::awaitable<data::BackendResult<void>> set_mode(base::ChangeId c, std::string p,
                                                      uint32_t m) override {
    return inner_->set_mode(c, std::move(p), m);
  }
  asio::awaitable<data::BackendResult<base::CommitId>> snapshot(base::ChangeId c,
                                                                std::string m) override {
    return inner_->snapshot(c, std::move(m));
  }
  asio::awaitable<data::BackendResult<base::CommitId>> update_change_metadata(
      base::ChangeId c, std::string m) override {
    return inner_->update_change_metadata(c, std::move(m));
  }
  asio::awaitable<data::BackendResult<void>> create_bookmark(std::string n,
                                                             base::CommitId t) override {
    return inner_->create_bookmark(std::move(n), t);
  }
  asio::awaitable<data::BackendResult<void>> move_bookmark(std::string n, base::CommitId t,
                                                           uint64_t s) override {
    return inner_->move_bookmark(std::move(n), t, s);
  }
  asio::awaitable<data::XattrResult<std::vector<std::string>>> set_xattrs(
      std::string p, std::vector<sdk::XattrEntry> e) override {
    return inner_->set_xattrs(std::move(p), std::move(e));
  }
  asio::awaitable<data::XattrResult<data::XattrMap>> get_xattrs(std::string p) override {
    return inner_->get_xattrs(std::move(p));
  }
  asio::awaitable<data::XattrResult<bool>> clear_xattrs(std::string p) override {
    return inner_->clear_xattrs(std::move(p));
  }
  void set_last_op_id(uint64_t id) override { inner_->set_last_op_id(id); }
  // The answer describes the inner backend, so a derived class that replaces content may need to
  // override this as well.
  bool is_cacheable() const override { return inner_->is_cacheable(); }
  std::optional<runtime::WatchReceiver<uint64_t>> remote_updates() override {
    return inner_->remote_updates();
  }
  std::optional<runtime::BroadcastReceiver<data::MpEvent>> subscribe() override {
    // The receiver is the inner backend's own, so events reach its holder without passing through
    // this class again.
    return inner_->subscribe();
  }
  uint32_t peer_count() const override { return inner_->peer_count(); }
  std::vector<data::ChangedPath> take_changed_paths() override {
    return inner_->take_changed_paths();
  }
  asio::awaitable<std::optional<std::string>> read_content(std::string p, uint64_t o,
                                                           uint64_t l) override {
    return inner_->read_content(std::move(p), o, l);
  }
  asio::awaitable<std::optional<uint64_t>> content_size(std::string p) override {
    return inner_->content_size(std::move(p));
  }
  asio::awaitable<bool> entry_untouched(std::string p) override {
    return inner_->entry_untouched(std::move(p));
  }
  std::shared_ptr<data::Backend> outside_session() const override {
    // Hands out what the inner backend returns, not a wrapper around it: operations on that
    // backend bypass the overrides of a derived class.
    return inner_->outside_session();
  }
  bool session_closed() const override { return inner_->session_closed(); }
  data::BackendResult<void> admits_content(const std::string& p, uint64_t b) const override {
    return inner_->admits_content(p, b);
  }
  bool claim_follower() override { return inner_->claim_follower(); }
  // Reaches the same object that `session_closed` asks. A derived class that swallows this call
  // leaves the inner backend untold, and `session_closed` still reports the inner backend's view.
  void end_session() override { inner_->end_session(); }
  bool has_unconfirmed_updates() const override { return inner_->has_unconfirmed_updates(); }
  asio::awaitable<std::expected<void, errors::DataError>> rejoin(std::string u,
                                                                 base::SecretString t) override {
    return inner_->rejoin(std::move(u), std::move(t));
  }

 protected:
  // Protected so that an override can do its own work and then call the real backend through it;
  // calling its own method again would recurse. Assigning another backend redirects later calls
  // only: awaitables already returned stay with the earlier one.
  std::shared_ptr<data::Backend> inner_;
};

}  // namespace tolv::ll::testing

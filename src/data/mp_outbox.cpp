/*
 * Encodes outgoing messages on demand from a clock position and a set of deletions, so a caller
 * drains the backlog by calling `next` until it returns nothing.
 */
#include "data/mp_outbox.hpp"

#include "crdt/sync.hpp"

namespace tolv::data {

void MpOutbox::start(crdt::ClientId client, uint64_t from) {
  std::lock_guard lk(mu_);
  client_ = client;
  sent_ = from;
}

void MpOutbox::note_commit(const crdt::DeleteSet& deleted) {
  if (deleted.empty()) return;
  std::lock_guard lk(mu_);
  deleted_.merge(deleted);
}

void MpOutbox::set_presence(crdt::Bytes message) {
  std::lock_guard lk(mu_);
  presence_ = std::move(message);
}

std::optional<crdt::Bytes> MpOutbox::next(const crdt::Doc& doc) {
  auto txn = doc.read();
  std::lock_guard lk(mu_);
  if (presence_) {
    std::optional<crdt::Bytes> out = std::move(presence_);
    // A moved-from optional still holds a value; without the reset an emptied presence would go
    // out on every call.
    presence_.reset();
    return out;
  }
  // Deletions advance no clock: with `sent_` and the clock both at 10, a noted deletion still
  // needs a message.
  if (txn.clock(client_) <= sent_ && deleted_.empty()) return std::nullopt;
  crdt::ClientUpdate piece =
      txn.encode_client_update(client_, sent_, kMessageBudget, &deleted_, crdt::kSyncUpdateHead);
  // Until the last piece the set stays, gathering deletions committed between pieces.
  if (piece.last) deleted_ = {};
  sent_ = piece.end;
  return std::move(piece.update);
}

bool MpOutbox::empty(const crdt::Doc& doc) const {
  auto txn = doc.read();
  std::lock_guard lk(mu_);
  return !presence_ && deleted_.empty() && txn.clock(client_) <= sent_;
}

}  // namespace tolv::data

// What a session has left to send of its own: the document's local updates past what went out,
// and its latest presence.
//
// Local updates are not kept as they were committed. The outbox keeps where sending stopped
// (a clock of the document's own client) and what local commits deleted since; the next
// message is encoded from the document as it stands then. A value written over before it went
// out has been collected in the document (only its length is left), so it is neither kept nor
// sent: what waits is bounded by the document, not by the number of writes, and a link that
// fell behind catches up with one update of what changed meanwhile. Peers and servers apply
// such an update as they apply the updates it stands for, and end with the same document.
//
// What goes out goes out once: a message that a connection failed to send is not sent again.
// The next connection's sync exchange gives the server whatever it lacks of the document.
//
// Thread-safety: `note_commit` runs inside a commit of the document (the document locked);
// `next` and `empty` take a read transaction of the document before the outbox's own lock, as a
// commit does; `set_presence` takes only the outbox's lock. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "crdt/doc.hpp"

namespace tolv::data {

class MpOutbox {
 public:
  // The structs' bytes a message of the document's updates carries, as far as the struct that
  // reaches it: a backlog goes out in messages of about this size, and frames from the server
  // are read between them.
  static constexpr size_t kMessageBudget = size_t{4} << 20;

  // Updates of `client` (the document's own) are sent from clock `from` on.
  void start(crdt::ClientId client, uint64_t from);
  // A local commit: records what it deleted. Called inside the commit.
  void note_commit(const crdt::DeleteSet& deleted);
  // The presence to send next, in place of any not sent yet.
  void set_presence(crdt::Bytes message);
  // The next message to send, encoded and counted as sent; none when nothing waits. The
  // presence goes first, then the document's updates: those of the outbox's client past what
  // went out (a backlog in pieces of `kMessageBudget`), with, in the last piece, every deletion
  // of local commits since the last message.
  std::optional<crdt::Bytes> next(const crdt::Doc& doc);
  // Whether nothing waits.
  bool empty(const crdt::Doc& doc) const;

 private:
  mutable std::mutex mu_;
  crdt::ClientId client_ = 0;
  uint64_t sent_ = 0;
  crdt::DeleteSet deleted_;
  std::optional<crdt::Bytes> presence_;
};

}  // namespace tolv::data

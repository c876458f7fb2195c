// Peer awareness and the Yjs synchronisation and awareness protocol messages.
//
// `Awareness` holds the presence states of the peers of one document (JSON values with a clock
// per client); it is thread-safe, and its observers run on the thread that changed it, after
// its lock is released, so they may read it. `handle_frame` applies every message of one
// binary frame (several may be concatenated) to a document and its awareness and returns the
// replies, each one encoded message. Any byte string is either handled or refused with a
// `CrdtError`; messages before a refused one in the same frame stay applied.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "crdt/doc.hpp"

namespace tolv::crdt {

enum class MessageType : std::uint8_t { Sync = 0, Awareness = 1, Auth = 2, QueryAwareness = 3 };
enum class SyncMessageType : std::uint8_t { Step1 = 0, Step2 = 1, Update = 2 };

struct AwarenessChange {
  std::vector<ClientId> added, updated, removed;
  std::size_t states = 0;  // number of states after the change
};
using AwarenessObserver = std::function<void(const AwarenessChange&, Origin)>;

class Awareness {
 public:
  // Starts with the local state {} at clock 0, as y-protocols does.
  explicit Awareness(Doc doc);

  Doc& doc() { return doc_; }
  ClientId client_id() const { return client_id_; }

  // nullopt removes the local state (peers see null).
  void set_local_state(std::optional<nlohmann::json> state);
  std::optional<nlohmann::json> local_state() const;
  std::map<ClientId, nlohmann::json> states() const;
  std::size_t size() const;

  // The update for the given clients (state, or null when it has none, with its clock).
  Bytes encode_update(const std::vector<ClientId>& clients) const;
  // The update for every client that has a state.
  Bytes encode_full_update() const;
  // Applies a peer's update, all of it or nothing: Malformed when it does not decode, when a
  // state is not JSON, or when a state's arrays and objects nest more than 128 deep.
  std::expected<void, CrdtError> apply_update(ByteView update, Origin origin = kLocalOrigin);
  // Drops every other client's state and clock, as when the connection to them is gone: their
  // states count again when they next arrive, also at the clocks already seen.
  void forget_peers(Origin origin = kLocalOrigin);

  // Observers of every change (local or applied); dropping the handle does not remove it
  // while the returned id is kept: call `unobserve(id)`.
  std::uint64_t observe(AwarenessObserver observer);
  void unobserve(std::uint64_t id);

 private:
  void notify(const AwarenessChange& change, Origin origin);

  Doc doc_;
  ClientId client_id_;
  mutable std::mutex mutex_;
  std::map<ClientId, nlohmann::json> states_;
  std::map<ClientId, std::uint64_t> clocks_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<AwarenessObserver>>> observers_;
  std::uint64_t next_observer_ = 1;
};

// Encoders of single messages (message type, then the payload as the protocol frames it).
Bytes encode_sync_step1(const StateVector& sv);
Bytes encode_sync_step2(ByteView update);
Bytes encode_sync_update(ByteView update);
// What `encode_sync_update` writes before the update: given to `ReadTxn::encode_client_update`,
// it makes the piece a sync update message.
inline constexpr std::uint8_t kSyncUpdateHead[] = {
    static_cast<std::uint8_t>(MessageType::Sync),
    static_cast<std::uint8_t>(SyncMessageType::Update)};
Bytes encode_awareness_message(ByteView awareness_update);

// What `handle_frame` found in a frame besides the replies.
struct FrameSummary {
  // A SyncStep2 was applied: the peer's answer to our SyncStep1.
  bool applied_sync_step2 = false;
  // The state vector of the last SyncStep1 the peer sent: what it had when it sent it.
  std::optional<StateVector> peer_state;
};

// Applies every message of `frame`: SyncStep1 is answered with SyncStep2, SyncStep2 and Update
// are applied with `origin`, awareness updates are applied, an awareness query is answered
// with the full awareness update, authentication messages are ignored. `summary`, when given,
// tells what was applied (also of a frame refused part way).
std::expected<std::vector<Bytes>, CrdtError> handle_frame(Awareness& awareness, ByteView frame,
                                                          Origin origin,
                                                          FrameSummary* summary = nullptr);

}  // namespace tolv::crdt

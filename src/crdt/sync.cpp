// Awareness and the synchronisation protocol; see sync.hpp.
#include "crdt/sync.hpp"

#include <algorithm>

namespace tolv::crdt {
namespace {

// Awareness states are copied, compared and printed by recursive walks, so a peer's state may
// nest at most this deep; deeper states are refused before they are parsed.
constexpr std::size_t kMaxStateDepth = 128;

// Whether the arrays and objects of the JSON `text` nest at most `limit` deep. Brackets inside
// strings do not count. Only meaningful for valid JSON: the parser judges the rest.
bool nesting_within(std::string_view text, std::size_t limit) {
  // Scans the text once, counting open brackets in `depth` and stopping at the first one past
  // `limit`, so the cost of an over-deep text ends there. With limit 1, `[[]]` fails at the second
  // bracket, while `["[["]` passes because the inner brackets sit in a string.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is, so `\"` does not end the string
      // and the second half of `\\` does not escape what follows.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // Malformed text may close more than it opened; the guard keeps the unsigned depth from
        // wrapping around to a huge value.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

Bytes sync_message(SyncMessageType type, ByteView payload) {
  // The 16 spare bytes cover the framing: each type is below 128 and takes one varint byte, and a
  // 64-bit length takes at most ten.
  Encoder e(std::max<std::size_t>(1024, payload.size() + 16));
  e.write_var_uint(static_cast<std::uint8_t>(MessageType::Sync));
  e.write_var_uint(static_cast<std::uint8_t>(type));
  e.write_var_bytes(payload);
  return e.take();
}

}  // namespace

// `client_id_` is read from the member `doc_`, since the parameter has been moved from by then.
// This relies on `doc_` being declared before `client_id_`.
Awareness::Awareness(Doc doc) : doc_(std::move(doc)), client_id_(doc_.client_id()) {
  states_[client_id_] = nlohmann::json::object();
  clocks_[client_id_] = 0;
}

// Swaps the local state and raises its clock under the lock, then notifies after releasing it.
// Observers are called on every call, even when a state is removed that was already absent; the
// three lists are then empty.
void Awareness::set_local_state(std::optional<nlohmann::json> state) {
  AwarenessChange change;
  {
    std::lock_guard lock(mutex_);
    auto it = clocks_.find(client_id_);
    // The clock goes up on removal too, because `apply_update` on the other side ignores a new
    // state at a clock it already holds. The first call after construction moves it from 0 to 1.
    std::uint64_t clock = it == clocks_.end() ? 0 : it->second + 1;
    bool had = states_.contains(client_id_);
    std::optional<nlohmann::json> prev;
    if (had) prev = states_[client_id_];
    if (state) {
      states_[client_id_] = *state;
    } else {
      states_.erase(client_id_);
    }
    clocks_[client_id_] = clock;
    if (!state) {
      if (had) change.removed.push_back(client_id_);
    } else if (!had) {
      change.added.push_back(client_id_);
    } else {
      change.updated.push_back(client_id_);
    }
    change.states = states_.size();
  }
  notify(change, kLocalOrigin);
}

std::optional<nlohmann::json> Awareness::local_state() const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(client_id_);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

std::map<ClientId, nlohmann::json> Awareness::states() const {
  std::lock_guard lock(mutex_);
  return states_;
}

std::size_t Awareness::size() const {
  std::lock_guard lock(mutex_);
  return states_.size();
}

// A client without a state is written as the text `null` under the clock still kept for it, which
// is how a removal reaches peers. A client never seen gets `null` at clock 0.
Bytes Awareness::encode_update(const std::vector<ClientId>& clients) const {
  std::lock_guard lock(mutex_);
  Encoder e(1024);
  e.write_var_uint(clients.size());
  for (auto c : clients) {
    auto clock = clocks_.find(c);
    auto state = states_.find(c);
    e.write_var_uint(c);
    e.write_var_uint(clock == clocks_.end() ? 0 : clock->second);
    e.write_var_string(state == states_.end() ? "null" : state->second.dump());
  }
  return e.take();
}

Bytes Awareness::encode_full_update() const {
  // The ids are gathered in a scope of their own because `encode_update` takes the same
  // non-recursive mutex. A client whose state is removed between the two locks is simply encoded
  // as null.
  std::vector<ClientId> clients;
  {
    std::lock_guard lock(mutex_);
    for (auto& [c, s] : states_) clients.push_back(c);
  }
  return encode_update(clients);
}

// Works in two passes: the first decodes and checks every entry without touching shared state, the
// second merges them under the lock. An early return from the first pass therefore leaves states
// and clocks as they were.
std::expected<void, CrdtError> Awareness::apply_update(ByteView update, Origin origin) {
  struct Entry {
    ClientId client;
    std::uint64_t clock;
    nlohmann::json state;
  };
  std::vector<Entry> entries;
  try {
    Decoder d(update);
    auto n = d.read_var_uint();
    for (std::uint64_t i = 0; i < n; ++i) {
      Entry e;
      e.client = d.read_var_uint();
      e.clock = d.read_var_uint();
      auto text = d.read_var_string();
      if (!nesting_within(text, kMaxStateDepth)) {
        return std::unexpected(CrdtError::malformed("awareness state nested too deeply"));
      }
      e.state = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
      // With exceptions turned off, the parser signals bad JSON by returning a discarded value,
      // which must be caught here before it can be stored.
      if (e.state.is_discarded())
        return std::unexpected(CrdtError::malformed("awareness state is not JSON"));
      entries.push_back(std::move(e));
    }
  } catch (const DecodeFailure& f) {
    return std::unexpected(CrdtError::malformed(f.what));
  }
  AwarenessChange change;
  bool any = false;
  {
    std::lock_guard lock(mutex_);
    // Entries are merged in order against the clocks as already changed, so a client listed twice
    // has its second entry judged by the first one's clock.
    for (auto& e : entries) {
      auto meta = clocks_.find(e.client);
      bool known = meta != clocks_.end();
      std::uint64_t current = known ? meta->second : 0;
      bool is_null = e.state.is_null();
      // A newer clock wins, and at an equal clock only a null wins, provided there is a state to
      // remove. Holding clock 5, an object at 5 is skipped, null at 5 is taken, and anything at 4
      // is skipped. An unknown client counts as 0, so its first state needs clock 1 or more.
      if (!(current < e.clock || (current == e.clock && is_null && states_.contains(e.client)))) {
        continue;
      }
      auto clock = e.clock;
      std::optional<nlohmann::json> prev;
      if (auto it = states_.find(e.client); it != states_.end()) prev = it->second;
      if (is_null) {
        if (e.client == client_id_ && states_.contains(client_id_)) {
          // A peer may not remove our own state: outbid its clock instead.
          ++clock;
        } else {
          states_.erase(e.client);
        }
      } else {
        states_[e.client] = e.state;
      }
      clocks_[e.client] = clock;
      any = true;
      if (!known && !is_null) {
        change.added.push_back(e.client);
      } else if (known && is_null) {
        change.removed.push_back(e.client);
      } else if (!is_null) {
        change.updated.push_back(e.client);
      }
    }
    change.states = states_.size();
  }
  // Stale entries alone cause no notification, nor does a null from a client not known before: its
  // clock is stored, but it lands in none of the lists.
  if (any && (!change.added.empty() || !change.updated.empty() || !change.removed.empty())) {
    notify(change, origin);
  }
  return {};
}

void Awareness::forget_peers(Origin origin) {
  AwarenessChange change;
  {
    std::lock_guard lock(mutex_);
    for (auto it = clocks_.begin(); it != clocks_.end();) {
      if (it->first == client_id_) {
        ++it;
        continue;
      }
      // The key is used before `clocks_.erase` invalidates the iterator. Clients that had only a
      // clock left are dropped without being reported.
      if (states_.erase(it->first) > 0) change.removed.push_back(it->first);
      it = clocks_.erase(it);
    }
    change.states = states_.size();
  }
  if (!change.removed.empty()) notify(change, origin);
}

std::uint64_t Awareness::observe(AwarenessObserver observer) {
  std::lock_guard lock(mutex_);
  auto id = next_observer_++;
  // Held by shared pointer so that `notify` can keep the callable alive outside the lock. Ids only
  // count up, so a removed id is not handed out again.
  observers_.emplace_back(id, std::make_shared<AwarenessObserver>(std::move(observer)));
  return id;
}

void Awareness::unobserve(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [&](auto& p) { return p.first == id; });
}

void Awareness::notify(const AwarenessChange& change, Origin origin) {
  // Copies the observer pointers under the lock and calls them without it, so an observer may
  // itself call `observe`, `unobserve` or `set_local_state` without deadlocking. One removed while
  // the calls are running may still be called from this copy.
  std::vector<std::shared_ptr<AwarenessObserver>> now;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, o] : observers_) now.push_back(o);
  }
  for (auto& o : now) (*o)(change, origin);
}

Bytes encode_sync_step1(const StateVector& sv) {
  auto encoded = sv.encode();
  return sync_message(SyncMessageType::Step1, encoded);
}

Bytes encode_sync_step2(ByteView update) { return sync_message(SyncMessageType::Step2, update); }

Bytes encode_sync_update(ByteView update) { return sync_message(SyncMessageType::Update, update); }

Bytes encode_awareness_message(ByteView awareness_update) {
  Encoder e(std::max<std::size_t>(1024, awareness_update.size() + 16));
  e.write_var_uint(static_cast<std::uint8_t>(MessageType::Awareness));
  e.write_var_bytes(awareness_update);
  return e.take();
}

std::expected<std::vector<Bytes>, CrdtError> handle_frame(Awareness& awareness, ByteView frame,
                                                          Origin origin, FrameSummary* summary) {
  std::vector<Bytes> replies;
  try {
    Decoder d(frame);
    // Messages follow one another with no separator, so each case must consume its message exactly
    // for the next type to be read from the right place. Any refusal returns the error in place of
    // the replies gathered so far.
    while (!d.at_end()) {
      auto type = d.read_var_uint();
      switch (type) {
        case static_cast<std::uint8_t>(MessageType::Sync): {
          auto sync_type = d.read_var_uint();
          auto payload = d.read_var_bytes();
          if (sync_type == static_cast<std::uint8_t>(SyncMessageType::Step1)) {
            auto sv = StateVector::decode(payload);
            if (!sv) return std::unexpected(sv.error());
            auto update = awareness.doc().encode_state_as_update(*sv);
            replies.push_back(encode_sync_step2(update));
            // Moved only after the update has been encoded from it; a later SyncStep1 in the same
            // frame overwrites it.
            if (summary) summary->peer_state = std::move(*sv);
          } else if (sync_type == static_cast<std::uint8_t>(SyncMessageType::Step2) ||
                     sync_type == static_cast<std::uint8_t>(SyncMessageType::Update)) {
            auto applied = awareness.doc().apply_update(payload, origin);
            if (!applied) return std::unexpected(applied.error());
            if (summary && sync_type == static_cast<std::uint8_t>(SyncMessageType::Step2)) {
              summary->applied_sync_step2 = true;
            }
          } else {
            return std::unexpected(CrdtError::malformed("unknown sync message type"));
          }
          break;
        }
        case static_cast<std::uint8_t>(MessageType::Awareness): {
          auto payload = d.read_var_bytes();
          auto applied = awareness.apply_update(payload, origin);
          if (!applied) return std::unexpected(applied.error());
          break;
        }
        case static_cast<std::uint8_t>(MessageType::Auth): {
          // The two fields are read and discarded just to bring the decoder to the next message.
          d.read_var_uint();
          d.read_var_string();
          break;
        }
        case static_cast<std::uint8_t>(MessageType::QueryAwareness):
          // The query has no payload, so nothing more is read; the reply includes our own state
          // when there is one.
          replies.push_back(encode_awareness_message(awareness.encode_full_update()));
          break;
        default:
          return std::unexpected(CrdtError::malformed("unknown message type"));
      }
    }
  } catch (const DecodeFailure& f) {
    return std::unexpected(CrdtError::malformed(f.what));
  }
  return replies;
}

}  // namespace tolv::crdt

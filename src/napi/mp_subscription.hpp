// Delivery of a multiplayer session's events to a JavaScript listener.
//
// A subscription is a forwarder task on the binding runtime that reads the session's broadcast
// receiver and queues each event to the listener through a thread-safe function, so that the
// listener runs on the JavaScript thread. The thread-safe function stays referenced while the
// forwarder runs, keeping the event loop alive; the forwarder ends when `unsubscribe` signals
// its cancel channel, when the `MpSubscription` object is collected (dropping the sending end),
// or when the channel closes, and then releases the function.
#pragma once

#include <napi.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "data/backend.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"

namespace tolv::napi {

// Creates the thread-safe function around `listener` (throws the host's status, for example
// "FunctionExpected", when it refuses), spawns the forwarder on `ex` and returns the new
// `MpSubscription` object that ends it. On a throw, `events` is dropped and no forwarder stays.
napi_value start_mp_subscription(napi_env env, napi_value listener,
                                 runtime::BroadcastReceiver<data::MpEvent> events,
                                 boost::asio::any_io_executor ex);

namespace events {

// What the listener's event object is made of.
struct JsMpEvent {
  const char* type = "remote-change";
  double generation = 0;
  uint32_t count = 0;
  std::optional<std::string> message;  // "session-error" only, its fourth property
};

JsMpEvent to_js_event(const data::MpEvent& event);

// The forwarder's hold on the thread-safe function. The host frees the function when its
// environment is torn down, whatever the thread count; from then on (`closed`, or a call that
// answered napi_closing) the forwarder must not touch it, so every use goes through this gate.
class ListenerGate {
 public:
  void open(napi_threadsafe_function tsfn);
  // Queues `event` without blocking; dropped when the function is closed or closing.
  void queue(const JsMpEvent& event);
  // Gives up the forwarder's thread, once; afterwards the event loop no longer waits for it.
  void release();
  // The host finalised the function.
  void closed();

 private:
  std::mutex mu_;
  napi_threadsafe_function tsfn_ = nullptr;
  bool open_ = false;
};

// The forwarder task; see the file comment. Releases `listener` when it ends.
boost::asio::awaitable<void> forward_events(runtime::BroadcastReceiver<data::MpEvent> events,
                                            runtime::OneShotReceiver<std::monostate> cancel,
                                            std::shared_ptr<ListenerGate> listener);

// The thread-safe function's callback: calls the listener with the event object and `this`
// undefined; a listener's exception is taken from the engine and dropped.
void call_js_listener(napi_env env, napi_value js_cb, void* context, void* data);

}  // namespace events

}  // namespace tolv::napi

// The calling mechanics shared by the methods of `TolvFileSystem`.
//
// An asynchronous method runs in three places:
//   - on the JavaScript thread, its callback reads `this` and its arguments, takes a reference
//     to `this` (so the instance outlives the call), unwraps the native record and converts the
//     arguments into owned values; a failure here throws synchronously and leaves nothing behind;
//   - `MethodCall::spawn` then returns a Promise and runs the operation as a task on the method
//     runtime, with the instance's file system, span and organisation (`TaskContext`);
//   - the task's outcome travels back through the environment's call channel
//     (call_channel.hpp), whose callback on the JavaScript thread converts it with the method's
//     resolver, settles the Promise and releases `this`.
// A synchronous method does the first step without the reference and returns its value.
//
// Every failure of the operation is a rejection: a `NapiError` from the task, or whatever the
// resolver throws. A task that finishes after the host tore its environment down drops its
// outcome; a task that is abandoned (its runtime shut down) still tells the JavaScript thread,
// which lets `this` go and the event loop with it, leaving the Promise pending.
#pragma once

#include <napi.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "data/prefetch.hpp"
#include "ll/tolv_fs.hpp"
#include "napi/call_channel.hpp"
#include "napi/env_calls.hpp"
#include "napi/instance.hpp"
#include "napi/js.hpp"
#include "napi/napi_error.hpp"
#include "napi/runtimes.hpp"
#include "runtime/span_executor.hpp"
#include "runtime/task_tag.hpp"

namespace tolv::napi {

namespace asio = boost::asio;

// What an operation receives on the method runtime.
struct TaskContext {
  // Shared with the instance: the file system lives as long as any call that uses it.
  std::shared_ptr<FileSystem> file_system;
  runtime::trace::Span span;
  std::string org;

  // Runs `task` (the call into the path API or the inode layer) inside the instance's span, so
  // the events it emits reach the instance's log callback. The method's own checks stay outside.
  template <class T>
  asio::awaitable<T> in_span(asio::awaitable<T> task) const {
    return runtime::trace::instrument(span, std::move(task));
  }
};

// Converts a successful outcome into its JavaScript value on the JavaScript thread; may throw
// (js.hpp) to reject instead.
template <class T>
using Resolver = napi_value (*)(napi_env env, T& value);

// What an exception that escaped an operation's task becomes, given its text and whether it was
// a failure of the operating system (a std::system_error, such as running out of descriptors).
template <class T>
using OnException = NapiResult<T> (*)(const std::string& what, bool system);

// The rejection of every failure of the core ("GenericFailure"), naming the cause.
NapiError escaped_exception(const std::string& what, bool system);

// The outcome of an operation that resolves with nothing.
struct Unit {};
napi_value resolve_undefined(napi_env env, Unit& value);

namespace detail {

// Decreases and deletes a call's reference to `this`; fatal when the host refuses.
void release_this(napi_env env, napi_ref ref);

// The JavaScript value a caught `Napi::Error` holds, or null when it cannot be read.
napi_value caught_value(const Napi::Error& e) noexcept;

// One call's way back: its Promise, its reference to `this` and, once the task ends, its
// outcome. No outcome means the task was abandoned (its runtime shut down): the Promise then
// stays pending and only `this` is let go.
template <class T>
class CallDelivery final : public Delivery {
 public:
  CallDelivery(napi_deferred deferred, Resolver<T> resolve)
      : deferred_(deferred), resolve_(resolve) {}
  void hold_this(napi_ref ref) { this_ref_ = ref; }
  void set_outcome(NapiResult<T> outcome) { outcome_.emplace(std::move(outcome)); }

  void settle(napi_env env) override {
    if (outcome_) {
      napi_value value = nullptr;
      napi_value error = nullptr;
      bool going = false;
      if (*outcome_) {
        try {
          value = resolve_(env, **outcome_);
        } catch (const js::EnvironmentGoing&) {
          going = true;
        } catch (const NapiError& e) {
          error = js::make_error(env, e);
        } catch (const Napi::Error& e) {
          error = caught_value(e);
        } catch (const std::exception& e) {
          error = js::make_error(env, escaped_exception(e.what(), false));
        }
      } else {
        error = js::make_error(env, outcome_->error());
      }
      // A stopping environment refuses the settlement; its Promise goes with it.
      if (going) {
        // nothing to settle
      } else if (error != nullptr) {
        napi_reject_deferred(env, deferred_, error);
      } else {
        napi_resolve_deferred(env, deferred_, value);
      }
    }
    release_this(env, this_ref_);
  }

 private:
  napi_deferred deferred_;
  Resolver<T> resolve_;
  napi_ref this_ref_ = nullptr;
  std::optional<NapiResult<T>> outcome_;
};

// Shared by a call's task and the task's completion handler, which run one after the other:
// hands the outcome over once, or, dropped without one, tells the JavaScript thread that none
// is coming.
template <class T>
class TaskEnd {
 public:
  TaskEnd(std::shared_ptr<CallChannel> channel, std::unique_ptr<CallDelivery<T>> delivery)
      : channel_(std::move(channel)), delivery_(std::move(delivery)) {}
  ~TaskEnd() {
    if (delivery_) channel_->deliver(std::move(delivery_));
  }
  TaskEnd(const TaskEnd&) = delete;
  TaskEnd& operator=(const TaskEnd&) = delete;

  void deliver(NapiResult<T> outcome) {
    if (!delivery_) return;
    delivery_->set_outcome(std::move(outcome));
    channel_->deliver(std::move(delivery_));
  }

 private:
  std::shared_ptr<CallChannel> channel_;
  std::unique_ptr<CallDelivery<T>> delivery_;
};

// `operation`: the call as the prefetcher knows it, under way until its outcome is handed over
// (the walks it holds back start then, unless its first content fetch let them go before).
template <class T, class Op>
asio::awaitable<void> run_call(Op op, TaskContext ctx, std::shared_ptr<TaskEnd<T>> end,
                               std::optional<data::Prefetcher::Operation> operation) {
  // `op` lives in this frame for as long as the coroutine it returns runs.
  auto task = op(std::move(ctx));
  NapiResult<T> outcome = co_await std::move(task);
  end->deliver(std::move(outcome));
  operation.reset();
  // A task that never suspended (a warm read) would otherwise have its completion handler posted
  // by the spawn, which wakes a second worker for every call only to run an empty handler. The
  // handler may run here: the JavaScript thread only posts the task, so this never runs inside
  // the `co_spawn` call that started it.
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
}

}  // namespace detail

// A reference to a JavaScript value, released (decreased, then deleted) when dropped unless
// taken.
class OwnedRef {
 public:
  OwnedRef() = default;
  OwnedRef(napi_env env, napi_ref ref) : env_(env), ref_(ref) {}
  ~OwnedRef();
  OwnedRef(OwnedRef&& o) noexcept : env_(o.env_), ref_(std::exchange(o.ref_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& o) noexcept {
    std::swap(env_, o.env_);
    std::swap(ref_, o.ref_);
    return *this;
  }
  napi_ref take() { return std::exchange(ref_, nullptr); }

 private:
  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
};

class MethodCall {
 public:
  // Reads `this` and `argc` arguments (missing ones read as undefined); for an asynchronous
  // method also takes a reference to `this`. Then unwraps the instance. Throws on failure,
  // releasing the reference first.
  MethodCall(napi_env env, napi_callback_info info, size_t argc, bool async);
  MethodCall(const MethodCall&) = delete;
  MethodCall& operator=(const MethodCall&) = delete;

  napi_env env() const { return env_; }
  napi_value this_value() const { return this_; }
  napi_value arg(size_t i) const { return args_.at(i); }
  Instance& instance() const { return *instance_; }

  // Argument conversions; a value of another type throws the host's conversion status. For
  // optional arguments, undefined and null are absent.
  std::string string_arg(size_t i) const { return js::to_string(env_, arg(i)); }
  std::optional<std::string> optional_string_arg(size_t i) const;
  double number_arg(size_t i) const { return js::to_number(env_, arg(i)); }
  std::optional<double> optional_number_arg(size_t i) const;
  uint32_t uint32_arg(size_t i) const { return js::to_uint32(env_, arg(i)); }
  std::optional<bool> optional_bool_arg(size_t i) const;
  // A Buffer's bytes, copied: the task must not read memory the JavaScript heap owns.
  std::string bytes_arg(size_t i) const { return js::to_bytes(env_, arg(i)); }

  // Returns a Promise settled with `resolve` of what `op(TaskContext)` (an
  // `awaitable<NapiResult<T>>`) yields on the method runtime. An exception that escapes the
  // operation settles it with `on_exception`, else with `escaped_exception`. REQUIRES:
  // asynchronous call, called at most once.
  template <class T, class Op>
  napi_value spawn(Op op, Resolver<T> resolve, OnException<T> on_exception = nullptr);

 private:
  napi_value make_promise(napi_deferred* deferred);

  napi_env env_;
  napi_value this_ = nullptr;
  std::vector<napi_value> args_;
  OwnedRef this_ref_;
  std::shared_ptr<CallChannel> channel_;
  std::shared_ptr<EnvCalls> running_;
  Instance* instance_ = nullptr;
};

template <class T, class Op>
napi_value MethodCall::spawn(Op op, Resolver<T> resolve, OnException<T> on_exception) {
  napi_deferred deferred = nullptr;
  napi_value promise = make_promise(&deferred);
  auto delivery = std::make_unique<detail::CallDelivery<T>>(deferred, resolve);
  delivery->hold_this(this_ref_.take());
  auto end = std::make_shared<detail::TaskEnd<T>>(channel_, std::move(delivery));
  // From here on the delivery, or its abandonment when `end` goes unused, ends the call.
  channel_->call_started(env_);
  TaskContext ctx{instance_->file_system, instance_->span, instance_->org};
  // From here on, what its lookups start in the background may wait for it (not for others).
  auto operation = instance_->file_system->begin_operation();
  // Counted until the completion handler goes, after the task has ended: the environment's
  // clean-up waits for it.
  EnvCalls::Running running = running_->started();
  const bool spawned = with_method_executor([&](asio::any_io_executor ex) {
    // The call's work carries its tag: what its lookups request is told apart from what other
    // calls' do.
    if (operation) ex = runtime::with_tag(std::move(ex), operation->tag());
    asio::co_spawn(
        ex, detail::run_call<T>(std::move(op), std::move(ctx), end, std::move(operation)),
        [end, on_exception, running = std::move(running)](std::exception_ptr e) {
          if (!e) return;
          std::string what = "unknown exception";
          bool system = false;
          try {
            std::rethrow_exception(e);
          } catch (const std::system_error& x) {
            what = x.what();
            system = true;
          } catch (const std::exception& x) {
            what = x.what();
          } catch (...) {
          }
          end->deliver(on_exception
                           ? on_exception(what, system)
                           : NapiResult<T>(std::unexpected(escaped_exception(what, system))));
        });
  });
  if (!spawned) {
    end->deliver(std::unexpected(NapiError::generic("the method runtime is shut down")));
  }
  return promise;
}

// Calls `f()` and turns what it throws into a JavaScript throw; the callback then returns null.
// Nothing leaves it: the host cannot take a C++ exception, and in an environment that can no
// longer run JavaScript the call ends quietly instead of throwing.
template <class F>
napi_value guarded(napi_env env, F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (const js::EnvironmentGoing&) {
  } catch (const NapiError& e) {
    js::throw_error(env, e);
  } catch (const Napi::Error& e) {
    js::throw_value(env, detail::caught_value(e));
  } catch (const std::exception& e) {
    js::throw_error(env, escaped_exception(e.what(), false));
  } catch (...) {
    js::throw_error(env, escaped_exception("unknown exception", false));
  }
  return nullptr;
}

// The Node-API callback of a method of `TolvFileSystem` whose body is `Body`.
template <napi_value (*Body)(MethodCall&), size_t Argc, bool Async>
napi_value method_callback(napi_env env, napi_callback_info info) {
  return guarded(env, [&] {
    MethodCall call(env, info, Argc, Async);
    return Body(call);
  });
}

}  // namespace tolv::napi

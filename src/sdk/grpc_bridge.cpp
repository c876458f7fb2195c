// The awaitable bridge over gRPC's callback API.
#include "sdk/grpc_bridge.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/impl/codegen/client_callback.h>
#include <grpcpp/support/client_callback.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// In libtsan, not declared by GCC's header.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace tolv::sdk::grpc_bridge {

namespace {
// gRPC hands our operation state to its own threads and back through queues and futexes of
// Debian's uninstrumented library, which ThreadSanitizer cannot see. These tell it what gRPC
// guarantees: what we did before handing `op` to gRPC happens before gRPC's callback for it.
// The hand-over itself (StartRead, StartCall, the unary call's start) runs gRPC's inline header
// code, which fills the operation's buffers after the release and before gRPC's threads take
// them: its accesses are left out, since only gRPC orders them.
class HandOver {
 public:
  explicit HandOver([[maybe_unused]] void* op) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(op);
    __tsan_ignore_thread_begin();
#endif
  }
  ~HandOver() {
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_end();
#endif
  }
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;
};
// A received message's bytes were written by whichever of gRPC's threads read the socket,
// ordered by gRPC's own uninstrumented locks: a sink's reads of them are left out (its writes
// are still seen). Without this, every chunk copied raised a report that the suppressions then
// had to match, which made a read of a few MiB take minutes under ThreadSanitizer.
class ReadingGrpcBytes {
 public:
  ReadingGrpcBytes() {
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
  }
  ~ReadingGrpcBytes() {
#if defined(__SANITIZE_THREAD__)
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
  }
  ReadingGrpcBytes(const ReadingGrpcBytes&) = delete;
  ReadingGrpcBytes& operator=(const ReadingGrpcBytes&) = delete;
};
inline void back_from_grpc([[maybe_unused]] void* op) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(op);
#endif
}
// A call that a context's end can cancel (see CallsInFlight).
class InFlight {
 public:
  // Cancels the call as its context ends: nothing runs on the context any more, so the call
  // must reach its end (its final callback) without help from it.
  virtual void cancel_for_shutdown() = 0;

 protected:
  ~InFlight() = default;
};

// The calls in flight whose completions go to one execution context (a runtime's io_context).
// Completions are posted there, so the context must not go while one may still be posted: its
// end (this service's shutdown, which comes before its queued handlers are destroyed) cancels
// the calls still in flight and waits for gRPC to finish them. What their completions would
// have posted to the stopped context is kept here instead and released on the ending thread,
// as the context releases the handlers it never ran.
class CallsInFlight final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit CallsInFlight(asio::execution_context& ctx) : service(ctx) {}

  static CallsInFlight& of(const asio::any_io_executor& ex) {
    return asio::use_service<CallsInFlight>(asio::query(ex, asio::execution::context));
  }

  // Counts `call` in; true when the context is already ending (the caller then cancels it).
  bool add(InFlight* call) {
    std::lock_guard lk(mu_);
    calls_.insert(call);
    return closing_;
  }

  // Counts `call` out as gRPC finishes it, on gRPC's thread: runs `deliver` (which posts the
  // completion) while the context cannot end, or, when it is ending, keeps `owner` (the
  // reference that `deliver` would have posted) for the ending thread to release.
  template <class Owner, class Deliver>
  void finish(InFlight* call, Owner& owner, Deliver&& deliver) {
    std::lock_guard lk(mu_);
    calls_.erase(call);
    if (!closing_) {
      std::forward<Deliver>(deliver)();
      return;
    }
    kept_.push_back(std::move(owner));
    if (calls_.empty()) idle_.notify_all();
  }

 private:
  void shutdown() override {
    std::vector<InFlight*> live;
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      live.assign(calls_.begin(), calls_.end());
    }
    // Outside the lock: gRPC may finish a call inside its cancellation. A call finished since
    // is kept in `kept_`, so every pointer stays valid until the wait below is over.
    for (auto* call : live) call->cancel_for_shutdown();
    std::vector<std::shared_ptr<void>> kept;
    {
      std::unique_lock lk(mu_);
      idle_.wait(lk, [this] { return calls_.empty(); });
      kept.swap(kept_);
    }
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::unordered_set<InFlight*> calls_;
  std::vector<std::shared_ptr<void>> kept_;
  bool closing_ = false;
};

}  // namespace

grpc::ByteBuffer to_byte_buffer(std::string bytes) {
  if (bytes.empty()) {
    grpc::Slice empty;
    return grpc::ByteBuffer(&empty, 1);
  }
  auto* owned = new std::string(std::move(bytes));
  grpc_slice s = grpc_slice_new_with_user_data(
      owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  grpc::Slice slice(s, grpc::Slice::STEAL_REF);
  return grpc::ByteBuffer(&slice, 1);
}

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

Metadata trailing_metadata(const grpc::ClientContext& ctx) {
  Metadata out;
  for (const auto& [k, v] : ctx.GetServerTrailingMetadata()) {
    out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return out;
}

namespace {

template <class Handler>
struct UnaryOp final : InFlight {
  // Also held here, and released after the context's reference (which libgrpc++ drops out of
  // ThreadSanitizer's sight): the channel's last release is then one the tools can order.
  std::shared_ptr<grpc::Channel> channel;
  grpc::ClientContext ctx;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;

  UnaryOp(grpc::ByteBuffer req, Handler h)
      : request(std::move(req)),
        handler(std::move(h)),
        work(asio::get_associated_executor(handler)) {}

  void cancel_for_shutdown() override { ctx.TryCancel(); }
};

}  // namespace

asio::awaitable<UnaryResult> unary_call(std::shared_ptr<grpc::Channel> channel, const char* method,
                                        grpc::ByteBuffer request, std::string authorization) {
  auto init = [&](auto handler) {
    using Handler = decltype(handler);
    auto op = std::make_shared<UnaryOp<Handler>>(std::move(request), std::move(handler));
    op->channel = channel;
    op->ctx.AddMetadata("authorization", authorization);
    auto slot = asio::get_associated_cancellation_slot(op->handler);
    if (slot.is_connected()) {
      // TryCancel is thread-safe and harmless after completion.
      slot.assign([weak = std::weak_ptr(op)](asio::cancellation_type) {
        if (auto o = weak.lock()) o->ctx.TryCancel();
      });
    }
    auto& calls = CallsInFlight::of(op->work.get_executor());
    const bool ending = calls.add(op.get());
    HandOver hand_over(op.get());
    grpc::internal::CallbackUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel.get(), grpc::internal::RpcMethod(method, grpc::internal::RpcMethod::NORMAL_RPC),
        &op->ctx, &op->request, &op->response, [op, calls = &calls](grpc::Status status) mutable {
          back_from_grpc(op.get());
          // gRPC runs this on its own thread: hand the result, and the operation itself, to the
          // caller's executor. This thread must never drop the last reference: the context holds
          // the channel, and a channel destroyed on gRPC's callback thread tears down the queue
          // that thread serves (gRPC aborts in grpc_cq_internal_unref).
          auto* call = op.get();
          calls->finish(call, op, [&] {
            auto ex = op->work.get_executor();
            asio::post(ex, [op = std::move(op), status = std::move(status)]() mutable {
              auto slot = asio::get_associated_cancellation_slot(op->handler);
              if (slot.is_connected()) slot.clear();
              auto handler = std::move(op->handler);
              UnaryResult result{std::move(status), std::move(op->response), {}};
              if (!result.status.ok()) result.trailers = trailing_metadata(op->ctx);
              op->work.reset();
              std::move(handler)(std::move(result));
            });
          });
        });
    if (ending) op->cancel_for_shutdown();
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(UnaryResult)>(
      init, asio::use_awaitable);
}

namespace detail {

// One server-streaming call. It keeps itself alive from start until gRPC reports the call done
// (OnDone); the consumer's ServerStream holds a second reference. Messages go to the sink on
// gRPC's thread as they arrive (see MessageSink); only the sink's notes and the end go through
// the queue to the reader.
class StreamReactor final : public grpc::ClientReadReactor<grpc::ByteBuffer>,
                            public InFlight,
                            public std::enable_shared_from_this<StreamReactor> {
 public:
  // A note carries nothing; the end comes as eof.
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // The executor is held as outstanding work until the call is done, so a runtime that runs
  // out of other work still delivers the end (and this object's release) before it stops.
  StreamReactor(asio::any_io_executor ex, size_t window, std::shared_ptr<MessageSink> sink)
      : executor_(ex),
        work_(asio::prefer(ex, asio::execution::outstanding_work.tracked)),
        queue_(ex, window),
        sink_(std::move(sink)) {}

  void start(std::shared_ptr<grpc::Channel> channel, const char* method, grpc::ByteBuffer request,
             const std::string& authorization) {
    channel_ = std::move(channel);
    ctx_.AddMetadata("authorization", authorization);
    self_ = shared_from_this();
    const bool ending = calls_.add(this);
    grpc::internal::ClientCallbackReaderFactory<grpc::ByteBuffer>::Create(
        channel_.get(),
        grpc::internal::RpcMethod(method, grpc::internal::RpcMethod::SERVER_STREAMING), &ctx_,
        &request, this);
    // The hold keeps OnDone away while the sink works on a message and no read is outstanding;
    // it goes when the read side reports the end.
    AddHold();
    reading_ = true;
    {
      HandOver hand_over(this);
      StartRead(&incoming_);
      StartCall();
    }
    if (ending) cancel_for_shutdown();
  }

  Channel& queue() { return queue_; }
  const grpc::Status& status() const { return status_; }
  // Valid once the end has been delivered (OnDone has run).
  Metadata trailers() const { return trailing_metadata(ctx_); }
  void cancel() { ctx_.TryCancel(); }
  bool ended_by_sink() const { return ended_by_sink_.load(std::memory_order_acquire); }

  void OnReadDone(bool ok) override {
    back_from_grpc(this);
    {
      std::lock_guard lk(mu_);
      reading_ = false;
      // Past the end, or the context is ending and nothing will take the message.
      if (!ok || closing_) {
        end_reading();
        return;
      }
    }
    // The message goes to the sink on this thread, and the next read starts from here.
    const auto next = [&] {
      ReadingGrpcBytes reading;
      return sink_->take(incoming_);
    }();
    incoming_.Clear();
    if (next == MessageSink::Next::kEnough) {
      // Delivered now, ahead of the end that OnDone posts: the reader need not wait for the
      // call's teardown. The queue holds at most `window` notes before it (a send that finds it
      // full waits for the reader); a closed one means the reader is gone already.
      ended_by_sink_.store(true, std::memory_order_release);
      if (!queue_.try_send(asio::error::eof)) {
        queue_.async_send(asio::error::eof, [self = shared_from_this()](auto) {});
      }
      {
        std::lock_guard lk(mu_);
        end_reading();
      }
      // OnDone waits for this reaction to return, so the object outlives the cancellation.
      ctx_.TryCancel();
      return;
    }
    // A full queue holds notes the reader has yet to take, which wake it as well; a closed one
    // means the reader is gone (and the call cancelled).
    if (next == MessageSink::Next::kMoreAndNote) (void)queue_.try_send(boost::system::error_code{});
    {
      std::lock_guard lk(mu_);
      // The context began to end while the sink worked: the read side has ended (see
      // cancel_for_shutdown) and no read may start.
      if (read_side_ended_) return;
      reading_ = true;
    }
    HandOver hand_over(this);
    StartRead(&incoming_);
  }

  void OnDone(const grpc::Status& s) override {
    back_from_grpc(this);
    status_ = s;
    // Deliver the end from the consumer's executor: the last reference may go with the send's
    // completion, and nothing of this object may be touched by gRPC's thread after that.
    calls_.finish(this, self_, [this] {
      asio::post(executor_, [self = std::move(self_)] {
        self->queue_.async_send(asio::error::eof, [self](auto) {});
        self->work_ = asio::any_io_executor();
      });
    });
  }

  // The executor no longer runs; a sink at work on a message would start the next read, which
  // nothing may do once the context is ending: the read side ends here instead.
  void cancel_for_shutdown() override {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      if (!reading_) end_reading();
    }
    ctx_.TryCancel();
  }

 private:
  // Ends the read side once. REQUIRES: mu_ held.
  void end_reading() {
    if (read_side_ended_) return;
    read_side_ended_ = true;
    RemoveHold();
  }

  asio::any_io_executor executor_;
  asio::any_io_executor work_;
  CallsInFlight& calls_ = CallsInFlight::of(executor_);
  std::mutex mu_;
  bool reading_ = false;                    // a read is outstanding
  bool closing_ = false;                    // the executor's context is ending
  bool read_side_ended_ = false;            // the hold is gone
  std::shared_ptr<grpc::Channel> channel_;  // released after the context's (see UnaryOp)
  grpc::ClientContext ctx_;
  grpc::ByteBuffer incoming_;
  Channel queue_;
  const std::shared_ptr<MessageSink> sink_;
  std::atomic<bool> ended_by_sink_ = false;
  grpc::Status status_;
  std::shared_ptr<StreamReactor> self_;
};

}  // namespace detail

ServerStream ServerStream::open(asio::any_io_executor executor,
                                const std::shared_ptr<grpc::Channel>& channel, const char* method,
                                grpc::ByteBuffer request, const std::string& authorization,
                                std::shared_ptr<MessageSink> sink, size_t window) {
  auto r = std::make_shared<detail::StreamReactor>(executor, window, std::move(sink));
  r->start(channel, method, std::move(request), authorization);
  return ServerStream(std::move(r));
}

ServerStream& ServerStream::operator=(ServerStream&& other) noexcept {
  if (this != &other) {
    abandon();
    reactor_ = std::move(other.reactor_);
    cancelled_ = other.cancelled_;
  }
  return *this;
}

ServerStream::~ServerStream() { abandon(); }

void ServerStream::abandon() {
  if (!reactor_) return;
  reactor_->cancel();
  reactor_->queue().close();
  reactor_.reset();
}

asio::awaitable<bool> ServerStream::next_note() {
  auto [ec] = co_await reactor_->queue().async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return true;
  // Cancelled while waiting: the call goes with it.
  if (ec != asio::error::eof) {
    cancelled_ = true;
    reactor_->cancel();
  }
  co_return false;
}

bool ServerStream::ended_by_sink() const { return !cancelled_ && reactor_->ended_by_sink(); }

grpc::Status ServerStream::status() const {
  if (cancelled_) return grpc::Status(grpc::StatusCode::CANCELLED, "read cancelled");
  return reactor_->status();
}

Metadata ServerStream::trailers() const {
  if (cancelled_) return {};
  return reactor_->trailers();
}

}  // namespace tolv::sdk::grpc_bridge

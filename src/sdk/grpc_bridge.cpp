// The awaitable bridge over gRPC's asynchronous completion-queue API.
#include "sdk/grpc_bridge.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>
#include <pthread.h>

#include <array>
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
#include <initializer_list>
#include <mutex>
#include <thread>
#include <unordered_map>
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
// gRPC hands our operation state to its own threads and back to our queues' threads through
// queues and futexes of Debian's uninstrumented library, which ThreadSanitizer cannot see.
// These tell it what gRPC guarantees: what we did before handing an operation's tag to gRPC
// happens before that tag comes out of its queue (whose thread then reads our state, starting
// with the tag's vtable).
//
// gRPC's inline header code runs on both sides of the hand-over: starting an operation
// (StartCall, Read, Finish) fills its buffers after the release and before gRPC's threads take
// them, and the queue's Next() fills the results in (the received message, the status, the
// metadata) before it returns the tag. Its accesses are left out, since only gRPC orders them.
class IgnoringGrpc {
 public:
  IgnoringGrpc() {
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_begin();
#endif
  }
  ~IgnoringGrpc() {
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_end();
#endif
  }
  IgnoringGrpc(const IgnoringGrpc&) = delete;
  IgnoringGrpc& operator=(const IgnoringGrpc&) = delete;
};
class HandOver {
 public:
  explicit HandOver([[maybe_unused]] std::initializer_list<void*> tags) {
#if defined(__SANITIZE_THREAD__)
    for (void* tag : tags) __tsan_release(tag);
#endif
  }
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

 private:
  IgnoringGrpc ignoring_;  // after the release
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
inline void back_from_grpc([[maybe_unused]] void* tag) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(tag);
#endif
}

// What a completion queue hands back: every tag given to gRPC is one of these, and its
// complete() runs on the thread that drains the call's queue.
class Completion {
 public:
  virtual void complete(bool ok) = 0;

 protected:
  ~Completion() = default;
};

// The completion queues of every call in the process, each drained by one thread of ours. A
// call's events all come out of the queue it was started on (calls take the queues in turn),
// so one call's completions never run at the same time. Two queues, so that a stream's sink at
// work on one thread does not hold up every other call; one, two and four read a large blob
// alike on loopback, and unary calls too.
//
// Never destroyed, and its threads never end. A queue may be shut down only once no call uses
// it any more, and at the process's exit calls may still be in flight (a runtime that was never
// ended, a Node.js worker torn down with the process) while other static destructors, gRPC's
// own among them, run in an order we do not choose; shutting down would then wait for those
// calls, or free a queue under them. A thread parked in Next() at exit holds nothing that needs
// releasing (and Node.js never unloads an addon, so the threads' code stays mapped). The queues
// keep gRPC initialised for the life of the process (no grpc_shutdown after the last channel goes,
// and no start-up again with the next). LeakSanitizer sees everything through the static pointer
// below and does not report it; ThreadSanitizer reports unjoined threads only once they have ended.
class CompletionQueues {
 public:
  static constexpr size_t kQueues = 2;

  static CompletionQueues& instance() {
    static CompletionQueues* const queues = new CompletionQueues;
    return *queues;
  }

  grpc::CompletionQueue* pick() {
    return &queues_[next_.fetch_add(1, std::memory_order_relaxed) % kQueues].cq;
  }

 private:
  struct Drained {
    grpc::CompletionQueue cq;
    std::thread thread;
  };

  CompletionQueues() {
    for (auto& q : queues_) {
      q.thread = std::thread([cq = &q.cq] { drain(*cq); });
      pthread_setname_np(q.thread.native_handle(), "tolv-grpc-cq");
    }
  }

  // Returns only if the queue is shut down, which it never is.
  static void drain(grpc::CompletionQueue& cq) {
    for (;;) {
      void* tag = nullptr;
      bool ok = false;
      bool got;
      {
        IgnoringGrpc ignoring;
        got = cq.Next(&tag, &ok);
      }
      if (!got) return;
      back_from_grpc(tag);
      static_cast<Completion*>(tag)->complete(ok);
    }
  }

  std::array<Drained, kQueues> queues_;
  std::atomic<size_t> next_ = 0;
};

// A call that a context's end can cancel (see CallsInFlight).
class InFlight {
 public:
  // Cancels the call as its context ends: nothing runs on the context any more, so the call
  // must reach its end (its final completion) without help from it.
  virtual void cancel_for_shutdown() = 0;

 protected:
  ~InFlight() = default;
};

// The calls in flight whose completions go to one execution context (a runtime's io_context).
// Completions are posted there, so the context must not go while one may still be posted: its
// end (this service's shutdown, which comes before its queued handlers are destroyed) cancels
// the calls still in flight and waits for them to end on the queues' threads. What their
// completions would have posted to the stopped context is kept here instead and released on
// the ending thread, as the context releases the handlers it never ran.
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

  // Counts `call` out as it ends, on its queue's thread: runs `deliver` (which posts the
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
    // Outside the lock: a call may end while it is cancelled. A call ended since is kept in
    // `kept_`, so every pointer stays valid until the wait below is over.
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

// The calls in flight on each channel, so that an owner that goes can end the calls of its
// channel that nobody will wait for any more (`abandon_calls`). A channel once abandoned stays
// so for as long as it lives: a call started on it later (a retry) is cancelled as it starts.
class ChannelCalls {
 public:
  static ChannelCalls& instance() {
    static auto* calls = new ChannelCalls();  // never destroyed: calls may end during exit
    return *calls;
  }

  // Counts `call` on `channel` in; true when the channel is abandoned (the caller then cancels
  // the call once started).
  bool add(const std::shared_ptr<grpc::Channel>& channel, InFlight* call) {
    std::lock_guard lk(mu_);
    Entry& e = entry_locked(channel);
    e.calls.insert(call);
    return e.abandoned;
  }

  // Counts `call` out. Once this returns the call is never cancelled from here, so it may go.
  void remove(const grpc::Channel* channel, InFlight* call) {
    std::lock_guard lk(mu_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) return;
    it->second.calls.erase(call);
    if (it->second.calls.empty() && !it->second.abandoned) channels_.erase(it);
  }

  void abandon(const std::shared_ptr<grpc::Channel>& channel) {
    std::lock_guard lk(mu_);
    // Entries of abandoned channels that have gone since (their address may be reused).
    std::erase_if(channels_, [](const auto& kv) {
      return kv.second.calls.empty() && kv.second.owner.expired();
    });
    Entry& e = entry_locked(channel);
    e.abandoned = true;
    // Under the lock: a call cannot go (remove) while it is cancelled. TryCancel only queues the
    // call's end; its completions run on the queues' threads.
    for (InFlight* call : e.calls) call->cancel_for_shutdown();
  }

 private:
  struct Entry {
    std::weak_ptr<grpc::Channel> owner;
    std::unordered_set<InFlight*> calls;
    bool abandoned = false;
  };

  Entry& entry_locked(const std::shared_ptr<grpc::Channel>& channel) {
    Entry& e = channels_[channel.get()];
    // A channel at the address of one that went: what was recorded is not its own.
    if (e.calls.empty() && e.owner.lock() != channel) e = Entry{channel, {}, false};
    return e;
  }

  std::mutex mu_;
  std::unordered_map<const grpc::Channel*, Entry> channels_;
};

// A call's place in ChannelCalls, for as long as the call object lives. Declared as the last
// member of the call, so that it goes first, while the context it cancels is still there.
class ChannelCallEntry {
 public:
  ChannelCallEntry() = default;
  ChannelCallEntry(const ChannelCallEntry&) = delete;
  ChannelCallEntry& operator=(const ChannelCallEntry&) = delete;
  ~ChannelCallEntry() {
    if (channel_) ChannelCalls::instance().remove(channel_, call_);
  }
  // True when the channel is abandoned.
  bool add(const std::shared_ptr<grpc::Channel>& channel, InFlight* call) {
    channel_ = channel.get();
    call_ = call;
    return ChannelCalls::instance().add(channel, call);
  }

 private:
  const grpc::Channel* channel_ = nullptr;
  InFlight* call_ = nullptr;
};

}  // namespace

void abandon_calls(const std::shared_ptr<grpc::Channel>& channel) {
  if (channel) ChannelCalls::instance().abandon(channel);
}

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

grpc::ByteBuffer to_byte_buffer(const std::vector<base::SharedBytes>& pieces, std::string tail) {
  std::vector<grpc::Slice> slices;
  for (const base::SharedBytes& piece : pieces) {
    if (piece.empty()) continue;
    auto* held = new base::SharedBytes(piece);
    grpc_slice s = grpc_slice_new_with_user_data(
        const_cast<char*>(held->data()), held->size(),
        [](void* p) { delete static_cast<base::SharedBytes*>(p); }, held);
    slices.emplace_back(s, grpc::Slice::STEAL_REF);
  }
  if (!tail.empty()) {
    auto* owned = new std::string(std::move(tail));
    grpc_slice s = grpc_slice_new_with_user_data(
        owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
    slices.emplace_back(s, grpc::Slice::STEAL_REF);
  }
  if (slices.empty()) slices.emplace_back();
  return grpc::ByteBuffer(slices.data(), slices.size());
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

// One unary call, from its start until its one completion (Finish's) has been delivered.
template <class Handler>
struct UnaryOp final : Completion, InFlight {
  // Also held here, and released after the context's reference (which libgrpc++ drops out of
  // ThreadSanitizer's sight): the channel's last release is then one the tools can order.
  std::shared_ptr<grpc::Channel> channel;
  grpc::ClientContext ctx;
  // In the call's arena: goes before the context, which releases the call.
  std::unique_ptr<grpc::ClientAsyncResponseReader<grpc::ByteBuffer>> reader;
  grpc::ByteBuffer response;
  grpc::Status status;
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  CallsInFlight* calls = nullptr;
  // gRPC's reference, from the start until the completion hands it on.
  std::shared_ptr<UnaryOp> self;
  ChannelCallEntry on_channel;  // last: goes first

  explicit UnaryOp(Handler h)
      : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}

  void cancel_for_shutdown() override { ctx.TryCancel(); }

  // On the queue's thread: hand the result, and the operation itself, to the caller's executor.
  // This thread must never drop the last reference: the handler holds the awaiting coroutine,
  // whose frame must go on its own executor, and the context holds the call and the channel,
  // whose teardown (and, with the last channel, gRPC's own) belongs to their user, not to a
  // thread that serves every call of the process.
  void complete(bool) override {
    calls->finish(this, self, [this] {
      auto ex = work.get_executor();
      asio::post(ex, [op = std::move(self)]() mutable {
        auto slot = asio::get_associated_cancellation_slot(op->handler);
        if (slot.is_connected()) slot.clear();
        auto handler = std::move(op->handler);
        UnaryResult result{std::move(op->status), std::move(op->response), {}};
        if (!result.status.ok()) result.trailers = trailing_metadata(op->ctx);
        op->work.reset();
        std::move(handler)(std::move(result));
      });
    });
  }
};

}  // namespace

asio::awaitable<UnaryResult> unary_call(std::shared_ptr<grpc::Channel> channel, const char* method,
                                        grpc::ByteBuffer request, std::string authorization) {
  auto init = [&](auto handler) {
    using Handler = decltype(handler);
    auto op = std::make_shared<UnaryOp<Handler>>(std::move(handler));
    op->channel = channel;
    op->ctx.AddMetadata("authorization", authorization);
    auto slot = asio::get_associated_cancellation_slot(op->handler);
    if (slot.is_connected()) {
      // TryCancel is thread-safe and harmless after completion.
      slot.assign([weak = std::weak_ptr(op)](asio::cancellation_type) {
        if (auto o = weak.lock()) o->ctx.TryCancel();
      });
    }
    op->calls = &CallsInFlight::of(op->work.get_executor());
    const bool ending = op->calls->add(op.get());
    const bool abandoned = op->on_channel.add(channel, op.get());
    // The request is serialised (its slices referenced) here; nothing of it is kept.
    op->reader.reset(grpc::internal::ClientAsyncResponseReaderHelper::Create<grpc::ByteBuffer>(
        channel.get(), CompletionQueues::instance().pick(),
        grpc::internal::RpcMethod(method, grpc::internal::RpcMethod::NORMAL_RPC), &op->ctx,
        request));
    op->self = op;
    // Cancelled before it starts, the call ends with CANCELLED and sends nothing.
    if (ending || abandoned) op->cancel_for_shutdown();
    {
      HandOver hand_over({static_cast<Completion*>(op.get())});
      op->reader->StartCall();
      op->reader->Finish(&op->response, &op->status, static_cast<Completion*>(op.get()));
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(UnaryResult)>(
      init, asio::use_awaitable);
}

namespace detail {

// One server-streaming call. It keeps itself alive from its start until its last completion
// has come out of its queue; the consumer's ServerStream holds a second reference. Every
// completion runs on the queue's thread, one at a time: the messages go to the sink there as
// they arrive (see MessageSink), and the next read starts from there; only the sink's notes and
// the end go through `queue_` to the reader.
//
// The call's operations: the start, one read at a time, and Finish for the status once the
// read side has ended (past the last message, the sink's kEnough, a cancellation, or the
// context's end). The end is delivered once Finish and every other operation have completed.
class StreamCall final : public InFlight, public std::enable_shared_from_this<StreamCall> {
 public:
  // A note carries nothing; the end comes as eof.
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // The executor is held as outstanding work until the call is done, so a runtime that runs
  // out of other work still delivers the end (and this object's release) before it stops.
  StreamCall(asio::any_io_executor ex, size_t window, std::shared_ptr<MessageSink> sink)
      : executor_(ex),
        work_(asio::prefer(ex, asio::execution::outstanding_work.tracked)),
        queue_(ex, window),
        sink_(std::move(sink)) {}

  void start(std::shared_ptr<grpc::Channel> channel, const char* method,
             const grpc::ByteBuffer& request, const std::string& authorization) {
    channel_ = std::move(channel);
    ctx_.AddMetadata("authorization", authorization);
    const bool ending = calls_.add(this);
    const bool abandoned = on_channel_.add(channel_, this);
    reader_.reset(grpc::internal::ClientAsyncReaderFactory<grpc::ByteBuffer>::Create(
        channel_.get(), CompletionQueues::instance().pick(),
        grpc::internal::RpcMethod(method, grpc::internal::RpcMethod::SERVER_STREAMING), &ctx_,
        request, /*start=*/false, nullptr));
    self_ = shared_from_this();
    pending_ = 2;  // the start and the first read
    // Cancelled before it starts, the call ends with CANCELLED and sends nothing.
    if (ending || abandoned) cancel_for_shutdown();
    {
      HandOver hand_over({&started_step_, &read_step_});
      reader_->StartCall(&started_step_);
      reader_->Read(&incoming_, &read_step_);
    }
  }

  Channel& queue() { return queue_; }
  const grpc::Status& status() const { return status_; }
  // Valid once the end has been delivered (Finish has completed).
  Metadata trailers() const { return trailing_metadata(ctx_); }
  // The reader is gone, or its wait was cancelled: no read starts after the one in progress,
  // whose message no sink takes any more.
  void cancel() {
    stopped_.store(true, std::memory_order_release);
    ctx_.TryCancel();
  }
  bool ended_by_sink() const { return ended_by_sink_.load(std::memory_order_acquire); }

  // The executor no longer runs: as above, so that the call ends without help from it.
  void cancel_for_shutdown() override { cancel(); }

 private:
  // One kind of completion of this call.
  class Step final : public Completion {
   public:
    using Handler = void (StreamCall::*)(bool);
    Step(StreamCall* call, Handler on) : call_(call), on_(on) {}
    void complete(bool ok) override { (call_->*on_)(ok); }

   private:
    StreamCall* const call_;
    const Handler on_;
  };

  void on_started(bool) {
    --pending_;
    end_if_done();
  }

  void on_read(bool ok) {
    --pending_;
    // Past the end, or nothing will take the message.
    if (!ok || stopped_.load(std::memory_order_acquire)) return finish();
    // The message goes to the sink on this thread, and the next read starts from here.
    const auto next = [&] {
      ReadingGrpcBytes reading;
      return sink_->take(incoming_);
    }();
    incoming_.Clear();
    if (next == MessageSink::Next::kEnough) {
      // Delivered now, ahead of the end that on_finished posts: the reader need not wait for the
      // call's teardown. The queue holds at most `window` notes before it (a send that finds it
      // full waits for the reader); a closed one means the reader is gone already.
      ended_by_sink_.store(true, std::memory_order_release);
      if (!queue_.try_send(asio::error::eof)) {
        queue_.async_send(asio::error::eof, [self = shared_from_this()](auto) {});
      }
      ctx_.TryCancel();
      return finish();
    }
    // A full queue holds notes the reader has yet to take, which wake it as well; a closed one
    // means the reader is gone (and the call cancelled).
    if (next == MessageSink::Next::kMoreAndNote) (void)queue_.try_send(boost::system::error_code{});
    // Cancelled while the sink worked (the context may be ending): no read may start.
    if (stopped_.load(std::memory_order_acquire)) return finish();
    ++pending_;
    HandOver hand_over({&read_step_});
    reader_->Read(&incoming_, &read_step_);
  }

  // Asks for the status: the read side has ended, and no read is outstanding.
  void finish() {
    ++pending_;
    HandOver hand_over({&finished_step_});
    reader_->Finish(&status_, &finished_step_);
  }

  void on_finished(bool) {
    --pending_;
    status_in_ = true;
    end_if_done();
  }

  void end_if_done() {
    if (!status_in_ || pending_ > 0) return;
    // Deliver the end from the consumer's executor: the last reference may go with the send's
    // completion, and nothing of this object may be released on the queue's thread (see
    // UnaryOp::complete).
    calls_.finish(this, self_, [this] {
      asio::post(executor_, [self = std::move(self_)] {
        self->queue_.async_send(asio::error::eof, [self](auto) {});
        self->work_ = asio::any_io_executor();
      });
    });
  }

  asio::any_io_executor executor_;
  asio::any_io_executor work_;
  CallsInFlight& calls_ = CallsInFlight::of(executor_);
  std::shared_ptr<grpc::Channel> channel_;  // released after the context's (see UnaryOp)
  grpc::ClientContext ctx_;
  // In the call's arena: goes before the context, which releases the call.
  std::unique_ptr<grpc::ClientAsyncReader<grpc::ByteBuffer>> reader_;
  grpc::ByteBuffer incoming_;
  Channel queue_;
  const std::shared_ptr<MessageSink> sink_;
  std::atomic<bool> stopped_ = false;  // cancelled: no more reads
  std::atomic<bool> ended_by_sink_ = false;
  grpc::Status status_;
  // Touched by the queue's thread only, once started.
  int pending_ = 0;         // operations given to gRPC and not yet completed
  bool status_in_ = false;  // Finish has completed
  Step started_step_{this, &StreamCall::on_started};
  Step read_step_{this, &StreamCall::on_read};
  Step finished_step_{this, &StreamCall::on_finished};
  std::shared_ptr<StreamCall> self_;  // gRPC's reference, until the end is handed on
  ChannelCallEntry on_channel_;        // last: goes first
};

}  // namespace detail

ServerStream ServerStream::open(asio::any_io_executor executor,
                                const std::shared_ptr<grpc::Channel>& channel, const char* method,
                                grpc::ByteBuffer request, const std::string& authorization,
                                std::shared_ptr<MessageSink> sink, size_t window) {
  auto c = std::make_shared<detail::StreamCall>(executor, window, std::move(sink));
  c->start(channel, method, request, authorization);
  return ServerStream(std::move(c));
}

ServerStream& ServerStream::operator=(ServerStream&& other) noexcept {
  if (this != &other) {
    abandon();
    call_ = std::move(other.call_);
    cancelled_ = other.cancelled_;
  }
  return *this;
}

ServerStream::~ServerStream() { abandon(); }

void ServerStream::abandon() {
  if (!call_) return;
  call_->cancel();
  call_->queue().close();
  call_.reset();
}

asio::awaitable<bool> ServerStream::next_note() {
  auto [ec] = co_await call_->queue().async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return true;
  // Cancelled while waiting: the call goes with it.
  if (ec != asio::error::eof) {
    cancelled_ = true;
    call_->cancel();
  }
  co_return false;
}

bool ServerStream::ended_by_sink() const { return !cancelled_ && call_->ended_by_sink(); }

grpc::Status ServerStream::status() const {
  if (cancelled_) return grpc::Status(grpc::StatusCode::CANCELLED, "read cancelled");
  return call_->status();
}

Metadata ServerStream::trailers() const {
  if (cancelled_) return {};
  return call_->trailers();
}

}  // namespace tolv::sdk::grpc_bridge

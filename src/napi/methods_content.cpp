// File content methods: whole-file reads and writes, with text encodings for the text ones.
//
// The encoding steps come first and touch no file: an unsupported name, or text that is not
// valid in its encoding, rejects before any path is resolved.
#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

#include "base/large_buffers.hpp"
#include "base/shared_bytes.hpp"
#include "cache/bundle.hpp"
#include "data/tolv_data.hpp"
#include "ll/tolv_fs.hpp"
#include "ll/tolv_ll.hpp"
#include "napi/encoding.hpp"
#include "napi/methods.hpp"

namespace tolv::napi::methods {

namespace {

napi_value resolve_string(napi_env env, std::string& text) { return js::make_string(env, text); }

// Below this size a copy costs less than the host's bookkeeping of memory it does not own.
constexpr size_t kHandOverBytes = 64 * 1024;

// Bytes of a result that the instance counts as held until this goes.
class HeldCount {
 public:
  HeldCount() = default;
  HeldCount(std::shared_ptr<cache::HeldResults> held, uint64_t bytes)
      : held_(std::move(held)), bytes_(bytes) {
    if (held_) held_->hold(bytes_);
  }
  HeldCount(HeldCount&& o) noexcept : held_(std::move(o.held_)), bytes_(o.bytes_) {}
  HeldCount& operator=(HeldCount&& o) noexcept {
    reset();
    held_ = std::move(o.held_);
    bytes_ = o.bytes_;
    return *this;
  }
  ~HeldCount() { reset(); }

  void reset() {
    if (auto h = std::exchange(held_, nullptr)) h->release(bytes_);
  }

 private:
  std::shared_ptr<cache::HeldResults> held_;
  uint64_t bytes_ = 0;
};

// A whole file's bytes on their way to JavaScript, their count as held, and where that count
// and the allocator's trimming end when JavaScript lets go of them (not on its thread: a cache
// resize or a trim takes milliseconds).
struct FileBytes {
  std::string bytes;
  HeldCount count;
  asio::any_io_executor background;
};

napi_value resolve_buffer(napi_env env, FileBytes& file) {
  napi_value buffer = nullptr;
  if (file.bytes.size() < kHandOverBytes) {
    js::check(env,
              napi_create_buffer_copy(env, file.bytes.size(), file.bytes.data(), nullptr, &buffer),
              "failed to create a Buffer");
    return buffer;
  }
  // A large file is handed over as it is: one more copy of it would touch as much fresh memory
  // again, which costs about as much as the transfer.
  auto owned = std::make_unique<FileBytes>(std::move(file));
  const napi_status st = napi_create_external_buffer(
      env, owned->bytes.size(), owned->bytes.data(),
      [](napi_env, void*, void* hint) {
        std::unique_ptr<FileBytes> f(static_cast<FileBytes*>(hint));
        const size_t capacity = f->bytes.capacity();
        std::string().swap(f->bytes);
        auto account = [count = std::move(f->count), capacity]() mutable {
          count.reset();
          base::freed_large_buffer(capacity);
        };
        if (f->background) {
          asio::post(f->background, std::move(account));
        } else {
          account();
        }
      },
      owned.get(), &buffer);
  if (st != napi_ok) {
    file = std::move(*owned);
    js::check(env, st, "failed to create a Buffer");
  }
  owned.release();
  return buffer;
}

enum class Mode { Write, Append };

// Writes or appends `bytes` at `path` inside the instance's span. The bytes are handed on
// shared, not copied: a write holds them once, as the write log does once it has them.
asio::awaitable<NapiResult<Unit>> put(TaskContext ctx, Mode mode, std::string path,
                                      base::SharedBytes bytes) {
  auto task = mode == Mode::Write ? ctx.file_system->write_file(std::move(path), std::move(bytes))
                                  : ctx.file_system->append_file(std::move(path), std::move(bytes));
  auto done = co_await ctx.in_span(std::move(task));
  if (!done) co_return std::unexpected(to_napi_error(done.error()));
  co_return Unit{};
}

// The bytes `text` stands for in the encoding `name`. UTF-8 text is its own bytes (a JavaScript
// string always converts to valid UTF-8), so it is handed on as it is; any other encoding makes
// its bytes once, and the text goes before they go on.
NapiResult<std::string> encoded(std::string text, const std::optional<std::string>& name) {
  auto enc = encoding::resolve(name);
  if (!enc) return std::unexpected(std::move(enc.error()));
  if (*enc == encoding::Encoding::Utf8) return text;
  auto bytes = encoding::string_to_bytes(text, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string().swap(text);
  return std::string(bytes->begin(), bytes->end());
}

// The captured text and bytes are moved on, not copied: a large write holds no copy of its
// data beyond the one the binding took.
napi_value put_text(MethodCall& call, Mode mode) {
  auto path = call.string_arg(0);
  auto text = call.string_arg(1);
  auto name = call.optional_string_arg(2);
  return call.spawn<Unit>(
      [mode, path = std::move(path), text = std::move(text),
       name = std::move(name)](TaskContext ctx) mutable -> asio::awaitable<NapiResult<Unit>> {
        auto bytes = encoded(std::move(text), name);
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        auto task = put(std::move(ctx), mode, std::move(path), std::move(*bytes));
        co_return co_await std::move(task);
      },
      resolve_undefined);
}

napi_value put_bytes(MethodCall& call, Mode mode) {
  auto path = call.string_arg(0);
  auto data = call.bytes_arg(1);
  return call.spawn<Unit>(
      [mode, path = std::move(path),
       data = std::move(data)](TaskContext ctx) mutable -> asio::awaitable<NapiResult<Unit>> {
        auto task = put(std::move(ctx), mode, std::move(path), std::move(data));
        co_return co_await std::move(task);
      },
      resolve_undefined);
}

}  // namespace

napi_value read_text(MethodCall& call) {
  auto path = call.string_arg(0);
  auto name = call.optional_string_arg(1);
  return call.spawn<std::string>(
      [path = std::move(path),
       name = std::move(name)](TaskContext ctx) -> asio::awaitable<NapiResult<std::string>> {
        // The name first: an unsupported one costs no read.
        auto enc = encoding::resolve(name);
        if (!enc) co_return std::unexpected(std::move(enc.error()));
        auto task = ctx.file_system->read_file(path);
        auto bytes = co_await ctx.in_span(std::move(task));
        if (!bytes) co_return std::unexpected(to_napi_error(bytes.error()));
        const auto* p = reinterpret_cast<const uint8_t*>(bytes->data());
        co_return encoding::bytes_to_string(std::span(p, bytes->size()), *enc);
      },
      resolve_string);
}

napi_value read_bytes(MethodCall& call) {
  auto path = call.string_arg(0);
  return call.spawn<FileBytes>(
      [path = std::move(path)](TaskContext ctx) -> asio::awaitable<NapiResult<FileBytes>> {
        auto task = ctx.file_system->read_file(path);
        auto bytes = co_await ctx.in_span(std::move(task));
        if (!bytes) co_return std::unexpected(to_napi_error(bytes.error()));
        const auto& ll = ctx.file_system->ll();
        // Counted here, before JavaScript can let go of it; small files are copied instead.
        HeldCount count;
        if (bytes->size() >= kHandOverBytes) {
          count = HeldCount(ll->data()->caches().held_results(), bytes->size());
        }
        co_return FileBytes{std::move(*bytes), std::move(count), ll->background_executor()};
      },
      resolve_buffer);
}

napi_value write_text(MethodCall& call) { return put_text(call, Mode::Write); }
napi_value write_bytes(MethodCall& call) { return put_bytes(call, Mode::Write); }
napi_value append_text(MethodCall& call) { return put_text(call, Mode::Append); }
napi_value append_bytes(MethodCall& call) { return put_bytes(call, Mode::Append); }

}  // namespace tolv::napi::methods

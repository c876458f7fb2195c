// Existence, attribute and link queries.
#include <chrono>
#include <cmath>

#include "ll/tolv_fs.hpp"
#include "napi/methods.hpp"

namespace tolv::napi::methods {

namespace {

// The native form of `JsStats`.
struct Stats {
  bool is_file = false;
  bool is_directory = false;
  bool is_symbolic_link = false;
  // Filled from the inode's perm field alone; the kind of the entry travels in the three flags
  // above.
  uint32_t mode = 0;
  // A double because it becomes a JavaScript number: sizes are exact up to 2^53 bytes.
  double size = 0;
  double mtime = 0;
};

// Milliseconds since the epoch with the fraction of a millisecond kept; 0 before the epoch.
double epoch_millis(ll::WallTime t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Split so that both parts convert to double exactly; a present-day count of nanoseconds is
  // beyond 2^53. For 1.00025 s, secs is 1 and nanos is 250000, which gives 1000.25 ms.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000;
}

Stats stats_of(const ll::InodeAttr& a) {
  // The values are matched to the fields of Stats by position. Two flags swapped here or there
  // would still compile, so keep both orders in step.
  return Stats{a.itype == ll::InodeType::File,    a.itype == ll::InodeType::Directory,
               a.itype == ll::InodeType::Symlink, a.perm,
               static_cast<double>(a.size),       epoch_millis(a.mtime)};
}

napi_value resolve_stats(napi_env env, Stats& s) {
  return js::ObjectBuilder(env)
      .set("isFile", js::make_bool(env, s.is_file))
      .set("isDirectory", js::make_bool(env, s.is_directory))
      .set("isSymbolicLink", js::make_bool(env, s.is_symbolic_link))
      .set("mode", js::make_number(env, s.mode))
      .set("size", js::make_number(env, s.size))
      .set("mtime", js::make_number(env, s.mtime))
      .build();
}

napi_value resolve_bool(napi_env env, bool& b) { return js::make_bool(env, b); }
napi_value resolve_string(napi_env env, std::string& s) { return js::make_string(env, s); }

// Shared body of stat and lstat: follow only decides which file system call is made, and the
// attributes are reduced to Stats inside the coroutine, before resolve_stats builds the object.
napi_value stat_with(MethodCall& call, bool follow) {
  auto path = call.string_arg(0);
  return call.spawn<Stats>(
      [follow, path = std::move(path)](TaskContext ctx) -> asio::awaitable<NapiResult<Stats>> {
        // Only the chosen call is made. Both must yield the same awaitable type for the
        // conditional to compile.
        auto task = follow ? ctx.file_system->stat(path) : ctx.file_system->lstat(path);
        auto attr = co_await ctx.in_span(std::move(task));
        if (!attr) co_return std::unexpected(to_napi_error(attr.error()));
        co_return stats_of(*attr);
      },
      resolve_stats);
}

// Selects the call in link_text: Target goes to readlink, Real to realpath.
enum class Link { Target, Real };

napi_value link_text(MethodCall& call, Link which) {
  auto path = call.string_arg(0);
  return call.spawn<std::string>(
      [which, path = std::move(path)](TaskContext ctx) -> asio::awaitable<NapiResult<std::string>> {
        auto task = which == Link::Target ? ctx.file_system->readlink(path)
                                          : ctx.file_system->realpath(path);
        auto text = co_await ctx.in_span(std::move(task));
        if (!text) co_return std::unexpected(to_napi_error(text.error()));
        co_return std::move(*text);
      },
      resolve_string);
}

}  // namespace

napi_value exists(MethodCall& call) {
  // Converted before the spawn, so a failure here is thrown to the caller and does not pass
  // through the fallback below that answers false.
  auto path = call.string_arg(0);
  return call.spawn<bool>(
      [path = std::move(path)](TaskContext ctx) -> asio::awaitable<NapiResult<bool>> {
        auto task = ctx.file_system->exists(path);
        // The awaited result is a plain bool with no error to unwrap, hence no to_napi_error
        // branch as in the other queries.
        const bool found = co_await ctx.in_span(std::move(task));
        co_return found;
      },
      resolve_bool,
      // Whatever fails, the path is not known to exist: `exists` never rejects.
      [](const std::string&, bool) -> NapiResult<bool> { return false; });
}

napi_value stat(MethodCall& call) { return stat_with(call, true); }
napi_value lstat(MethodCall& call) { return stat_with(call, false); }
napi_value readlink(MethodCall& call) { return link_text(call, Link::Target); }
napi_value realpath(MethodCall& call) { return link_text(call, Link::Real); }

}  // namespace tolv::napi::methods

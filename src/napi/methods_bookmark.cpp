// Bookmark methods and the multiplayer peer count.
#include "ll/tolv_fs.hpp"
#include "napi/config_rules.hpp"
#include "napi/methods.hpp"

namespace tolv::napi::methods {

namespace {

// Builds the array in the order of the vector, and an empty vector gives an empty array. The
// length is fixed up front and every index below it is then filled, so a finished array has no
// holes.
napi_value resolve_names(napi_env env, std::vector<std::string>& names) {
  napi_value array = nullptr;
  js::check(env, napi_create_array_with_length(env, names.size(), &array),
            "failed to create an array");
  for (size_t i = 0; i < names.size(); ++i) {
    js::check(
        env, napi_set_element(env, array, static_cast<uint32_t>(i), js::make_string(env, names[i])),
        "failed to fill an array");
  }
  return array;
}

// A JavaScript number holds every 32-bit unsigned value exactly, so no count is rounded.
napi_value resolve_count(napi_env env, uint32_t& count) { return js::make_number(env, count); }

}  // namespace

// The organisation comes from the task context and not from the caller, who names only the
// repository and the bookmark.
napi_value create_bookmark(MethodCall& call) {
  auto repo = call.string_arg(0);
  auto name = call.string_arg(1);
  return call.spawn<Unit>(
      [repo = std::move(repo),
       name = std::move(name)](TaskContext ctx) -> asio::awaitable<NapiResult<Unit>> {
        auto task = ctx.file_system->create_bookmark(ctx.org, repo, name);
        auto done = co_await ctx.in_span(std::move(task));
        if (!done) co_return std::unexpected(to_napi_error(done.error()));
        co_return Unit{};
      },
      resolve_undefined);
}

napi_value move_bookmark(MethodCall& call) {
  auto repo = call.string_arg(0);
  auto name = call.string_arg(1);
  auto change_id = call.string_arg(2);
  return call.spawn<Unit>(
      [repo = std::move(repo), name = std::move(name),
       change_id = std::move(change_id)](TaskContext ctx) -> asio::awaitable<NapiResult<Unit>> {
        // The same check and message as the change methods' change ids.
        auto rev = parse_revision(std::nullopt, change_id);
        if (!rev) co_return std::unexpected(std::move(rev.error()));
        // The outer dereference opens the checked result, the inner one the optional target. That
        // optional is empty when neither a bookmark nor a change id was given, the case
        // required_revision rejects in methods_change.cpp; here a change id is always passed.
        auto task = ctx.file_system->move_bookmark(ctx.org, repo, name, std::move(**rev));
        auto done = co_await ctx.in_span(std::move(task));
        if (!done) co_return std::unexpected(to_napi_error(done.error()));
        co_return Unit{};
      },
      resolve_undefined);
}

napi_value list_bookmarks(MethodCall& call) {
  auto repo = call.string_arg(0);
  using Names = std::vector<std::string>;
  return call.spawn<Names>(
      [repo = std::move(repo)](TaskContext ctx) -> asio::awaitable<NapiResult<Names>> {
        auto task = ctx.file_system->list_bookmarks(ctx.org, repo);
        auto names = co_await ctx.in_span(std::move(task));
        if (!names) co_return std::unexpected(to_napi_error(names.error()));
        // The move is needed because the vector sits inside the result object; without it the
        // whole list would be copied.
        co_return std::move(*names);
      },
      resolve_names);
}

napi_value mp_peer_count(MethodCall& call) {
  auto repo = call.string_arg(0);
  return call.spawn<uint32_t>(
      [repo = std::move(repo)](TaskContext ctx) -> asio::awaitable<NapiResult<uint32_t>> {
        // Never fails: a repository without state (unknown, or not opened yet) counts 0.
        auto task = ctx.file_system->mp_peer_count(ctx.org, repo);
        // The awaited value is the bare count and not a result that may hold an error, so there is
        // no error branch as in the other methods.
        const uint32_t count = co_await ctx.in_span(std::move(task));
        co_return count;
      },
      resolve_count);
}

}  // namespace tolv::napi::methods

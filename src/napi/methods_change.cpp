// Change methods of a repository of the instance's organisation.
//
// Ids are written as text on the method runtime; the result objects are built from the texts
// on the JavaScript thread.
#include "ll/tolv_fs.hpp"
#include "napi/config_rules.hpp"
#include "napi/methods.hpp"

namespace tolv::napi::methods {

namespace {

// `JsChangeInfo`, and the element of `listChanges`.
struct ChangeInfo {
  std::string change_id;
  std::string commit_oid;
};

// Shared by resolve_change_info and resolve_change_list, so a single change and a list element
// always have the same shape. A key changed here changes for both.
napi_value change_info_object(napi_env env, const ChangeInfo& info) {
  return js::ObjectBuilder(env)
      .set("changeId", js::make_string(env, info.change_id))
      .set("commitOid", js::make_string(env, info.commit_oid))
      .build();
}

// Serves new_change and edit_change, which both hand over the id as text. The key is changeOid
// here, while change_info_object uses changeId.
napi_value resolve_change_oid(napi_env env, std::string& change_oid) {
  return js::ObjectBuilder(env).set("changeOid", js::make_string(env, change_oid)).build();
}

napi_value resolve_change_info(napi_env env, ChangeInfo& info) {
  return change_info_object(env, info);
}

// Keeps the order of the list; an empty list gives an empty array, not null or undefined.
napi_value resolve_change_list(napi_env env, std::vector<ChangeInfo>& list) {
  napi_value array = nullptr;
  js::check(env, napi_create_array_with_length(env, list.size(), &array),
            "failed to create an array");
  for (size_t i = 0; i < list.size(); ++i) {
    js::check(
        env,
        napi_set_element(env, array, static_cast<uint32_t>(i), change_info_object(env, list[i])),
        "failed to fill an array");
  }
  return array;
}

// The revision of `newChange` and `editChange`: the binding's own checks, made before anything
// reaches the inode layer. There is no default revision.
NapiResult<base::RevTarget> required_revision(std::optional<std::string> bookmark,
                                              std::optional<std::string> change_id) {
  auto rev = parse_revision(std::move(bookmark), std::move(change_id));
  // Three outcomes are told apart: an error from parsing, a success with no target, and a success
  // with a target. This line passes the first on unchanged, since it is already a NapiError.
  if (!rev) return std::unexpected(std::move(rev.error()));
  // With both arguments left out, parsing succeeds but yields an empty optional. It has to be
  // caught here, because the return below dereferences it.
  if (!*rev) return std::unexpected(NapiError::generic("specify either bookmark or changeId"));
  return std::move(**rev);
}

}  // namespace

napi_value new_change(MethodCall& call) {
  auto repo = call.string_arg(0);
  auto bookmark = call.optional_string_arg(1);
  auto change_id = call.optional_string_arg(2);
  auto message = call.optional_string_arg(3);
  return call.spawn<std::string>(
      [repo = std::move(repo), bookmark = std::move(bookmark), change_id = std::move(change_id),
       message = std::move(message)](TaskContext ctx) -> asio::awaitable<NapiResult<std::string>> {
        // The lambda is not mutable, so its captures are const and the two optionals are copied
        // into the call.
        auto rev = required_revision(bookmark, change_id);
        if (!rev) co_return std::unexpected(std::move(rev.error()));
        // The message stays optional all the way: when the caller gave none, an empty optional is
        // passed on, not an empty string.
        auto task = ctx.file_system->new_change(ctx.org, repo, std::move(*rev), message);
        auto id = co_await ctx.in_span(std::move(task));
        if (!id) co_return std::unexpected(to_napi_error(id.error()));
        co_return id->to_string();
      },
      resolve_change_oid);
}

napi_value edit_change(MethodCall& call) {
  auto repo = call.string_arg(0);
  auto bookmark = call.optional_string_arg(1);
  auto change_id = call.optional_string_arg(2);
  // Leaving the argument out means the same as passing false.
  const bool multiplayer = call.optional_bool_arg(3).value_or(false);
  return call.spawn<std::string>(
      [repo = std::move(repo), bookmark = std::move(bookmark), change_id = std::move(change_id),
       multiplayer](TaskContext ctx) -> asio::awaitable<NapiResult<std::string>> {
        auto rev = required_revision(bookmark, change_id);
        if (!rev) co_return std::unexpected(std::move(rev.error()));
        // Differs from new_change only in the call made and in passing the multiplayer flag where
        // that one passes a message; the revision rules and the result object are the same.
        auto task = ctx.file_system->edit_change(ctx.org, repo, std::move(*rev), multiplayer);
        auto id = co_await ctx.in_span(std::move(task));
        if (!id) co_return std::unexpected(to_napi_error(id.error()));
        co_return id->to_string();
      },
      resolve_change_oid);
}

napi_value current_change(MethodCall& call) {
  auto repo = call.string_arg(0);
  return call.spawn<ChangeInfo>(
      [repo = std::move(repo)](TaskContext ctx) -> asio::awaitable<NapiResult<ChangeInfo>> {
        auto task = ctx.file_system->current_change(ctx.org, repo);
        auto ids = co_await ctx.in_span(std::move(task));
        if (!ids) co_return std::unexpected(to_napi_error(ids.error()));
        // The pair's order matters: first is the change id, second the commit id. Both are turned
        // into text here, so the resolver handles strings only.
        co_return ChangeInfo{ids->first.to_string(), ids->second.to_string()};
      },
      resolve_change_info);
}

napi_value list_changes(MethodCall& call) {
  auto repo = call.string_arg(0);
  auto limit = call.optional_number_arg(1);
  using List = std::vector<ChangeInfo>;
  return call.spawn<List>(
      [repo = std::move(repo), limit](TaskContext ctx) -> asio::awaitable<NapiResult<List>> {
        // Used only when no limit was given. The test below is for presence, not value, so a limit
        // of 0 is not replaced by 50.
        uint64_t take = 50;
        if (limit) {
          // The limit arrives as a floating-point number and is converted inside the operation, so
          // a value that to_u64 refuses fails the asynchronous result before the file system is
          // asked. A limit of 10 gives a take of 10.
          auto n = to_u64("limit", *limit);
          if (!n) co_return std::unexpected(std::move(n.error()));
          take = *n;
        }
        auto task = ctx.file_system->list_changes(ctx.org, repo, take);
        auto changes = co_await ctx.in_span(std::move(task));
        if (!changes) co_return std::unexpected(to_napi_error(changes.error()));
        List out;
        out.reserve(changes->size());
        for (auto& c : *changes) {
          // The ids are already text here, unlike in current_change, so they are moved out of the
          // result. Its elements must not be read after this loop.
          out.push_back(ChangeInfo{std::move(c.change_id), std::move(c.commit_oid)});
        }
        co_return out;
      },
      resolve_change_list);
}

}  // namespace tolv::napi::methods

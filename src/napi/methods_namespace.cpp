// Namespace methods: making, removing, copying, moving and linking entries.
#include <cerrno>

#include "base/text.hpp"
#include "ll/tolv_fs.hpp"
#include "napi/methods.hpp"

namespace tolv::napi::methods {

namespace {

using errors::FsError;
using errors::LlError;

// A move's failure in words where the inode layer gives only an error number: the refusal of a
// directory moved into itself (a destination inside the source), and of a move to another
// repository, name both paths as given.
asio::awaitable<ll::FsResult<void>> explained_move(asio::awaitable<ll::FsResult<void>> task,
                                                   std::string from, std::string to) {
  auto moved = co_await std::move(task);
  if (moved) co_return moved;
  const auto* ll = moved.error().get_if<LlError>();
  const auto* posix = ll ? ll->get_if<LlError::Posix>() : nullptr;
  if (!posix || !posix->what.empty()) co_return moved;
  if (posix->errno_value == EINVAL) {
    co_return std::unexpected(FsError(LlError(
        LlError::Posix{EINVAL, "cannot move " + base::quoted_path(from) +
                                   " into itself: " + base::quoted_path(to) + " lies inside it"})));
  }
  if (posix->errno_value == EXDEV) {
    co_return std::unexpected(FsError(LlError(LlError::Posix{
        EXDEV, "cannot move " + base::quoted_path(from) + " to " + base::quoted_path(to) +
                   ": a move stays within one repository (copy, then remove, instead)"})));
  }
  co_return moved;
}

// Spawns `op(file_system)` (an awaitable of `FsResult<void>`) inside the instance's span and
// resolves with undefined.
template <class Op>
napi_value run_void(MethodCall& call, Op op) {
  return call.spawn<Unit>(
      [op = std::move(op)](TaskContext ctx) -> asio::awaitable<NapiResult<Unit>> {
        auto task = op(*ctx.file_system);
        auto done = co_await ctx.in_span(std::move(task));
        if (!done) co_return std::unexpected(to_napi_error(done.error()));
        co_return Unit{};
      },
      resolve_undefined);
}

}  // namespace

napi_value mkdir(MethodCall& call) {
  auto path = call.string_arg(0);
  const bool recursive = call.optional_bool_arg(1).value_or(false);
  return run_void(call, [path = std::move(path), recursive](FileSystem& fs) {
    return fs.mkdir(path, recursive);
  });
}

napi_value rm(MethodCall& call) {
  auto path = call.string_arg(0);
  const bool recursive = call.optional_bool_arg(1).value_or(false);
  const bool force = call.optional_bool_arg(2).value_or(false);
  return run_void(call, [path = std::move(path), recursive, force](FileSystem& fs) {
    return fs.rm(path, recursive, force);
  });
}

napi_value cp(MethodCall& call) {
  auto src = call.string_arg(0);
  auto dest = call.string_arg(1);
  const bool recursive = call.optional_bool_arg(2).value_or(false);
  return run_void(call, [src = std::move(src), dest = std::move(dest), recursive](FileSystem& fs) {
    return fs.cp(src, dest, recursive);
  });
}

napi_value mv(MethodCall& call) {
  auto src = call.string_arg(0);
  auto dest = call.string_arg(1);
  return run_void(call, [src = std::move(src), dest = std::move(dest)](FileSystem& fs) {
    return explained_move(fs.mv(src, dest), src, dest);
  });
}

napi_value symlink(MethodCall& call) {
  auto target = call.string_arg(0);
  auto path = call.string_arg(1);
  return run_void(call, [target = std::move(target), path = std::move(path)](FileSystem& fs) {
    return fs.symlink(target, path);
  });
}

napi_value link(MethodCall& call) {
  // Both are converted (a non-string throws) and neither is looked at.
  auto existing = call.string_arg(0);
  auto new_path = call.string_arg(1);
  return run_void(call, [existing = std::move(existing), new_path = std::move(new_path)](
                            FileSystem& fs) { return fs.link(existing, new_path); });
}

}  // namespace tolv::napi::methods

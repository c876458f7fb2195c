// Attribute-setting methods.
#include "ll/tolv_fs.hpp"
#include "napi/config_rules.hpp"
#include "napi/methods.hpp"

namespace tolv::napi::methods {

// The mode is passed on exactly as converted, with no masking or range check in this body. What
// the file system refuses comes back as its own error, turned into a NapiError by to_napi_error.
napi_value chmod(MethodCall& call) {
  auto path = call.string_arg(0);
  const uint32_t mode = call.uint32_arg(1);
  return call.spawn<Unit>(
      [path = std::move(path), mode](TaskContext ctx) -> asio::awaitable<NapiResult<Unit>> {
        auto task = ctx.file_system->chmod(path, mode);
        auto done = co_await ctx.in_span(std::move(task));
        if (!done) co_return std::unexpected(to_napi_error(done.error()));
        co_return Unit{};
      },
      resolve_undefined);
}

// The two times arrive as plain numbers and become time points only inside the operation. An
// argument that is no number therefore throws synchronously, while a number that cannot be
// converted fails the asynchronous result.
napi_value utimes(MethodCall& call) {
  auto path = call.string_arg(0);
  const double atime_ms = call.number_arg(1);
  const double mtime_ms = call.number_arg(2);
  return call.spawn<Unit>(
      [path = std::move(path), atime_ms,
       mtime_ms](TaskContext ctx) -> asio::awaitable<NapiResult<Unit>> {
        // Both times are checked before the path is looked at.
        auto atime = system_time_from_epoch_millis(atime_ms);
        if (!atime) co_return std::unexpected(std::move(atime.error()));
        auto mtime = system_time_from_epoch_millis(mtime_ms);
        if (!mtime) co_return std::unexpected(std::move(mtime.error()));
        // The inode layer keeps the modification time, the one that stat reports.
        auto task = ctx.file_system->utimes(path, *atime, *mtime);
        auto done = co_await ctx.in_span(std::move(task));
        if (!done) co_return std::unexpected(to_napi_error(done.error()));
        co_return Unit{};
      },
      resolve_undefined);
}

}  // namespace tolv::napi::methods

#include "napi/file_system_factory.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "ll/tolv_fs.hpp"
#include "napi/runtimes.hpp"
#include "runtime/span_executor.hpp"

namespace tolv::napi {

namespace {

// TOLV_MP_SILENCE_LIMIT_MS: how long a multiplayer connection may stay silent before it is
// ended, in milliseconds (100 to 600000), for tests that cannot wait the default 30 s. Read once
// per instance, on the JavaScript thread; any other value means the default.
std::optional<std::chrono::milliseconds> mp_silence_limit_from_environment() {
  const char* v = std::getenv("TOLV_MP_SILENCE_LIMIT_MS");
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long ms = std::strtoll(v, &end, 10);
  if (errno != 0 || *end != '\0' || ms < 100 || ms > 600000) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

NapiResult<std::shared_ptr<FileSystem>> create_file_system(
    base::FsConfig config, runtime::Runtime& binding, const runtime::trace::Span& span,
    std::shared_ptr<storage::WalKeepScope> wal_keep_scope) {
  auto own = [&span](boost::asio::any_io_executor ex) {
    return span ? runtime::trace::with_span(std::move(ex), span) : ex;
  };
  ll::LlOptions options;
  options.data.executor = own(binding.executor());
  options.mp_silence_limit = mp_silence_limit_from_environment();
  options.wal_keep_scope = std::move(wal_keep_scope);
  // Prefetch walks, which method calls start, belong on the method runtime.
  with_method_executor(
      [&](boost::asio::any_io_executor ex) { options.method_executor = own(std::move(ex)); });
  try {
    auto task = ll::TolvFs::create(std::move(config), std::move(options));
    // Inside the instance's span, so that what the construction reports (an organisation whose
    // configuration is refused) reaches the instance's log callback.
    auto fs = runtime::block_on(own(binding.executor()), std::move(task));
    if (!fs) return std::unexpected(to_napi_error(fs.error()));
    return std::shared_ptr<FileSystem>(std::move(*fs));
  } catch (const std::exception& e) {
    return std::unexpected(NapiError::generic(std::string("internal error: ") + e.what()));
  }
}

}  // namespace tolv::napi

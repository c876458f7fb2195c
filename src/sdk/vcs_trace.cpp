// VCS client tracing over the runtime's tracing core.
#include "sdk/vcs_trace.hpp"

namespace tolv::sdk::vcs_trace {

void warn_retry(GrpcCode code, std::chrono::nanoseconds delay) {
  if (!trace::enabled(trace::Level::Warn)) return;
  // The status message is not logged: it may quote what the request carried.
  const std::string_view description = grpc_code_description(code);
  trace::event(
      trace::Level::Warn, kRetryTarget, "retrying gRPC call after transient error",
      {trace::field("grpc_code", description), trace::field("retry_after", trace::debug(delay))});
}

}  // namespace tolv::sdk::vcs_trace

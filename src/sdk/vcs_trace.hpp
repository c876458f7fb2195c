// Tracing of the VCS client: one DEBUG span per operation (target tolv_dev::client::vcs), the
// DEBUG failure event with the field `error`, and the WARN retry event (target
// tolv_dev::client::retry). Kept in one place so that the operations only say what to record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string_view>
#include <utility>

#include "runtime/span_executor.hpp"
#include "runtime/trace.hpp"
#include "sdk/grpc_status.hpp"
#include "sdk/sdk_error.hpp"

namespace tolv::sdk::vcs_trace {

namespace trace = runtime::trace;

inline constexpr std::string_view kVcsTarget = "tolv_dev::client::vcs";
inline constexpr std::string_view kRetryTarget = "tolv_dev::client::retry";

// The DEBUG span of one client operation, a child of the current span.
inline trace::Span op_span(std::string_view name, trace::Fields fields) {
  return trace::span(trace::Level::Debug, kVcsTarget, name, fields);
}

// Runs `body` inside `span`; when it yields an error, emits the DEBUG event with the field
// `error` (the error's debug form) inside that span.
template <class T>
boost::asio::awaitable<std::expected<T, VcsError>> traced(
    trace::Span span, boost::asio::awaitable<std::expected<T, VcsError>> body) {
  auto result = co_await trace::instrument(span, std::move(body));
  if (!result) {
    trace::event_in(span, trace::Level::Debug, kVcsTarget, "",
                    {trace::field("error", trace::debug(result.error()))});
  }
  co_return result;
}

// WARN "retrying gRPC call after transient error" with grpc_code (the code's description) and
// retry_after (the delay's text form), in the current span.
void warn_retry(GrpcCode code, std::chrono::nanoseconds delay);

}  // namespace tolv::sdk::vcs_trace

/*
 * Turns the exception that ended a task into a JoinError, and renders that error as a sentence or
 * in debug form.
 */
#include "runtime/join_set.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tolv::runtime {

std::string JoinError::display() const {
  if (kind == Kind::Cancelled) return "task was cancelled";
  if (message.empty()) return "task panicked";
  return "task panicked: " + message;
}

void JoinError::debug_fmt(base::DebugWriter& w) const {
  if (kind == Kind::Cancelled) {
    w.raw("JoinError::Cancelled");
  } else {
    w.tuple("JoinError::Panicked").field(message).finish();
  }
}

JoinError JoinError::from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    // A cancelled wait throws operation_aborted, so only this code counts as Cancelled;
    // connection_reset, for instance, becomes Panicked with its text.
    if (err.code() == asio::error::operation_aborted) return {Kind::Cancelled, ""};
    return {Kind::Panicked, err.what()};
  } catch (const std::exception& err) {
    return {Kind::Panicked, err.what()};
  } catch (...) {
    return {Kind::Panicked, ""};
  }
}

}  // namespace tolv::runtime

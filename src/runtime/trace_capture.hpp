// A layer that records every span and event, for tests.
//
// Tests of any layer use it to check what the code logs: `global_capture()` installs a
// process-wide subscriber made of one CaptureLayer on first use (GoogleTest runs each test in
// its own process under CTest, so this does not leak between tests), and `clear()` forgets
// what was recorded so far.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/trace.hpp"

namespace tolv::runtime::trace {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  RecordedFields fields;
  // Names of the enclosing spans, innermost first.
  std::vector<std::string> spans;

  const FieldValue* field(std::string_view name) const;
  // "WARN tolv_dev::x: message { a: 1, b: \"t\" } in [inner, outer]"
  std::string text() const;
};

struct CapturedSpan {
  Level level;
  std::string target;
  std::string name;
  RecordedFields fields;
  std::string parent;  // the parent's name, "" for a root span
};

class CaptureLayer : public Layer {
 public:
  void on_new_span(const SpanData& span) override;
  void on_event(const EventView& event) override;

  std::vector<CapturedEvent> events() const;
  std::vector<CapturedSpan> spans() const;
  // The recorded events whose message is `message`.
  std::vector<CapturedEvent> events_with_message(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;
  std::vector<CapturedSpan> spans_;
};

// The process-wide capture layer, installing a subscriber of it alone on first use. Throws
// std::logic_error when another subscriber was installed first.
std::shared_ptr<CaptureLayer> global_capture();

}  // namespace tolv::runtime::trace

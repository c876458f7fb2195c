// The context the data layer attaches to a failed client call: which operation, on what.
//
//   SdkContext        "{op} on {resource}"           SdkContext { op: "...", resource: "..." }
//   ErrorWithContext  "{op} on {resource}: {source}" ErrorWithContext { context: ..., source: ... }
#pragma once

#include <string>
#include <utility>

#include "base/debug_form.hpp"
#include "sdk/sdk_error.hpp"

namespace tolv::errors {

class SdkContext {
 public:
  // `op` names the client operation ("get_commit", "list_repos", "vcs_channel"); `resource`
  // what it acted on ("{org}/{repo}", "prefix={prefix}", "{from} -> {to}").
  SdkContext(std::string op, std::string resource)
      : op_(std::move(op)), resource_(std::move(resource)) {}

  const std::string& op() const { return op_; }
  const std::string& resource() const { return resource_; }

  std::string to_string() const { return op_ + " on " + resource_; }
  void debug_fmt(base::DebugWriter& w) const {
    w.record("SdkContext").field("op", op_).field("resource", resource_).finish();
  }

 private:
  std::string op_;
  std::string resource_;
};

struct ErrorWithContext {
  SdkContext context;
  sdk::SdkError source;

  std::string to_string() const { return context.to_string() + ": " + source.to_string(); }
  void debug_fmt(base::DebugWriter& w) const {
    w.record("ErrorWithContext").field("context", context).field("source", source).finish();
  }
};

}  // namespace tolv::errors

// The failure of decoding a JSON answer body: where in the document, and why.
#pragma once

#include <string>
#include <utility>

#include "base/debug_form.hpp"

namespace tolv::sdk {

// A body that is not the JSON expected.
class JsonDecodeError {
 public:
  JsonDecodeError(std::string path, std::string message)
      : path_(std::move(path)), message_(std::move(message)) {}

  // Where decoding failed: "." for the document, else like "repos[0].created_at".
  const std::string& path() const { return path_; }
  // The reader's message, ending with " at line {l} column {c}".
  const std::string& message() const { return message_; }

  // "JSON deserialization error at path '{path}': {message}"
  std::string to_string() const;
  void debug_fmt(base::DebugWriter& w) const;

 private:
  std::string path_;
  std::string message_;
};

}  // namespace tolv::sdk

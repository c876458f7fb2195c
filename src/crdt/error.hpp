// The error type of the CRDT layer: why an update, state vector or protocol frame was refused.
//
// Every decoder of outside bytes returns one of these instead of throwing or aborting; when an
// update is refused the document is left exactly as it was.
#pragma once

#include <string>

namespace tolv::crdt {

class CrdtError {
 public:
  enum class Kind {
    Malformed,  // the bytes are not a valid encoding (truncated, bad tag, impossible ids)
    TooLarge,   // accepted, the input would grow held state past a fixed bound
  };

  CrdtError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static CrdtError malformed(std::string message) { return {Kind::Malformed, std::move(message)}; }
  static CrdtError too_large(std::string message) { return {Kind::TooLarge, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "malformed update: unexpected end of data", "update too large: ..."
  std::string display() const {
    return (kind_ == Kind::Malformed ? "malformed input: " : "input too large: ") + message_;
  }

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace tolv::crdt

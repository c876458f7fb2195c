// Bytes that several holders share without copying them: a file's content on its way from the
// binding through the write log to the wire, where each step would otherwise make a copy as
// large as the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/large_buffers.hpp"

namespace tolv::base {

// Immutable bytes and what keeps them alive. Copies share the bytes; nobody changes them while
// any holder has them (an owner that could change its storage lends out bytes it no longer
// touches, as the write log does with a buffer it copies before its next change).
class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes `bytes` over without copying them.
  SharedBytes(std::string bytes)  // NOLINT(google-explicit-constructor): a string is its bytes
  {
    if (bytes.empty()) return;
    auto owned = share_large(std::move(bytes));
    view_ = *owned;
    owner_ = std::move(owned);
  }
  // A copy of `text` (for literals).
  SharedBytes(const char* text)  // NOLINT(google-explicit-constructor)
      : SharedBytes(std::string(text)) {}
  // `view`, which `owner` keeps alive and unchanged.
  SharedBytes(std::shared_ptr<const void> owner, std::string_view view)
      : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const { return view_; }
  std::span<const uint8_t> span() const {
    return {reinterpret_cast<const uint8_t*>(view_.data()), view_.size()};
  }
  const char* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

}  // namespace tolv::base

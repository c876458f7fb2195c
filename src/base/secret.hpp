// A secret text (an API key or a session token) whose bytes are overwritten with zeros before
// its memory is released, and which never shows its content in a debug form.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/debug_form.hpp"

namespace tolv::base {

namespace detail {
// Overwrites a secret's buffer with zeros, then frees it.
struct SecretWiper {
  size_t size = 0;
  void operator()(char* p) const;
};
}  // namespace detail

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  SecretString(const SecretString& other) : SecretString(other.expose()) {}
  SecretString& operator=(const SecretString& other);
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  ~SecretString() = default;

  // The secret itself; never log or display it.
  std::string_view expose() const { return {data_.get(), size_}; }
  bool empty() const { return size_ == 0; }

  // Debug form: "[REDACTED]" whatever the content.
  void debug_fmt(DebugWriter& w) const { w.raw("[REDACTED]"); }

  // Seam for tests: called with the buffer just after it was wiped and before it is freed.
  inline static void (*on_wiped_for_test)(const char* data, size_t size) = nullptr;

 private:
  std::unique_ptr<char[], detail::SecretWiper> data_;
  size_t size_ = 0;
};

}  // namespace tolv::base

// Wiping storage for secret texts.
#include "base/secret.hpp"

#include <cstring>
#include <string.h>

namespace tolv::base {

SecretString::SecretString(std::string_view text)
    : data_(new char[text.size() ? text.size() : 1], detail::SecretWiper{text.size()}), size_(text.size()) {
  if (!text.empty()) std::memcpy(data_.get(), text.data(), text.size());
}

SecretString& SecretString::operator=(const SecretString& other) {
  // The copy is complete before the move replaces anything, so a failed allocation leaves this
  // object unchanged; the move then wipes the old buffer.
  if (this != &other) *this = SecretString(other.expose());
  return *this;
}

void detail::SecretWiper::operator()(char* p) const {
  // A plain memset just before delete[] could be optimised away as a dead store.
  explicit_bzero(p, size);
  if (SecretString::on_wiped_for_test) SecretString::on_wiped_for_test(p, size);
  delete[] p;
}

}  // namespace tolv::base

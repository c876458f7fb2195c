// A 64-bit checksum of byte strings for the disk tier's records.
//
// Four-lane multiply-rotate hashing in the manner of the common 64-bit checksum functions: fast
// enough to verify every megabyte read back from disk, and sensitive to every bit, to torn
// writes and to reordered blocks. Not a cryptographic hash: it guards against damage, not
// against an adversary who can write the cache directory (which is private to the user).
#pragma once

#include <cstdint>
#include <string_view>

namespace tolv::cache {

class Checksum64 {
 public:
  explicit Checksum64(uint64_t seed = 0);
  // Feeds more bytes; the result depends only on the concatenation of everything fed.
  void update(std::string_view bytes);
  uint64_t digest() const;

 private:
  void consume_stripe(const unsigned char* p);
  uint64_t lanes_[4];
  unsigned char buffer_[32];
  size_t buffered_ = 0;
  uint64_t total_ = 0;
  uint64_t seed_;
};

inline uint64_t checksum64(std::string_view bytes) {
  Checksum64 c;
  c.update(bytes);
  return c.digest();
}

}  // namespace tolv::cache

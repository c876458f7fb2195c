// The seam between the write log and the inode layer.
//
// The write log sits below the inode layer and reaches it only through `WalInodeLayer`, an
// interface that the inode layer (`TolvLL`) implements, held weakly so that the write log never
// keeps the inode layer alive:
// - `stored_oid` and `read_full_blob` load a file's current content when its buffer is made;
// - `flush_stored_content` carries a buffer's bytes through the mutation road and answers the
//   new content's object id;
// - `acquire_inode` and `release_inode` count the references of `InodeGuard`, which keeps an
//   inode in the inode table while its buffer holds unstored bytes.
//
// `WalBackend` wraps the weak reference: each call upgrades it for its own length and fails with
// the internal fault "TolvLL dropped before WAL backend call" when the inode layer is gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "base/ids.hpp"
#include "base/shared_bytes.hpp"
#include "errors/ll_error.hpp"
#include "errors/wal_flush_error.hpp"

namespace tolv::storage {

class WalInodeLayer {
 public:
  virtual ~WalInodeLayer() = default;

  // The object id recorded for the content of file inode `addr` (all zero when none).
  virtual boost::asio::awaitable<std::expected<base::CommitId, errors::LlError>> stored_oid(
      uint64_t addr) = 0;
  // The whole current content of file inode `addr`.
  virtual boost::asio::awaitable<std::expected<std::vector<uint8_t>, errors::LlError>>
  read_full_blob(uint64_t addr) = 0;
  // Stores `bytes` as the whole new content of file inode `addr`; answers its object id.
  virtual boost::asio::awaitable<std::expected<base::CommitId, errors::LlError>>
  flush_stored_content(uint64_t addr, base::SharedBytes bytes) = 0;

  // Counts one more reference to inode `addr` when the inode table holds it. Called while the
  // write log holds the entry's lock: it must not call back into the write log.
  virtual void acquire_inode(uint64_t addr) = 0;
  // Drops one reference; at zero the inode layer may evict the inode.
  virtual void release_inode(uint64_t addr) = 0;
};

// One counted reference to an inode. Move-only. Made with a weak reference to the inode layer,
// which it upgrades only to count: when the inode layer is gone, neither making nor dropping a
// guard does anything.
class InodeGuard {
 public:
  static InodeGuard from_weak(std::weak_ptr<WalInodeLayer> layer, uint64_t addr) {
    if (auto ll = layer.lock()) ll->acquire_inode(addr);
    return InodeGuard(std::move(layer), addr);
  }
  InodeGuard(InodeGuard&& o) noexcept
      : layer_(std::move(o.layer_)), addr_(o.addr_), live_(o.live_) {
    o.live_ = false;
  }
  InodeGuard& operator=(InodeGuard&& o) noexcept {
    if (this != &o) {
      reset();
      layer_ = std::move(o.layer_);
      addr_ = o.addr_;
      live_ = std::exchange(o.live_, false);
    }
    return *this;
  }
  InodeGuard(const InodeGuard&) = delete;
  InodeGuard& operator=(const InodeGuard&) = delete;
  ~InodeGuard() { reset(); }

  uint64_t addr() const { return addr_; }

 private:
  InodeGuard(std::weak_ptr<WalInodeLayer> layer, uint64_t addr)
      : layer_(std::move(layer)), addr_(addr), live_(true) {}
  void reset() {
    if (!live_) return;
    live_ = false;
    if (auto ll = layer_.lock()) ll->release_inode(addr_);
  }

  std::weak_ptr<WalInodeLayer> layer_;
  uint64_t addr_ = 0;
  bool live_ = false;
};

class WalBackend {
 public:
  explicit WalBackend(std::weak_ptr<WalInodeLayer> layer) : layer_(std::move(layer)) {}

  struct Loaded {
    base::CommitId oid;
    std::vector<uint8_t> bytes;
  };
  // The recorded object id and the whole current content of file inode `addr` (no content
  // without `with_bytes`).
  boost::asio::awaitable<std::expected<Loaded, errors::WalFlushError>> load(
      uint64_t addr, bool with_bytes = true) const;
  // Stores `bytes` through the inode layer; answers the new object id.
  boost::asio::awaitable<std::expected<base::CommitId, errors::WalFlushError>> flush(
      uint64_t addr, base::SharedBytes bytes) const;

  const std::weak_ptr<WalInodeLayer>& layer() const { return layer_; }

 private:
  std::weak_ptr<WalInodeLayer> layer_;
};

}  // namespace tolv::storage

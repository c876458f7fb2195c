// File content: opening, reading, writing, truncating, and storing buffered content.
//
// Writes and truncations change local state only: the write log's buffer of a tracked file, an
// ephemeral node of an ignored one (an ignored committed file is copied into the store on its
// first change). The bytes of a tracked file reach the service when the write log flushes its
// buffer through `flush_stored_content`.
//
// Every write, truncation and append of one inode holds that inode's content lock for its whole
// length, so the buffer, the copy-on-first-write of an ignored file and the size in the table
// move together and no acknowledged write is undone by a concurrent one.
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "data/write_handle.hpp"
#include "ll/tolv_ll.hpp"
#include "runtime/trace.hpp"

namespace tolv::ll {

namespace trace = runtime::trace;
using trace::Level;

namespace {

constexpr uint32_t kOpenTruncate = 0x200;

// The service no longer has the path in the change.
bool path_gone(const errors::DataError& e) {
  const auto* sdk = e.get_if<errors::ErrorWithContext>();
  const auto* vcs = sdk ? sdk->source.vcs() : nullptr;
  return vcs && vcs->status().code() == sdk::GrpcCode::NotFound;
}

LlError from_wal(errors::WalFlushError error) {
  if (const LlError* backend = error.backend()) return *backend;
  return LlError(*error.fault());
}

// Why a walk up from a file whose buffered bytes are being stored failed. A dirty write-log entry
// holds its inode in the table, and only a removal of the file lets go of it: an unlink, or the
// rename that replaced it, which marked it out before asking the service and dropped its bytes
// once the service had answered. A store that lent those bytes before the drop finds the entry
// gone; it ends as a store of a file marked out does, and no walk can find the path anyway.
LlError walk_failed(const TolvLL& ll, uint64_t ino, LlError error) {
  if (ll.has_entry(ino)) return error;
  return LlError(LlError::Stale{ino});
}

LlError from_io(storage::IoError error,
                std::source_location loc = std::source_location::current()) {
  return LlError::from_heap_error(errors::EphemeralHeapError::heap(std::move(error)), loc);
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The slicing rule of content held whole in memory.
std::string slice(std::string_view content, uint64_t offset, uint64_t size) {
  const uint64_t start = std::min<uint64_t>(offset, content.size());
  return std::string(content.substr(start, std::min<uint64_t>(size, content.size() - start)));
}

uint32_t count_of(size_t n) {
  return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
}

// What a write or a truncation sees of an entry.
struct Seen {
  InodeBacking backing;
  InodeType itype;
  uint16_t perm;
  bool read_only;
  bool stale;
};

// Where a write or a truncation changes the content.
struct Target {
  enum class Kind { Wal, Node, Copy };
  Kind kind;
  std::optional<storage::EphemeralNode> node;  // Node
  TreeRef committed;                           // Copy: the ignored committed blob
};

// The target of `op` ("write" or "truncate") for `seen`, or the refusal of a directory, an
// ignored conflict or a local-only inode. A local-only (synthetic) file stands for no repository
// object, so nothing would ever store its bytes; it is refused rather than buffered for nothing.
LlResult<Target> target_of(const Seen& seen, std::string_view op) {
  const std::string op_name(op);
  const auto& v = seen.backing.v;
  if (const auto* eph = std::get_if<InodeBacking::Ephemeral>(&v)) {
    return Target{Target::Kind::Node, eph->node, {}};
  }
  if (const auto* ign = std::get_if<InodeBacking::Ignored>(&v)) {
    if (ign->copy) return Target{Target::Kind::Node, ign->copy, {}};
    if (std::holds_alternative<TreeTree>(ign->target)) {
      return std::unexpected(LlError::internal(op_name + " called on a directory inode"));
    }
    if (std::holds_alternative<TreeConflict>(ign->target)) {
      return std::unexpected(LlError::internal("conflicted file cannot be gitignored"));
    }
    return Target{Target::Kind::Copy, std::nullopt, ign->target};
  }
  if (const auto* tracked = std::get_if<InodeBacking::Tracked>(&v)) {
    if (std::holds_alternative<TreeTree>(tracked->target)) {
      return std::unexpected(LlError::internal(op_name + " called on a directory inode"));
    }
    return Target{Target::Kind::Wal, std::nullopt, {}};
  }
  if (seen.itype == InodeType::Directory) {
    return std::unexpected(LlError::internal(op_name + " called on a directory inode"));
  }
  return std::unexpected(
      LlError::internal(op_name + " called on a local-only inode whose content is never stored"));
}

}  // namespace

struct TolvLL::FileIo {
  // The held content lock of one inode; dropping it lets the next writer in and forgets the
  // lock when nobody else holds or waits for it.
  class ContentLock {
   public:
    ContentLock(TolvLL* ll, uint64_t addr, std::shared_ptr<runtime::Semaphore> sem,
                runtime::SemaphorePermit permit)
        : ll_(ll), addr_(addr), sem_(std::move(sem)), permit_(std::move(permit)) {}
    ContentLock(ContentLock&& o) noexcept
        : ll_(std::exchange(o.ll_, nullptr)),
          addr_(o.addr_),
          sem_(std::move(o.sem_)),
          permit_(std::move(o.permit_)) {}
    ContentLock& operator=(ContentLock&&) = delete;
    ~ContentLock() {
      permit_ = runtime::SemaphorePermit();
      sem_.reset();
      if (ll_) {
        ll_->content_locks_.remove_if(
            addr_, [](const std::weak_ptr<runtime::Semaphore>& w) { return w.expired(); });
      }
    }

   private:
    TolvLL* ll_;
    uint64_t addr_;
    std::shared_ptr<runtime::Semaphore> sem_;
    runtime::SemaphorePermit permit_;
  };

  static std::shared_ptr<runtime::Semaphore> content_semaphore(TolvLL* self, uint64_t addr) {
    for (;;) {
      auto live = self->content_locks_.update(addr, [](std::weak_ptr<runtime::Semaphore>& w) {
        auto sem = w.lock();
        if (!sem) {
          sem = std::make_shared<runtime::Semaphore>(1);
          w = sem;
        }
        return sem;
      });
      if (live) return std::move(*live);
      auto fresh = std::make_shared<runtime::Semaphore>(1);
      if (!self->content_locks_.insert_if_absent(addr, fresh)) return fresh;
    }
  }

  static asio::awaitable<ContentLock> lock(TolvLL* self, uint64_t addr) {
    auto sem = content_semaphore(self, addr);
    auto permit = co_await sem->acquire();
    co_return ContentLock(self, addr, std::move(sem), std::move(permit));
  }

  static std::optional<Seen> seen(TolvLL* self, uint64_t addr) {
    return self->itable_.read(addr, [](const InodeEntry& e) {
      return Seen{e.backing, e.itype, e.perm, e.read_only, e.stale};
    });
  }

  // The entry's flag, or the data layer's word for the inode's repository: a write to a
  // read-only repository is refused before any byte is buffered, whatever the entry says.
  static asio::awaitable<bool> read_only(TolvLL* self, uint64_t addr, bool flagged) {
    if (flagged) co_return true;
    auto loc = co_await self->repo_relative_path(addr);
    co_return loc && self->data_->is_read_only(loc->org, loc->repo);
  }

  // Step U: the size (the larger of old and `size` when `grow_only`) and the modification time;
  // a stale entry fails when `check_stale`. Nothing when the entry has gone.
  static LlResult<void> settle(TolvLL* self, uint64_t addr, WallTime now, uint64_t size,
                               bool grow_only, bool check_stale) {
    auto stale = self->itable_.update(addr, [&](InodeEntry& e) {
      if (check_stale && e.stale) return true;
      e.mtime = now;
      e.size = grow_only ? std::max(e.size, size) : size;
      return false;
    });
    if (stale && *stale) return std::unexpected(LlError(LlError::Stale{addr}));
    return {};
  }

  // The first change of an ignored committed blob: a copy of its content in the ephemeral store,
  // which `change` then edits and which becomes the inode's content. `change` answers the count
  // of a write (0 for a truncation).
  template <class Change>
  static asio::awaitable<LlResult<uint32_t>> copy_on_first_change(TolvLL* self, uint64_t addr,
                                                                  TreeRef committed, WallTime now,
                                                                  bool check_stale, Change change) {
    auto loc = co_await self->repo_location(addr);
    if (!loc) co_return std::unexpected(std::move(loc.error()));
    const base::CommitId oid = std::get<TreeBlob>(committed).oid;
    // Unchanged so far, the entry's size is its blob's as listed: it bounds the blob's fetch.
    const auto listed = self->itable_.read(addr, [](const InodeEntry& e) { return e.size; });
    auto blob = co_await self->data_->read_blob(loc->first, loc->second, oid, 0, 0, listed);
    if (!blob) co_return std::unexpected(LlError(std::move(blob.error())));
    const uint16_t perm =
        self->itable_.read(addr, [](const InodeEntry& e) { return e.perm; }).value_or(0644);
    auto node = storage::EphemeralNode::new_file(self->ephemeral_->heap(), bytes_of(*blob), perm);
    if (!node) co_return std::unexpected(from_io(std::move(node.error())));
    self->ephemeral_->claim(*node);
    auto changed = change(*node, static_cast<uint64_t>(blob->size()));
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    const uint64_t size = node->stat().size;
    // The copy is linked into the ephemeral store at the file's path, so it outlives this inode:
    // a later lookup of the name finds it there instead of the committed blob.
    if (auto where = co_await self->repo_relative_path(addr)) {
      const size_t slash = where->path.rfind('/');
      const std::string dir = slash == std::string::npos ? "" : where->path.substr(0, slash);
      const std::string name =
          slash == std::string::npos ? where->path : where->path.substr(slash + 1);
      auto parent = self->add_ephemeral_parents(where->org, where->repo, dir);
      if (!parent) co_return std::unexpected(std::move(parent.error()));
      if (auto linked = parent->insert_child(name, *node); !linked) {
        co_return std::unexpected(LlError::from_heap_error(std::move(linked.error())));
      }
    }
    std::optional<storage::EphemeralNode> replaced;  // dropped after the shard is free
    auto stale = self->itable_.update(addr, [&](InodeEntry& e) {
      if (check_stale && e.stale) return true;
      replaced = e.backing.ephemeral_node();
      e.backing = InodeBacking{InodeBacking::Ignored{std::move(committed), std::move(*node)}};
      e.size = size;
      e.mtime = now;
      return false;
    });
    if (stale && *stale) co_return std::unexpected(LlError(LlError::Stale{addr}));
    co_return *changed;
  }

  // A file its writer created in the change, which the rules have come to ignore before its
  // bytes went in, takes them as a tracked file: the write lands whole where it began, and no
  // local copy of the empty file it made takes them instead. Until the next reset looks the
  // path up again the entry stays tracked, as one looked up before the rules changed would be.
  // REQUIRES: the content lock (a first change's copy is made under it).
  static void keep_in_repository(TolvLL* self, uint64_t addr) {
    self->itable_.update(addr, [](InodeEntry& e) {
      const auto* ignored = std::get_if<InodeBacking::Ignored>(&e.backing.v);
      if (e.stale || !ignored || ignored->copy ||
          !std::holds_alternative<TreeBlob>(ignored->target)) {
        return;
      }
      e.backing = InodeBacking::tracked(ignored->target);
    });
  }

  // What a change of `op` ("write" or "truncate") needs once the inode is known, current and
  // in a writable repository: the entry as seen and where its bytes go. REQUIRES: the content
  // lock.
  struct Writable {
    Seen seen;
    Target target;
  };
  // `to_repository`: see `TolvLL::replace_content`.
  static asio::awaitable<LlResult<Writable>> writable(TolvLL* self, uint64_t addr, const char* op,
                                                      bool to_repository = false) {
    if (to_repository) keep_in_repository(self, addr);
    auto s = seen(self, addr);
    if (s && s->stale) {
      co_return std::unexpected(self->stale_error(addr).value_or(LlError(LlError::Stale{addr})));
    }
    if (!s) co_return std::unexpected(LlError::internal("itable lookup failed on active inode"));
    const bool ephemeral = std::holds_alternative<InodeBacking::Ephemeral>(s->backing.v);
    if (!ephemeral) {
      const bool ro = co_await read_only(self, addr, s->read_only);
      if (ro) co_return std::unexpected(LlError(errors::DataError::ReadOnly{}));
    }
    auto target = target_of(*s, op);
    if (!target) co_return std::unexpected(std::move(target.error()));
    co_return Writable{std::move(*s), std::move(*target)};
  }

  // A write of `data` at `at` (none: at the content's end). `kept`, when given, is set to the
  // bytes written, held by the write-log buffer where it holds just them. REQUIRES: the content
  // lock.
  static asio::awaitable<LlResult<uint32_t>> write_locked(TolvLL* self, uint64_t addr,
                                                          std::optional<uint64_t> at,
                                                          base::SharedBytes data,
                                                          base::SharedBytes* kept = nullptr,
                                                          bool to_repository = false) {
    if (kept) *kept = data;
    const WallTime now = std::chrono::system_clock::now();
    auto w = co_await writable(self, addr, "write", to_repository);
    if (!w) co_return std::unexpected(std::move(w.error()));
    Target& target = w->target;
    storage::MmapHeap& heap = self->ephemeral_->heap();

    switch (target.kind) {
      case Target::Kind::Wal: {
        auto wal = self->wal();
        if (!wal) co_return std::unexpected(std::move(wal.error()));
        uint64_t offset = 0;
        if (at) {
          offset = *at;
        } else {
          // A clean entry may go between being made and being read: the late removal of an
          // eviction of this number, which a lookup brought back meanwhile. It held only what
          // is stored, so it is made again from that.
          std::optional<storage::WriteWal::EntryInfo> info;
          for (int attempt = 0; attempt < 4 && !info; ++attempt) {
            if (auto made = co_await (*wal)->ensure_entry(addr); !made) {
              co_return std::unexpected(from_wal(std::move(made.error())));
            }
            info = co_await (*wal)->entry_info(addr);
          }
          if (!info)
            co_return std::unexpected(LlError::internal("wal write: key missing on update"));
          offset = info->len;
        }
        const uint64_t len = data.size();
        auto n = co_await (*wal)->write_kept(addr, offset, std::move(data));
        if (!n) co_return std::unexpected(from_wal(std::move(n.error())));
        if (kept) *kept = std::move(n->content);
        if (auto settled = settle(self, addr, now, offset + len, true, true); !settled) {
          co_return std::unexpected(std::move(settled.error()));
        }
        co_return n->count;
      }
      case Target::Kind::Node: {
        const storage::EphemeralNode& node = *target.node;
        const uint64_t offset = at ? *at : node.stat().size;
        auto n = node.write_at(heap, offset, data.span());
        if (!n) co_return std::unexpected(LlError::from_heap_error(std::move(n.error())));
        if (auto settled = settle(self, addr, now, node.stat().size, false, true); !settled) {
          co_return std::unexpected(std::move(settled.error()));
        }
        co_return *n;
      }
      case Target::Kind::Copy: {
        auto change = [&heap, at, &data](const storage::EphemeralNode& node,
                                         uint64_t committed_len) -> LlResult<uint32_t> {
          auto n = node.write_at(heap, at ? *at : committed_len, data.span());
          if (!n) return std::unexpected(LlError::from_heap_error(std::move(n.error())));
          return *n;
        };
        co_return co_await copy_on_first_change(self, addr, std::move(target.committed), now, true,
                                                change);
      }
    }
    co_return count_of(0);
  }

  // The content made `data` whole: a truncation to nothing and a write at 0 in one step, so that
  // a write refused for want of room leaves the content as it was. `kept` as for `write_locked`.
  // REQUIRES: the content lock.
  static asio::awaitable<LlResult<uint32_t>> replace_locked(TolvLL* self, uint64_t addr,
                                                            base::SharedBytes data,
                                                            base::SharedBytes& kept,
                                                            bool to_repository) {
    kept = data;
    const WallTime now = std::chrono::system_clock::now();
    auto w = co_await writable(self, addr, "truncate", to_repository);
    if (!w) co_return std::unexpected(std::move(w.error()));
    Target& target = w->target;
    storage::MmapHeap& heap = self->ephemeral_->heap();

    switch (target.kind) {
      case Target::Kind::Wal: {
        auto wal = self->wal();
        if (!wal) co_return std::unexpected(std::move(wal.error()));
        const uint64_t len = data.size();
        auto n = co_await (*wal)->replace_kept(addr, std::move(data));
        if (!n) co_return std::unexpected(from_wal(std::move(n.error())));
        kept = std::move(n->content);
        if (auto settled = settle(self, addr, now, len, false, true); !settled) {
          co_return std::unexpected(std::move(settled.error()));
        }
        co_return n->count;
      }
      case Target::Kind::Node: {
        auto n = target.node->replace(heap, data.span());
        if (!n) co_return std::unexpected(LlError::from_heap_error(std::move(n.error())));
        if (auto settled = settle(self, addr, now, data.size(), false, true); !settled) {
          co_return std::unexpected(std::move(settled.error()));
        }
        co_return *n;
      }
      case Target::Kind::Copy: {
        auto change = [&heap, &data](const storage::EphemeralNode& node,
                                     uint64_t) -> LlResult<uint32_t> {
          auto n = node.replace(heap, data.span());
          if (!n) return std::unexpected(LlError::from_heap_error(std::move(n.error())));
          return *n;
        };
        co_return co_await copy_on_first_change(self, addr, std::move(target.committed), now, true,
                                                change);
      }
    }
    co_return count_of(0);
  }

  // REQUIRES: the content lock.
  static asio::awaitable<LlResult<void>> truncate_locked(TolvLL* self, uint64_t addr,
                                                         uint64_t size) {
    const WallTime now = std::chrono::system_clock::now();
    auto w = co_await writable(self, addr, "truncate");
    if (!w) co_return std::unexpected(std::move(w.error()));
    Target& target = w->target;
    storage::MmapHeap& heap = self->ephemeral_->heap();

    switch (target.kind) {
      case Target::Kind::Wal: {
        auto wal = self->wal();
        if (!wal) co_return std::unexpected(std::move(wal.error()));
        if (auto cut = co_await (*wal)->truncate(addr, size); !cut) {
          co_return std::unexpected(from_wal(std::move(cut.error())));
        }
        co_return settle(self, addr, now, size, false, false);
      }
      case Target::Kind::Node: {
        if (auto cut = target.node->truncate(heap, size); !cut) {
          co_return std::unexpected(LlError::from_heap_error(std::move(cut.error())));
        }
        co_return settle(self, addr, now, size, false, false);
      }
      case Target::Kind::Copy: {
        auto change = [&heap, size](const storage::EphemeralNode& node,
                                    uint64_t) -> LlResult<uint32_t> {
          auto cut = node.truncate(heap, size);
          if (!cut) return std::unexpected(LlError::from_heap_error(std::move(cut.error())));
          return 0u;
        };
        auto copied = co_await copy_on_first_change(self, addr, std::move(target.committed), now,
                                                    false, change);
        if (!copied) co_return std::unexpected(std::move(copied.error()));
        co_return LlResult<void>();
      }
    }
    co_return LlResult<void>();
  }
};

asio::awaitable<std::shared_ptr<void>> TolvLL::hold_content(uint64_t addr) {
  auto lock = co_await FileIo::lock(this, addr);
  co_return std::make_shared<FileIo::ContentLock>(std::move(lock));
}

// ---- open and read -----------------------------------------------------------------------------

asio::awaitable<LlResult<FileHandle>> TolvLL::open(const InodeGuard& inode, uint32_t flags) {
  const uint64_t addr = inode.addr();
  auto conflict = itable_.read(addr, [](const InodeEntry& e) {
    const TreeConflict* c = e.backing.tracked_conflict();
    return c ? std::optional(*c) : std::nullopt;
  });
  if (!conflict) co_return std::unexpected(LlError::internal("itable lookup failed"));
  if (*conflict) {
    // Buffered writes win over the rendering, so the size is theirs while they exist.
    auto size = co_await conflict_file_size(addr, std::move(**conflict));
    if (!size) co_return std::unexpected(std::move(size.error()));
    itable_.update(addr, [n = *size](InodeEntry& e) { e.size = n; });
    invalidate(Invalidation{Invalidation::Inode{addr}});
  }
  if (flags & kOpenTruncate) {
    if (auto cut = co_await truncate(inode, 0); !cut) {
      co_return std::unexpected(std::move(cut.error()));
    }
  }
  const uint64_t fh = next_fh();
  co_return FileHandle{guard(addr), fh};
}

asio::awaitable<LlResult<std::string>> TolvLL::read(const FileHandle& handle, uint64_t offset,
                                                    uint32_t size) {
  co_return co_await read_range(handle, offset, size);
}

asio::awaitable<LlResult<std::string>> TolvLL::read_whole(const FileHandle& handle) {
  co_return co_await read_range(handle, 0, std::numeric_limits<uint64_t>::max());
}

// Each source answers its range as it stands at one moment: the write log and an ephemeral node
// copy it out under their lock, which a write holds only while it copies its own bytes in; the
// others hold content that never changes, or answer it under a lock of their own.
asio::awaitable<LlResult<std::string>> TolvLL::read_range(const FileHandle& handle, uint64_t offset,
                                                          uint64_t size) {
  const uint64_t addr = handle.guard.addr();
  struct Copied {
    InodeBacking backing;
    bool multiplayer;
    uint64_t size;
  };
  auto copied = itable_.read(addr, [](const InodeEntry& e) {
    return Copied{e.backing, e.multiplayer, e.size};
  });
  if (!copied) co_return std::unexpected(LlError::internal("itable lookup failed on active inode"));
  if (size == 0) co_return std::string();  // a read of nothing; the blob read takes 0 as "all"

  // A read of the whole file asks the data layer for its bytes of its own, which it hands over
  // without a copy when the cache keeps none of them in memory; a read of a part keeps the
  // shared blob in the handle's pin for the reads of the rest.
  // The entry's size is its blob's as listed: a fetch receives the blob into one buffer of it.
  const bool whole = offset == 0 && size >= copied->size;
  auto read_blob = [this, whole, blob_size = copied->size](
                       uint64_t addr, base::CommitId oid, uint64_t offset, uint64_t size,
                       std::shared_ptr<ReadPin> pin) -> asio::awaitable<LlResult<std::string>> {
    std::shared_ptr<const std::string> blob;
    if (pin) {
      std::lock_guard lk(pin->mu);
      if (pin->blob && pin->oid == oid) blob = pin->blob;
      if (whole) pin->blob.reset();
    }
    if (!blob && whole) {
      auto loc = co_await repo_location(addr);
      if (!loc) co_return std::unexpected(std::move(loc.error()));
      auto bytes = co_await data_->read_blob(std::move(loc->first), std::move(loc->second), oid, 0,
                                             size, blob_size);
      if (!bytes) co_return std::unexpected(LlError(std::move(bytes.error())));
      co_return std::move(*bytes);
    }
    if (!blob) {
      auto loc = co_await repo_location(addr);
      if (!loc) co_return std::unexpected(std::move(loc.error()));
      auto shared = co_await data_->shared_blob(std::move(loc->first), std::move(loc->second), oid,
                                                blob_size);
      if (!shared) co_return std::unexpected(LlError(std::move(shared.error())));
      blob = std::move(*shared);
    }
    std::string bytes = slice(*blob, offset, size);
    if (pin) {
      // Kept only while more of the blob lies past this read; the read of its end lets it go.
      std::lock_guard lk(pin->mu);
      if (offset < blob->size() && size < blob->size() - offset) {
        pin->oid = oid;
        pin->blob = std::move(blob);
      } else if (pin->oid == oid) {
        pin->blob.reset();
      }
    }
    co_return bytes;
  };
  auto overlay = [this](uint64_t addr, uint64_t offset,
                        uint64_t size) -> asio::awaitable<std::optional<std::string>> {
    auto wal = file_wal();
    if (!wal) co_return std::nullopt;
    co_return co_await wal->read_string(addr, offset, size);
  };
  auto node_bytes = [](const storage::EphemeralNode& node, uint64_t offset, uint64_t size) {
    return node.read_string(offset, size).value_or(std::string());
  };

  const auto& v = copied->backing.v;
  if (const auto* tracked = std::get_if<InodeBacking::Tracked>(&v)) {
    if (std::holds_alternative<TreeTree>(tracked->target)) {
      co_return std::unexpected(LlError::internal("read called on a directory inode"));
    }
    auto buffered = co_await overlay(addr, offset, size);
    if (buffered) co_return std::move(*buffered);
    if (const auto* conflict = std::get_if<TreeConflict>(&tracked->target)) {
      auto text = co_await conflict_text(addr, conflict->adds, conflict->removes);
      if (!text) co_return std::unexpected(std::move(text.error()));
      co_return slice(**text, offset, size);
    }
    const base::CommitId oid = std::get<TreeBlob>(tracked->target).oid;
    // A session's document answers by path, whole from one state of it. The entry's content id
    // may name bytes the document no longer holds: a peer's update replaces them at once, and
    // the reset that gives the entry the new id comes after it (a stale entry gets none).
    if (copied->multiplayer) {
      auto content = co_await content_at_path(addr, offset, size);
      if (!content) co_return std::unexpected(std::move(content.error()));
      if (*content) co_return std::move(**content);
    }
    co_return co_await read_blob(addr, oid, offset, size, handle.pin);
  }
  if (std::holds_alternative<InodeBacking::Synthetic>(v)) {
    auto bytes = local_write_buffers_.read(addr, [offset, size](const std::vector<uint8_t>& b) {
      return slice(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), offset,
                   size);
    });
    co_return bytes.value_or(std::string());
  }
  if (const auto* eph = std::get_if<InodeBacking::Ephemeral>(&v)) {
    co_return node_bytes(eph->node, offset, size);
  }
  const auto& ignored = std::get<InodeBacking::Ignored>(v);
  if (ignored.copy) co_return node_bytes(*ignored.copy, offset, size);
  if (std::holds_alternative<TreeTree>(ignored.target)) {
    co_return std::unexpected(LlError::internal("read called on a directory inode"));
  }
  if (std::holds_alternative<TreeConflict>(ignored.target)) {
    co_return std::unexpected(LlError::internal("conflicted file cannot be gitignored"));
  }
  co_return co_await read_blob(addr, std::get<TreeBlob>(ignored.target).oid, offset, size,
                               handle.pin);
}

// ---- write and truncate ------------------------------------------------------------------------

asio::awaitable<LlResult<uint32_t>> TolvLL::write(const InodeGuard& inode, uint64_t offset,
                                                  std::string data) {
  const uint64_t addr = inode.addr();
  auto held = co_await FileIo::lock(this, addr);
  co_return co_await FileIo::write_locked(this, addr, offset, base::SharedBytes(std::move(data)));
}

asio::awaitable<LlResult<uint32_t>> TolvLL::append(const InodeGuard& inode, base::SharedBytes data,
                                                   bool to_repository) {
  const uint64_t addr = inode.addr();
  auto held = co_await FileIo::lock(this, addr);
  co_return co_await FileIo::write_locked(this, addr, std::nullopt, std::move(data), nullptr,
                                          to_repository);
}

asio::awaitable<LlResult<base::SharedBytes>> TolvLL::replace_content(const InodeGuard& inode,
                                                                     base::SharedBytes data,
                                                                     bool to_repository) {
  const uint64_t addr = inode.addr();
  auto held = co_await FileIo::lock(this, addr);
  base::SharedBytes kept;
  auto written = co_await FileIo::replace_locked(this, addr, std::move(data), kept, to_repository);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return kept;
}

asio::awaitable<std::optional<std::string>> TolvLL::logged_text(uint64_t ino) {
  auto wal = this->wal();
  if (!wal) co_return std::nullopt;
  co_return co_await (*wal)->read_string(ino, 0, std::numeric_limits<uint64_t>::max());
}

LlError TolvLL::write_overflow_error(uint64_t offset, uint64_t data_len) {
  trace::event(Level::Error, kLlTarget, "write offset + length overflow",
               {trace::field("offset", offset), trace::field("data_len", data_len)});
  return LlError(LlError::InvalidArgument{"write offset overflow"});
}

asio::awaitable<LlResult<void>> TolvLL::truncate(const InodeGuard& inode, uint64_t size) {
  const uint64_t addr = inode.addr();
  auto held = co_await FileIo::lock(this, addr);
  co_return co_await FileIo::truncate_locked(this, addr, size);
}

// ---- storing buffered content ------------------------------------------------------------------

asio::awaitable<LlResult<void>> TolvLL::flush_wal(const InodeGuard& inode) {
  auto wal = this->wal();
  if (!wal) co_return std::unexpected(std::move(wal.error()));
  auto flushed = co_await (*wal)->flush_inode(inode.addr());
  if (!flushed) co_return std::unexpected(from_wal(std::move(flushed.error())));
  co_return LlResult<void>();
}

asio::awaitable<LlResult<base::CommitId>> TolvLL::flush_stored_content(base::SharedBytes content,
                                                                       uint64_t ino) {
  auto repo = co_await walk_to_repo(ino);
  if (!repo) co_return std::unexpected(walk_failed(*this, ino, std::move(repo.error())));

  base::CommitId snapshot;
  uint64_t seq = 0;
  std::optional<RepoLocation> loc;
  std::shared_ptr<data::Backend> backend;
  bool made_anew = false;
  // Where learning the new commit's root tree costs a request, the answer does not wait for it
  // (nor for the listings along the path): the bytes are stored once the snapshot is taken.
  data::WriteHandle::Answer answer = data::WriteHandle::Answer::RootTree;
  {
    auto handle = co_await data_->writeable(repo->org, repo->repo);
    if (!handle) co_return std::unexpected(LlError(std::move(handle.error())));
    auto changing = co_await data::WriteHandle::ensure_change(std::move(*handle));
    if (!changing) co_return std::unexpected(LlError(std::move(changing.error())));
    // Read under the handle, which renames and unlinks of this repository also take: the path
    // is the file's current one, and an unlinked file is never stored again. A file a reset
    // took out is stored at the path it had: the path still names it.
    if (auto stale = stale_error(ino); stale && !stale->get_if<LlError::Stale>()->by_reset) {
      co_return std::unexpected(std::move(*stale));
    }
    auto found = co_await walk_to_repo(ino);
    if (!found) co_return std::unexpected(walk_failed(*this, ino, std::move(found.error())));
    loc = std::move(*found);
    backend = changing->backend();
    if (backend->is_cacheable()) answer = data::WriteHandle::Answer::Commit;
    // The bytes go up as the write log lent them, uncopied.
    auto stored = co_await changing->modify_file(loc->path, std::move(content), answer);
    if (!stored && path_gone(stored.error())) {
      // The file left the change meanwhile (another writer removed it, or it lived only in a
      // session that has ended): the acknowledged bytes, still in the write log (a later write
      // there too), make it anew instead of being dropped.
      auto again = co_await logged_text(ino);
      if (again) {
        stored = co_await changing->create_file(loc->path, std::move(*again), std::nullopt, answer);
        made_anew = true;
      }
    }
    if (!stored) co_return std::unexpected(LlError(std::move(stored.error())));
    snapshot = *stored;
    seq = draw_tree_seq();  // while the handle still excludes the next snapshot
    itable_.update(ino, [seq](InodeEntry& e) { e.stored_seq = std::max(e.stored_seq, seq); });
    // Storing a conflicted path resolves its conflict on the service; a session's document
    // keeps its own account (the service never sees what the session stores).
    if (!backend->outside_session()) data_->forget_path_conflict(loc->org, loc->repo, loc->path);
  }
  if (loc->path.empty()) {
    co_return std::unexpected(LlError::internal("flush: repo-interior file has parent=None"));
  }
  if (answer == data::WriteHandle::Answer::RootTree) {
    co_return co_await record_stored_content(std::move(*loc), snapshot, seq, seq, ino);
  }

  if (made_anew) {
    // Learning the ids later relies on the directories here listing the file meanwhile (their
    // trees differ from the new ones only in its bytes, which reads take from the write log).
    // A file made anew breaks that: the service had lost it (a removal or a move whose answer
    // never came, another writer), so a tree placed since, by another store's ids or by a
    // catch-up, lacks its name. Its ids are recorded before the write answers, or the caller
    // would not find the file just written in its directory's listing until then. Where that
    // fails they are learnt later after all: the bytes are stored.
    auto tree = co_await data_->root_tree_of(loc->org, loc->repo, backend, snapshot);
    if (tree) {
      auto recorded = co_await record_stored_content(*loc, *tree, seq, seq, ino);
      if (recorded) co_return *recorded;
      trace::event(
          Level::Debug, kLlTarget, "ids of a file made anew not recorded; learnt later",
          {trace::field("addr", ino), trace::field("error", recorded.error().to_string())});
    }
  }

  // The bytes are stored; the new ids are learnt a little later, with those of the writes that
  // follow (path_oids.cpp).
  defer_recording(std::move(*loc), std::move(backend), snapshot, seq, ino);
  co_return base::CommitId{};
}

}  // namespace tolv::ll

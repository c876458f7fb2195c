// Returning the memory of large freed buffers to the system.
//
// glibc hands a buffer of a few MiB straight back to the system only until the first such
// buffer is freed: then its threshold for that rises above their size, and every later one
// comes from an arena that keeps its pages resident after the free, for reuse. A process that
// passes many blobs through (a cache replacing its entries, results the host collects late)
// then keeps its peak of freed buffers resident on top of what it holds. The owners of large
// buffers report each one they free; once a few tens of MiB were freed, the allocator is asked
// to hand its free pages back (the memory stays the allocator's; only its pages go).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tolv::base {

// Notes that a buffer of `bytes` was freed; smaller ones than a MiB are not counted.
void freed_large_buffer(size_t bytes) noexcept;

// A shared immutable string whose buffer is reported to freed_large_buffer when the last
// holder lets go of it.
std::shared_ptr<const std::string> share_large(std::string&& bytes);

}  // namespace tolv::base

// What the process does once a large document went.
#pragma once

#include <cstddef>

namespace tolv::crdt {

// Called on the thread that frees a document of `kLargeDocumentStructs` structs or more, as it
// goes (its structs released, its members about to be: many small allocations of keys, contents
// and maps). Unset, the library leaves the allocator alone; the process that embeds it decides
// whether the pages they leave free go back to the system. Set once, before documents are made.
inline constexpr std::size_t kLargeDocumentStructs = 10000;
using LargeDocumentFreed = void (*)() noexcept;
void on_large_document_freed(LargeDocumentFreed hook) noexcept;

// Unmaps the freed large blocks the library keeps for the next document's arrays (up to 64 MiB,
// resident). Once a large document and its members went, the next document to come is seldom
// soon; it maps blocks of its own.
void release_cached_blocks() noexcept;

}  // namespace tolv::crdt

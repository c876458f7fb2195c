// The single-player backend's listings: each gathers one paged stream of a repository's
// VcsClient into a list and fails as a whole at the first error (the items gathered so far are
// dropped). The data layer's SpBackend calls these for its list operations and wraps a failure
// into its own error with the operation and resource given here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/ids.hpp"
#include "sdk/sdk_error.hpp"
#include "sdk/vcs_client.hpp"

namespace tolv::sdk {

// A listing's failure: the client error with the context the data layer reports it under
// ("{op} on {resource}: {error}").
struct ListingFailure {
  std::string op;
  std::string resource;
  SdkError error;
};

template <class T>
using ListingResult = std::expected<T, ListingFailure>;

// The data layer's tree entry record (the element of a tree listing and of the "trees" cache).
struct TreeEntryRecord {
  enum class Kind : uint8_t { File = 0, Directory = 1, Symlink = 2 };
  struct Tree {
    base::CommitId oid;
    bool operator==(const Tree&) const = default;
  };
  struct Blob {
    base::CommitId oid;
    bool operator==(const Blob&) const = default;
  };
  struct Conflict {
    std::vector<base::CommitId> removes;
    std::vector<base::CommitId> adds;
    bool operator==(const Conflict&) const = default;
  };

  std::string name;
  std::variant<Tree, Blob, Conflict> object;
  uint64_t size = 0;
  uint32_t mode = 0;  // a Git mode written as a decimal number (100644)
  Kind kind = Kind::File;

  bool operator==(const TreeEntryRecord&) const = default;
};

// The entry record of one listed tree entry: kind 2 a directory (tree object), 4 a symbolic link
// (blob object), anything else a file (blob object); no target_oid gives the all-zero id.
TreeEntryRecord tree_entry_record(vcs::TreeEntry entry);

// Every ref whose name starts with `prefix`, by name. Context "list_refs", "prefix={prefix}".
boost::asio::awaitable<ListingResult<std::vector<std::string>>> sp_list_refs(const VcsClient& vcs,
                                                                             std::string prefix);

// Every bookmark name. Context "list_bookmarks", "".
boost::asio::awaitable<ListingResult<std::vector<std::string>>> sp_list_bookmarks(
    const VcsClient& vcs);

// At most `count` changes from `from` on, as (change id text, commit id hex) pairs; a count of
// 0 makes no request, and no page is asked for once the count is reached. Context
// "list_changes", "from={hex}"; a change without id fails with INTERNAL "change missing id"
// (resource "missing id"), one without a commit with "change missing commit oid" (resource
// "missing commit oid").
boost::asio::awaitable<ListingResult<std::vector<std::pair<std::string, std::string>>>>
sp_list_changes(const VcsClient& vcs, base::CommitId from, size_t count);

// The entries of a tree, in the service's order. Context "list_tree", "{hex}".
boost::asio::awaitable<ListingResult<std::vector<TreeEntryRecord>>> sp_list_tree(
    const VcsClient& vcs, base::CommitId tree);

}  // namespace tolv::sdk

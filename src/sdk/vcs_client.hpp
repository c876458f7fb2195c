// `VcsClient`: the per-repository client of the version-control service tolv.vcs.VCSService.
//
// It binds, for one repository of one organisation: the organisation's shared gRPC channel with
// the bearer key sent on every call, the repository's id on the service, the retry settings,
// and the last operation id the client has learnt (a cell shared by the handle's copies only
// through the owning data-layer object), which ApplyOps and SnapshotChange send back for
// optimistic concurrency.
//
// Every call goes through one wrapper (vcs_call.hpp): a fresh request and ClientContext per
// attempt, retry of the transient codes DEADLINE_EXCEEDED, RESOURCE_EXHAUSTED, INTERNAL and
// UNAVAILABLE with the back-off of retry.hpp, a WARN event before each retry, a DEBUG span per
// operation (target tolv_dev::client::vcs) and one DEBUG event with the error when the
// operation fails. Answers lacking a part the operation needs fail with INTERNAL and a fixed
// text, after the retry loop and never retried.
//
// Thread-safe: operations may run concurrently from any thread. The caller keeps the client
// alive while an operation runs; paged streams copy what they need and may outlive it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/debug_form.hpp"
#include "base/ids.hpp"
#include "base/secret.hpp"
#include "base/shared_bytes.hpp"
#include "sdk/grpc_pagination.hpp"
#include "sdk/retry.hpp"
#include "sdk/sdk_error.hpp"
#include "sdk/vcs_call.hpp"
#include "tolv/vcs/vcs.pb.h"

namespace tolv::sdk {

class ApiClient;

template <class T>
using VcsResult = std::expected<T, VcsError>;

// A change with the conflicts its GetChange answer listed.
struct ChangeWithConflicts {
  vcs::Change change;
  std::vector<vcs::ConflictInfo> conflicts;
};

// One requested change of one extended attribute: a value sets it, none removes it.
struct XattrEntry {
  std::string key;
  std::optional<std::string> value;
  uint8_t kind = 0;
};

// The length of the GetXattrs answer that carries `xattrs` (name to value), counting a value
// field for every entry, empty ones too, so that no encoding of the same map is longer. An
// answer longer than kMaxReceiveMessageSize never reaches the caller: such metadata cannot be
// read.
size_t xattrs_answer_size(const std::unordered_map<std::string, std::string>& xattrs);

// The current commit of a change: the oid of `current_commit` when present, else
// `current_commit_oid`; INTERNAL "change has no current commit (unexpected server state)" when
// neither is there.
std::expected<base::CommitId, GrpcStatus> current_commit_id(const vcs::Change& change);

class VcsClient {
 public:
  // Binds `repo_id` to the organisation's channel. The authorization value is "Bearer " and
  // the key, or empty when there is no key or the key holds a byte outside printable ASCII
  // (gRPC metadata cannot carry it).
  // Makes no network request and cannot fail.
  VcsClient(const ApiClient& api, const std::optional<base::SecretString>& api_key,
            std::string repo_id, RetryConfig retry);
  // The same over a bare channel (tools and benchmarks).
  VcsClient(std::shared_ptr<grpc::Channel> channel,
            const std::optional<base::SecretString>& api_key, std::string repo_id,
            RetryConfig retry);

  const std::string& repo_id() const { return target_.repo_id; }
  const RetryConfig& retry_config() const { return target_.retry; }

  // The last-operation cell: single atomic loads and stores, no read-modify-write.
  uint64_t last_op_id() const { return last_op_id_->load(std::memory_order_relaxed); }
  void set_last_op_id(uint64_t id) const { last_op_id_->store(id, std::memory_order_relaxed); }

  // ---- reads ----
  boost::asio::awaitable<VcsResult<ChangeWithConflicts>> get_change(base::ChangeId id) const;
  boost::asio::awaitable<VcsResult<vcs::Commit>> get_commit(base::CommitId id) const;
  boost::asio::awaitable<VcsResult<vcs::RefInfo>> resolve_ref(std::string ref_name) const;
  // The revision's change and its current commit; EmptyRoot gives the all-zero ids without a
  // request.
  boost::asio::awaitable<VcsResult<std::pair<base::ChangeId, base::CommitId>>> resolve_rev(
      base::RevTarget rev) const;

  // The bytes of one blob, gathered from the GetBlob stream of one attempt. A cut stream is
  // retried from the first byte; a message over 4 MiB fails with OUT_OF_RANGE. `expected_size`
  // is the length the caller knows the answer to have (a tree entry's size, a range's length):
  // the bytes then arrive in one buffer of that length instead of being gathered and joined.
  // It bounds the answer too: a stream that brings more fails with OUT_OF_RANGE (a shorter one
  // is answered as it came). Without it the answer is bounded by kMaxUntoldBlobSize.
  boost::asio::awaitable<VcsResult<std::string>> get_blob(
      base::CommitId oid, uint64_t offset, uint64_t length,
      std::optional<uint64_t> expected_size = std::nullopt) const;

  // ---- extended attributes ----
  boost::asio::awaitable<VcsResult<std::unordered_map<std::string, std::string>>> get_xattrs(
      std::string path) const;
  boost::asio::awaitable<VcsResult<std::vector<std::string>>> set_xattrs(
      std::string path, std::vector<XattrEntry> entries) const;
  boost::asio::awaitable<VcsResult<bool>> clear_xattrs(std::string path) const;

  // ---- file operations: one ApplyOps each; a success stores the answer's last_op_id ----
  boost::asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> apply_ops(
      base::ChangeId change, std::vector<vcs::Operation> ops) const;
  // `mode` defaults to 100644 (a Git mode as a decimal number).
  boost::asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> create_file(base::ChangeId change,
                                                                       std::string path,
                                                                       std::optional<uint32_t> mode,
                                                                       std::string content) const;
  // `content` goes on the wire as it is, shared by every attempt, never copied.
  boost::asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> modify_file(
      base::ChangeId change, std::string path, base::SharedBytes content) const;
  boost::asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> delete_path(base::ChangeId change,
                                                                       std::string path,
                                                                       bool recursive) const;
  boost::asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> move_path(base::ChangeId change,
                                                                     std::string from_path,
                                                                     std::string to_path) const;
  boost::asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> set_symlink(base::ChangeId change,
                                                                       std::string path,
                                                                       std::string target) const;
  boost::asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> set_mode(base::ChangeId change,
                                                                    std::string path,
                                                                    uint32_t mode) const;

  // ---- snapshots and change metadata (neither writes the cell) ----
  boost::asio::awaitable<VcsResult<vcs::SnapshotChangeResponse>> snapshot(
      base::ChangeId change, std::optional<std::string> message) const;
  boost::asio::awaitable<VcsResult<vcs::UpdateChangeMetadataResponse>> update_change_metadata(
      base::ChangeId change, std::optional<std::string> message) const;

  // ---- change creation ----
  boost::asio::awaitable<VcsResult<vcs::Change>> create_from_commit(
      base::CommitId base, std::optional<std::string> message) const;
  boost::asio::awaitable<VcsResult<vcs::Change>> create_from_ref(
      std::string base_ref_name, std::optional<std::string> message) const;
  boost::asio::awaitable<VcsResult<vcs::Change>> create_from_change(
      base::ChangeId id, std::optional<std::string> message) const;
  boost::asio::awaitable<VcsResult<vcs::Change>> create_from_rev(
      base::RevTarget rev, std::optional<std::string> message) const;

  // ---- bookmarks (the bare name, never the ref name) ----
  boost::asio::awaitable<VcsResult<std::optional<vcs::BookmarkInfo>>> create_bookmark(
      std::string name, base::CommitId commit) const;
  boost::asio::awaitable<VcsResult<std::optional<vcs::BookmarkInfo>>> move_bookmark(
      std::string name, base::CommitId commit, uint64_t expected_update_seq) const;

  // ---- paged listings: made at once, one page fetched per poll that needs it ----
  PagedStream<vcs::RefInfo> list_refs(std::string prefix) const;
  PagedStream<vcs::Change> list_changes(base::CommitId from) const;
  PagedStream<vcs::TreeEntry> list_tree(base::CommitId tree) const;
  // The names of the refs under "refs/heads/", the prefix removed.
  BookmarkStream list_bookmarks() const;

  // VcsClient { client: VcsServiceClient { inner: Grpc { interceptor: tolv_dev::client::vcs::
  // AuthInterceptor } }, repo_id: "…", last_op_id: 7, retry_config: RetryConfig { … } }
  void debug_fmt(base::DebugWriter& w) const;

 private:
  // ApplyOps of the `op_count` operations that `ops` holds in wire form (the request's `ops`
  // entries, in pieces that each attempt sends as they are).
  boost::asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> apply_written(
      base::ChangeId change, std::vector<base::SharedBytes> ops, uint64_t op_count) const;

  VcsTarget target_;
  std::shared_ptr<std::atomic<uint64_t>> last_op_id_;
};

}  // namespace tolv::sdk

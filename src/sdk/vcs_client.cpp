// VcsClient: the operations of tolv.vcs.VCSService for one repository.
#include "sdk/vcs_client.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "sdk/api_client.hpp"
#include "sdk/grpc_bridge.hpp"
#include "sdk/vcs_trace.hpp"
#include "sdk/wire_check.hpp"

namespace tolv::sdk {

namespace asio = boost::asio;
namespace trace = runtime::trace;
using vcs_trace::traced;

namespace {

// Turns operations on one repository into calls on the VCS service: an operation opens a trace
// span and runs an inner coroutine that hands a request builder to the retry wrapper, then unpacks
// the answer or wraps the failed status in a VcsError. File operations meet in apply_written,
// which joins pieces of a request already in wire form with an operation-id check. That id lives
// in a shared atomic cell that starts at 0, is updated by a successful apply and is also sent by
// snapshot. Resolving a revision and creating a change from a ref, change or revision are chains
// of the simpler calls. Listings return streams that fetch their pages through the same wrapper.
constexpr std::string_view kHeadsPrefix = "refs/heads/";
constexpr uint32_t kDefaultFileMode = 100644;

// Builds the metadata value that the calls of one client carry. The pointer returned is never
// null, which matters because the call wrapper dereferences it on every attempt without a check.
std::shared_ptr<const base::SecretString> authorization_value(
    const std::optional<base::SecretString>& api_key) {
  // No key gives an empty value rather than a bare "Bearer ", so a client without a key still has
  // something to send.
  if (!api_key) return std::make_shared<const base::SecretString>();
  std::string value = "Bearer ";
  value.append(api_key->expose());
  // gRPC refuses metadata values outside printable ASCII by aborting the process (and printing
  // the value), so a tab or a byte from 128 up, which an HTTP header could carry, is treated
  // like the control bytes a header cannot: the value is sent empty.
  const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
    // The cast to unsigned comes first because char may be signed: a byte such as 0xC3 would
    // otherwise compare as a negative number. The range 0x20 to 0x7e takes in the space after
    // "Bearer" and leaves out DEL (0x7f).
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e;
  });
  auto out = printable ? std::make_shared<const base::SecretString>(value)
                       : std::make_shared<const base::SecretString>();
  // The wipe has to follow the construction of the secret, which reads this string. explicit_bzero
  // is used because a plain memset of a buffer about to be freed may be optimised away.
  explicit_bzero(value.data(), value.size());
  return out;
}

void set_commit_id(vcs::CommitId* out, const base::CommitId& id) { *out = to_wire(id); }
void set_change_id(vcs::ChangeId* out, const base::ChangeId& id) { *out = to_wire(id); }

// Carries a wrapper result over to the client's error type, for calls whose answer is returned
// whole. Methods that unpack or check the answer first do the same error conversion by hand.
template <class T>
VcsResult<T> lift(std::expected<T, GrpcStatus> r) {
  if (!r) return std::unexpected(VcsError::grpc(std::move(r.error())));
  return std::move(*r);
}

// For an answer that decoded well but lacks something the client needs. INTERNAL counts as
// transient in the call wrapper, but this error is made after the wrapper has returned, so it does
// not cause another attempt.
VcsError internal(std::string message) {
  return VcsError::grpc(client_status(GrpcCode::Internal, std::move(message)));
}

// The number of bytes a protobuf varint of n takes, at seven bits a byte. Zero still takes one
// byte; 127 takes one, 128 takes two and 16384 takes three. It must agree with what put_varint
// writes.
size_t varint_size(size_t n) {
  size_t bytes = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

// A length-delimited field of a one-byte tag (field numbers below 16).
size_t delimited_size(size_t len) { return 1 + varint_size(len) + len; }

}  // namespace

// Computes the encoded size of a GetXattrs answer holding these attributes without encoding it. A
// protobuf map is sent as repeated entries, each a small message with the name and the value as
// its two fields. It counts nothing beyond the map, so an empty map gives 0.
size_t xattrs_answer_size(const std::unordered_map<std::string, std::string>& xattrs) {
  size_t total = 0;
  for (const auto& [name, value] : xattrs) {
    // The inner sum is the entry's body and the outer call adds the entry's own tag and length. A
    // 6-byte name and a 200-byte value give 8 + 203 = 211, and with one tag byte and two length
    // bytes the entry counts 214.
    total += delimited_size(delimited_size(name.size()) + delimited_size(value.size()));
  }
  return total;
}

// Finds the commit a change stands at, in either of the two places the service may put it. The id
// inside the embedded commit wins; the separate id field is read when the commit, or the id in it,
// is absent. With neither, the result is an INTERNAL status, made locally and so not retried.
std::expected<base::CommitId, GrpcStatus> current_commit_id(const vcs::Change& change) {
  if (change.has_current_commit() && change.current_commit().has_oid()) {
    // The conversion has no failure path here: ids of the wrong length already fail in the
    // decoding step of the call wrapper, before a change reaches this function.
    return from_wire(change.current_commit().oid());
  }
  if (change.has_current_commit_oid()) return from_wire(change.current_commit_oid());
  return std::unexpected(
      client_status(GrpcCode::Internal, "change has no current commit (unexpected server state)"));
}

// Shares the API client's channel instead of opening another, so clients of several repositories
// can use one connection. The rest of the set-up is left to the constructor below.
VcsClient::VcsClient(const ApiClient& api, const std::optional<base::SecretString>& api_key,
                     std::string repo_id, RetryConfig retry)
    : VcsClient(api.channel(), api_key, std::move(repo_id), std::move(retry)) {}

// The operation-id cell is held by shared pointer because running calls take their own reference
// to it: an apply that finishes after the client is gone still has a valid place to store its
// result. Until an apply succeeds, the expected id sent is 0.
VcsClient::VcsClient(std::shared_ptr<grpc::Channel> channel,
                     const std::optional<base::SecretString>& api_key, std::string repo_id,
                     RetryConfig retry)
    : target_{std::move(channel), authorization_value(api_key), std::move(repo_id),
              std::move(retry)},
      last_op_id_(std::make_shared<std::atomic<uint64_t>>(0)) {}

// Prints the repository, the current operation id and the retry settings. The id is read from the
// shared cell at the time of printing, so the output may differ between two calls while an apply
// is running.
void VcsClient::debug_fmt(base::DebugWriter& w) const {
  struct Inner {
    void debug_fmt(base::DebugWriter& w) const {
      // The authorization value is never shown, only the interceptor that carries it.
      w.record("VcsServiceClient")
          .field("inner", Raw{"Grpc { interceptor: tolv_dev::client::vcs::AuthInterceptor }"})
          .finish();
    }
    // Writes its text through raw, so that the fixed description appears as a bare value and not
    // as a string field.
    struct Raw {
      const char* text;
      void debug_fmt(base::DebugWriter& w) const { w.raw(text); }
    };
  };
  w.record("VcsClient")
      .field("client", Inner{})
      .field("repo_id", target_.repo_id)
      .field("last_op_id", last_op_id())
      .field("retry_config", target_.retry)
      .finish();
}

// ---------------------------------------------------------------------------------------------
// Reads

asio::awaitable<VcsResult<ChangeWithConflicts>> VcsClient::get_change(base::ChangeId id) const {
  // The inner coroutine takes its own copy of the target and id, so the request needs nothing from
  // the client once it runs. The outer coroutine is lazy, however: it reads target_ when it is
  // first awaited, so the client must still exist then. The other methods with a body of this
  // shape follow the same rule.
  auto body = [](VcsTarget t,
                 base::ChangeId id) -> asio::awaitable<VcsResult<ChangeWithConflicts>> {
    // The target is passed as a copy, not moved, because the builder keeps a reference to t and
    // reads repo_id from it again on each attempt. The reference stays valid since this coroutine
    // is suspended, with its frame alive, until the call ends.
    auto r = co_await call_unary<vcs::GetChangeResponse>(t, vcs_method::kGetChange, [&t, id] {
      vcs::GetChangeRequest req;
      req.set_repo_id(t.repo_id);
      set_change_id(req.mutable_change_id(), id);
      return encode_request(req);
    });
    if (!r) co_return std::unexpected(VcsError::grpc(std::move(r.error())));
    // A missing sub-message is not a decoding error in protobuf: reading it would quietly give a
    // default change. The presence check turns that into an error.
    if (!r->has_change()) co_return std::unexpected(internal("server returned empty change"));
    ChangeWithConflicts out;
    out.change = std::move(*r->mutable_change());
    for (auto& c : *r->mutable_conflicts()) out.conflicts.push_back(std::move(c));
    co_return out;
  };
  // The span is made as a separate statement before the body gets its arguments. Where arguments
  // are moved into the body, as in resolve_ref, this order is what lets the span still read them.
  auto span = vcs_trace::op_span("get_change", {trace::field("change_id", trace::debug(id)),
                                                trace::field("repo_id", target_.repo_id)});
  co_return co_await traced(std::move(span), body(target_, id));
}

// Same flow as get_change, for a commit. The span records the repository but not the commit id.
asio::awaitable<VcsResult<vcs::Commit>> VcsClient::get_commit(base::CommitId id) const {
  auto body = [](VcsTarget t, base::CommitId id) -> asio::awaitable<VcsResult<vcs::Commit>> {
    auto r = co_await call_unary<vcs::GetCommitResponse>(t, vcs_method::kGetCommit, [&t, id] {
      vcs::GetCommitRequest req;
      req.set_repo_id(t.repo_id);
      set_commit_id(req.mutable_oid(), id);
      return encode_request(req);
    });
    if (!r) co_return std::unexpected(VcsError::grpc(std::move(r.error())));
    if (!r->has_commit()) co_return std::unexpected(internal("server returned empty commit"));
    co_return std::move(*r->mutable_commit());
  };
  auto span = vcs_trace::op_span("get_commit", {trace::field("repo_id", target_.repo_id)});
  co_return co_await traced(std::move(span), body(target_, id));
}

// Looks up a ref by its full name, which is sent as given: callers that hold a bookmark name add
// "refs/heads/" themselves. The answer may lack a change id or a target, so those who need either
// must test for it.
asio::awaitable<VcsResult<vcs::RefInfo>> VcsClient::resolve_ref(std::string ref_name) const {
  auto body = [](VcsTarget t, std::string name) -> asio::awaitable<VcsResult<vcs::RefInfo>> {
    auto r = co_await call_unary<vcs::ResolveRefResponse>(t, vcs_method::kResolveRef, [&t, &name] {
      vcs::ResolveRefRequest req;
      req.set_repo_id(t.repo_id);
      req.set_ref_name(name);
      return encode_request(req);
    });
    if (!r) co_return std::unexpected(VcsError::grpc(std::move(r.error())));
    if (!r->has_ref()) co_return std::unexpected(internal("server returned empty ref"));
    co_return std::move(*r->mutable_ref());
  };
  auto span = vcs_trace::op_span("resolve_ref", {trace::field("repo_id", target_.repo_id),
                                                 trace::field("ref_name", ref_name)});
  co_return co_await traced(std::move(span), body(target_, std::move(ref_name)));
}

// Gives the change and commit a revision stands for, with at most one call to the service. The
// empty root is answered locally with two default ids; a change is fetched for its current commit;
// a bookmark is resolved as a ref and must have both ids. The inner body uses the client through a
// pointer, so the client must outlive the whole operation, not just its start.
asio::awaitable<VcsResult<std::pair<base::ChangeId, base::CommitId>>> VcsClient::resolve_rev(
    base::RevTarget rev) const {
  using Out = std::pair<base::ChangeId, base::CommitId>;
  auto body = [](const VcsClient* self, base::RevTarget rev) -> asio::awaitable<VcsResult<Out>> {
    if (rev.is_empty_root()) co_return Out{base::ChangeId(), base::CommitId()};
    if (rev.is_change()) {
      auto change = co_await self->get_change(rev.change_id());
      if (!change) co_return std::unexpected(std::move(change.error()));
      auto commit = current_commit_id(change->change);
      if (!commit) co_return std::unexpected(VcsError::grpc(std::move(commit.error())));
      // The change id returned is the one asked for, not one read back from the answer; only the
      // commit comes from the service.
      co_return Out{rev.change_id(), *commit};
    }
    // This reference points into rev, a by-value parameter kept in the coroutine's frame, so it
    // survives the wait below and can be used in the error texts. For a bookmark named main the
    // ref asked for is "refs/heads/main".
    const std::string& name = rev.bookmark_name();
    auto ref = co_await self->resolve_ref(std::string(kHeadsPrefix) + name);
    if (!ref) co_return std::unexpected(std::move(ref.error()));
    // Both ids are tested before either is converted. A ref may lack one of them, and the pair
    // returned has no way to mark a half as missing.
    if (!ref->has_change_id()) {
      co_return std::unexpected(
          internal("bookmark '" + name + "' has no active change (unexpected server state)"));
    }
    if (!ref->has_target_oid()) {
      co_return std::unexpected(
          internal("bookmark '" + name + "' has no target commit (unexpected server state)"));
    }
    co_return Out{from_wire(ref->change_id()), from_wire(ref->target_oid())};
  };
  auto span = vcs_trace::op_span("resolve_rev", {trace::field("rev", trace::debug(rev)),
                                                 trace::field("repo_id", target_.repo_id)});
  co_return co_await traced(std::move(span), body(this, std::move(rev)));
}

// ---------------------------------------------------------------------------------------------
// Blobs

asio::awaitable<VcsResult<std::string>> VcsClient::get_blob(
    base::CommitId oid, uint64_t offset, uint64_t length,
    std::optional<uint64_t> expected_size) const {
  // Reads a range of a blob, collected over a stream into one string. The expected size must be
  // the length of the answer to this range, not of the whole blob when the range is shorter: it
  // fixes the receive buffer, and a stream that runs past it fails for good. Without it the stream
  // is held to kMaxUntoldBlobSize.
  auto body = [](VcsTarget t, base::CommitId oid, uint64_t offset, uint64_t length,
                 std::optional<uint64_t> expected) -> asio::awaitable<VcsResult<std::string>> {
    // The numbers and the id are captured by value and the target by reference. The builder may
    // run once per attempt, so it fills a fresh request and moves nothing out of its captures.
    auto build = [&t, oid, offset, length] {
      vcs::GetBlobRequest req;
      req.set_repo_id(t.repo_id);
      set_commit_id(req.mutable_oid(), oid);
      auto* range = req.mutable_range();  // present even when both numbers are 0
      range->set_offset(offset);
      range->set_length(length);
      return encode_request(req);
    };
    auto result = co_await call_blob_stream(t, build, expected);
    co_return lift(std::move(result));
  };
  auto span = vcs_trace::op_span("get_blob",
                                 {trace::field("offset", offset), trace::field("length", length),
                                  trace::field("repo_id", target_.repo_id)});
  co_return co_await traced(std::move(span), body(target_, oid, offset, length, expected_size));
}

// ---------------------------------------------------------------------------------------------
// Extended attributes

asio::awaitable<VcsResult<std::unordered_map<std::string, std::string>>> VcsClient::get_xattrs(
    std::string path) const {
  using Map = std::unordered_map<std::string, std::string>;
  // Fetches the attributes of a path as a map. One value that is not valid UTF-8 fails the whole
  // answer, so a caller does not get a partial set that looks complete.
  auto body = [](VcsTarget t, std::string path) -> asio::awaitable<VcsResult<Map>> {
    auto r = co_await call_unary<vcs::GetXattrsResponse>(t, vcs_method::kGetXattrs, [&t, &path] {
      vcs::GetXattrsRequest req;
      req.set_repo_id(t.repo_id);
      req.set_path(path);
      return encode_request(req);
    });
    if (!r) co_return std::unexpected(VcsError::grpc(std::move(r.error())));
    Map out;
    out.reserve(r->xattrs().size());
    for (auto& [k, v] : *r->mutable_xattrs()) {
      if (!base::is_valid_utf8(v)) {
        co_return std::unexpected(internal("non-UTF-8 xattr value (server contract violated)"));
      }
      // The key of a protobuf map entry is const, so the name is copied; the value can be moved
      // because the response is dropped afterwards. The UTF-8 check has to come before this move.
      out.emplace(k, std::move(v));
    }
    co_return out;
  };
  auto span = vcs_trace::op_span(
      "get_xattrs", {trace::field("repo_id", target_.repo_id), trace::field("path", path)});
  co_return co_await traced(std::move(span), body(target_, std::move(path)));
}

asio::awaitable<VcsResult<std::vector<std::string>>> VcsClient::set_xattrs(
    std::string path, std::vector<XattrEntry> entries) const {
  using Out = std::vector<std::string>;
  // The wire form of the entries, made once; every attempt sends a full copy.
  std::vector<vcs::XattrEntry> wire;
  wire.reserve(entries.size());
  for (auto& e : entries) {
    vcs::XattrEntry w;
    w.set_key(std::move(e.key));
    // An entry without a value leaves the field untouched, while an empty string is still set
    // explicitly. The kind goes along as its plain number.
    if (e.value) w.set_value(std::move(*e.value));
    w.set_kind(static_cast<int32_t>(e.kind));
    wire.push_back(std::move(w));
  }
  auto body = [](VcsTarget t, std::string path,
                 std::vector<vcs::XattrEntry> wire) -> asio::awaitable<VcsResult<Out>> {
    auto r =
        co_await call_unary<vcs::SetXattrsResponse>(t, vcs_method::kSetXattrs, [&t, &path, &wire] {
          vcs::SetXattrsRequest req;
          req.set_repo_id(t.repo_id);
          req.set_path(path);
          // The entries are copied into the request, not moved: a retry builds its request from
          // the same vector, and a move would make the second attempt send empty entries.
          for (const auto& e : wire) {
            *req.add_entries() = e;
          }
          return encode_request(req);
        });
    if (!r) co_return std::unexpected(VcsError::grpc(std::move(r.error())));
    // The names the service reports as removed are moved out of the response, which is about to be
    // destroyed.
    co_return Out(std::make_move_iterator(r->mutable_removed()->begin()),
                  std::make_move_iterator(r->mutable_removed()->end()));
  };
  // The entry count is read here, before the vector is moved into the body on the next statement;
  // in a single expression the order of the two would not be certain.
  auto span = vcs_trace::op_span(
      "set_xattrs", {trace::field("repo_id", target_.repo_id), trace::field("path", path),
                     trace::field("n_entries", static_cast<uint64_t>(wire.size()))});
  co_return co_await traced(std::move(span), body(target_, std::move(path), std::move(wire)));
}

asio::awaitable<VcsResult<bool>> VcsClient::clear_xattrs(std::string path) const {
  // The result is the service's own flag, so false is a successful call that reports nothing
  // cleared, not a failure.
  auto body = [](VcsTarget t, std::string path) -> asio::awaitable<VcsResult<bool>> {
    auto r =
        co_await call_unary<vcs::ClearXattrsResponse>(t, vcs_method::kClearXattrs, [&t, &path] {
          vcs::ClearXattrsRequest req;
          req.set_repo_id(t.repo_id);
          req.set_path(path);
          return encode_request(req);
        });
    if (!r) co_return std::unexpected(VcsError::grpc(std::move(r.error())));
    co_return r->cleared();
  };
  auto span = vcs_trace::op_span(
      "clear_xattrs", {trace::field("repo_id", target_.repo_id), trace::field("path", path)});
  co_return co_await traced(std::move(span), body(target_, std::move(path)));
}

// ---------------------------------------------------------------------------------------------
// File operations

namespace {

// Appends `v` as a protobuf varint.
void put_varint(std::string& out, uint64_t v) {
  // Seven bits go out at a time, lowest first, with the top bit marking that more follow. For 300
  // the loop writes 0xAC (44 with the mark) and leaves 2, which the last line writes as 0x02. A
  // zero skips the loop and still gives one byte.
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
}

// Appends the key and the length of the length-delimited field `field` of `len` bytes.
void put_delimited(std::string& out, int field, uint64_t len) {
  // The low three bits of a key are the wire type, and 2 means a length follows. Field 1 therefore
  // gets the key byte 0x0A; from field 16 on the key takes two bytes, which the varint handles.
  put_varint(out, (static_cast<uint64_t>(field) << 3) | 2);
  put_varint(out, len);
}

// The ApplyOps request's `ops` entry of a ModifyFile of `path` to `content`, in wire form as the
// encoder writes it, but with the content left out: it follows as it is.
std::string modify_file_head(std::string path, uint64_t content_len) {
  // The message is built from the inside out, because each length must be known before it is
  // written. The three lengths all count the content although it is not in the returned bytes, so
  // the caller must send exactly content_len bytes right after this head, or the rest of the
  // request is misread.
  vcs::ModifyFile m;
  m.set_path(std::move(path));
  std::string inner = m.SerializeAsString();
  // The content's key and length are written even for a length of 0, so emptying a file still
  // sends the field.
  put_delimited(inner, vcs::ModifyFile::kContentFieldNumber, content_len);
  std::string op;
  // Take the path "a", 5 content bytes and field numbers below 16. The inner part is 3 bytes of
  // path and 2 of content header, so this length is 5 + 5 = 10. The operation then has 7 bytes
  // before the content, and the length of the entry is 7 + 5 = 12.
  put_delimited(op, vcs::Operation::kModifyFileFieldNumber, inner.size() + content_len);
  op += inner;
  std::string entry;
  put_delimited(entry, vcs::ApplyOpsRequest::kOpsFieldNumber, op.size() + content_len);
  entry += op;
  return entry;
}

}  // namespace

// The common end of the file operations. The pieces in ops, joined in order, must form complete
// `ops` entries of an ApplyOps request; a piece alone need not, since modify_file passes a head
// and its content separately. The count is passed in for the span because it cannot be read off
// the bytes.
asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> VcsClient::apply_written(
    base::ChangeId change, std::vector<base::SharedBytes> ops, uint64_t op_count) const {
  using Out = vcs::ApplyOpsResponse;
  auto body = [](VcsTarget t, std::shared_ptr<std::atomic<uint64_t>> cell, base::ChangeId change,
                 std::vector<base::SharedBytes> ops) -> asio::awaitable<VcsResult<Out>> {
    // Written once, without the operation-id check: a file's content is held once, in wire
    // form, by every attempt together. Each attempt adds the check after it (a field's place
    // in a message is free).
    std::vector<base::SharedBytes> written;
    {
      vcs::ApplyOpsRequest req;
      req.set_repo_id(t.repo_id);
      set_change_id(req.mutable_change_id(), change);
      written.emplace_back(req.SerializeAsString());
    }
    // The order matters inside ops, where content must follow its head. The repository and change
    // ids in front and the check behind are whole fields of their own, and protobuf reads the
    // joined bytes as one message.
    for (auto& piece : ops) written.push_back(std::move(piece));
    auto r = co_await call_unary<Out>(t, vcs_method::kApplyOps, [&written, &cell] {
      // Read per attempt: a retry carries what the cell holds when it is built.
      vcs::ApplyOpsRequest check;
      check.set_expected_last_op_id(cell->load(std::memory_order_relaxed));
      return grpc_bridge::to_byte_buffer(written, check.SerializeAsString());
    });
    if (!r) co_return std::unexpected(VcsError::grpc(std::move(r.error())));
    // Stored only after success, so a failed apply leaves the id as it was and the next apply or
    // snapshot sends the new one. Relaxed order is enough because the cell passes on a number and
    // no other memory depends on it.
    cell->store(r->last_op_id(), std::memory_order_relaxed);
    co_return std::move(*r);
  };
  auto span = vcs_trace::op_span(
      "apply_ops", {trace::field("change_id", trace::debug(change)),
                    trace::field("repo_id", target_.repo_id), trace::field("op_count", op_count)});
  co_return co_await traced(std::move(span), body(target_, last_op_id_, change, std::move(ops)));
}

asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> VcsClient::apply_ops(
    base::ChangeId change, std::vector<vcs::Operation> ops) const {
  // The operations in wire form, as the request's `ops` entries; a file's content is then held
  // once, by that form.
  const uint64_t count = ops.size();
  std::string entries;
  {
    vcs::ApplyOpsRequest req;
    // The count was taken above because the operations are moved out here. Serialising a request
    // that has nothing but `ops` gives bytes that can be put in the middle of a larger request
    // unchanged. An empty list gives no bytes, and the request is still sent.
    for (auto& op : ops) *req.add_ops() = std::move(op);
    ops.clear();
    entries = req.SerializeAsString();
  }
  // The scope above has already destroyed the request message, so during the call and its retries
  // the content exists in the encoded form and not in a second, parsed one.
  std::vector<base::SharedBytes> written;
  written.emplace_back(std::move(entries));
  co_return co_await apply_written(change, std::move(written), count);
}

namespace {

// One operation through apply_ops, inside the method's own span.
asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> one_op(const VcsClient* self,
                                                         base::ChangeId change, vcs::Operation op) {
  // Being a coroutine with a by-value parameter, this keeps the operation in its own frame until
  // it runs. The apply_ops step opens a span too, so the trace shows it nested in that of the
  // calling method.
  std::vector<vcs::Operation> ops;
  ops.push_back(std::move(op));
  co_return co_await self->apply_ops(change, std::move(ops));
}

}  // namespace

asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> VcsClient::create_file(
    base::ChangeId change, std::string path, std::optional<uint32_t> mode,
    std::string content) const {
  auto span = vcs_trace::op_span(
      "create_file",
      {trace::field("change_id", trace::debug(change)), trace::field("mode", trace::debug(mode)),
       trace::field("repo_id", target_.repo_id), trace::field("path", path)});
  vcs::Operation op;
  auto* f = op.mutable_create_file();
  f->set_path(std::move(path));
  f->set_content(std::move(content));  // the oneof member is set even when empty
  // A caller that gives no mode gets the default; a given mode is passed on unchecked, including
  // 0.
  f->set_mode(mode.value_or(kDefaultFileMode));
  co_return co_await traced(std::move(span), one_op(this, change, std::move(op)));
}

asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> VcsClient::modify_file(
    base::ChangeId change, std::string path, base::SharedBytes content) const {
  auto span = vcs_trace::op_span(
      "modify_file", {trace::field("change_id", trace::debug(change)),
                      trace::field("repo_id", target_.repo_id), trace::field("path", path)});
  // The content goes on the wire as it came, after the operation's head.
  std::vector<base::SharedBytes> written;
  // The size is read for the head before the next line moves the content away. Unlike the other
  // file operations this one skips apply_ops, which would copy the content into a message and then
  // into its encoded form.
  written.emplace_back(modify_file_head(std::move(path), content.size()));
  written.push_back(std::move(content));
  co_return co_await traced(std::move(span), apply_written(change, std::move(written), 1));
}

asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> VcsClient::delete_path(base::ChangeId change,
                                                                         std::string path,
                                                                         bool recursive) const {
  auto span = vcs_trace::op_span(
      "delete_path",
      {trace::field("change_id", trace::debug(change)), trace::field("recursive", recursive),
       trace::field("repo_id", target_.repo_id), trace::field("path", path)});
  vcs::Operation op;
  auto* d = op.mutable_delete_path();
  // The path is moved only after the span above has recorded it. The recursive flag is sent along
  // as given, so what happens to a directory that is not empty is decided by the service.
  d->set_path(std::move(path));
  d->set_recursive(recursive);
  co_return co_await traced(std::move(span), one_op(this, change, std::move(op)));
}

asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> VcsClient::move_path(base::ChangeId change,
                                                                       std::string from_path,
                                                                       std::string to_path) const {
  auto span = vcs_trace::op_span(
      "move_path",
      {trace::field("change_id", trace::debug(change)), trace::field("repo_id", target_.repo_id),
       trace::field("from_path", from_path), trace::field("to_path", to_path)});
  vcs::Operation op;
  auto* m = op.mutable_move_path();
  // Both paths are sent as they are: no check is made here that they differ or that the source
  // exists, so such cases come back as the service's status.
  m->set_from_path(std::move(from_path));
  m->set_to_path(std::move(to_path));
  co_return co_await traced(std::move(span), one_op(this, change, std::move(op)));
}

asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> VcsClient::set_symlink(base::ChangeId change,
                                                                         std::string path,
                                                                         std::string target) const {
  auto span = vcs_trace::op_span(
      "set_symlink",
      {trace::field("change_id", trace::debug(change)), trace::field("repo_id", target_.repo_id),
       trace::field("path", path), trace::field("target", target)});
  vcs::Operation op;
  auto* s = op.mutable_set_symlink();
  s->set_path(std::move(path));
  // The link's target is passed on as text, without being resolved or tested against the
  // repository.
  s->set_target(std::move(target));
  co_return co_await traced(std::move(span), one_op(this, change, std::move(op)));
}

asio::awaitable<VcsResult<vcs::ApplyOpsResponse>> VcsClient::set_mode(base::ChangeId change,
                                                                      std::string path,
                                                                      uint32_t mode) const {
  auto span = vcs_trace::op_span(
      "set_mode",
      {trace::field("change_id", trace::debug(change)), trace::field("repo_id", target_.repo_id),
       trace::field("path", path), trace::field("mode", static_cast<uint64_t>(mode))});
  vcs::Operation op;
  auto* m = op.mutable_set_mode();
  m->set_path(std::move(path));
  // The mode is required here, unlike in create_file, so there is no default to fall back on. The
  // widening cast above serves the trace field alone.
  m->set_mode(mode);
  co_return co_await traced(std::move(span), one_op(this, change, std::move(op)));
}

// ---------------------------------------------------------------------------------------------
// Snapshots and change metadata

asio::awaitable<VcsResult<vcs::SnapshotChangeResponse>> VcsClient::snapshot(
    base::ChangeId change, std::optional<std::string> message) const {
  using Out = vcs::SnapshotChangeResponse;
  // Takes part in the same operation-id check as the applies, through the same shared cell, but
  // does not write the cell: the id still comes from the last successful apply.
  auto body = [](VcsTarget t, std::shared_ptr<std::atomic<uint64_t>> cell, base::ChangeId change,
                 std::optional<std::string> message) -> asio::awaitable<VcsResult<Out>> {
    auto result =
        co_await call_unary<Out>(t, vcs_method::kSnapshotChange, [&t, &cell, &message, change] {
          vcs::SnapshotChangeRequest req;
          req.set_repo_id(t.repo_id);
          set_change_id(req.mutable_change_id(), change);
          // Loaded inside the builder, so an apply that completes between two attempts is
          // reflected in the next one. A value captured outside would stay the same for every
          // retry.
          req.set_expected_last_op_id(cell->load(std::memory_order_relaxed));
          if (message) req.set_message(*message);
          return encode_request(req);
        });
    co_return lift(std::move(result));
  };
  auto span = vcs_trace::op_span("snapshot", {trace::field("change_id", trace::debug(change)),
                                              trace::field("message", trace::debug(message)),
                                              trace::field("repo_id", target_.repo_id)});
  co_return co_await traced(std::move(span),
                            body(target_, last_op_id_, change, std::move(message)));
}

asio::awaitable<VcsResult<vcs::UpdateChangeMetadataResponse>> VcsClient::update_change_metadata(
    base::ChangeId change, std::optional<std::string> message) const {
  using Out = vcs::UpdateChangeMetadataResponse;
  // Needs no operation-id cell, as the request carries no expected id. The message field is set
  // only when a message is given, which keeps "no message" apart from a given empty one on the
  // caller's side.
  auto body = [](VcsTarget t, base::ChangeId change,
                 std::optional<std::string> message) -> asio::awaitable<VcsResult<Out>> {
    auto result =
        co_await call_unary<Out>(t, vcs_method::kUpdateChangeMetadata, [&t, &message, change] {
          vcs::UpdateChangeMetadataRequest req;
          req.set_repo_id(t.repo_id);
          set_change_id(req.mutable_change_id(), change);
          if (message) req.set_message(*message);
          return encode_request(req);
        });
    co_return lift(std::move(result));
  };
  auto span =
      vcs_trace::op_span("update_change_metadata", {trace::field("change_id", trace::debug(change)),
                                                    trace::field("message", trace::debug(message)),
                                                    trace::field("repo_id", target_.repo_id)});
  co_return co_await traced(std::move(span), body(target_, change, std::move(message)));
}

// ---------------------------------------------------------------------------------------------
// Change creation

asio::awaitable<VcsResult<vcs::Change>> VcsClient::create_from_commit(
    base::CommitId base, std::optional<std::string> message) const {
  // The step that the other create_from methods end in once they have found a commit. The new
  // change gets exactly one parent; the base is sent as given, including the default id that
  // create_from_rev uses for the empty root.
  auto body = [](VcsTarget t, base::CommitId base,
                 std::optional<std::string> message) -> asio::awaitable<VcsResult<vcs::Change>> {
    auto r = co_await call_unary<vcs::CreateChangeResponse>(
        t, vcs_method::kCreateChange, [&t, &message, base] {
          vcs::CreateChangeRequest req;
          req.set_repo_id(t.repo_id);
          set_commit_id(req.add_parent_oids(), base);
          if (message) req.set_message(*message);
          return encode_request(req);
        });
    if (!r) co_return std::unexpected(VcsError::grpc(std::move(r.error())));
    if (!r->has_change()) co_return std::unexpected(internal("server returned empty change"));
    co_return std::move(*r->mutable_change());
  };
  auto span = vcs_trace::op_span(
      "create_from_commit",
      {trace::field("message", trace::debug(message)), trace::field("repo_id", target_.repo_id)});
  co_return co_await traced(std::move(span), body(target_, base, std::move(message)));
}

asio::awaitable<VcsResult<vcs::Change>> VcsClient::create_from_ref(
    std::string base_ref_name, std::optional<std::string> message) const {
  // Two calls in a row: resolve the ref, then create on the commit it named at that moment. A ref
  // that moves in between does not alter the base. The client is used through a pointer in both
  // steps and must stay alive until the end.
  auto body = [](const VcsClient* self, std::string name,
                 std::optional<std::string> message) -> asio::awaitable<VcsResult<vcs::Change>> {
    auto ref = co_await self->resolve_ref(std::move(name));
    if (!ref) co_return std::unexpected(std::move(ref.error()));
    // A ref without a target is reported as NOT_FOUND here, whereas resolve_rev reports a bookmark
    // without one as INTERNAL. Callers that sort errors by code will see the difference.
    if (!ref->has_target_oid()) {
      co_return std::unexpected(
          VcsError::grpc(client_status(GrpcCode::NotFound, "ref has no target OID")));
    }
    co_return co_await self->create_from_commit(from_wire(ref->target_oid()), std::move(message));
  };
  auto span = vcs_trace::op_span("create_from_ref", {trace::field("base_ref_name", base_ref_name),
                                                     trace::field("message", trace::debug(message)),
                                                     trace::field("repo_id", target_.repo_id)});
  co_return co_await traced(std::move(span),
                            body(this, std::move(base_ref_name), std::move(message)));
}

asio::awaitable<VcsResult<vcs::Change>> VcsClient::create_from_change(
    base::ChangeId id, std::optional<std::string> message) const {
  // Like create_from_ref, but the commit comes from the change's current state. The new change has
  // that commit as its parent, and the id of the source change is not part of the create request.
  auto body = [](const VcsClient* self, base::ChangeId id,
                 std::optional<std::string> message) -> asio::awaitable<VcsResult<vcs::Change>> {
    auto change = co_await self->get_change(id);
    if (!change) co_return std::unexpected(std::move(change.error()));
    auto commit = current_commit_id(change->change);
    if (!commit) co_return std::unexpected(VcsError::grpc(std::move(commit.error())));
    co_return co_await self->create_from_commit(*commit, std::move(message));
  };
  auto span =
      vcs_trace::op_span("create_from_change", {trace::field("change_id", trace::debug(id)),
                                                trace::field("message", trace::debug(message)),
                                                trace::field("repo_id", target_.repo_id)});
  co_return co_await traced(std::move(span), body(this, id, std::move(message)));
}

asio::awaitable<VcsResult<vcs::Change>> VcsClient::create_from_rev(
    base::RevTarget rev, std::optional<std::string> message) const {
  auto body = [](const VcsClient* self, base::RevTarget rev,
                 std::optional<std::string> message) -> asio::awaitable<VcsResult<vcs::Change>> {
    // Picks the method for the kind of revision. A bookmark gets its prefix here, because
    // create_from_ref expects a full ref name. What is neither a bookmark nor a change falls
    // through to the last line, which uses a default commit id as the parent, the same id
    // resolve_rev returns for the empty root.
    if (rev.is_bookmark()) {
      co_return co_await self->create_from_ref(std::string(kHeadsPrefix) + rev.bookmark_name(),
                                               std::move(message));
    }
    if (rev.is_change()) {
      co_return co_await self->create_from_change(rev.change_id(), std::move(message));
    }
    co_return co_await self->create_from_commit(base::CommitId(), std::move(message));
  };
  auto span = vcs_trace::op_span("create_from_rev", {trace::field("rev", trace::debug(rev)),
                                                     trace::field("message", trace::debug(message)),
                                                     trace::field("repo_id", target_.repo_id)});
  co_return co_await traced(std::move(span), body(this, std::move(rev), std::move(message)));
}

// ---------------------------------------------------------------------------------------------
// Bookmarks

asio::awaitable<VcsResult<std::optional<vcs::BookmarkInfo>>> VcsClient::create_bookmark(
    std::string name, base::CommitId commit) const {
  using Out = std::optional<vcs::BookmarkInfo>;
  // An answer without bookmark details is a success with an empty optional, unlike the calls that
  // treat a missing part as an INTERNAL error. Callers must test both the result and the optional.
  auto body = [](VcsTarget t, std::string name,
                 base::CommitId commit) -> asio::awaitable<VcsResult<Out>> {
    auto r = co_await call_unary<vcs::CreateBookmarkResponse>(
        t, vcs_method::kCreateBookmark, [&t, &name, commit] {
          vcs::CreateBookmarkRequest req;
          req.set_repo_id(t.repo_id);
          req.set_bookmark_name(name);
          set_commit_id(req.mutable_commit_oid(), commit);
          return encode_request(req);
        });
    if (!r) co_return std::unexpected(VcsError::grpc(std::move(r.error())));
    if (!r->has_bookmark()) co_return Out();
    co_return Out(std::move(*r->mutable_bookmark()));
  };
  auto span = vcs_trace::op_span("create_bookmark", {trace::field("repo_id", target_.repo_id),
                                                     trace::field("bookmark_name", name)});
  co_return co_await traced(std::move(span), body(target_, std::move(name), commit));
}

asio::awaitable<VcsResult<std::optional<vcs::BookmarkInfo>>> VcsClient::move_bookmark(
    std::string name, base::CommitId commit, uint64_t expected_update_seq) const {
  using Out = std::optional<vcs::BookmarkInfo>;
  // The expected sequence number is fixed by the caller and repeated unchanged on a retry, in
  // contrast to the operation id of apply_written. As with create_bookmark, success may come
  // without bookmark details.
  auto body = [](VcsTarget t, std::string name, base::CommitId commit,
                 uint64_t seq) -> asio::awaitable<VcsResult<Out>> {
    auto r = co_await call_unary<vcs::MoveBookmarkResponse>(
        t, vcs_method::kMoveBookmark, [&t, &name, commit, seq] {
          vcs::MoveBookmarkRequest req;
          req.set_repo_id(t.repo_id);
          req.set_bookmark_name(name);
          req.set_expected_update_seq(seq);
          set_commit_id(req.mutable_commit_oid(), commit);
          return encode_request(req);
        });
    if (!r) co_return std::unexpected(VcsError::grpc(std::move(r.error())));
    if (!r->has_bookmark()) co_return Out();
    co_return Out(std::move(*r->mutable_bookmark()));
  };
  auto span =
      vcs_trace::op_span("move_bookmark", {trace::field("expected_update_seq", expected_update_seq),
                                           trace::field("repo_id", target_.repo_id),
                                           trace::field("bookmark_name", name)});
  co_return co_await traced(std::move(span),
                            body(target_, std::move(name), commit, expected_update_seq));
}

// ---------------------------------------------------------------------------------------------
// Paged listings

PagedStream<vcs::RefInfo> VcsClient::list_refs(std::string prefix) const {
  // The stream fetches through this function, which keeps its own copy of the target and prefix,
  // so it does not depend on the client staying alive. The lambda is itself a coroutine and
  // reaches its captures through the lambda object, so that object must stay in place until a
  // page's fetch has finished.
  return paginate<vcs::RefInfo>(
      std::nullopt,
      [t = target_, prefix = std::move(prefix)](
          vcs::PageRequest page) -> asio::awaitable<std::expected<Page<vcs::RefInfo>, VcsError>> {
        auto r = co_await call_unary<vcs::ListRefsResponse>(t, vcs_method::kListRefs,
                                                            [&t, &prefix, &page] {
                                                              // The page request is copied in, not moved, so a
                                                              // retry asks for the same page again.
                                                              vcs::ListRefsRequest req;
                                                              req.set_repo_id(t.repo_id);
                                                              req.set_prefix(prefix);
                                                              *req.mutable_page() = page;
                                                              return encode_request(req);
                                                            });
        if (!r) co_return std::unexpected(VcsError::grpc(std::move(r.error())));
        Page<vcs::RefInfo> out;
        out.items.assign(std::make_move_iterator(r->mutable_refs()->begin()),
                         std::make_move_iterator(r->mutable_refs()->end()));
        // The token is taken over from the answer as it is, for the stream to use in asking for
        // what follows. A failed fetch returns above and so yields neither items nor a token.
        out.next_page_token = std::move(*r->mutable_next_page_token());
        co_return out;
      });
}

PagedStream<vcs::Change> VcsClient::list_changes(base::CommitId from) const {
  // Pages through changes starting from one commit, built like list_refs. The id is captured by
  // value at both levels, so the builder holds no reference to it.
  return paginate<vcs::Change>(
      std::nullopt,
      [t = target_,
       from](vcs::PageRequest page) -> asio::awaitable<std::expected<Page<vcs::Change>, VcsError>> {
        auto r = co_await call_unary<vcs::ListChangesResponse>(
            t, vcs_method::kListChanges, [&t, &page, from] {
              vcs::ListChangesRequest req;
              req.set_repo_id(t.repo_id);
              set_commit_id(req.mutable_from_oid(), from);
              *req.mutable_page() = page;
              return encode_request(req);
            });
        if (!r) co_return std::unexpected(VcsError::grpc(std::move(r.error())));
        Page<vcs::Change> out;
        out.items.assign(std::make_move_iterator(r->mutable_changes()->begin()),
                         std::make_move_iterator(r->mutable_changes()->end()));
        out.next_page_token = std::move(*r->mutable_next_page_token());
        co_return out;
      });
}

PagedStream<vcs::TreeEntry> VcsClient::list_tree(base::CommitId tree) const {
  return paginate<vcs::TreeEntry>(
      std::nullopt,
      [t = target_, tree](
          vcs::PageRequest page) -> asio::awaitable<std::expected<Page<vcs::TreeEntry>, VcsError>> {
        auto r =
            co_await call_unary<vcs::ListTreeResponse>(t, vcs_method::kListTree, [&t, &page, tree] {
              vcs::ListTreeRequest req;
              req.set_repo_id(t.repo_id);
              set_commit_id(req.mutable_tree_oid(), tree);
              // Asks for entry sizes along with the tree. A size known from the listing can be
              // given to get_blob as its expected size, which lets the blob be received into one
              // buffer of the right length.
              req.set_include_sizes(true);
              *req.mutable_page() = page;
              return encode_request(req);
            });
        if (!r) co_return std::unexpected(VcsError::grpc(std::move(r.error())));
        Page<vcs::TreeEntry> out;
        out.items.assign(std::make_move_iterator(r->mutable_entries()->begin()),
                         std::make_move_iterator(r->mutable_entries()->end()));
        out.next_page_token = std::move(*r->mutable_next_page_token());
        co_return out;
      });
}

BookmarkStream VcsClient::list_bookmarks() const {
  // Lists refs under "refs/heads/" and wraps that stream, so paging, retries and errors are those
  // of list_refs.
  return BookmarkStream(list_refs(std::string(kHeadsPrefix)));
}

}  // namespace tolv::sdk

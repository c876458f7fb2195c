// TolvLL: metadata (the service's extended attributes of a repository path), with the
// read-only keys "org" and "repo".
#include <algorithm>
#include <cerrno>

#include "data/write_handle.hpp"
#include "ll/tolv_ll.hpp"
#include "runtime/trace.hpp"
#include "sdk/vcs_call.hpp"

namespace tolv::ll {

namespace {

bool is_reserved_key(std::string_view key) { return key == "org" || key == "repo"; }

// The errno reported for a status the service answered a metadata request with.
int errno_of(const sdk::VcsError& e) {
  switch (static_cast<int>(e.status().code())) {
    case 3:
      return EINVAL;
    case 5:
      return ENODATA;
    case 6:
      return EEXIST;
    case 7:
    case 16:
      return EPERM;
    case 11:
      return E2BIG;
    default:
      return EIO;
  }
}

LlError posix(int err) { return LlError(LlError::Posix{err}); }

// The failure of a metadata read. Metadata over what one answer may hold (set by another
// client: this one refuses to set it) would be refused as a bare OUT_OF_RANGE; it is said in
// words, with what still works.
LlError read_refusal(const sdk::VcsError& e) {
  const int err = errno_of(e);
  const auto length = sdk::refused_answer_length(e.status());
  if (!length) return posix(err);
  return LlError(LlError::Posix{
      err, "metadata too large to read: the service's answer with the path's metadata takes " +
               std::to_string(*length) + " bytes, over the limit of " +
               std::to_string(sdk::kMaxReceiveMessageSize) +
               " bytes (4 MiB) (set by another client; removing keys or clearing the metadata "
               "makes it readable again)"});
}

// The service answers all metadata of a path in one message, which the client takes only up to
// sdk::kMaxReceiveMessageSize: metadata past that could be set but never read again. The
// refusal of a set of `entries` on a path that holds `held`, when what it would leave is more.
std::optional<LlError> too_large(data::XattrMap held, const std::vector<sdk::XattrEntry>& entries) {
  for (const auto& e : entries) {
    if (e.value) {
      held.insert_or_assign(e.key, *e.value);
    } else {
      held.erase(e.key);
    }
  }
  const size_t size = sdk::xattrs_answer_size(held);
  if (size <= sdk::kMaxReceiveMessageSize) return std::nullopt;
  return LlError(LlError::InvalidArgument{
      "metadata too large: the path's metadata would take " + std::to_string(size) +
      " bytes as the service sends it, over the limit of " +
      std::to_string(sdk::kMaxReceiveMessageSize) + " bytes (4 MiB)"});
}

}  // namespace

asio::awaitable<LlResult<void>> TolvLL::set_metadata(uint64_t ino,
                                                     std::vector<sdk::XattrEntry> entries) {
  for (const auto& e : entries) {
    if (is_reserved_key(e.key)) co_return std::unexpected(posix(EPERM));
  }
  auto loc = co_await repo_relative_path(ino);
  if (!loc) co_return std::unexpected(posix(EOPNOTSUPP));
  auto handle = co_await data_->writeable(loc->org, loc->repo);
  if (!handle) co_return std::unexpected(LlError(std::move(handle.error())));
  // Only values can make the metadata larger. What the path holds counts, read under the
  // handle so that sets of this instance do not pass the check side by side; when it cannot be
  // read, the set's own values are all that is weighed, and the service has the last word.
  const bool sets = std::any_of(entries.begin(), entries.end(),
                                [](const sdk::XattrEntry& e) { return e.value.has_value(); });
  if (sets) {
    auto held = co_await handle->backend()->get_xattrs(loc->path);
    auto refused = too_large(held ? std::move(*held) : data::XattrMap(), entries);
    if (refused) co_return std::unexpected(std::move(*refused));
  }
  auto done = co_await handle->set_xattrs(std::move(loc->path), std::move(entries));
  if (!done) co_return std::unexpected(posix(errno_of(done.error())));
  co_return LlResult<void>();
}

asio::awaitable<LlResult<bool>> TolvLL::clear_metadata(uint64_t ino) {
  auto loc = co_await repo_relative_path(ino);
  if (!loc) co_return std::unexpected(posix(EOPNOTSUPP));
  auto handle = co_await data_->writeable(loc->org, loc->repo);
  if (!handle) co_return std::unexpected(LlError(std::move(handle.error())));
  auto done = co_await handle->clear_xattrs(std::move(loc->path));
  if (!done) co_return std::unexpected(posix(errno_of(done.error())));
  co_return *done;
}

asio::awaitable<LlResult<data::XattrMap>> TolvLL::get_metadata(uint64_t ino) {
  data::XattrMap map;
  if (auto loc = co_await repo_relative_path(ino)) {
    auto got = co_await data_->get_xattrs(loc->org, loc->repo, loc->path);
    if (!got) co_return std::unexpected(LlError(std::move(got.error())));
    if (!*got) co_return std::unexpected(read_refusal(got->error()));
    map = std::move(**got);
  }
  if (auto org = org_name_of(ino)) map.insert_or_assign("org", std::move(*org));
  if (auto repo = repo_name_of(ino)) map.insert_or_assign("repo", std::move(*repo));
  co_return map;
}

std::optional<std::string> TolvLL::org_name_of(uint64_t ino) const {
  uint64_t at = ino;
  while (true) {
    auto step = itable_.read(at, [](const InodeEntry& e) { return std::pair(e.parent, e.name); });
    if (!step || !step->first) return std::nullopt;
    if (*step->first == kRootIno) {
      if (org_by_ino_.contains(at)) return std::move(step->second);
      return std::nullopt;
    }
    at = *step->first;
  }
}

}  // namespace tolv::ll

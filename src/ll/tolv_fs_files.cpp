// Whole-file reads and writes by path: `readBytes`/`readText`, `writeBytes`/`writeText` and
// `appendBytes`/`appendText` of the binding.
//
// A read answers one version of the file whole, as one write, append or truncation left it.
// A write or append returns once its bytes are stored in the repository's change (for ignored
// paths: once they are in the ephemeral store). The content changes in one inode-layer step
// (`replace_content`, `append`), so concurrent writers of one file each land whole. A switch of
// the repository's change waits for the writes under way, and writes that come during one wait
// for it: a new file's creation and its bytes go into one change. The repository is the one the
// write lands in, which a link on its path may make another than the one the path names. Whether
// a new file is ignored is asked once, at its creation: its bytes go where it was made, also when
// a reset in between has the path looked up again under rules that say otherwise.
#include <cerrno>
#include <utility>

#include "base/text.hpp"
#include "ll/tolv_fs.hpp"

namespace tolv::ll {

namespace {

// Permission bits of files the path API creates.
constexpr uint32_t kNewFileMode = 0644;
// Repositories a write goes to hold the switches of, one after the other, when the links on its
// path lead it into another one than it holds: only links rewritten meanwhile move it again.
constexpr int kLandingAttempts = 8;

// The repository a canonical path ("/", then its components joined by "/") lies in: its first
// two components; none for the root and an organisation.
std::optional<std::pair<std::string_view, std::string_view>> canonical_repo(std::string_view path) {
  const size_t org_end = path.find('/', 1);
  if (path.size() < 2 || org_end == std::string_view::npos) return std::nullopt;
  const size_t repo_end = path.find('/', org_end + 1);
  const size_t repo_len = repo_end == std::string_view::npos ? repo_end : repo_end - org_end - 1;
  return std::pair(path.substr(1, org_end - 1), path.substr(org_end + 1, repo_len));
}

FsResult<std::string> lexical_parent(const std::string& path) {
  auto components = tolv_fs::split_absolute_path(path);
  if (!components) return std::unexpected(std::move(components.error()));
  std::string parent = "/";
  for (size_t i = 0; i + 1 < components->size(); ++i) {
    if (i > 0) parent.push_back('/');
    parent.append((*components)[i]);
  }
  return parent;
}

}  // namespace

asio::awaitable<FsResult<std::string>> TolvFs::read_inode(std::string path, ViewMarks* marks) {
  auto resolved = co_await resolve(path, marks);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  if (resolved->attr.itype == InodeType::Directory) {
    co_return std::unexpected(FsError(FsError::IsDirectory{std::move(path)}));
  }
  auto handle = co_await ll_->open(resolved->guard, 0);
  if (!handle) co_return std::unexpected(FsError(std::move(handle.error())));
  if (resolved->attr.size == 0) co_return std::string();
  // The content is taken whole in one step, not by the length seen here: a write in between
  // would answer that length of its own bytes. A committed blob's bytes reach the caller without
  // a copy at this layer (nor at the data layer, for a blob the cache keeps no copy of).
  auto whole = co_await ll_->read_whole(*handle);
  if (!whole) co_return std::unexpected(FsError(std::move(whole.error())));
  co_return std::move(*whole);
}

asio::awaitable<FsResult<std::string>> TolvFs::read_file_once(std::string path, ViewMarks* marks) {
  auto content = co_await read_inode(std::move(path), marks);
  if (!content) co_return std::unexpected(std::move(content.error()));
  content->shrink_to_fit();
  co_return std::move(*content);
}

bool TolvFs::WriteGate::admits(std::string_view canonical) {
  const auto lands = canonical_repo(canonical);
  // Above the repositories nothing is written: the inode layer refuses it.
  if (!lands) return true;
  if (held && held->first == lands->first && held->second == lands->second) return true;
  if (within && within->contains(RepoKey(lands->first, lands->second))) return true;
  elsewhere.emplace(lands->first, lands->second);
  return false;
}

asio::awaitable<std::optional<RepoKey>> TolvFs::landing_repo(std::string path, bool follow) {
  auto components = tolv_fs::split_absolute_path(path);
  if (!components || components->size() < 2) co_return std::nullopt;
  RepoKey named((*components)[0], (*components)[1]);
  // The path, then each ancestor down to the repository root: the first that resolves says
  // where what is made below it lands.
  for (size_t depth = components->size(); depth >= 2; --depth) {
    std::string at;
    for (size_t i = 0; i < depth; ++i) at.append("/").append((*components)[i]);
    auto walked = co_await walk(std::move(at), depth < components->size() || follow);
    if (walked) {
      const auto lands = canonical_repo(walked->canonical);
      if (!lands) co_return std::nullopt;
      co_return RepoKey(lands->first, lands->second);
    }
    if (!walked.error().is<FsError::NotFound>()) break;
  }
  co_return named;
}

asio::awaitable<FsResult<void>> TolvFs::write_file(std::string path, base::SharedBytes data) {
  co_return co_await gated_write(std::move(path), std::move(data), false);
}

asio::awaitable<FsResult<void>> TolvFs::append_file(std::string path, base::SharedBytes data) {
  co_return co_await gated_write(std::move(path), std::move(data), true);
}

asio::awaitable<FsResult<void>> TolvFs::gated_write(std::string path, base::SharedBytes data,
                                                    bool append) {
  WriteGate gate;
  if (auto components = tolv_fs::split_absolute_path(path); components && components->size() >= 2) {
    gate.held.emplace((*components)[0], (*components)[1]);
  }
  for (int landing = 1;; ++landing) {
    // One change takes the whole write: a switch waits for it, or it for the switch.
    std::shared_ptr<void> holding;
    if (gate.held) holding = co_await ll_->hold_off_switches(gate.held->first, gate.held->second);
    // After the first attempt that reaches the file, `data` is the file's write-log buffer of
    // the bytes: the copy that came in goes, and the bytes are held once until they are stored.
    for (int attempt = 1;; ++attempt) {
      FsResult<void> written;
      if (append) {
        written = co_await append_file_once(path, data, gate);
      } else {
        written = co_await write_file_once(path, data, gate);
      }
      if (gate.elsewhere) break;
      if (written || attempt >= kResetRetries || !reset_met(written.error())) co_return written;
      if (gate.held) co_await ll_->reset_settled(gate.held->first, gate.held->second);
    }
    holding.reset();
    if (landing >= kLandingAttempts) {
      co_return std::unexpected(FsError(LlError(LlError::Posix{
          EAGAIN, "the links on the way to " + base::quoted_path(path) +
                      " kept leading it into another repository; the file was not written"})));
    }
    gate.held = std::exchange(gate.elsewhere, std::nullopt);
    gate.created_ignored.reset();
  }
}

asio::awaitable<FsResult<void>> TolvFs::write_within(std::string path, base::SharedBytes data,
                                                     const std::set<RepoKey>* within) {
  WriteGate gate;
  gate.within = within;
  for (int attempt = 1;; ++attempt) {
    auto written = co_await write_file_once(path, data, gate);
    if (gate.elsewhere) {
      co_return std::unexpected(FsError(LlError(LlError::Posix{
          EAGAIN, "the links on the way to " + base::quoted_path(path) +
                      " lead it into a repository the call did not start in; the file was not "
                      "written"})));
    }
    if (written || attempt >= kResetRetries || !reset_met(written.error())) co_return written;
    co_await reset_settled(path);
  }
}

asio::awaitable<FsResult<void>> TolvFs::write_file_once(const std::string& path,
                                                        base::SharedBytes& data, WriteGate& gate,
                                                        bool append) {
  auto resolved = co_await walk(path, true);
  if (resolved && !gate.admits(resolved->canonical)) co_return FsResult<void>();
  if (resolved && append) {
    GuardedAttr file{std::move(resolved->guard), resolved->attr};
    co_return co_await append_resolved(path, std::move(file), data, gate);
  }
  if (resolved) {
    if (resolved->attr.itype == InodeType::Directory) {
      co_return std::unexpected(FsError(FsError::IsDirectory{path}));
    }
    // Also for empty data: the truncation is a change of the file that must be stored.
    auto storing = co_await hold_storing(gate, resolved->guard);
    const auto stored = co_await ll_->stored_generation(resolved->guard);
    auto written = co_await ll_->replace_content(resolved->guard, data, gate.to_repository());
    if (!written) co_return std::unexpected(FsError(std::move(written.error())));
    data = std::move(*written);
    co_return co_await store_or_take_back(resolved->guard, stored);
  }
  if (!std::holds_alternative<FsError::NotFound>(resolved.error().variant())) {
    co_return std::unexpected(std::move(resolved.error()));
  }

  // A link whose target is missing is not replaced: its target is what gets created.
  auto link_target = co_await dangling_link_target(path);
  if (!link_target) co_return std::unexpected(std::move(link_target.error()));
  if (*link_target) {
    auto parent = co_await resolve_parent(**link_target);
    if (!parent) {
      if (parent.error().is<FsError::NotFound>()) {
        co_return std::unexpected(FsError(FsError::NotFound{std::move(**link_target)}));
      }
      co_return std::unexpected(std::move(parent.error()));
    }
    if (parent->attr.itype != InodeType::Directory) {
      co_return std::unexpected(FsError(FsError::NotFound{std::move(**link_target)}));
    }
    // The target's path names the link's own repository, but a link on its way there may lead
    // into another one: where the parent really is decides.
    auto in_repo = co_await in_link_repository(*parent, **link_target);
    if (!in_repo) co_return std::unexpected(std::move(in_repo.error()));
    if (!*in_repo) co_return std::unexpected(FsError(FsError::NotFound{std::move(**link_target)}));
    if (!gate.admits(parent->canonical)) co_return FsResult<void>();
    co_return co_await create_with(std::move(*parent), data, append, gate);
  }

  auto parent_path = lexical_parent(path);
  if (!parent_path) co_return std::unexpected(std::move(parent_path.error()));
  if (auto made = co_await mkdir_once(*parent_path, true); !made) {
    // A parent that is a link leading nowhere is a missing directory to a write below it, as
    // it is to the operating system's file creation.
    if (made.error().is<FsError::AlreadyExists>()) {
      auto link = co_await resolve_no_follow(*parent_path);
      if (link && link->attr.itype == InodeType::Symlink) {
        co_return std::unexpected(FsError(FsError::NotFound{std::move(*parent_path)}));
      }
    }
    co_return std::unexpected(std::move(made.error()));
  }
  auto parent = co_await resolve_parent(path);
  if (!parent) {
    // Directories made here live in the repository's local store until a file below them is
    // stored; a reset in between drops them, and they are made again.
    if (parent.error().is<FsError::NotFound>()) {
      co_return std::unexpected(FsError(LlError(LlError::Stale{kRootIno, true})));
    }
    co_return std::unexpected(std::move(parent.error()));
  }
  if (!gate.admits(parent->canonical)) co_return FsResult<void>();
  co_return co_await create_with(std::move(*parent), data, append, gate);
}

asio::awaitable<FsResult<void>> TolvFs::create_with(ResolvedParent parent, base::SharedBytes& data,
                                                    bool append, WriteGate& gate) {
  // Asked once per write: each step below, and each later attempt, goes by the same answer.
  std::optional<bool> ignored = gate.created_ignored;
  if (!ignored) ignored = co_await ll_->new_file_ignored(parent.guard, parent.name);
  if (auto admitted =
          co_await ll_->admits_new_file(parent.guard, parent.name, data.size(), ignored);
      !admitted) {
    co_return std::unexpected(FsError(std::move(admitted.error())));
  }
  auto created = co_await ll_->create(parent.guard, std::move(parent.name), kNewFileMode, ignored);
  if (!created) co_return std::unexpected(FsError(std::move(created.error())));
  gate.created_ignored = ignored;
  if (data.empty()) co_return FsResult<void>();
  // A concurrent writer may have created the same file: its content is replaced whole, or, for
  // an append, added to.
  auto storing = co_await hold_storing(gate, created->guard);
  const auto stored = co_await ll_->stored_generation(created->guard);
  if (append) {
    auto appended = co_await ll_->append(created->guard, data, gate.to_repository());
    if (!appended) co_return std::unexpected(FsError(std::move(appended.error())));
  } else {
    auto written = co_await ll_->replace_content(created->guard, data, gate.to_repository());
    if (!written) co_return std::unexpected(FsError(std::move(written.error())));
    data = std::move(*written);
  }
  co_return co_await store_or_take_back(created->guard, stored);
}

asio::awaitable<FsResult<std::optional<std::string>>> TolvFs::dangling_link_target(
    std::string path) {
  std::string current = path;
  std::optional<std::string> target;
  for (int hops = 0;; ++hops) {
    auto link = co_await walk(current, false);
    if (!link) {
      // The first pass: nothing at all is there (or a directory on the way is missing), which
      // is the caller's plain creation. Later passes: the target that is missing.
      if (link.error().is<FsError::NotFound>()) co_return target;
      co_return std::unexpected(std::move(link.error()));
    }
    // Something came into being meanwhile: the caller's creation meets it as it would have.
    if (link->attr.itype != InodeType::Symlink) co_return target;
    if (hops >= kMaxSymlinkHops) co_return std::unexpected(FsError(FsError::SymlinkLoop{path}));
    auto text = co_await ll_->readlink(link->guard);
    if (!text) co_return std::unexpected(FsError(std::move(text.error())));
    const std::string_view written(reinterpret_cast<const char*>(text->data()), text->size());
    std::string next;
    if (!written.empty() && written.front() == '/') {
      next.assign(written);
    } else {
      next = link->canonical.substr(0, link->canonical.rfind('/') + 1);
      next.append(written);
    }
    // Only a target inside the link's own repository is made: a link is repository content,
    // and what it names elsewhere is not this repository's to create.
    auto from = tolv_fs::split_absolute_path(link->canonical);
    auto to = tolv_fs::split_absolute_path(next);
    if (!from || !to || from->size() < 2 || to->size() < 3 || (*to)[0] != (*from)[0] ||
        (*to)[1] != (*from)[1]) {
      std::string named = next;
      if (to) {
        named = "/";
        for (size_t i = 0; i < to->size(); ++i) named.append(i ? "/" : "").append((*to)[i]);
      }
      co_return std::unexpected(FsError(FsError::NotFound{std::move(named)}));
    }
    target = next;
    current = std::move(next);
  }
}

asio::awaitable<FsResult<bool>> TolvFs::in_link_repository(const ResolvedParent& parent,
                                                           const std::string& target) {
  auto named = tolv_fs::split_absolute_path(target);
  if (!named || named->size() < 3) co_return false;
  auto where = co_await ll_->repo_location(parent.guard.addr());
  if (!where) {
    // A reset took the directory out: the caller resolves the path again.
    if (where.error().get_if<LlError::Stale>() != nullptr) {
      co_return std::unexpected(FsError(std::move(where.error())));
    }
    // Not inside any repository: the organisation or the root.
    co_return false;
  }
  co_return where->first == (*named)[0] && where->second == (*named)[1];
}

asio::awaitable<FsResult<void>> TolvFs::append_file_once(const std::string& path,
                                                         const base::SharedBytes& data,
                                                         WriteGate& gate) {
  auto resolved = co_await walk(path, true);
  if (!resolved) {
    if (resolved.error().is<FsError::NotFound>()) {
      co_return co_await append_to_missing(path, data, gate);
    }
    co_return std::unexpected(std::move(resolved.error()));
  }
  if (!gate.admits(resolved->canonical)) co_return FsResult<void>();
  GuardedAttr file{std::move(resolved->guard), resolved->attr};
  co_return co_await append_resolved(path, std::move(file), data, gate);
}

asio::awaitable<FsResult<void>> TolvFs::append_resolved(const std::string& path, GuardedAttr file,
                                                        const base::SharedBytes& data,
                                                        const WriteGate& gate) {
  if (file.attr.itype == InodeType::Directory) {
    co_return std::unexpected(FsError(FsError::IsDirectory{path}));
  }
  if (data.empty()) co_return FsResult<void>();
  auto storing = co_await hold_storing(gate, file.guard);
  const auto stored = co_await ll_->stored_generation(file.guard);
  auto written = co_await ll_->append(file.guard, data, gate.to_repository());
  if (!written) co_return std::unexpected(FsError(std::move(written.error())));
  co_return co_await store_or_take_back(file.guard, stored);
}

asio::awaitable<FsResult<void>> TolvFs::append_to_missing(const std::string& path,
                                                          base::SharedBytes data,
                                                          WriteGate& gate) {
  // Held until this append's bytes are stored: an appender that waited finds the file with
  // them in it. The next attempt after a reset takes the lock anew.
  std::string key = path;  // a path that does not split fails below; any key serves it
  if (auto components = tolv_fs::split_absolute_path(path)) {
    key.clear();
    for (const std::string_view c : *components) key.append("/").append(c);
  }
  auto creating = co_await creating_.hold(std::move(key));
  co_return co_await write_file_once(path, data, gate, true);
}

}  // namespace tolv::ll

// Test support for the inode layer's suites: an emulator shared by a suite, a runtime for the
// layer's tasks, an inode layer over the emulator's organisation "acme", a hook that records
// what it is told, and inodes placed in the table as name lookup places them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/ids.hpp"
#include "cache/registry.hpp"
#include "emulator_suite.hpp"
#include "ll/tolv_fs.hpp"
#include "ll/tolv_ll.hpp"
#include "runtime/runtime.hpp"
#include "storage/test_dir.hpp"

namespace tolv::ll::testing {

// Remembers every call of the hook.
class RecordingInvalidator final : public KernelCacheInvalidator {
 public:
  void invalidate(Invalidation what) override {
    std::lock_guard lk(mu_);
    invalidations_.push_back(std::move(what));
  }
  void inode_detached(uint64_t ino) override {
    std::lock_guard lk(mu_);
    detached_.push_back(ino);
  }
  void repo_changed(std::string, std::string, std::vector<data::ChangedPath>) override {}

  std::vector<Invalidation> invalidations() const {
    std::lock_guard lk(mu_);
    return invalidations_;
  }
  std::vector<uint64_t> detached() const {
    std::lock_guard lk(mu_);
    return detached_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Invalidation> invalidations_;
  std::vector<uint64_t> detached_;
};

inline base::CommitId oid_of_hex(const std::string& hex) {
  auto bytes = base::hex_decode(hex);
  if (!bytes) throw std::runtime_error("bad hex " + hex);
  auto id = base::CommitId::from_bytes(*bytes);
  if (!id) throw std::runtime_error("bad id " + hex);
  return *id;
}

class LlSuite : public test_support::EmulatorSuite {
 protected:
  static void SetUpTestSuite() {
    EmulatorSuite::SetUpTestSuite();
    rt_ = std::make_unique<runtime::Runtime>("ll-test", 4);
  }
  static void TearDownTestSuite() {
    rt_.reset();
    registries_.clear();
    EmulatorSuite::TearDownTestSuite();
  }
  void SetUp() override {
    emu_->reset();
    emu_->add_org("acme", {"k-acme"});
    emu_->add_org("other", {"k-other"});
  }

  // Runs `task` on the suite's runtime and waits for it. The result travels in an optional, so
  // it need not be default-constructible (a guard is not).
  template <class T>
  static T run(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    return std::move(*runtime::block_on(rt_->executor(), wrapped(std::move(task))));
  }
  static void run(asio::awaitable<void> task) {
    auto wrapped = [](asio::awaitable<void> t) -> asio::awaitable<bool> {
      co_await std::move(t);
      co_return true;
    };
    runtime::block_on(rt_->executor(), wrapped(std::move(task)));
  }

  static base::OrgConfig org(std::string name, std::string key) {
    base::OrgConfig o;
    o.name = std::move(name);
    o.api_key = base::SecretString(std::move(key));
    return o;
  }

  // The configuration of an instance with the organisation "acme", 64 MiB of memory cache, no
  // disk tier and the write log in the test's directory.
  base::FsConfig config() {
    base::FsConfig c = base::FsConfig::defaults();
    std::vector<base::OrgConfig> orgs;
    orgs.push_back(org("acme", "k-acme"));
    c = std::move(c).with_orgs(std::move(orgs));
    c.api_base_url = emu_->api_base_url();
    c.vcs_url = emu_->vcs_url();
    c.cache.memory = 64ull << 20;
    c.prefetch.enabled = false;
    c.wal.dir = dir_ / ("wal-" + std::to_string(instances_));
    // Buffered bytes stay where the test put them: the sweeper finds nothing due.
    c.wal.idle_delay = c.wal.max_delay = std::chrono::hours(1);
    return c;
  }

  std::shared_ptr<TolvLL> make_ll(base::FsConfig c,
                                  std::shared_ptr<KernelCacheInvalidator> hook = nullptr) {
    auto made = try_make_ll(std::move(c), std::move(hook));
    if (!made) throw std::runtime_error("TolvLL: " + made.error().to_string());
    return std::move(*made);
  }
  LlResult<std::shared_ptr<TolvLL>> try_make_ll(
      base::FsConfig c, std::shared_ptr<KernelCacheInvalidator> hook = nullptr) {
    return run(TolvLL::create(std::move(c), std::move(hook), next_options()));
  }
  // A path-level file system over the suite's configuration.
  std::unique_ptr<TolvFs> make_fs() {
    auto fs = run(TolvFs::create(config(), next_options()));
    if (!fs) throw std::runtime_error("TolvFs: " + fs.error().to_string());
    return std::move(*fs);
  }
  // The options of the next instance, counted (its write log gets a directory of its own).
  LlOptions next_options() {
    ++instances_;
    LlOptions options;
    options.data.executor = rt_->executor();
    options.data.registry = &registry_;
    options.data.ignore_candidates.emplace();
    options.method_executor = rt_->executor();
    return options;
  }
  std::shared_ptr<TolvLL> make_ll() { return make_ll(config()); }

  // Seeds repository `name` of "acme" with `files`; answers the emulator's record.
  nlohmann::json seed(const std::string& name, const nlohmann::json& files) {
    return emu_->add_repo({{"org", "acme"}, {"name", name}, {"files", files}});
  }

  // The repository root of `repo`, placed as name lookup places it (its state opened on the
  // default bookmark).
  GuardedAttr open_root(TolvLL& ll, const std::string& repo, const std::string& org = "acme") {
    auto opened = run(ll.data()->ensure_repo_state(org, repo, base::RevTarget::bookmark("main")));
    if (!opened) throw std::runtime_error("ensure_repo_state: " + opened.error().to_string());
    auto tree = run(ll.data()->resolve_root_tree(org, repo));
    if (!tree) throw std::runtime_error("resolve_root_tree: " + tree.error().to_string());
    const uint64_t parent = *ll.org_ino(org);
    InodeEntry e =
        entry(ll, parent, repo, InodeBacking::tracked(TreeTree{*tree}), InodeType::Directory, 0);
    e.perm = 0755;
    return ll.insert_child_inode(std::move(e));
  }

  // A child of `parent` with the given backing, numbered by `child_addr`.
  GuardedAttr add_child(TolvLL& ll, const InodeGuard& parent, const std::string& name,
                        InodeBacking backing, InodeType itype = InodeType::File,
                        uint64_t size = 0) {
    return ll.insert_child_inode(entry(ll, parent.addr(), name, std::move(backing), itype, size));
  }

  // The entry `name` of the tree of directory `dir`, placed as lookup places a tracked child.
  GuardedAttr add_listed(TolvLL& ll, const InodeGuard& dir, const std::string& name) {
    auto loc = run(ll.repo_location(dir.addr()));
    if (!loc) throw std::runtime_error("repo_location: " + loc.error().to_string());
    auto tree = ll.entry_copy(dir.addr())->backing.tree_id();
    auto items = run(ll.data()->list_tree(loc->first, loc->second, *tree));
    if (!items) throw std::runtime_error("list_tree: " + items.error().to_string());
    for (const auto& item : *items) {
      if (item.name != name) continue;
      InodeEntry e = entry(ll, dir.addr(), name, InodeBacking::tracked(item.object),
                           static_cast<InodeType>(item.kind), item.size);
      e.perm = perm_from_git_mode(item.mode);
      return ll.insert_child_inode(std::move(e));
    }
    throw std::runtime_error("not listed: " + name);
  }

  static InodeEntry entry(TolvLL& ll, uint64_t parent, const std::string& name,
                          InodeBacking backing, InodeType itype, uint64_t size) {
    InodeEntry e;
    e.parent = parent;
    e.crtime = e.mtime = std::chrono::system_clock::now();
    e.ino = ll.child_addr(parent, name);
    e.size = size;
    e.uid = ll.config().uid;
    e.gid = ll.config().gid;
    e.perm = itype == InodeType::Directory ? 0755 : itype == InodeType::Symlink ? 0777 : 0644;
    e.itype = itype;
    e.name = name;
    e.backing = std::move(backing);
    return e;
  }

  // A test's registry lives until the suite's runtime has stopped: a task still running on it
  // after the test (the inode-state drop of a last TolvLL) releases its caches into it.
  static cache::CacheRegistry& new_registry() {
    return *registries_.emplace_back(
        std::make_unique<cache::CacheRegistry>(cache::SystemProbes::os()));
  }

  storage::testing::TestDir dir_;
  cache::CacheRegistry& registry_ = new_registry();
  int instances_ = 0;
  inline static std::unique_ptr<runtime::Runtime> rt_;
  inline static std::vector<std::unique_ptr<cache::CacheRegistry>> registries_;
};

}  // namespace tolv::ll::testing

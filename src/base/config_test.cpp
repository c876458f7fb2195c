/*
 * Checks the configuration defaults, the directory names derived from TMPDIR and the disk cache,
 * and the wiping of API keys. Tests that compare literal temporary paths first fix TMPDIR with a
 * `TmpdirScope`, because the code under test reads the environment on every call. Name checks take
 * a generated path apart again with `counter_of` and `random_of`. The counter is shared by the
 * whole process, so the tests compare differences between draws, never absolute values, and need
 * no other thread to draw in between.
 */
#include "base/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace tolv::base {
namespace {

// Sets or unsets TMPDIR for one test and restores it afterwards.
class TmpdirScope {
 public:
  explicit TmpdirScope(const char* value) {
    // Copied into a string at once, since the pointer from getenv may dangle after setenv or
    // unsetenv.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value) {
      ::setenv("TMPDIR", value, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~TmpdirScope() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty optional means TMPDIR was unset, which the destructor must tell apart from set but
  // empty.
  std::optional<std::string> old_;
};

// The counter value at the end of a unique directory name.
// The counter of "{prefix}-{pid}-{counter}-{random}".
uint64_t counter_of(const std::filesystem::path& p) {
  // Works from the right because the prefix may hold dashes itself: "tolvfs-wal-41-7-00ab" is cut
  // to "tolvfs-wal-41-7", and the text after its last dash is "7".
  std::string name = p.filename().string();
  name.resize(name.rfind('-'));
  return std::stoull(name.substr(name.rfind('-') + 1));
}

// The random part of the same.
std::string random_of(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  return name.substr(name.rfind('-') + 1);
}

TEST(FsConfig, Defaults) {
  TmpdirScope tmp(nullptr);
  const FsConfig c = FsConfig::defaults();
  EXPECT_EQ(c.wal.dir, "/tmp/tolvfs-wal");
  EXPECT_EQ(c.wal.idle_delay, std::chrono::milliseconds(500));
  EXPECT_EQ(c.wal.max_delay, std::chrono::milliseconds(500));
  EXPECT_EQ(c.wal.sweep_period, std::chrono::milliseconds(100));
  // 64 << 20, that is 64 MiB.
  EXPECT_EQ(c.wal.chunk_size, 67'108'864u);
  EXPECT_EQ(c.prefetch.concurrency, 8u);
  EXPECT_DOUBLE_EQ(c.prefetch.fill_threshold, 0.8);
  EXPECT_TRUE(c.prefetch.enabled);
  EXPECT_FALSE(c.prefetch.max_depth.has_value());
  EXPECT_FALSE(c.cache.memory.has_value());
  EXPECT_EQ(c.cache.disk.kind(), DiskCacheConfig::Kind::None);
  EXPECT_TRUE(c.orgs.empty());
  EXPECT_EQ(c.uid, ::getuid());
  EXPECT_EQ(c.gid, ::getgid());
  EXPECT_EQ(rest_base_url(c.api_base_url), std::string(kDefaultApiBaseUrl) + "/v1");
  EXPECT_EQ(rest_base_url("http://127.0.0.1:9"), "http://127.0.0.1:9/v1");
}

TEST(FsConfig, DefaultWalDirFollowsTmpdir) {
  // The empty value counts as set: joining an empty path with the name adds no slash, so the
  // result is relative.
  const struct {
    const char* tmpdir;
    const char* wal;
  } cases[] = {{nullptr, "/tmp/tolvfs-wal"}, {"/var/tmp", "/var/tmp/tolvfs-wal"}, {"", "tolvfs-wal"}};
  for (const auto& c : cases) {
    TmpdirScope tmp(c.tmpdir);
    EXPECT_EQ(FsConfig::defaults().wal.dir, c.wal);
  }
}

TEST(UniqueTempDir, NameBaseAndCounter) {
  const std::string pid = std::to_string(::getpid());
  {
    TmpdirScope tmp("/var/tmp");
    const auto p = unique_temp_dir("tolvfs-wal");
    EXPECT_EQ(p.parent_path(), "/var/tmp");
    EXPECT_EQ(p.filename().string(),
              "tolvfs-wal-" + pid + "-" + std::to_string(counter_of(p)) + "-" + random_of(p));
    const auto q = unique_temp_dir("other");
    EXPECT_EQ(counter_of(q), counter_of(p) + 1);  // shared by prefixes
    for (const auto& r : {random_of(p), random_of(q)}) {
      EXPECT_EQ(r.size(), 16u);
      EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos) << r;
    }
    EXPECT_NE(random_of(p), random_of(q));
  }
  {
    TmpdirScope tmp("");
    const auto p = unique_temp_dir("x");
    EXPECT_TRUE(p.is_relative());
    // The counter and random part are read back from the same path, so this pins the layout and
    // the pid, not their values.
    EXPECT_EQ(p.string(), "x-" + pid + "-" + std::to_string(counter_of(p)) + "-" + random_of(p));
  }
  {
    TmpdirScope tmp(nullptr);
    EXPECT_EQ(unique_temp_dir("x").parent_path(), "/tmp");
  }
}

TEST(WorkingDirs, WithoutDiskCacheDrawsEphemeralThenWal) {
  TmpdirScope tmp(nullptr);
  const FsConfig c = FsConfig::defaults();
  const WorkingDirs a = derive_working_dirs(c);
  const WorkingDirs b = derive_working_dirs(c);
  // All four draws are consecutive: n and n + 1 for the first instance, n + 2 and n + 3 for the
  // second. The write-log directory draws too because its default still equals the fallback under
  // the unchanged TMPDIR.
  const uint64_t n = counter_of(a.ephemeral);
  EXPECT_EQ(a.ephemeral.filename().string().rfind("tolvfs-ephemeral-", 0), 0u);
  EXPECT_EQ(a.wal.filename().string().rfind("tolvfs-wal-", 0), 0u);
  EXPECT_EQ(counter_of(a.wal), n + 1);
  EXPECT_EQ(counter_of(b.ephemeral), n + 2);
  EXPECT_EQ(counter_of(b.wal), n + 3);
}

TEST(WorkingDirs, DiskCacheHoldsBothAndDrawsNoCounter) {
  for (const DiskCacheConfig& disk :
       {DiskCacheConfig::enabled("/data/c", 1 << 20), DiskCacheConfig::automatic("/data/c")}) {
    FsConfig c = FsConfig::defaults();
    c.cache.disk = disk;
    // The probe itself takes one value, so a second probe at before + 1 proves the derivation took
    // none.
    const uint64_t before = counter_of(unique_temp_dir("probe"));
    const WorkingDirs d = derive_working_dirs(c);
    EXPECT_EQ(d.ephemeral, "/data/c/ephemeral");
    EXPECT_EQ(d.wal, "/data/c/wal");
    EXPECT_EQ(counter_of(unique_temp_dir("probe")), before + 1);
  }
}

TEST(WorkingDirs, ExplicitWalDirIsKept) {
  FsConfig c = FsConfig::defaults();
  c.cache.disk = DiskCacheConfig::enabled("/data/c", 1);
  // Differs from the default, so the disk cache does not pull it under its own directory.
  c.wal.dir = "/elsewhere/wal";
  EXPECT_EQ(derive_working_dirs(c).wal, "/elsewhere/wal");
}

TEST(SecretString, WipedBeforeReleaseAndNeverShown) {
  // Static so that the lambda can reach it without a capture.
  static std::vector<std::string> wiped;
  SecretString::on_wiped_for_test = [](const char* p, size_t n) { wiped.emplace_back(p, n); };
  {
    FsConfig c = FsConfig::defaults();
    OrgConfig org;
    org.name = "acme";
    org.api_key = SecretString("sk-live-123");
    EXPECT_EQ(debug_string(org.api_key), "[REDACTED]");
    std::vector<OrgConfig> orgs;
    orgs.push_back(std::move(org));
    c = std::move(c).with_orgs(std::move(orgs));
    EXPECT_EQ(c.orgs.at(0).api_key.expose(), "sk-live-123");
    c = std::move(c).with_orgs({});  // the old entry is dropped here
    // Exactly one wipe: the earlier moves of the key into the list and the record must not have
    // reported any.
    ASSERT_EQ(wiped.size(), 1u);
  }
  SecretString::on_wiped_for_test = nullptr;
  // The hook sees the buffer after overwriting: 11 zero bytes, the length of "sk-live-123".
  EXPECT_EQ(wiped[0], std::string(11, '\0'));
}

}  // namespace
}  // namespace tolv::base

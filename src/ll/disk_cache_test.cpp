// The disk cache across instances: records are keyed by content, so what one instance left in
// the directory serves the next one without asking the service again.
#include <gtest/gtest.h>

#include "ll/test_support.hpp"

namespace tolv::ll {
namespace {

using testing::LlSuite;

class DiskCache : public LlSuite {
 protected:
  // Little memory, so that trees and blobs go to the disk tier as soon as they are cached.
  base::FsConfig disk_config() {
    auto c = config();
    c.cache.memory = 1000;
    c.cache.disk = base::DiskCacheConfig::enabled(dir_ / "dc", 64ull << 20);
    return c;
  }
};

TEST_F(DiskCache, ASecondInstanceReadsTreesAndBlobsFromTheFirstOnesRecords) {
  const std::string content(4096, 'a');
  seed("site", {{"a.txt", content}, {"b.txt", "b"}});
  base::CommitId tree, blob;
  {
    auto ll = make_ll(disk_config());
    auto root = open_root(*ll, "site");
    tree = *ll->entry_copy(root.guard.addr())->backing.tree_id();
    auto items = run(ll->data()->list_tree("acme", "site", tree));
    ASSERT_TRUE(items) << items.error().to_string();
    blob = std::get<TreeBlob>(items->at(0).object).oid;
    ASSERT_TRUE(run(ll->data()->read_blob("acme", "site", blob, 0, 0)));
    ll->data()->caches().trees()->flush_disk_writes();
    ll->data()->caches().blobs()->flush_disk_writes();
  }

  auto ll = make_ll(disk_config());
  auto root = open_root(*ll, "site");
  emu_->control("DELETE", "/log");
  auto items = run(ll->data()->list_tree("acme", "site", tree));
  ASSERT_TRUE(items) << items.error().to_string();
  EXPECT_EQ(items->size(), 2u);
  auto bytes = run(ll->data()->read_blob("acme", "site", blob, 0, 0));
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(*bytes, content);
  EXPECT_TRUE(emu_->request_log("ListTree").empty());
  EXPECT_TRUE(emu_->request_log("GetBlob").empty());
}

}  // namespace
}  // namespace tolv::ll

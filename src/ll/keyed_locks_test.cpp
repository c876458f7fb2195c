// Keyed gates: shared holders of a key together, an exclusive one alone and ahead of shared
// requests that come after it, keys apart from each other, and a key forgotten once free.
#include "ll/keyed_locks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

namespace tolv::ll {
namespace {

using Gates = KeyedGates<std::string>;
using Held = std::shared_ptr<void>;

// Holds the key's gate in the requested mode into `slot` once it is granted.
asio::awaitable<void> take(Gates& gates, std::string key, bool exclusive, Held& slot) {
  if (exclusive) {
    slot = co_await gates.exclusive(std::move(key));
  } else {
    slot = co_await gates.shared(std::move(key));
  }
}

class KeyedGatesTest : public ::testing::Test {
 protected:
  // Starts a request and runs everything that can run: afterwards it holds the gate or waits.
  void request(std::string key, bool exclusive, Held& slot) {
    asio::co_spawn(io_, take(gates_, std::move(key), exclusive, slot), asio::detached);
    settle();
  }
  void settle() {
    io_.restart();
    io_.poll();
  }
  asio::io_context io_;
  Gates gates_;
};

TEST_F(KeyedGatesTest, ExclusiveWaitsForSharedHoldersAndLaterSharedOnesWaitBehindIt) {
  Held s1, s2, e, s3;
  request("a", false, s1);
  request("a", false, s2);
  EXPECT_TRUE(s1 && s2);  // shared holders go together
  request("a", true, e);
  EXPECT_FALSE(e);
  request("a", false, s3);
  EXPECT_FALSE(s3);  // behind the exclusive request, not beside the holders
  s1.reset();
  settle();
  EXPECT_FALSE(e);
  s2.reset();
  settle();
  EXPECT_TRUE(e);
  EXPECT_FALSE(s3);
  e.reset();
  settle();
  EXPECT_TRUE(s3);
}

TEST_F(KeyedGatesTest, KeysAreApartAndForgottenOnceFree) {
  Held a, b, a2;
  request("a", true, a);
  request("b", true, b);
  EXPECT_TRUE(a && b);
  request("a", false, a2);
  EXPECT_FALSE(a2);
  EXPECT_EQ(gates_.size(), 2u);
  b.reset();
  EXPECT_EQ(gates_.size(), 1u);
  a.reset();
  settle();
  EXPECT_TRUE(a2);
  EXPECT_EQ(gates_.size(), 1u);
  a2.reset();
  EXPECT_EQ(gates_.size(), 0u);
}

}  // namespace
}  // namespace tolv::ll

#include "util/json_pool.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tunnel {
namespace {

boost::json::value parsed(std::string_view text) { return boost::json::parse(text, pooledJsonStorage()); }

const std::string kMessage =
    R"({"type":"response","id":"ABCDEFGH-1a2b3c4d5e6f","status_code":200,)"
    R"("headers":{"Date":["Sat, 02 Jan 2027 08:18:31 GMT"],"Last-Modified":["Sat, 02 Jan 2027 08:11:41 GMT"]},)"
    R"("body":"eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"})";

// Freed nodes are kept for the next tree, up to a bound, on the thread that
// freed them; the trees themselves are whole whichever thread built them.
TEST(PooledJsonStorage, KeepsFreedBlocksBoundedAndTreesIntact) {
  const size_t before = pooledJsonBytesKept();
  { auto v = parsed(kMessage); }
  const size_t afterOne = pooledJsonBytesKept();
  EXPECT_GT(afterOne, before);
  // A second tree of the same shape takes the same blocks back.
  { auto v = parsed(kMessage); }
  EXPECT_EQ(pooledJsonBytesKept(), afterOne);

  // Many trees alive at once and then freed: what is kept stays bounded
  // (six sizes, 128 blocks each, 16 to 512 bytes).
  std::vector<boost::json::value> many;
  for (int i = 0; i < 2000; ++i) many.push_back(parsed(kMessage));
  many.clear();
  EXPECT_LE(pooledJsonBytesKept(), size_t{128} * (16 + 32 + 64 + 128 + 256 + 512));

  // Built here, read and freed on another thread.
  std::vector<boost::json::value> trees;
  for (int i = 0; i < 50; ++i) trees.push_back(parsed(kMessage));
  std::string seen;
  std::thread other([&] {
    for (const auto& t : trees) seen = boost::json::serialize(t);
    trees.clear();
    EXPECT_GT(pooledJsonBytesKept(), 0u);
  });
  other.join();
  EXPECT_EQ(boost::json::parse(seen), boost::json::parse(kMessage));
}

// A tree moved into an object of the same storage keeps its nodes: taking a
// message out of a queue must not copy its strings.
TEST(PooledJsonStorage, MovingIntoTheSameStorageTakesTheNodes) {
  auto v = parsed(kMessage);
  auto& source = v.as_object();
  const char* date = source["headers"].as_object()["Date"].as_array()[0].as_string().data();
  boost::json::object taken(pooledJsonStorage());
  taken = std::move(source);
  EXPECT_EQ(taken["headers"].as_object()["Date"].as_array()[0].as_string().data(), date);

  // Large strings go to the heap as before and still read back whole.
  const std::string big(100000, 'b');
  boost::json::object o(pooledJsonStorage());
  o["data"] = big;
  EXPECT_EQ(o["data"].as_string(), big);
}

}  // namespace
}  // namespace tunnel

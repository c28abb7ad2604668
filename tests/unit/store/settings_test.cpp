// The server settings row and its fallback.
#include "store/settings.h"

#include <gtest/gtest.h>

#include "store/identifiers.h"
#include "store_test_support.h"

namespace tunnel::store {
namespace {

using SettingsTest = testing::StoreTest;

// Exercises GetConfig and SetConfig on the single settings row, using raw SQL to age, delete or
// damage it first. Reading has no error result: when the row is missing, unreadable or its table
// is gone, it yields the default address instead. Writing does report a database error, but a
// missing row is not one.
TEST_F(SettingsTest, FreshDatabaseHoldsTheSeededDefaultAddress) {
  auto config = GetConfig(db());
  EXPECT_EQ(config.size(), 3u);
  EXPECT_EQ(config.at("id"), "default");
  EXPECT_EQ(std::string(config.at("domain").as_string()), kDefaultPublicAddress);
  EXPECT_EQ(config.at("updated_at").as_string().size(), 20u);
}

TEST_F(SettingsTest, SetConfigStoresTheDomainAndReturnsOnlyIt) {
  // Timestamps have whole-second resolution, so the row is aged first; otherwise a write within
  // the same second could leave the text unchanged.
  sql("UPDATE server_config SET updated_at = '2000-01-01T00:00:00Z'");
  auto set = SetConfig(db(), "tunnel.example.com:8443");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(*set, (boost::json::object{{"domain", "tunnel.example.com:8443"}}));

  auto config = GetConfig(db());
  EXPECT_EQ(config.at("domain"), "tunnel.example.com:8443");
  EXPECT_NE(config.at("updated_at"), "2000-01-01T00:00:00Z");
}

TEST_F(SettingsTest, MissingRowFallsBackAndSetConfigDoesNotRecreateIt) {
  sql("DELETE FROM server_config");
  const std::string before = nowUTC();
  auto config = GetConfig(db());
  EXPECT_EQ(config.at("id"), "default");
  EXPECT_EQ(std::string(config.at("domain").as_string()), kDefaultPublicAddress);
  // The fallback carries the current time; both texts share one fixed-width format, so comparing
  // them as strings orders them by time.
  EXPECT_GE(std::string(config.at("updated_at").as_string()), before);

  auto set = SetConfig(db(), "other.example.com");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM server_config"), 0);
}

TEST_F(SettingsTest, BrokenTableFallsBackOnReadAndFailsTheWrite) {
  sql("DROP TABLE server_config");
  EXPECT_EQ(std::string(GetConfig(db()).at("domain").as_string()), kDefaultPublicAddress);

  auto set = SetConfig(db(), "x.example.com");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "no such table: server_config");
}

TEST_F(SettingsTest, UnreadableRowFallsBack) {
  sql("DROP TABLE server_config");
  sql("CREATE TABLE server_config (id TEXT, domain TEXT, updated_at TEXT)");
  // The row is found but its domain is NULL, so the fallback must also cover a row that cannot be
  // read.
  sql("INSERT INTO server_config VALUES ('default', NULL, 'x')");
  EXPECT_EQ(std::string(GetConfig(db()).at("domain").as_string()), kDefaultPublicAddress);
}

}  // namespace
}  // namespace tunnel::store

// Tunnel records: creation, look-ups and their case rules, live updates,
// listing order and deletion.
#include "store/tunnels.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/logs.h"
#include "store/port_mappings.h"
#include "store_test_support.h"

namespace tunnel::store {
namespace {

// Drives tunnel records through their whole life: creation, look-up by code or token, updates by
// code, listing and deletion by id. Most tests create a tunnel, change it through the store
// functions and read it back as a JSON object, turning to raw SQL for states those functions do
// not produce. A look-up, update or delete that matches nothing is a success, so the tests check
// the value or the stored row as well as the status. Traffic totals are also updated from several
// threads sharing one database handle.
class TunnelsTest : public testing::StoreTest {
 protected:
  // An empty token asks the store to generate one; any other text is used as the token itself. On
  // failure the object is empty, so a later at() on it throws.
  boost::json::object create(std::string_view name = "web", std::string_view token = "") {
    auto t = CreateTunnel(db(), name, "my box", token);
    EXPECT_TRUE(t.ok()) << t.error();
    return t.ok() ? *t : boost::json::object{};
  }

  boost::json::object get(std::string_view code) {
    auto t = GetTunnel(db(), code);
    EXPECT_TRUE(t.ok()) << t.error();
    EXPECT_TRUE(t.ok() && t->has_value()) << code;
    return t.ok() && t->has_value() ? **t : boost::json::object{};
  }

  // at() throws when the key is absent and as_string() when the value is not a string, so a
  // misshapen record fails the test.
  static std::string str(const boost::json::object& o, const char* key) {
    return std::string(o.at(key).as_string());
  }
};

TEST_F(TunnelsTest, CreatedRecordMatchesTheStoredRow) {
  auto created = create("web");
  const std::string code = str(created, "code");

  const std::set<std::string> wantKeys = {
      "id",         "name",        "code",           "status",          "created_at",
      "updated_at", "description", "total_bytes_in", "total_bytes_out", "total_connections",
      "local_port", "local_host",  "auth_token",     "public_url",      "p2p_info"};
  std::set<std::string> keys;
  for (const auto& kv : created) keys.insert(std::string(kv.key()));
  // Comparing whole sets catches an extra key as well as a missing one.
  EXPECT_EQ(keys, wantKeys);

  EXPECT_EQ(code.size(), 8u);
  EXPECT_TRUE(testing::onlyChars(code, testing::kUpperAndDigits)) << code;
  const std::string token = str(created, "auth_token");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(
      testing::onlyChars(token, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"))
      << token;
  EXPECT_EQ(created.at("status"), "offline");
  // Both times must come from a single clock reading; two readings could straddle a second and
  // differ.
  EXPECT_EQ(created.at("created_at"), created.at("updated_at"));
  EXPECT_EQ(created.at("total_bytes_in"), 0);
  EXPECT_TRUE(created.at("local_port").is_null());
  EXPECT_TRUE(created.at("p2p_info").is_null());

  // Both look-ups read back exactly what creation promised, value types included.
  EXPECT_EQ(get(code), created);
  auto byToken = GetTunnelByToken(db(), str(created, "auth_token"));
  ASSERT_TRUE(byToken.ok() && byToken->has_value()) << byToken.error();
  EXPECT_EQ(**byToken, created);
}

TEST_F(TunnelsTest, EachCreationDrawsNewCodeTokenAndId) {
  auto a = create("a");
  auto b = create("b");
  EXPECT_NE(a.at("code"), b.at("code"));
  EXPECT_NE(a.at("auth_token"), b.at("auth_token"));
  EXPECT_NE(a.at("id"), b.at("id"));
}

TEST_F(TunnelsTest, EmptyDescriptionIsStoredAsEmptyText) {
  // A default string_view is what a caller with "no description" passes.
  auto t = CreateTunnel(db(), "web", std::string_view(), "");
  ASSERT_TRUE(t.ok()) << t.error();
  // In SQL, NULL = '' is not true, so a count of 1 proves that empty text was stored. A default
  // string_view has a null data pointer, which could easily end up as NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel WHERE description = ''"), 1);
}

TEST_F(TunnelsTest, CustomTokenIsUsedAsGivenAndMustBeUnique) {
  auto first = create("first", "My-Token_1");
  EXPECT_EQ(first.at("auth_token"), "My-Token_1");

  auto second = CreateTunnel(db(), "second", "", "My-Token_1");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "UNIQUE constraint failed: tunnel.auth_token");
  // The rejected insert must leave nothing behind, so only the first tunnel remains.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel"), 1);
}

TEST_F(TunnelsTest, LookupCaseRules) {
  auto t = create("web", "AbCd-Token");
  const std::string code = str(t, "code");
  std::string lowerCode = code;
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : lowerCode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  struct Case {
    const char* label;
    std::function<Result<std::optional<boost::json::object>>()> find;
    bool found;
  };
  const Case cases[] = {
      {"code as stored", [&] { return GetTunnel(db(), code); }, true},
      {"code in lower case", [&] { return GetTunnel(db(), lowerCode); }, true},
      {"unknown code", [&] { return GetTunnel(db(), "ZZZZZZZZ"); }, false},
      {"token as stored", [&] { return GetTunnelByToken(db(), "AbCd-Token"); }, true},
      {"token in other case", [&] { return GetTunnelByToken(db(), "abcd-token"); }, false},
      {"unknown token", [&] { return GetTunnelByToken(db(), "nope"); }, false},
  };
  for (const auto& c : cases) {
    auto r = c.find();
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
    // Finding nothing is not an error: the result is ok and its optional is empty. Codes ignore
    // case when looked up, tokens do not.
    EXPECT_EQ(r->has_value(), c.found) << c.label;
    if (r->has_value()) {
      EXPECT_EQ(str(**r, "code"), code) << c.label;
    }
  }
}

TEST_F(TunnelsTest, UpdatesMatchTheCodeExactly) {
  auto t = create();
  const std::string code = str(t, "code");
  std::string lowerCode = code;
  for (auto& c : lowerCode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // The update matches no row yet still returns ok, so only reading the status back shows that
  // nothing changed. The read would accept either case; the update does not.
  ASSERT_TRUE(UpdateTunnelStatus(db(), lowerCode, "online").ok());
  EXPECT_EQ(get(code).at("status"), "offline");

  // Ageing the row first makes the new updated_at differ even when the test runs within one
  // second.
  sql("UPDATE tunnel SET updated_at = '2000-01-01T00:00:00Z'");
  ASSERT_TRUE(UpdateTunnelStatus(db(), code, "online").ok());
  auto after = get(code);
  EXPECT_EQ(after.at("status"), "online");
  EXPECT_NE(after.at("updated_at"), "2000-01-01T00:00:00Z");
}

TEST_F(TunnelsTest, ClientAndP2PDetails) {
  const std::string code = str(create(), "code");

  ASSERT_TRUE(UpdateTunnelClientInfo(db(), code, 3000, "192.168.1.5").ok());
  auto t = get(code);
  EXPECT_EQ(t.at("local_port"), 3000);
  // The kind is checked as well as the value: the port has to be held as a signed 64-bit integer.
  EXPECT_TRUE(t.at("local_port").is_int64());
  EXPECT_EQ(t.at("local_host"), "192.168.1.5");

  ASSERT_TRUE(UpdateTunnelP2PInfo(db(), code, R"({"upnp":"1.2.3.4:5"})", "http://1.2.3.4:5").ok());
  t = get(code);
  EXPECT_EQ(t.at("p2p_info"), R"({"upnp":"1.2.3.4:5"})");
  EXPECT_EQ(t.at("public_url"), "http://1.2.3.4:5");

  // Without a public URL only the details change; absent details become NULL.
  ASSERT_TRUE(UpdateTunnelP2PInfo(db(), code, std::nullopt, std::nullopt).ok());
  t = get(code);
  EXPECT_TRUE(t.at("p2p_info").is_null());
  // A missing public URL means "leave it alone", while missing details mean "clear them", so the
  // address from the previous call is still there.
  EXPECT_EQ(t.at("public_url"), "http://1.2.3.4:5");
}

TEST_F(TunnelsTest, NullColumnsOfAStoredRowMapToTheirRecordValues) {
  // Only the columns named here get values. Of the others, status reads back as offline and
  // description as empty text, while port, host and public URL stay null in the record.
  sql("INSERT INTO tunnel (id, name, code, auth_token, created_at, updated_at) VALUES "
      "('i', 'n', 'ABCD1234', 't', 'c', 'u')");
  auto t = get("ABCD1234");
  EXPECT_EQ(t.at("description"), "");  // NULL description reads as empty text
  EXPECT_EQ(t.at("status"), "offline");
  EXPECT_TRUE(t.at("local_port").is_null());
  EXPECT_TRUE(t.at("local_host").is_null());
  EXPECT_TRUE(t.at("public_url").is_null());
}

TEST_F(TunnelsTest, TrafficTotalsAddUpAndReset) {
  const std::string code = str(create(), "code");
  ASSERT_TRUE(UpdateTunnelTraffic(db(), code, 10, 20, 1).ok());
  // The same call again tells adding from overwriting: 10 + 10 gives 20 in, 20 + 20 gives 40 out
  // and 1 + 1 gives 2 connections.
  ASSERT_TRUE(UpdateTunnelTraffic(db(), code, 10, 20, 1).ok());
  auto t = get(code);
  EXPECT_EQ(t.at("total_bytes_in"), 20);
  EXPECT_EQ(t.at("total_bytes_out"), 40);
  EXPECT_EQ(t.at("total_connections"), 2);

  sql("UPDATE tunnel SET updated_at = '2000-01-01T00:00:00Z'");
  ASSERT_TRUE(ResetTunnelTraffic(db(), code).ok());
  t = get(code);
  EXPECT_EQ(t.at("total_bytes_in"), 0);
  EXPECT_EQ(t.at("total_bytes_out"), 0);
  EXPECT_EQ(t.at("total_connections"), 0);
  EXPECT_NE(t.at("updated_at"), "2000-01-01T00:00:00Z");
}

TEST_F(TunnelsTest, ConcurrentTrafficAdditionsAreNotLost) {
  const std::string code = str(create(), "code");
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  // One slot per thread, sized before any thread starts, so the threads can write their errors
  // without a lock.
  std::vector<std::string> errors(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while earlier threads are
    // running. The rest is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        if (auto st = UpdateTunnelTraffic(db(), code, 1, 2, 1); !st) errors[i] = st.error();
      }
    });
  }
  // All threads must be joined before the errors and totals are read, or the checks would race
  // with the updates.
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto t = get(code);
  // 4 threads times 25 calls make 100 bytes in, 200 out and 100 connections; an addition lost
  // between reading and writing back would leave a smaller total.
  EXPECT_EQ(t.at("total_bytes_in"), kThreads * kEach);
  EXPECT_EQ(t.at("total_bytes_out"), 2 * kThreads * kEach);
  EXPECT_EQ(t.at("total_connections"), kThreads * kEach);
}

TEST_F(TunnelsTest, ListIsNewestFirstAndEmptyWhenThereAreNone) {
  auto empty = ListTunnels(db());
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());

  // Creation within one second would tie; give each an explicit time.
  const char* names[] = {"middle", "oldest", "newest"};
  const char* times[] = {"2025-01-02T00:00:00Z", "2025-01-01T00:00:00Z", "2025-01-03T00:00:00Z"};
  for (int i = 0; i < 3; ++i) {
    auto t = create(names[i]);
    sql("UPDATE tunnel SET created_at = ? WHERE id = ?", {times[i], str(t, "id")});
  }
  auto list = ListTunnels(db());
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> order;
  for (const auto& v : *list) order.emplace_back(v.as_object().at("name").as_string());
  EXPECT_EQ(order, (std::vector<std::string>{"newest", "middle", "oldest"}));
}

TEST_F(TunnelsTest, OneUnreadableRowFailsTheWholeList) {
  create("good");
  auto bad = create("bad");
  // SQLite keeps text that is not a number even in an integer column, which gives a row that
  // exists but cannot be read as a record.
  sql("UPDATE tunnel SET total_bytes_in = 'lots' WHERE id = ?", {str(bad, "id")});
  auto list = ListTunnels(db());
  ASSERT_FALSE(list.ok());
  // The good row is not returned on its own; the whole call fails, and the error names the
  // offending column.
  EXPECT_NE(list.error().find("total_bytes_in"), std::string::npos) << list.error();
}

TEST_F(TunnelsTest, DeleteRemovesOnlyTheTunnelRow) {
  auto t = create();
  const std::string id = str(t, "id");
  const std::string code = str(t, "code");
  // The log row refers to the tunnel by id and the port row by code. Both are created so that the
  // final counts show neither goes away with the tunnel.
  ASSERT_TRUE(AddLog(db(), id, "create", "created", "", 0, 0).ok());
  ASSERT_TRUE(SaveHTTPPort(db(), code, 80, 7900).ok());

  // An unknown id is a success holding false, which keeps "nothing to delete" apart from a
  // database error.
  auto unknown = DeleteTunnel(db(), "no-such-id");
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  EXPECT_FALSE(*unknown);

  auto removed = DeleteTunnel(db(), id);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel"), 0);
  // Foreign keys are not enforced: the cascade never runs.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_log WHERE tunnel_id = ?", {id}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_http_port WHERE tunnel_code = ?", {code}), 1);
}

}  // namespace
}  // namespace tunnel::store

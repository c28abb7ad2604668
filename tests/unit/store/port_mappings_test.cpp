// Persistent port and subdomain assignments: replace semantics of the saves
// and the start-up restore queries.
#include "store/port_mappings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "store_test_support.h"

namespace tunnel::store {
namespace {

// Tests how port and subdomain assignments are saved, read back per tunnel and loaded in bulk. A
// save takes over whatever it clashes with, whether that row belongs to the same tunnel or
// another, so the saves succeed and the newest assignment wins. The per-tunnel read of TCP ports
// fails on a bad value, while the bulk loads leave the bad row out and still fail when the table
// itself cannot be queried. Bad values are planted with plain SQL, since the save functions take
// integers.
class PortMappingsTest : public testing::StoreTest {
 protected:
  // (tunnel_code, local_port, public_port, name) of every TCP row, sorted.
  std::vector<std::string> tcpRows() {
    // Sorting by the joined text makes the result independent of storage order, so it can be
    // compared with a literal list.
    std::vector<std::string> rows;
    Status st = db().query(
        "SELECT tunnel_code || ' ' || local_port || '->' || public_port || ' ' || name FROM "
        "tunnel_tcp_port ORDER BY 1",
        {}, [&](Row& row) -> Status {
          rows.push_back(row.text(0));
          return row.status();
        });
    EXPECT_TRUE(st.ok()) << st.error();
    return rows;
  }
};

TEST_F(PortMappingsTest, TCPSaveReplacesClashingRows) {
  struct Step {
    const char* code;
    int64_t local, publicPort;
    const char* name;
  };
  struct Case {
    const char* label;
    std::vector<Step> saves;
    std::vector<std::string> want;
  };
  // Two keys can clash: the pair of tunnel code and local port, and the public port alone. In the
  // third case AAAA0001 is left with no row at all, since its one public port went to BBBB0002. An
  // empty name leaves a trailing space in the expected text.
  const Case cases[] = {
      {"different services of one tunnel coexist",
       {{"AAAA0001", 22, 7800, "ssh"}, {"AAAA0001", 3306, 7801, "db"}},
       {"AAAA0001 22->7800 ssh", "AAAA0001 3306->7801 db"}},
      {"same local port of the same tunnel is replaced",
       {{"AAAA0001", 22, 7800, "ssh"}, {"AAAA0001", 22, 7805, "ssh2"}},
       {"AAAA0001 22->7805 ssh2"}},
      {"a public port taken by another tunnel moves",
       {{"AAAA0001", 22, 7801, "ssh"}, {"BBBB0002", 80, 7801, "web"}},
       {"BBBB0002 80->7801 web"}},
      {"same local port in two tunnels coexists",
       {{"AAAA0001", 22, 7800, ""}, {"BBBB0002", 22, 7801, ""}},
       {"AAAA0001 22->7800 ", "BBBB0002 22->7801 "}},
  };
  for (const auto& c : cases) {
    // The cases share one database, so rows of the previous case would otherwise show up in this
    // one.
    sql("DELETE FROM tunnel_tcp_port");
    for (const auto& s : c.saves) {
      auto st = SaveTCPPort(db(), s.code, s.local, s.publicPort, s.name);
      ASSERT_TRUE(st.ok()) << c.label << ": " << st.error();
    }
    EXPECT_EQ(tcpRows(), c.want) << c.label;
  }
}

TEST_F(PortMappingsTest, GetTCPPortsReadsOneTunnelsMappings) {
  ASSERT_TRUE(SaveTCPPort(db(), "AAAA0001", 22, 7800, "ssh").ok());
  ASSERT_TRUE(SaveTCPPort(db(), "AAAA0001", 5432, 7801, "pg").ok());
  ASSERT_TRUE(SaveTCPPort(db(), "BBBB0002", 80, 7802, "web").ok());

  auto ports = GetTCPPorts(db(), "AAAA0001");
  ASSERT_TRUE(ports.ok()) << ports.error();
  std::vector<std::string> got;
  for (const auto& p : *ports) {
    got.push_back(std::to_string(p.LocalPort) + "->" + std::to_string(p.PublicPort) + " " + p.Name);
  }
  // The order of the returned mappings is not part of what is checked.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"22->7800 ssh", "5432->7801 pg"}));

  // An unknown tunnel code is an empty list, not an error.
  auto none = GetTCPPorts(db(), "ZZZZ9999");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());

  // SQLite keeps text that does not look like a number as text even in an INTEGER column, so the
  // strict integer read meets 'high' and the whole call fails, although the row for port 22 is
  // fine.
  sql("UPDATE tunnel_tcp_port SET public_port = 'high' WHERE local_port = 5432");
  EXPECT_FALSE(GetTCPPorts(db(), "AAAA0001").ok());
}

TEST_F(PortMappingsTest, HTTPPortSavedTwiceLeavesOneRowWithNewValuesAndId) {
  auto none = GetHTTPPort(db(), "AAAA0001");
  // Having no mapping is a successful result holding an empty optional, so ok() and has_value()
  // are separate questions.
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(SaveHTTPPort(db(), "AAAA0001", 3000, 7900).ok());
  // Remembered because a second save gives the mapping a new id; an id kept from before it no
  // longer finds the row.
  auto firstId = text("SELECT id FROM tunnel_http_port");
  ASSERT_TRUE(SaveHTTPPort(db(), "AAAA0001", 8080, 7901).ok());

  EXPECT_EQ(count("SELECT COUNT(*) FROM tunnel_http_port"), 1);
  EXPECT_NE(text("SELECT id FROM tunnel_http_port"), firstId);
  auto port = GetHTTPPort(db(), "AAAA0001");
  ASSERT_TRUE(port.ok() && port->has_value()) << port.error();
  EXPECT_EQ((*port)->LocalPort, 8080);
  EXPECT_EQ((*port)->PublicPort, 7901);
}

TEST_F(PortMappingsTest, HTTPPortTakenByAnotherTunnelMoves) {
  ASSERT_TRUE(SaveHTTPPort(db(), "AAAA0001", 3000, 7900).ok());
  // Same public port, different tunnel: AAAA0001 loses its mapping instead of this save being
  // refused.
  ASSERT_TRUE(SaveHTTPPort(db(), "BBBB0002", 80, 7900).ok());
  auto a = GetHTTPPort(db(), "AAAA0001");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_FALSE(a->has_value());
  auto b = GetHTTPPort(db(), "BBBB0002");
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_EQ((*b)->PublicPort, 7900);
}

TEST_F(PortMappingsTest, SubdomainMovesToTheNewTunnelAndEachTunnelKeepsOne) {
  ASSERT_TRUE(SaveSubdomain(db(), "AAAA0001", "blog", 80).ok());
  ASSERT_TRUE(SaveSubdomain(db(), "BBBB0002", "shop", 8080).ok());
  // Clashes with two rows at once: blog belongs to AAAA0001, and BBBB0002 already has shop. Both
  // must go, which leaves one row.
  ASSERT_TRUE(SaveSubdomain(db(), "BBBB0002", "blog", 3000).ok());

  auto rows = LoadSubdomainOwners(db());
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].TunnelCode, "BBBB0002");
  EXPECT_EQ((*rows)[0].Subdomain, "blog");
  EXPECT_EQ((*rows)[0].LocalPort, 3000);
}

TEST_F(PortMappingsTest, RestoreQueriesSkipUnreadableRowsButFailOnBrokenTables) {
  ASSERT_TRUE(SaveTCPPort(db(), "AAAA0001", 22, 7800, "ssh").ok());
  ASSERT_TRUE(SaveTCPPort(db(), "BBBB0002", 22, 7801, "ssh").ok());
  ASSERT_TRUE(SaveHTTPPort(db(), "AAAA0001", 80, 7900).ok());
  ASSERT_TRUE(SaveHTTPPort(db(), "BBBB0002", 80, 7901).ok());
  ASSERT_TRUE(SaveSubdomain(db(), "AAAA0001", "a", 80).ok());
  ASSERT_TRUE(SaveSubdomain(db(), "BBBB0002", "b", 80).ok());
  // One row in each table is spoiled and AAAA0001 stays readable, so each load below should return
  // exactly one entry.
  sql("UPDATE tunnel_tcp_port SET public_port = 'x' WHERE tunnel_code = 'BBBB0002'");
  sql("UPDATE tunnel_http_port SET public_port = 'x' WHERE tunnel_code = 'BBBB0002'");
  sql("UPDATE tunnel_subdomain SET local_port = 'x' WHERE tunnel_code = 'BBBB0002'");

  using Owners = std::vector<std::pair<std::string, int64_t>>;
  auto tcp = LoadTCPPortOwners(db());
  ASSERT_TRUE(tcp.ok()) << tcp.error();
  EXPECT_EQ(*tcp, (Owners{{"AAAA0001", 7800}}));
  auto http = LoadHTTPPortOwners(db());
  ASSERT_TRUE(http.ok()) << http.error();
  EXPECT_EQ(*http, (Owners{{"AAAA0001", 7900}}));
  auto subs = LoadSubdomainOwners(db());
  ASSERT_TRUE(subs.ok()) << subs.error();
  ASSERT_EQ(subs->size(), 1u);
  EXPECT_EQ((*subs)[0].Subdomain, "a");

  // Without its table the query itself fails, and that must be reported instead of looking like an
  // empty set of assignments.
  sql("DROP TABLE tunnel_tcp_port");
  sql("DROP TABLE tunnel_http_port");
  sql("DROP TABLE tunnel_subdomain");
  EXPECT_FALSE(LoadTCPPortOwners(db()).ok());
  EXPECT_FALSE(LoadHTTPPortOwners(db()).ok());
  EXPECT_FALSE(LoadSubdomainOwners(db()).ok());
}

TEST(PortMappingJSONTest, UsesTheWireKeys) {
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((TCPPortMapping{22, 7800, "ssh"}.toJSON()),
            (boost::json::object{{"local_port", 22}, {"public_port", 7800}, {"name", "ssh"}}));
  EXPECT_EQ((HTTPPortMapping{80, 7900}.toJSON()),
            (boost::json::object{{"local_port", 80}, {"public_port", 7900}}));
}

}  // namespace
}  // namespace tunnel::store

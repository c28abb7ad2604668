// The status entries of online tunnels, built from the live maps; the
// registries are filled by hand here the way the registrations fill them.
#include <boost/json/parse.hpp>

#include "admin/tunnel_api.h"
#include "admin_test_support.h"
#include "control/tunnel_conn.h"
#include "util/json_writer.h"

namespace tunnel {
namespace {

using testing::ServerTest;

class TunnelStatus : public ServerTest {
 protected:
  // Registers a tunnel in both maps under the server's mutex, with nullptr in place of the
  // connection's second argument. The metadata returned is the object the map holds, so counters a
  // test sets on it afterwards show up in the next entry.
  std::shared_ptr<TunnelMetadata> goOnline(const std::string& code) {
    auto meta = std::make_shared<TunnelMetadata>();
    meta->ConnectedAt = "2025-03-01T12:00:00Z";
    std::unique_lock lock(server_->mu);
    server_->activeTunnels[code] = std::make_shared<TunnelConn>(code, nullptr);
    server_->tunnelMeta[code] = meta;
    return meta;
  }
  // Tests that change the maps let go of mu before calling this, which is why their edits sit in
  // blocks of their own.
  boost::json::object entries(std::string_view domain = "example.com:8080") {
    return tunnelStatusEntries(*server_, domain);
  }
};

TEST_F(TunnelStatus, CountersAndRelayAddress) {
  auto meta = goOnline("AB12CD34");
  meta->BytesIn = 10;
  meta->BytesOut = 20;
  meta->RequestCount = 3;
  meta->TCPConnections = 2;
  auto got = entries();
  // relay_url is built from the domain as passed in, port included, followed by the tunnel code.
  auto want = boost::json::parse(R"({"AB12CD34": {
      "online": true, "connected_at": "2025-03-01T12:00:00Z", "bytes_in": 10, "bytes_out": 20,
      "request_count": 3, "tcp_connections": 2, "relay_url": "http://example.com:8080/AB12CD34"}})");
  EXPECT_EQ(toJSON(got), toJSON(want));
}

TEST_F(TunnelStatus, OnlyTunnelsWithAConnection) {
  goOnline("AB12CD34");
  {
    // Two tunnels that must not be listed: one has metadata but no connection entry, the other has
    // an entry whose connection is null. A key in activeTunnels is therefore not enough to count
    // as online.
    std::unique_lock lock(server_->mu);
    server_->tunnelMeta["ZZ99ZZ99"] = std::make_shared<TunnelMetadata>();
    server_->activeTunnels["NULLCONN"] = nullptr;
    server_->tunnelMeta["NULLCONN"] = std::make_shared<TunnelMetadata>();
  }
  auto got = entries();
  EXPECT_EQ(got.size(), 1u) << toJSON(got);
  EXPECT_TRUE(got.contains("AB12CD34"));
}

TEST_F(TunnelStatus, SubdomainAddress) {
  struct Case {
    const char* service;
    const char* url;  // nullptr: no "subdomain_url"
  };
  // A non-empty subdomain_url is shown as it stands. When it is empty or absent, the address is
  // built from the subdomain, and its base is not the domain passed to entries(). Members of the
  // wrong type give no address and no error.
  const Case cases[] = {
      {R"({"subdomain":"app","subdomain_url":"https://app.custom.org"})", "https://app.custom.org"},
      {R"({"subdomain":"app","subdomain_url":""})", "https://app.tunnel.example.net"},
      {R"({"subdomain":"app"})", "https://app.tunnel.example.net"},
      {R"({"subdomain":7,"subdomain_url":5})", nullptr},
      {R"({})", nullptr},
  };
  goOnline("AB12CD34");
  for (const auto& c : cases) {
    {
      // Each round overwrites the same code's service, so no case sees the one before.
      std::unique_lock lock(server_->mu);
      server_->subdomainServices["AB12CD34"] = boost::json::parse(c.service).as_object();
    }
    auto entry = entries().at("AB12CD34").as_object();
    // Even an empty service object sets subdomain_tcp: the entry's presence in the map decides,
    // not its contents.
    EXPECT_EQ(entry.at("subdomain_tcp"), true) << c.service;
    if (c.url == nullptr) {
      EXPECT_FALSE(entry.contains("subdomain_url")) << c.service;
    } else {
      EXPECT_EQ(entry.at("subdomain_url"), c.url) << c.service;
    }
  }
}

TEST_F(TunnelStatus, HttpPortUsesTheHostWithoutThePort) {
  goOnline("AB12CD34");
  {
    std::unique_lock lock(server_->mu);
    server_->httpPortServices["AB12CD34"] = boost::json::parse(R"({"local_port":3000,"public_port":7901})").as_object();
  }
  auto entry = entries("example.com:8080").at("AB12CD34").as_object();
  // The domain's own port 8080 is cut off and the service's public port 7901 put in its place,
  // while relay_url keeps 8080.
  EXPECT_EQ(entry.at("http_url"), "http://example.com:7901");
  EXPECT_EQ(entry.at("relay_url"), "http://example.com:8080/AB12CD34");
  EXPECT_FALSE(entry.contains("subdomain_tcp"));

  {
    // A public port held as text is not converted; http_url is left out.
    std::unique_lock lock(server_->mu);
    server_->httpPortServices["AB12CD34"] = boost::json::parse(R"({"public_port":"7901"})").as_object();
  }
  EXPECT_FALSE(entries().at("AB12CD34").as_object().contains("http_url"));
}

TEST_F(TunnelStatus, TcpServicesAsRegistered) {
  goOnline("AB12CD34");
  auto svc = boost::json::parse(R"({"local_port":22,"public_port":7801,"name":"ssh","routing":"port"})").as_object();
  {
    std::unique_lock lock(server_->mu);
    server_->tcpServices["AB12CD34"] = {svc};
  }
  auto entry = entries().at("AB12CD34").as_object();
  // The registered object is passed through with all its members, wrapped in an array because a
  // tunnel can hold several services.
  EXPECT_EQ(toJSON(entry.at("tcp_services")), "[" + toJSON(svc) + "]");
}

TEST(TunnelListing, KeyReplacedByItsPrefix) {
  // Eight bytes is the shortest key that gets a prefix, and there the prefix is the whole key.
  // Seven bytes or a null give no prefix, and the record stays in the list.
  auto records = boost::json::parse(R"([
      {"id":"1","code":"AAAAAAA1","auth_token":"12345678"},
      {"id":"2","code":"AAAAAAA2","auth_token":"1234567"},
      {"id":"3","code":"AAAAAAA3","auth_token":"abcdefghijklmnop"},
      {"id":"4","code":"AAAAAAA4","auth_token":null}])").as_array();
  auto listed = listedTunnels(records);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].at("token_prefix"), "12345678");
  EXPECT_FALSE(listed[1].as_object().contains("token_prefix"));
  EXPECT_EQ(listed[2].at("token_prefix"), "abcdefgh");
  EXPECT_FALSE(listed[3].as_object().contains("token_prefix"));
  // The key itself must be gone from every record, including those that got no prefix in its
  // place.
  for (const auto& t : listed) EXPECT_FALSE(t.as_object().contains("auth_token")) << toJSON(t);
}

TEST(LogLimit, DefaultsToOneHundred) {
  struct Case {
    const char* text;
    int64_t limit;
  };
  // The whole text has to be one positive number, with a plus sign allowed. Zero, negatives, a
  // leading space, trailing letters and a number too large for 64 bits all fall back to 100. The
  // default is not a ceiling: 250 stays 250.
  const Case cases[] = {{"5", 5},     {"+7", 7},     {"250", 250}, {"0", 100},    {"-3", 100},
                        {"word", 100}, {"", 100},    {"5x", 100},  {" 5", 100},   {"-", 100},
                        {"99999999999999999999", 100}};
  for (const auto& c : cases) EXPECT_EQ(parseLogLimit(c.text), c.limit) << "'" << c.text << "'";
}

}  // namespace
}  // namespace tunnel

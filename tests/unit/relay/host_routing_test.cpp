// Per-tunnel HTTP port allocation and subdomain bookkeeping, on a Server
// that is never started: the rules live in the maps, not in sockets.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/server.h"
#include "relay/http_ports.h"
#include "relay/subdomain_routing.h"

namespace tunnel {
namespace {

// Runs no event loop: each test fills the server's public maps directly, calls one free function
// and looks at the maps again. ioc is declared before server, so it is built first and destroyed
// after it; the server is given its executor.
class HostRouting : public ::testing::Test {
protected:
  HostRouting() {
    auto cfg = std::make_shared<Config>();
    cfg->HTTPPortStart = 7900;
    cfg->HTTPPortEnd = 7999;
    cfg->TCPPortStart = 7900;  // overlapping on purpose: TCP reservations must not count
    cfg->TCPPortEnd = 7999;
    cfg->DBPath = "unused/tunnel.db";
    auto log = std::make_shared<Logger>();
    // A string_view owns no text, so each line is copied into lines before the sink returns.
    log->setSinkForTest([this](std::string_view line) { lines.emplace_back(line); });
    server = std::make_unique<Server>(ioc.get_executor(), cfg, log, "");
  }

  net::io_context ioc;
  std::unique_ptr<Server> server;
  std::vector<std::string> lines;
};

// One allocation: owners and next are the port map and search cursor before the call, wantPort and
// wantNext what must come out. A preferred of 0 stands for no stored port, and a wantPort of 0 for
// no port given.
struct AllocCase {
  const char* what;
  std::map<int64_t, std::string> owners;
  int64_t next;
  int64_t preferred;
  int64_t wantPort;
  int64_t wantNext;
};

// Both ends are included, so all 100 ports of the fixture's range get an owner.
std::map<int64_t, std::string> allPortsOf(const std::string& code) {
  std::map<int64_t, std::string> owners;
  for (int64_t p = 7900; p <= 7999; ++p) owners[p] = code;
  return owners;
}

// The cursor ends one past the port given, wrapping after 7999 to 7900. A cursor outside the range
// is taken modulo its 100 ports: 7850 lies 50 below the start, which counts round to offset 50, so
// port 7950 is given and the cursor becomes 7951.
TEST_F(HostRouting, AllocationFollowsTheHTTPRangeAndItsOwners) {
  // clang-format off
  const std::vector<AllocCase> cases = {
      {"stored port free: given back, the search moves past it", {}, 7900, 7950, 7950, 7951},
      {"stored port already this tunnel's", {{7950, "MINE0001"}}, 7903, 7950, 7950, 7951},
      {"stored port another tunnel's: search from the cursor", {{7950, "OTHER001"}}, 7903, 7950, 7903, 7904},
      {"stored port outside the range: search from the cursor", {}, 7910, 8000, 7910, 7911},
      {"cursor at the end, last port taken: wraps to the start", {{7999, "OTHER001"}}, 7999, 0, 7900, 7901},
      {"last port free: taken, cursor back to the start", {}, 7999, 0, 7999, 7900},
      {"cursor below the range: counted round into it", {}, 7850, 0, 7950, 7951},
      {"every port another tunnel's: none, nothing changes", allPortsOf("OTHER001"), 7942, 7942, 0, 7942},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All three pieces of state are set anew for each case, so no case depends on the one before
    // it.
    server->httpPortMap = c.owners;
    server->nextHTTPPort = c.next;
    // These are ports that some cases expect to be given out. If allocation looked at TCP
    // reservations, those cases would get a different port.
    server->tcpPortMap = {{7903, "OTHER002"}, {7910, "OTHER002"}, {7950, "OTHER002"}};
    EXPECT_EQ(allocateHTTPPort(*server, "MINE0001", c.preferred), c.wantPort);
    EXPECT_EQ(server->nextHTTPPort, c.wantNext);
    // Apart from the port given, no entry may change. When nothing is given, the map must equal
    // what went in.
    auto want = c.owners;
    if (c.wantPort != 0) want[c.wantPort] = "MINE0001";
    EXPECT_EQ(server->httpPortMap, want);
  }
}

TEST_F(HostRouting, TunnelsRegisteringInTurnGetConsecutivePorts) {
  std::vector<int64_t> got;
  for (const char* code : {"AAAA0001", "BBBB0002", "CCCC0003"}) got.push_back(allocateHTTPPort(*server, code, 0));
  EXPECT_EQ(got, (std::vector<int64_t>{7900, 7901, 7902}));
  // A tunnel that frees nothing still gets its own port again.
  EXPECT_EQ(allocateHTTPPort(*server, "BBBB0002", 7901), 7901);
}

// With the end at 7899 and the start at 7900 the range holds no port, so a count taken from it is
// zero and must not be used for wrapping. The config is copied first, which leaves the fixture's
// own server with its full range.
TEST_F(HostRouting, EmptyRangeGivesNothing) {
  auto cfg = std::make_shared<Config>(*server->cfg);
  cfg->HTTPPortEnd = cfg->HTTPPortStart - 1;
  Server empty(ioc.get_executor(), cfg, server->log, "");
  EXPECT_EQ(allocateHTTPPort(empty, "MINE0001", 0), 0);
  EXPECT_TRUE(empty.httpPortMap.empty());
}

// Two maps describe a claim: subdomainServices goes from tunnel code to its service object,
// subdomainMap from name to the tunnel that receives its traffic. Cleanup always drops the first
// entry here, but the second only while it still points at the same tunnel.
TEST_F(HostRouting, CleanupReleasesOnlyTheTunnelsOwnRoute) {
  boost::json::object mine;
  mine["subdomain"] = "shop";
  server->subdomainServices["MINE0001"] = mine;
  server->subdomainMap["shop"] = "MINE0001";
  server->subdomainMap["blog"] = "OTHER001";
  cleanupSubdomainForTunnel(*server, "MINE0001");
  EXPECT_FALSE(server->subdomainServices.contains("MINE0001"));
  EXPECT_EQ(server->subdomainMap, (std::unordered_map<std::string, std::string>{{"blog", "OTHER001"}}));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Subdomain 'shop' released (tunnel MINE0001 disconnected)"), std::string::npos);

  // The name was taken over by another tunnel while this one went offline:
  // the newcomer's route stays.
  server->subdomainServices["MINE0001"] = mine;
  server->subdomainMap["shop"] = "OTHER001";
  cleanupSubdomainForTunnel(*server, "MINE0001");
  EXPECT_EQ(server->subdomainMap.at("shop"), "OTHER001");
  EXPECT_FALSE(server->subdomainServices.contains("MINE0001"));
}

struct LocalCase {
  const char* remote;
  const char* localHost;
  int64_t localPort;
  bool want;
};

TEST(LocalWebSocketShortcut, OnlyForALoopbackClientServingALoopbackAddress) {
  // clang-format off
  const std::vector<LocalCase> cases = {
      {"127.0.0.1:52000", "localhost", 3000, true},
      {"127.0.0.1:52000", "127.0.0.1", 3000, true},
      {"[::1]:52000", "::1", 3000, true},
      {"127.0.0.1:52000", "192.168.1.5", 3000, false},
      {"127.0.0.1:52000", "", 3000, false},
      {"127.0.0.1:52000", "localhost", 0, false},
      {"10.0.0.7:52000", "localhost", 3000, false},
      {"[2001:db8::1]:52000", "localhost", 3000, false},
      {"127.0.0.2:52000", "localhost", 3000, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " serving " + c.localHost + ":" + std::to_string(c.localPort));
    EXPECT_EQ(connectsLocally(c.remote, c.localHost, c.localPort), c.want);
  }
}

}  // namespace
}  // namespace tunnel

// A public connection on a port whose tunnel is not connected (a listener
// that outlived its session, e.g. a deleted tunnel) is closed at once, without
// waiting for a confirmation that cannot come, and leaves no stream behind.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "support/live_server.h"
#include "tcp/tcp_forwarding.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

bool streamsLeft(Server& server, const std::string& code) {
  std::shared_lock lock(server.mu);
  auto s = server.tcpStreams.find(code);
  auto r = server.tcpReadyEvents.find(code);
  return (s != server.tcpStreams.end() && !s->second.empty()) ||
         (r != server.tcpReadyEvents.end() && !r->second.empty());
}

TEST(TcpForwarding, ConnectionForAnOfflineTunnelIsClosedAtOnce) {
  testing::LiveServer live(Server::Timeouts{});
  Server& server = live.server();
  const int64_t port = server.cfg->TCPPortStart;
  ASSERT_EQ(allocateTCPPort(server, "OFFLINE1", 0), port);
  startTCPListener(server, "OFFLINE1", port, 22);
  ASSERT_TRUE(live.waitForLog("TCP listener started: port " + std::to_string(port) +
                              " -> tunnel OFFLINE1"));

  net::io_context ioc;
  tcp::socket client(ioc);
  client.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
  // Bounded well below the 10 s a confirmation would be waited for.
  timeval limit{5, 0};
  ASSERT_EQ(setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  char byte = 0;
  ssize_t n = ::recv(client.native_handle(), &byte, 1, 0);
  EXPECT_EQ(n, 0) << "expected the server to close the connection";

  bool left = true;
  for (int i = 0; i < 200 && (left = streamsLeft(server, "OFFLINE1")); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(left) << "the stream must leave tcpStreams and tcpReadyEvents";

  stopTCPListener(server, port);
  EXPECT_TRUE(live.waitForLog("TCP listener stopped: port " + std::to_string(port)));
  std::shared_lock lock(server.mu);
  EXPECT_EQ(server.tcpPortMap.at(port), "OFFLINE1") << "stopping a listener keeps its reservation";
}

}  // namespace
}  // namespace tunnel

// A tunnel's HTTP port server in a running server: the answer while its
// tunnel is offline, a second start for a running port, and a port that
// cannot be bound.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/write.hpp>

#include "relay/http_ports.h"
#include "support/live_server.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

// One request with "Connection: close"; the whole answer, or "" when the
// port refuses the connection.
std::string fetch(int64_t port, const std::string& target) {
  // The client has its own io_context and uses only blocking calls, so it needs no thread to run a
  // loop and shares nothing with the server under test.
  net::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)), ec);
  if (ec) return "";
  timeval limit{10, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  net::write(s, net::buffer(request), ec);
  std::string answer;
  char buf[4096];
  // The request asks for the connection to be closed, so end of stream marks the end of the answer
  // and no length has to be parsed. Any other read error also ends the loop, and what arrived
  // until then is returned.
  for (;;) {
    size_t n = s.read_some(net::buffer(buf), ec);
    if (ec || n == 0) break;
    answer.append(buf, n);
  }
  return answer;
}

// Only an active refusal counts. A connection that succeeds, or fails in some other way, gives
// false.
bool refuses(int64_t port) {
  net::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<uint16_t>(port)), ec);
  return ec == net::error::connection_refused;
}

// Each matching line adds one, even if the text occurs in it more than once.
size_t countLines(testing::LiveServer& live, const std::string& text) {
  size_t n = 0;
  for (const auto& line : live.logLines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST(HttpPortServer, AnswersOfflineAndKeepsTheRunningServerOnASecondStart) {
  testing::LiveServer live(Server::Timeouts{});
  Server& server = live.server();
  const int64_t port = server.cfg->HTTPPortStart;
  // The reservation in httpPortMap is made before the listener is started, and the two are
  // separate: stopping the listener later removes only the listener.
  ASSERT_EQ(allocateHTTPPort(server, "OFFLINE1", 0), port);
  startHTTPPortListener(server, "OFFLINE1", port, 3000);
  ASSERT_TRUE(live.waitForLog("HTTP port listener started: port " + std::to_string(port) +
                              " -> tunnel OFFLINE1 (local port 3000)"));

  std::string answer;
  // An empty answer means that the port is not serving yet, so it is asked up to 100 times, 20 ms
  // apart. If it never answers, the empty string fails the next check.
  for (int i = 0; i < 100 && (answer = fetch(port, "/search?q=1")).empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 ")) << answer;
  EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"error\":\"Tunnel offline\",\"message\":\"tunnel OFFLINE1 is offline\"}\n"))
      << answer;

  // Registering the same port again: the running server stays and stays
  // known, so the tunnel's clean-up can still stop it.
  startHTTPPortListener(server, "OFFLINE1", port, 3000);
  EXPECT_TRUE(fetch(port, "/").starts_with("HTTP/1.1 502 "));
  {
    // The server is running, so its maps are read under its mutex. The inner block releases the
    // lock before the next call into the server.
    std::shared_lock lock(server.mu);
    EXPECT_TRUE(server.httpListeners.contains(port));
    EXPECT_EQ(server.httpPortMap.at(port), "OFFLINE1");
  }
  stopHTTPPortListener(server, port);
  ASSERT_TRUE(live.waitForLog("HTTP port listener stopped: port " + std::to_string(port)));
  EXPECT_TRUE(refuses(port));
  EXPECT_EQ(countLines(live, "HTTP port listener failed"), 0u);
  std::shared_lock lock(server.mu);
  EXPECT_EQ(server.httpPortMap.at(port), "OFFLINE1") << "stopping keeps the reservation";
}

TEST(HttpPortServer, APortInUseLosesItsReservation) {
  testing::LiveServer live(Server::Timeouts{});
  Server& server = live.server();
  const int64_t port = server.cfg->HTTPPortStart;
  net::io_context ioc;
  // This constructor opens, binds and listens at once, so the port is occupied before the server
  // tries it.
  tcp::acceptor squatter(ioc, tcp::endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(port)));
  // Allocation still succeeds, because it goes by the server's own map and not by the state of the
  // socket. The clash shows only when the listener starts.
  ASSERT_EQ(allocateHTTPPort(server, "BUSY0001", 0), port);
  startHTTPPortListener(server, "BUSY0001", port, 80);
  ASSERT_TRUE(live.waitForLog("HTTP port listener failed: port " + std::to_string(port) + ": listen tcp", 10));
  // A failed start gives the port up entirely, unlike a stop. The lock is declared after live, so
  // it is released before live is torn down.
  std::shared_lock lock(server.mu);
  EXPECT_FALSE(server.httpPortMap.contains(port));
  EXPECT_FALSE(server.httpListeners.contains(port));
}

}  // namespace
}  // namespace tunnel

#include "tcp/listen_everywhere.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

namespace tunnel {
namespace {

// A port free a moment ago; the listener is told a number, never 0.
uint16_t freePort(net::io_context& ioc) {
  tcp::acceptor probe(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// Relayed streams carry small writes both ways: a connection accepted
// without TCP_NODELAY would hold each one back for the peer's ACK.
TEST(ListenEverywhere, AcceptedConnectionsSendWithoutDelay) {
  for (const bool withIPv6 : {true, false}) {
    net::io_context ioc;
    tcp::acceptor acceptor(ioc);
    const uint16_t port = freePort(ioc);
    const Status status = listenEverywhere(acceptor, port, withIPv6);
    ASSERT_TRUE(status.ok()) << status.error();
    tcp::socket caller(ioc);
    caller.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    tcp::socket accepted = acceptor.accept();
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(accepted.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1) << "withIPv6=" << withIPv6;
  }
}

}  // namespace
}  // namespace tunnel

// What a local TCP end reports as ready without reading: a stream that
// drained its service into a held buffer, or ran out of credit, looks once
// more before it waits, so that the buffer goes back only when nothing
// more is there and the service's end leaves with its last bytes.
#include "client/local_end.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tunnel::client {
namespace {

using Ready = LocalEnd::Ready;

// Loopback delivers at once, but the test does not rely on it.
Ready readyWithin(LocalEnd& end, Ready wanted) {
  Ready seen = end.readyNow();
  for (int i = 0; i < 200 && seen != wanted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = end.readyNow();
  }
  return seen;
}

TEST(SocketEnd, ReportsWhatAReadWouldFindWithoutTakingIt) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket service(ioc);
  service.connect(acceptor.local_endpoint());
  auto end = socketEnd(acceptor.accept());

  EXPECT_EQ(end->readyNow(), Ready::kNothingYet);

  const std::string sent = "more";
  ASSERT_EQ(::send(service.native_handle(), sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  ASSERT_EQ(readyWithin(*end, Ready::kData), Ready::kData);
  // Looking took nothing: the read that follows gets every byte.
  std::string got(16, '\0');
  size_t n = 0;
  auto read = [&]() -> awaitable<void> {
    auto [ec, count] = co_await end->readSome(net::buffer(got));
    EXPECT_FALSE(ec) << ec.message();
    n = count;
  };
  net::co_spawn(ioc, read(), net::detached);
  ioc.run();
  EXPECT_EQ(got.substr(0, n), sent);

  // Drained: nothing yet, until the service ends its side.
  EXPECT_EQ(end->readyNow(), Ready::kNothingYet);
  service.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readyWithin(*end, Ready::kEnd), Ready::kEnd);

  // A reset is an end too; the next read reports the error.
  service.close();
  auto reset = socketEnd([&] {
    tcp::socket other(ioc);
    other.connect(acceptor.local_endpoint());
    auto accepted = acceptor.accept();
    ::linger hard{1, 0};
    ::setsockopt(other.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    other.close();
    return accepted;
  }());
  EXPECT_EQ(readyWithin(*reset, Ready::kEnd), Ready::kEnd);
}

// connectLocal ends an attempt to this machine as the connect call returns
// and arms its time limit only when the attempt has to wait: every way it
// can end, with and without the wait, and with and without a lookup.
TEST(ConnectLocal, ConnectsRefusesAndTimesOut) {
  net::io_context ioc;
  const auto loopback = net::ip::make_address("127.0.0.1");
  tcp::acceptor listening(ioc, tcp::endpoint(loopback, 0));
  const uint16_t open = listening.local_endpoint().port();
  const uint16_t closed = [&] {
    tcp::acceptor gone(ioc, tcp::endpoint(loopback, 0));
    return gone.local_endpoint().port();
  }();
  // A listener with no room in its queue drops further handshakes, so an
  // attempt to it can only wait until its limit.
  tcp::acceptor full(ioc);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(loopback, 0));
  full.listen(0);
  std::vector<tcp::socket> queued;
  for (int i = 0; i < 3; ++i) {
    queued.emplace_back(ioc);
    queued.back().open(tcp::v4());
    queued.back().non_blocking(true);
    // Not the library's connect, which would wait for the outcome.
    const auto at = full.local_endpoint();
    ::connect(queued.back().native_handle(), at.data(), at.size());
  }

  struct Case {
    std::string name, host;
    uint16_t port;
    std::string error;  // empty: connected
  };
  const Case cases[] = {
      {"address", "127.0.0.1", open, ""},
      {"name looked up", "localhost", open, ""},
      {"nobody listening", "127.0.0.1", closed, "Connection refused"},
      {"no room in the queue", "127.0.0.1", full.local_endpoint().port(), "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LocalConnection> got;
    auto attempt = [&]() -> awaitable<void> {
      got.emplace(co_await connectLocal(c.host, c.port, std::chrono::milliseconds(300)));
    };
    net::co_spawn(ioc, attempt(), net::detached);
    const auto began = std::chrono::steady_clock::now();
    ioc.restart();
    ioc.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->error, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    if (!c.error.empty()) continue;
    // Connected for real: Nagle off, and bytes go both ways through the
    // loop the socket was made on.
    ASSERT_TRUE(got->socket.is_open());
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(got->socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
    tcp::socket service = listening.accept();
    std::string echoed(4, '\0');
    auto exchange = [&]() -> awaitable<void> {
      co_await net::async_write(got->socket, net::buffer(std::string_view("ping")), net::use_awaitable);
      std::string heard(4, '\0');
      co_await net::async_read(service, net::buffer(heard), net::use_awaitable);
      co_await net::async_write(service, net::buffer(heard), net::use_awaitable);
      co_await net::async_read(got->socket, net::buffer(echoed), net::use_awaitable);
    };
    net::co_spawn(ioc, exchange(), net::detached);
    ioc.restart();
    ioc.run();
    EXPECT_EQ(echoed, "ping");
  }
}

}  // namespace
}  // namespace tunnel::client

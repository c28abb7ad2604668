// What a local TCP end reports as ready without reading: a stream that
// drained its service looks once more before it waits, so that the
// service's end leaves with its last bytes.
#include "client/local_end.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace tunnel::client

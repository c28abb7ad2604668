// A connection whose request goes through something on another thread is
// handed over there with that request: nothing it sent is lost or
// reordered on the way, and it can still be closed where it went.
#include "core/http_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/network_threads.h"
#include "core/spawn.h"

namespace tunnel {
namespace {

class ThreadsFixture {
public:
  explicit ThreadsFixture(HttpLimits limits = {}) : network_(2) {
    // Two contexts, as connections are given them in turn.
    contexts_[0] = connectionStrand(network_.executor());
    contexts_[1] = connectionStrand(network_.executor());
    network_.start(nullptr);
    for (int i = 0; i < 2; ++i) threads_[i] = threadOf(contexts_[i]);
    auto handler = [this](HttpContext& ctx) -> awaitable<void> {
      const std::string target(ctx.req().target());
      const auto here = std::this_thread::get_id();
      {
        std::lock_guard lock(mu_);
        ran_.push_back({target, here});
      }
      // Beside whichever context does not run this connection, so that it
      // has to move.
      const auto& other = here == threads_[0] ? contexts_[1] : contexts_[0];
      // Asked on every call, here and where it went: it moves once.
      if (target.starts_with("/handover") && ctx.handOverTo(other)) co_return;
      Response res{http::status::ok, ctx.req().version()};
      res.body() = target + (ctx.req().body().empty() ? "" : ":" + ctx.req().body());
      co_await ctx.send(std::move(res));
    };
    server_ = std::make_shared<HttpServer>(network_.executor(), handler, std::move(limits));
    auto status = server_->listen("127.0.0.1", 0);
    EXPECT_TRUE(status.ok()) << status.error();
    net::co_spawn(network_.executor(), server_->serve(), [this](std::exception_ptr) { served_.set_value(); });
  }
  // The accept loop waits on another thread's context than the one it was
  // started on: it has to end before the contexts go, or the last of them
  // would hand its end to one already gone.
  ~ThreadsFixture() {
    server_->close();
    EXPECT_EQ(served_.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  uint16_t port() const { return server_->localPort(); }
  HttpServer& server() { return *server_; }
  // Each request's target and the thread its handler ran on, in order.
  std::vector<std::pair<std::string, std::thread::id>> ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  std::thread::id otherThan(std::thread::id t) const { return t == threads_[0] ? threads_[1] : threads_[0]; }

private:
  static std::thread::id threadOf(const net::any_io_executor& ex) {
    std::promise<std::thread::id> where;
    net::post(ex, [&where] { where.set_value(std::this_thread::get_id()); });
    return where.get_future().get();
  }

  NetworkThreads network_;
  net::any_io_executor contexts_[2];
  std::thread::id threads_[2];
  std::shared_ptr<HttpServer> server_;
  std::promise<void> served_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::thread::id>> ran_;
};

// Reads one answer with a Content-Length body: its body, or "" once the
// connection ended. An answer that never comes fails within seconds
// instead of hanging the test.
std::string readAnswer(tcp::socket& sock, std::string& pending) {
  auto more = [&]() {
    char piece[512];
    const ssize_t n = ::recv(sock.native_handle(), piece, sizeof piece, 0);
    if (n > 0) pending.append(piece, static_cast<size_t>(n));
    EXPECT_FALSE(n < 0 && errno == EAGAIN) << "no answer in time";
    return n > 0;
  };
  size_t head;
  while ((head = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return "";
  }
  head += 4;
  const auto at = pending.find("Content-Length: ");
  EXPECT_NE(at, std::string::npos) << pending;
  const size_t length = std::stoul(pending.substr(at + 16));
  while (pending.size() < head + length) {
    if (!more()) return "";
  }
  std::string body = pending.substr(head, length);
  pending.erase(0, head + length);
  return body;
}

tcp::socket connectTo(net::io_context& ioc, uint16_t port) {
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  timeval limit{5, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return sock;
}

// A request handed over is served once, on the other thread, with its
// body; what came behind it follows it there.
TEST(HttpServerThreads, AHandedOverRequestIsServedOnceOverThereWithWhatCameBehindIt) {
  ThreadsFixture fixture;
  net::io_context ioc;
  auto sock = connectTo(ioc, fixture.port());
  std::string pending;
  // The second request arrives with the first: it is read before the move
  // and has to travel with the connection. The third comes in two pieces
  // on the connection where it went; the fourth is handed back.
  net::write(sock, net::buffer(std::string("POST /handover-1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                                           "GET /after-2 HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_EQ(readAnswer(sock, pending), "/handover-1:hello");
  EXPECT_EQ(readAnswer(sock, pending), "/after-2");
  net::write(sock, net::buffer(std::string("GET /after-3 HTTP/1.1\r\nHo")));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  net::write(sock, net::buffer(std::string("st: x\r\n\r\n")));
  EXPECT_EQ(readAnswer(sock, pending), "/after-3");
  net::write(sock, net::buffer(std::string("GET /handover-4 HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_EQ(readAnswer(sock, pending), "/handover-4");

  // Each handed-over request's handler ran twice: where it came in, handing
  // it over at once, then over there, where it asked again (this handler
  // always wants the other thread) and was refused, so it was served there
  // rather than sent back and forth.
  const auto ran = fixture.ran();
  ASSERT_FALSE(ran.empty());
  const auto first = ran[0].second;
  const auto there = fixture.otherThan(first);
  const std::vector<std::pair<std::string, std::thread::id>> expected = {
      {"/handover-1", first}, {"/handover-1", there}, {"/after-2", there},
      {"/after-3", there},    {"/handover-4", there}, {"/handover-4", first}};
  EXPECT_EQ(ran, expected);

  // Where it went, the server's close still reaches it.
  fixture.server().close();
  EXPECT_EQ(readAnswer(sock, pending), "");
  EXPECT_TRUE(pending.empty()) << pending;
}

TEST(HttpServerThreads, AConnectionNotHandedOverStaysAndAMovedOneIsClosedAtShutdown) {
  ThreadsFixture fixture;
  net::io_context ioc;
  auto stays = connectTo(ioc, fixture.port());
  std::string pending;
  for (const char* target : {"/a", "/b", "/c"}) {
    net::write(stays, net::buffer(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target)));
    EXPECT_EQ(readAnswer(stays, pending), target);
  }
  auto ran = fixture.ran();
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[1].second, ran[0].second);
  EXPECT_EQ(ran[2].second, ran[0].second);

  // A moved connection that sits idle is closed by a graceful stop, which
  // then ends in time.
  auto moves = connectTo(ioc, fixture.port());
  std::string movedPending;
  net::write(moves, net::buffer(std::string("GET /handover HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_EQ(readAnswer(moves, movedPending), "/handover");
  std::promise<Status> stopped;
  net::co_spawn(
      ioc.get_executor(),
      [&]() -> awaitable<void> { stopped.set_value(co_await fixture.server().shutdown(std::chrono::seconds(5))); },
      net::detached);
  std::thread runner([&] { ioc.run(); });
  EXPECT_EQ(readAnswer(moves, movedPending), "");
  EXPECT_EQ(readAnswer(stays, pending), "");
  auto done = stopped.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  runner.join();
}

// The wait for a moved connection's next request is still bounded: it is
// closed once it sits idle too long where it went.
TEST(HttpServerThreads, AMovedConnectionLeftIdleIsClosedInTime) {
  HttpLimits limits;
  limits.idleTimeout = std::chrono::milliseconds(200);
  ThreadsFixture fixture(limits);
  net::io_context ioc;
  auto sock = connectTo(ioc, fixture.port());
  std::string pending;
  net::write(sock, net::buffer(std::string("GET /handover HTTP/1.1\r\nHost: x\r\n\r\n")));
  EXPECT_EQ(readAnswer(sock, pending), "/handover");
  // Closed by the server, not given up on by the read's own limit.
  EXPECT_EQ(readAnswer(sock, pending), "");
  EXPECT_TRUE(pending.empty()) << pending;
}

}  // namespace
}  // namespace tunnel

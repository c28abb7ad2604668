// What the HTTP server makes of each accepted connection: the caller's
// address as handlers see it, small answers sent without delay, and the
// last answer on a connection arriving whole before its end.
#include "core/http_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <string>
#include <thread>

#include "core/spawn.h"

namespace tunnel {
namespace {

struct Seen {
  std::string remote;
  int noDelay = -1;
};

class ServerFixture {
public:
  ServerFixture() {
    auto handler = [this](HttpContext& ctx) -> awaitable<void> {
      if (ctx.req().target() == "/probe") {
        // Taken over, as an upgrade takes it, to look at the socket itself.
        beast::tcp_stream stream = ctx.takeStream();
        int on = 0;
        socklen_t len = sizeof on;
        ::getsockopt(stream.socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, &len);
        {
          std::lock_guard lock(mu_);
          seen_ = Seen{ctx.remoteAddr(), on};
        }
        static constexpr std::string_view kAnswer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        co_await net::async_write(stream, net::buffer(kAnswer), use_awaitable);
        co_return;
      }
      if (ctx.req().target() == "/held" || ctx.req().target() == "/held-cut") {
        // Pieces announced as followed by more wait for them, up to a
        // limit; a cut answer still shows what was held.
        http::response<http::empty_body> header{http::status::ok, ctx.req().version()};
        if (!co_await ctx.startStream(std::move(header), true)) co_return;
        co_await ctx.writeChunk("aa", true);
        if (ctx.req().target() == "/held-cut") {
          ctx.abortStream();
          co_return;
        }
        co_await ctx.writeChunk(std::string(100'000, 'b'), true);
        co_await ctx.writeChunk("cc", true);
        co_return;
      }
      if (ctx.req().target() == "/streamed") {
        http::response<http::empty_body> header{http::status::ok, ctx.req().version()};
        if (co_await ctx.startStream(std::move(header))) co_await ctx.writeChunk(std::string(5, 'x'));
        co_return;
      }
      Response res{http::status::ok, ctx.req().version()};
      res.body() = std::string(ctx.req().target() == "/large" ? 300'000 : 5, 'x');
      co_await ctx.send(std::move(res));
    };
    server_ = std::make_shared<HttpServer>(ioc_.get_executor(), handler);
    auto status = server_->listen("127.0.0.1", 0);
    EXPECT_TRUE(status.ok()) << status.error();
    spawnGuarded(ioc_.get_executor(), server_->serve(), nullptr, "serve");
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ServerFixture() {
    server_->close();
    ioc_.stop();
    thread_.join();
  }
  uint16_t port() const { return server_->localPort(); }
  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

private:
  net::io_context ioc_{1};
  std::shared_ptr<HttpServer> server_;
  std::thread thread_;
  std::mutex mu_;
  Seen seen_;
};

// Sends `request` on a new connection and reads until the server closes it.
std::string exchange(uint16_t port, const std::string& request, uint16_t& localPort) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  localPort = sock.local_endpoint().port();
  net::write(sock, net::buffer(request));
  std::string out;
  boost::system::error_code ec;
  net::read(sock, net::dynamic_buffer(out), ec);
  EXPECT_EQ(ec, net::error::eof);
  return out;
}

TEST(HttpServerSocket, HandlersSeeTheCallerAndAConnectionWithoutDelay) {
  ServerFixture fixture;
  uint16_t local = 0;
  const std::string answer =
      exchange(fixture.port(), "GET /probe HTTP/1.1\r\nHost: x\r\n\r\n", local);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204")) << answer;
  const Seen seen = fixture.seen();
  EXPECT_EQ(seen.remote, "127.0.0.1:" + std::to_string(local));
  EXPECT_EQ(seen.noDelay, 1);
}

// The last answer is held back to leave with the connection's end; every
// byte of it must still come, large or small, for HTTP/1.1 told to close
// and for HTTP/1.0, which closes unasked.
TEST(HttpServerSocket, LastAnswerArrivesWholeBeforeTheEnd) {
  ServerFixture fixture;
  const struct {
    const char* request;
    size_t body;  // 0: the streamed answer
  } cases[] = {
      {"GET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5},
      {"GET /large HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 300'000},
      {"GET /large HTTP/1.0\r\n\r\n", 300'000},
      {"GET /streamed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    uint16_t local = 0;
    const std::string answer = exchange(fixture.port(), c.request, local);
    if (c.body == 0) {
      // Streamed: chunked for HTTP/1.1, its last chunk the thing held back.
      EXPECT_TRUE(answer.ends_with("\r\n\r\n5\r\nxxxxx\r\n0\r\n\r\n")) << answer;
      continue;
    }
    const auto end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.request;
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(c.body) + "\r\n"), std::string::npos) << c.request;
    EXPECT_EQ(answer.substr(end + 4), std::string(c.body, 'x')) << c.request;
  }
}

TEST(HttpServerSocket, HeldPiecesOfAStreamedAnswerArriveInOrder) {
  ServerFixture fixture;
  const std::string large(100'000, 'b');
  const struct {
    const char* request;
    std::string body;  // after the head
  } cases[] = {
      {"GET /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "2\r\naa\r\n186a0\r\n" + large + "\r\n2\r\ncc\r\n0\r\n\r\n"},
      {"GET /held HTTP/1.0\r\n\r\n", "aa" + large + "cc"},
      {"GET /held-cut HTTP/1.1\r\nHost: x\r\n\r\n", "2\r\naa\r\n"},
  };
  for (const auto& c : cases) {
    uint16_t local = 0;
    const std::string answer = exchange(fixture.port(), c.request, local);
    const auto end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.request;
    EXPECT_TRUE(answer.starts_with("HTTP/1.")) << answer.substr(0, 100);
    EXPECT_EQ(answer.substr(end + 4), c.body) << c.request;
  }
}

}  // namespace
}  // namespace tunnel

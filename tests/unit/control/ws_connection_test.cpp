// Server-side WebSocket writes from many tasks at once: small messages are
// framed into a queue without waiting, large ones go through the library
// write, and both must reach the client whole, each producer's in its own
// order; a client that stops reading must still hold producers back.
#include "control/ws_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/spawn.h"
#include "support/live_server.h"
#include "support/ws_test_client.h"

namespace tunnel {
namespace {

using namespace std::chrono_literals;

// "producer:seq:" then bytes derived from both, so a message cut, merged or
// mixed with another is seen.
std::string message(int producer, int seq, size_t size) {
  std::string s = std::to_string(producer) + ":" + std::to_string(seq) + ":";
  s.reserve(size);
  while (s.size() < size) s.push_back(static_cast<char>('a' + (producer * 7 + seq + s.size()) % 26));
  return s;
}

// Mostly small messages, some beyond what is queued, one very large.
size_t sizeFor(int seq) {
  if (seq % 97 == 50) return 300 * 1024;
  if (seq % 7 == 3) return 20 * 1024 + seq;
  return 1 + (seq * 131) % 3000;
}

// An HTTP server on a free port whose only route upgrades and hands the
// connection to `use`, run by two threads so producers really race. It
// keeps the connections open, as a session's reader does, until it ends.
class WsFixture {
public:
  using Use = std::function<void(std::shared_ptr<WsConnection>)>;
  explicit WsFixture(Use use) : use_(std::move(use)) {
    auto handler = [this](HttpContext& ctx) -> awaitable<void> {
      std::string error;
      auto conn = co_await WsConnection::accept(ctx, error, size_t{1} << 20);
      if (!conn) co_return;
      {
        std::lock_guard lock(mu_);
        open_.push_back(conn);
      }
      use_(conn);
    };
    server_ = std::make_shared<HttpServer>(ioc_.get_executor(), handler);
    auto status = server_->listen("127.0.0.1", 0);
    EXPECT_TRUE(status.ok()) << status.error();
    spawnGuarded(ioc_.get_executor(), server_->serve(), nullptr, "serve");
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~WsFixture() {
    server_->close();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return server_->localPort(); }
  net::io_context& ioc() { return ioc_; }

private:
  net::io_context ioc_;  // first in, last out: everything below uses it
  Use use_;
  std::mutex mu_;
  std::vector<std::shared_ptr<WsConnection>> open_;
  std::shared_ptr<HttpServer> server_;
  std::vector<std::thread> threads_;
};

TEST(WsConnectionWrites, ConcurrentProducersArriveWholeAndInOrder) {
  constexpr int kProducers = 4;
  constexpr int kMessages = 400;
  std::atomic<int> failures{0};
  std::unique_ptr<WsFixture> fixture;
  fixture = std::make_unique<WsFixture>([&](std::shared_ptr<WsConnection> conn) {
    // Arguments, not captures: the coroutine outlives the lambda object.
    auto produce = [](std::shared_ptr<WsConnection> conn, int p, std::atomic<int>& failures) -> awaitable<void> {
      for (int seq = 0; seq < kMessages; ++seq) {
        const std::string text = message(p, seq, sizeFor(seq));
        // Split unevenly between head and tail, as frame headers are.
        const size_t cut = text.size() / 3;
        const std::string_view all(text);
        auto ec = co_await conn->write(seq % 2 == 0, all.substr(0, cut), all.substr(cut));
        if (ec) ++failures;
      }
    };
    for (int p = 0; p < kProducers; ++p) {
      spawnGuarded(net::make_strand(fixture->ioc()), produce(conn, p, failures), nullptr, "producer");
    }
  });
  testing::WsTestClient client(fixture->port(), "/");
  std::map<int, int> next;
  for (int got = 0; got < kProducers * kMessages; ++got) {
    std::string text, error;
    ASSERT_TRUE(client.read(text, error)) << error << " after " << got << " messages";
    const auto colon = text.find(':');
    const auto second = text.find(':', colon + 1);
    ASSERT_NE(second, std::string::npos) << "message without its label";
    const int p = std::stoi(text.substr(0, colon));
    const int seq = std::stoi(text.substr(colon + 1, second - colon - 1));
    ASSERT_EQ(seq, next[p]) << "producer " << p << " out of order";
    ASSERT_TRUE(text == message(p, seq, sizeFor(seq))) << "message " << p << ":" << seq << " damaged";
    ++next[p];
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST(WsConnectionWrites, AClientThatDoesNotReadHoldsSmallWritersBack) {
  constexpr size_t kPiece = 1024;
  constexpr size_t kCeiling = size_t{64} << 20;
  std::atomic<size_t> written{0};
  std::atomic<bool> finished{false};
  WsFixture fixture([&](std::shared_ptr<WsConnection> conn) {
    auto produce = [](std::shared_ptr<WsConnection> conn, std::atomic<size_t>& written,
                      std::atomic<bool>& finished) -> awaitable<void> {
      const std::string piece(kPiece, 'q');
      while (written < kCeiling) {
        const auto ec = co_await conn->write(false, piece);
        if (ec) break;
        written += kPiece;
      }
      finished = true;
    };
    spawnGuarded(net::make_strand(fixture.ioc()), produce(conn, written, finished), nullptr, "producer");
  });
  testing::WsTestClient client(fixture.port(), "/");
  // Nobody reads: the writer must come to a stop well short of the ceiling.
  size_t seen = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const size_t now = written.load();
    if (now == seen && now > 0) break;
    seen = now;
  }
  ASSERT_FALSE(finished.load()) << "wrote " << written.load() << " bytes to a client that read nothing";
  EXPECT_LT(written.load(), kCeiling);
  // Once the client reads, everything written arrives and the writer goes on.
  size_t received = 0;
  while (!finished.load() || received < written.load()) {
    std::string text, error;
    ASSERT_TRUE(client.read(text, error)) << error;
    ASSERT_EQ(text.size(), kPiece);
    received += text.size();
  }
  EXPECT_EQ(received, kCeiling);
}

}  // namespace
}  // namespace tunnel

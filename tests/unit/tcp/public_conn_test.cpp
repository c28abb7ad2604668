// How a public connection's last bytes leave: with its end, in one segment
// when they fit, and whole whatever their size; bytes that are not the last
// never wait for an end. And how a wait for the caller's bytes is ended
// from elsewhere without touching the reads that follow it.
#include "tcp/public_conn.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/spawn.h"
#include "support/segments_in.h"

namespace tunnel {
namespace {

using testing_support::segmentsIn;

// Reads until the end (or `limit` bytes, or 10 s without data).
std::string readUntilEnd(int fd, size_t limit = SIZE_MAX) {
  std::string got;
  char buf[65536];
  while (got.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class PublicConnFixture : public ::testing::Test {
protected:
  void SetUp() override {
    tcp::acceptor acceptor(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    caller_.connect(acceptor.local_endpoint());
    conn_ = std::make_shared<PublicConn>(acceptor.accept());
  }
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
  }

  // Writes `data` on the io thread, then closes when `last`.
  void writeInBackground(std::string data, bool last) {
    data_ = std::move(data);
    auto write = [](std::shared_ptr<PublicConn> conn, const std::string& data, bool last) -> awaitable<void> {
      auto ec = co_await conn->write(data, last);
      EXPECT_FALSE(ec) << ec.message();
      if (last) conn->close();
    };
    spawnGuarded(ioc_.get_executor(), write(conn_, data_, last), nullptr, "write");
    thread_ = std::thread([this] { ioc_.run(); });
  }

  net::io_context ioc_;
  tcp::socket caller_{ioc_};
  std::shared_ptr<PublicConn> conn_;
  std::string data_;
  std::thread thread_;
};

TEST_F(PublicConnFixture, LastBytesFittingOneSegmentArriveWithTheEnd) {
  const uint32_t before = segmentsIn(caller_.native_handle());
  ASSERT_GT(before, 0u);
  writeInBackground("the last words", true);
  EXPECT_EQ(readUntilEnd(caller_.native_handle()), "the last words");
  // One segment with the bytes and the FIN, not the bytes and then the FIN.
  EXPECT_EQ(segmentsIn(caller_.native_handle()) - before, 1u);
}

TEST_F(PublicConnFixture, LastBytesLargerThanTheSocketBuffersArriveWhole) {
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  writeInBackground(data, true);
  const std::string got = readUntilEnd(caller_.native_handle());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(PublicConnFixture, BytesThatAreNotTheLastLeaveWithoutWaitingForAnEnd) {
  writeInBackground("typed", false);
  // The connection stays open: the bytes must come on their own.
  EXPECT_EQ(readUntilEnd(caller_.native_handle(), 5), "typed");
  conn_->close();
}

// Runs `wait` on the io thread and hands its outcome back.
std::future<boost::system::error_code> waitOnIoThread(net::io_context& ioc, std::shared_ptr<PublicConn> conn,
                                                      std::function<bool()> stop) {
  auto done = std::make_shared<std::promise<boost::system::error_code>>();
  auto outcome = done->get_future();
  auto wait = [](std::shared_ptr<PublicConn> conn, std::function<bool()> stop,
                 std::shared_ptr<std::promise<boost::system::error_code>> done) -> awaitable<void> {
    done->set_value(co_await conn->waitReadableUnless(stop));
  };
  spawnGuarded(ioc.get_executor(), wait(std::move(conn), std::move(stop), done), nullptr, "wait");
  return outcome;
}

TEST_F(PublicConnFixture, AWaitForTheCallersBytesEndsOnDataOnStopOrOnAnInterruption) {
  auto work = net::make_work_guard(ioc_);
  thread_ = std::thread([this] { ioc_.run(); });
  constexpr auto kSoon = std::chrono::seconds(5);
  constexpr auto kAMoment = std::chrono::milliseconds(200);

  // A stop that already holds: no wait at all.
  auto stopped = waitOnIoThread(ioc_, conn_, [] { return true; });
  ASSERT_EQ(stopped.wait_for(kSoon), std::future_status::ready);
  EXPECT_EQ(stopped.get(), net::error::operation_aborted);

  // An interruption that finds no wait pending changes nothing later.
  conn_->interruptWait();
  std::atomic<bool> stop{false};
  auto waiting = waitOnIoThread(ioc_, conn_, [&] { return stop.load(); });
  EXPECT_EQ(waiting.wait_for(kAMoment), std::future_status::timeout) << "ended without data or a stop";
  // The stop is made to hold, then told: the pending wait ends.
  stop = true;
  conn_->interruptWait();
  ASSERT_EQ(waiting.wait_for(kSoon), std::future_status::ready);
  EXPECT_EQ(waiting.get(), net::error::operation_aborted);

  // Data ends a wait as a success, and the socket still reads it.
  auto readable = waitOnIoThread(ioc_, conn_, [] { return false; });
  net::write(caller_, net::buffer(std::string("hello")));
  ASSERT_EQ(readable.wait_for(kSoon), std::future_status::ready);
  EXPECT_FALSE(readable.get());
  auto read = std::make_shared<std::promise<std::string>>();
  auto got = read->get_future();
  auto readOnce = [](std::shared_ptr<PublicConn> conn,
                     std::shared_ptr<std::promise<std::string>> read) -> awaitable<void> {
    char buf[16];
    const auto [ec, n] = co_await conn->readSome(buf, sizeof buf);
    read->set_value(ec ? ec.message() : std::string(buf, n));
  };
  spawnGuarded(ioc_.get_executor(), readOnce(conn_, read), nullptr, "read");
  ASSERT_EQ(got.wait_for(kSoon), std::future_status::ready);
  EXPECT_EQ(got.get(), "hello");
  work.reset();
  conn_->close();
}

}  // namespace
}  // namespace tunnel

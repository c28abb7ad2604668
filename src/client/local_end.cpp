#include "client/local_end.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <tuple>

#include "core/deadline.h"

namespace tunnel::client {
namespace {

class SocketEnd final : public LocalEnd {
public:
  explicit SocketEnd(tcp::socket socket) : socket_(std::move(socket)) {}
  net::any_io_executor executor() override { return socket_.get_executor(); }
  awaitable<std::pair<boost::system::error_code, size_t>> readSome(net::mutable_buffer buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(buffer, as_tuple_awaitable);
    co_return std::make_pair(ec, n);
  }
  awaitable<boost::system::error_code> writeAll(net::const_buffer buffer) override {
    auto [ec, n] = co_await net::async_write(socket_, buffer, transfer_all_at_once, as_tuple_awaitable);
    co_return ec;
  }
  Ready readyNow() override {
    char byte;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Ready::kData;
    // An error is for the next read to report.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Ready::kEnd;
    return Ready::kNothingYet;
  }
  size_t takeArrived(char* data, size_t size) override {
    const ssize_t n = ::recv(socket_.native_handle(), data, size, MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  size_t writeNow(std::string_view bytes) override {
    if (!socket_.is_open()) return 0;
    const ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  void shutdownSend() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
  void close() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

private:
  tcp::socket socket_;
};

class StdioEnd final : public LocalEnd {
public:
  StdioEnd(net::any_io_executor ex, int in, int out) : ex_(ex), in_(ex, in), out_(ex, out) {}
  net::any_io_executor executor() override { return ex_; }
  awaitable<std::pair<boost::system::error_code, size_t>> readSome(net::mutable_buffer buffer) override {
    auto [ec, n] = co_await in_.async_read_some(buffer, as_tuple_awaitable);
    co_return std::make_pair(ec, n);
  }
  awaitable<boost::system::error_code> writeAll(net::const_buffer buffer) override {
    auto [ec, n] = co_await net::async_write(out_, buffer, as_tuple_awaitable);
    co_return ec;
  }
  // Standard input may still be blocking here: it is read only once poll
  // says a read will not wait (a pipe's or a terminal's data, or its end).
  size_t takeArrived(char* data, size_t size) override {
    pollfd ready{in_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) return 0;
    const ssize_t n = ::read(in_.native_handle(), data, size);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  void shutdownSend() override {
    boost::system::error_code ec;
    out_.close(ec);
  }
  void close() override {
    boost::system::error_code ec;
    in_.close(ec);
    out_.close(ec);
  }

private:
  net::any_io_executor ex_;
  net::posix::stream_descriptor in_;
  net::posix::stream_descriptor out_;
};

}  // namespace

std::unique_ptr<LocalEnd> socketEnd(tcp::socket socket) {
  return std::make_unique<SocketEnd>(std::move(socket));
}

std::unique_ptr<LocalEnd> stdioEnd(net::any_io_executor strand, std::string& error) {
  // Copies of the descriptors: the end closes its own, and standard error
  // stays usable for messages whatever happens to the stream.
  const int in = ::dup(STDIN_FILENO);
  const int out = ::dup(STDOUT_FILENO);
  if (in < 0 || out < 0) {
    error = "cannot use standard input and output";
    // Nothing owns the copies yet, so the one that succeeded is closed by hand.
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return nullptr;
  }
  return std::make_unique<StdioEnd>(strand, in, out);
}

namespace {

// One connection attempt to an address, begun without waiting. The
// library's own connect waits for the socket to become writable and then
// asks poll() whether the attempt has finished, on every connection. A
// service on this machine has finished the handshake by the time connect()
// returns, so the attempt is usually established already: then there is no
// wait (no event-loop round, no change of what the loop watches) and no
// time limit to arm. Returns true when the attempt has ended, with `ec` its
// outcome.
bool startConnect(tcp::socket& socket, const tcp::endpoint& endpoint, boost::system::error_code& ec) {
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return true;
  if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0) return true;
  // Interrupted, a non-blocking attempt goes on all the same.
  if (errno != EINPROGRESS && errno != EINTR) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return true;
  }
  uint8_t state = 0;
  socklen_t stateSize = sizeof state;
  return ::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &state, &stateSize) == 0 &&
         stateSize == sizeof state && state == TCP_ESTABLISHED;
}

// The rest of an attempt that did not end at once: writable means it has
// ended, and SO_ERROR gives the outcome.
awaitable<boost::system::error_code> finishConnect(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, as_tuple_awaitable);
  if (ec) co_return ec;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) co_return boost::system::error_code(error, boost::system::system_category());
  co_return ec;
}

}  // namespace

awaitable<LocalConnection> connectLocal(std::string host, uint16_t port,
                                        std::chrono::steady_clock::duration limit) {
  auto ex = co_await net::this_coro::executor;
  LocalConnection result{tcp::socket(ex), {}};
  // An address needs no resolving: the resolver hands every lookup to a
  // thread of its own, a round trip that costs more than the connection.
  boost::system::error_code aec;
  const auto address = net::ip::make_address(host, aec);
  std::optional<tcp::resolver> resolver;
  boost::system::error_code cec;
  const bool ended = !aec && startConnect(result.socket, tcp::endpoint(address, port), cec);
  if (aec) resolver.emplace(ex);
  if (!ended) {
    bool expired = false;
    Deadline deadline(ex, limit, [&] {
      expired = true;
      if (resolver) resolver->cancel();
      boost::system::error_code ignored;
      result.socket.close(ignored);
    });
    if (!resolver) {
      cec = co_await finishConnect(result.socket);
    } else {
      auto [rec, endpoints] = co_await resolver->async_resolve(host, std::to_string(port), as_tuple_awaitable);
      if (rec) {
        result.error = expired ? "timed out" : "cannot resolve " + host + ": " + rec.message();
        co_return result;
      }
      std::tie(cec, std::ignore) = co_await net::async_connect(result.socket, endpoints, as_tuple_awaitable);
    }
    if (cec && expired) {
      result.error = "timed out";
      co_return result;
    }
  }
  if (cec) {
    result.error = cec.message();
    co_return result;
  }
  boost::system::error_code ignored;
  result.socket.set_option(tcp::no_delay(true), ignored);
  co_return result;
}

}  // namespace tunnel::client

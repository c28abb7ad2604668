#include "tcp/public_conn.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

namespace tunnel {

PublicConn::PublicConn(tcp::socket socket, std::string replay)
    : socket_(std::move(socket)), replay_(std::move(replay)) {}

awaitable<boost::system::error_code> PublicConn::waitReadable() {
  if (replayed_ < replay_.size()) co_return boost::system::error_code{};
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, as_tuple_awaitable);
  co_return ec;
}

awaitable<boost::system::error_code> PublicConn::waitReadableUnless(const std::function<bool()>& stop) {
  if (replayed_ < replay_.size()) co_return boost::system::error_code{};
  interruptible_ = true;
  if (stop()) {
    interruptible_ = false;
    co_return net::error::make_error_code(net::error::operation_aborted);
  }
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, as_tuple_awaitable);
  interruptible_ = false;
  co_return ec;
}

void PublicConn::interruptWait() {
  if (closed_ || !interruptible_) return;
  // Posted, never run inline: callers may hold their own locks. Looked at
  // again on the strand, so that a read begun since is left alone.
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (!self->interruptible_) return;
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

size_t PublicConn::takeReplay(char* data, size_t size) {
  const size_t n = std::min(size, replay_.size() - replayed_);
  std::memcpy(data, replay_.data() + replayed_, n);
  replayed_ += n;
  if (replayed_ == replay_.size()) {
    std::string().swap(replay_);
    replayed_ = 0;
  }
  return n;
}

awaitable<std::pair<boost::system::error_code, size_t>> PublicConn::readSome(char* data,
                                                                             size_t size) {
  if (replayed_ < replay_.size()) co_return std::make_pair(boost::system::error_code{}, takeReplay(data, size));
  auto [ec, n] = co_await socket_.async_read_some(net::buffer(data, size), as_tuple_awaitable);
  co_return std::make_pair(ec, n);
}

std::pair<boost::system::error_code, size_t> PublicConn::tryReadNow(char* data, size_t size) {
  if (replayed_ < replay_.size()) return {boost::system::error_code{}, takeReplay(data, size)};
  const ssize_t n = ::recv(socket_.native_handle(), data, size, MSG_DONTWAIT);
  if (n > 0) return {boost::system::error_code{}, static_cast<size_t>(n)};
  if (n == 0) return {net::error::eof, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {net::error::would_block, 0};
  return {boost::system::error_code(errno, boost::system::system_category()), 0};
}

awaitable<boost::system::error_code> PublicConn::write(std::string_view data, bool last) {
  if (closed_) co_return net::error::make_error_code(net::error::not_connected);
  if (data.empty()) co_return boost::system::error_code{};
  // The connection's writer runs on its strand already: no task of its own
  // (a frame, a post and a hop back) for every piece.
  if (runningIn(socket_.get_executor())) co_return co_await writeOnStrand(data, last);
  co_return co_await net::co_spawn(socket_.get_executor(), writeOnStrand(data, last), use_awaitable);
}

awaitable<boost::system::error_code> PublicConn::writeOnStrand(std::string_view data, bool last) {
  auto self = shared_from_this();
  if (closed_) co_return net::error::make_error_code(net::error::not_connected);
  const auto buffer = net::buffer(data.data(), data.size());
  boost::system::error_code ec;
  if (last) {
    WritesBeforeTheEnd held(socket_);
    std::tie(ec, std::ignore) = co_await net::async_write(held, buffer, transfer_all_at_once, as_tuple_awaitable);
  } else {
    std::tie(ec, std::ignore) = co_await net::async_write(socket_, buffer, transfer_all_at_once, as_tuple_awaitable);
  }
  co_return ec;
}

void PublicConn::shutdownSend() {
  if (closed_) return;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void PublicConn::close() {
  // The exchange lets only the first caller schedule the close.
  if (closed_.exchange(true)) return;
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->closeOnStrand(); });
}

void PublicConn::closeOnStrand() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace tunnel

// A TCP socket that gathers the writes made in a few turns of the event loop
// into a single socket write. It sits under a WebSocket stream: a busy
// control channel carries many small messages for many requests at once,
// and one system call per message was most of its cost.
//
// Small writes are copied and complete at once; the batch goes out a few
// turns of the loop later, with what those turns added to it. Large writes,
// and any write that would take the copied bytes past their cap, are
// referenced instead and complete only when their batch has reached the
// socket, so a producer still feels a slow peer (the caller's buffers stay
// untouched until then). async_flush completes when everything accepted so
// far has reached the socket: a caller that must know a frame left (a ping
// with a deadline) waits for it.
//
// Like the stream beneath it, it is used from one strand only.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/net.h"
#include "core/splice_pipe.h"

namespace tunnel {

class BatchingStream {
public:
  using next_layer_type = tcp::socket;
  using executor_type = next_layer_type::executor_type;
  using WriteHandler = net::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using FlushHandler = net::any_completion_handler<void(boost::system::error_code)>;

  // Writes up to this size are copied; larger ones are referenced.
  static constexpr std::size_t kCopyLimit = 16 * 1024;
  // Copied bytes waiting for the socket; beyond it writers wait.
  static constexpr std::size_t kHeldLimit = 256 * 1024;
  // A batch this large leaves without waiting for more to join it.
  static constexpr std::size_t kEnoughToSend = 64 * 1024;

  template <class... Args>
  explicit BatchingStream(Args&&... args) : next_(std::forward<Args>(args)...) {
    init();
  }
  BatchingStream(const BatchingStream&) = delete;
  BatchingStream& operator=(const BatchingStream&) = delete;
  ~BatchingStream();

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          pieces_.clear();
          for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it)
            pieces_.emplace_back(*it);
          write(pieces_, WriteHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <class Token>
  auto async_flush(Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { flush(FlushHandler(std::move(handler))); }, token);
  }

  // Takes bytes that need no completion (whole frames built by the owner,
  // who accounts for them through unsent()); dropped once the stream has
  // failed. On the strand, like every other use.
  void append(std::string&& bytes);
  // Like append, with bytes that wait in `pipe` placed between them. Every
  // caller must use the same pipe, in the order its bytes entered it.
  void append(std::string&& bytes, const std::vector<PipedRun>& piped, std::shared_ptr<SplicePipe> pipe);
  // Bytes accepted and not yet taken by the socket. Readable from any
  // thread: a producer elsewhere decides by it whether it may add more
  // without waiting.
  std::size_t unsent() const { return unsent_.load(std::memory_order_relaxed); }

  // Expires with the stream; lets a late completion tell that it is gone.
  std::weak_ptr<const void> lifetime() const { return lifetime_; }

private:
  struct State;
  void init();
  void write(const std::vector<net::const_buffer>& pieces, WriteHandler handler);
  void flush(FlushHandler handler);

  next_layer_type next_;
  std::shared_ptr<State> state_;
  std::shared_ptr<const void> lifetime_;
  std::vector<net::const_buffer> pieces_;
  std::atomic<std::size_t> unsent_{0};
};

// Found by the WebSocket stream when it closes the connection: what was
// gathered goes out first, then the TCP stream's own closing handshake.
template <class Handler>
void async_teardown(beast::role_type role, BatchingStream& stream, Handler&& handler) {
  stream.async_flush([&stream, role, alive = stream.lifetime(),
                      h = std::forward<Handler>(handler)](boost::system::error_code) mutable {
    if (alive.expired()) {
      std::move(h)(boost::system::error_code(net::error::operation_aborted));
      return;
    }
    // A broken connection fails there too, with the error the WebSocket
    // stream expects from it.
    beast::websocket::async_teardown(role, stream.next_layer(), std::move(h));
  });
}
void teardown(beast::role_type role, BatchingStream& stream, boost::system::error_code& ec);

}  // namespace tunnel

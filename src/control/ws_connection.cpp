#include "control/ws_connection.h"
#include "core/spawn.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cerrno>

#include "wire/body_messages.h"
#include "wire/flow_messages.h"
#include "core/batching_stream.h"
#include "core/ws_frame.h"

namespace tunnel {

namespace websocket = beast::websocket;

struct WsConnection::Impl {
  explicit Impl(beast::tcp_stream&& s) : ws(s.release_socket()) {}
  websocket::stream<BatchingStream> ws;
  net::any_io_executor ex() { return ws.get_executor(); }
};

namespace {

constexpr size_t kBufferBytes = 32768;
// Messages up to this size may be queued without waiting.
constexpr size_t kQueuedMessageBytes = 16 * 1024;
// Unsent bytes, piped ones included, below which a stream may splice more;
// the pipe holds as much.
constexpr size_t kPipedLimit = SplicePipe::kCapacity;
// The least a stream splices when it has more: smaller pieces cost the peer
// a message each.
constexpr size_t kLeastPiece = 64 * 1024;

int64_t toTicks(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;

awaitable<std::shared_ptr<WsConnection>> WsConnection::accept(HttpContext& ctx, std::string& error,
                                                              size_t maxMessageBytes,
                                                              uint64_t flowWindow,
                                                              wire::BodiesTokens offered) {
  auto& req = ctx.req();
  if (!websocket::is_upgrade(req)) {
    bool badMethod = req.method() != http::verb::get;
    auto status = badMethod ? http::status::method_not_allowed : http::status::bad_request;
    Response res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Sec-Websocket-Version", "13");
    res.body() = std::string(http::obsolete_reason(status)) + "\n";
    co_await ctx.send(std::move(res));
    error = badMethod ? "websocket: the client is not using the websocket protocol: request method is not GET"
                      : "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header";
    co_return nullptr;
  }
  std::string remote = ctx.remoteAddr();
  std::optional<uint64_t> peerWindow;
  if (flowWindow != 0) {
    auto asked = req.find(wire::kFlowHeader);
    if (asked != req.end()) peerWindow = wire::parseFlowHeader(asked->value());
  }
  // Of the bodies tokens offered here, those asked for are agreed to.
  wire::BodiesTokens bodies;
  if (auto asked = req.find(wire::kBodiesHeader); asked != req.end())
    bodies = wire::commonTokens(wire::bodiesTokensOf(asked->value()), offered);
  std::string bodiesAnswer = wire::bodiesHeaderValue(bodies);
  auto impl = std::make_unique<Impl>(ctx.takeStream());
  auto& ws = impl->ws;
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  websocket::permessage_deflate pmd;
  pmd.server_enable = true;
  pmd.server_no_context_takeover = true;
  pmd.client_no_context_takeover = true;
  pmd.memLevel = 8;
  ws.set_option(pmd);
  ws.read_message_max(maxMessageBytes);
  ws.write_buffer_bytes(kBufferBytes);
  ws.auto_fragment(false);
  if (peerWindow || !bodiesAnswer.empty()) {
    const bool flow = peerWindow.has_value();
    ws.set_option(websocket::stream_base::decorator(
        [flow, flowWindow, bodiesAnswer = std::move(bodiesAnswer)](websocket::response_type& res) {
          if (flow) res.set(wire::kFlowHeader, wire::flowHeaderValue(flowWindow));
          if (!bodiesAnswer.empty()) res.set(wire::kBodiesHeader, bodiesAnswer);
        }));
  }
  auto [ec] = co_await ws.async_accept(req, as_tuple_awaitable);
  if (ec) {
    error = ec.message();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    co_return nullptr;
  }
  auto conn = std::make_shared<WsConnection>(std::move(impl));
  conn->remoteAddr_ = std::move(remote);
  conn->peerFlowWindow_ = peerWindow;
  conn->binaryBodies_ = bodies.binary;
  conn->wholeCharset_ = bodies.charset;
  conn->earlyData_ = bodies.early;
  conn->halfClose_ = bodies.halfClose;
  conn->wsFrames_ = bodies.wsFrames;
  conn->requestFrames_ = bodies.requestFrames;
  conn->bigFrames_ = bodies.bigFrames;
  co_return conn;
}

net::any_io_executor WsConnection::executor() const { return impl_->ex(); }

void WsConnection::setControlHandler(ControlHandler handler) {
  impl_->ws.control_callback(
      [handler = std::move(handler)](websocket::frame_type kind, beast::string_view payload) {
        WsControl k = kind == websocket::frame_type::ping   ? WsControl::kPing
                      : kind == websocket::frame_type::pong ? WsControl::kPong
                                                            : WsControl::kClose;
        handler(k, std::string_view(payload.data(), payload.size()));
      });
}

awaitable<boost::system::error_code> WsConnection::read(beast::flat_buffer& buffer, bool& binary) {
  buffer.clear();
  auto [ec, n] = co_await impl_->ws.async_read(buffer, as_tuple_awaitable);
  if (!ec) binary = impl_->ws.got_binary();
  co_return ec;
}

awaitable<boost::system::error_code> WsConnection::write(bool binary, std::string_view head,
                                                         std::string_view tail) {
  if (closed_) co_return net::error::make_error_code(net::error::not_connected);
  if (tryQueue(binary, head, tail)) co_return boost::system::error_code{};
  // The stream may only be touched on its own strand.
  co_return co_await net::co_spawn(impl_->ex(), doWrite(binary, head, tail), use_awaitable);
}

bool WsConnection::tryQueue(bool binary, std::string_view head, std::string_view tail) {
  const size_t size = head.size() + tail.size();
  if (size > kQueuedMessageBytes) return false;
  bool post = false;
  {
    std::lock_guard lock(queueMu_);
    if (queued_.size() + queuedPiped_ + impl_->ws.next_layer().unsent() + size > BatchingStream::kHeldLimit)
      return false;
    appendWsFrame(queued_, binary, head, tail);
    post = !drainPosted_;
    drainPosted_ = true;
  }
  if (post) net::post(impl_->ex(), [self = shared_from_this()] { self->drainQueued(); });
  return true;
}

WsConnection::Spliced WsConnection::trySplice(std::string_view head, int from, std::size_t max) {
  if (closed_) return {Spliced::kFailed, 0, net::error::make_error_code(net::error::not_connected)};
  // The frame's header is written once the payload's size is known.
  constexpr std::size_t kFrameHeadBytes = 10;
  bool post = false;
  std::size_t moved = 0;
  {
    std::lock_guard lock(queueMu_);
    if (spliceUnavailable_) return {Spliced::kNotNow, 0, {}};
    // Piped bytes wait in the kernel, not in our memory: they may fill the
    // pipe. Each frame is worth its cost to the peer, so a stream waits
    // rather than send a sliver of what it has.
    const std::size_t held = queued_.size() + queuedPiped_ + impl_->ws.next_layer().unsent();
    const std::size_t overhead = kFrameHeadBytes + head.size();
    const std::size_t room = held + overhead < kPipedLimit ? kPipedLimit - held - overhead : 0;
    if (room < std::min(max, kLeastPiece)) return {Spliced::kNoRoom, 0, {}};
    if (!pipe_) {
      pipe_ = SplicePipe::open();
      if (!pipe_) {
        spliceUnavailable_ = true;
        return {Spliced::kNotNow, 0, {}};
      }
    }
    const long n = pipe_->fillFrom(from, std::min(max, room));
    if (n == 0) return {Spliced::kEnd, 0, {}};
    if (n < 0) {
      if (n == -EAGAIN || n == -EINTR) return {Spliced::kNotNow, 0, {}};
      if (n == -EINVAL || n == -ENOSYS || n == -EOPNOTSUPP) {
        spliceUnavailable_ = true;  // not for these descriptors: copy from now on
        return {Spliced::kNotNow, 0, {}};
      }
      return {Spliced::kFailed, 0, boost::system::error_code(static_cast<int>(-n), boost::system::system_category())};
    }
    moved = static_cast<std::size_t>(n);
    appendWsFrameHead(queued_, true, head.size() + moved);
    queued_.append(head);
    piped_.push_back({queued_.size(), moved});
    queuedPiped_ += moved;
    post = !drainPosted_;
    drainPosted_ = true;
  }
  if (post) net::post(impl_->ex(), [self = shared_from_this()] { self->drainQueued(); });
  return {Spliced::kMoved, moved, {}};
}

awaitable<void> WsConnection::waitSent() {
  co_await net::co_spawn(impl_->ex(), waitSentOnStrand(), use_awaitable);
}

awaitable<void> WsConnection::waitSentOnStrand() {
  auto self = shared_from_this();
  // Under the lock: a library write under way finishes first, and what is
  // queued joins the batch before it is awaited.
  if (!writeLock_.tryLock()) co_await writeLock_.lock();
  AsyncLockGuard guard(writeLock_);
  moveQueuedOut();
  if (!impl_->ws.is_open()) co_return;
  co_await impl_->ws.next_layer().async_flush(as_tuple_awaitable);
}

void WsConnection::drainQueued() {
  {
    std::lock_guard lock(queueMu_);
    drainPosted_ = false;
  }
  // A library write under way must not be split by our frames; its holder
  // moves the queue out before it lets go.
  if (!writeLock_.tryLock()) return;
  moveQueuedOut();
  writeLock_.unlock();
}

void WsConnection::moveQueuedOut() {
  std::string frames;
  std::vector<PipedRun> piped;
  std::shared_ptr<SplicePipe> pipe;
  {
    std::lock_guard lock(queueMu_);
    frames.swap(queued_);
    if (!piped_.empty()) {
      piped.swap(piped_);
      queuedPiped_ = 0;
      pipe = pipe_;
    }
  }
  // After a close frame nothing may follow; a failed stream drops them too.
  if (frames.empty() || !impl_->ws.is_open()) return;
  if (piped.empty()) {
    impl_->ws.next_layer().append(std::move(frames));
  } else {
    impl_->ws.next_layer().append(std::move(frames), piped, std::move(pipe));
  }
}

awaitable<boost::system::error_code> WsConnection::doWrite(bool binary, std::string_view head,
                                                           std::string_view tail) {
  auto self = shared_from_this();
  if (!writeLock_.tryLock()) co_await writeLock_.lock();
  AsyncLockGuard guard(writeLock_);
  // What this producer queued before goes first.
  moveQueuedOut();
  if (closed_) co_return net::error::make_error_code(net::error::not_connected);
  impl_->ws.binary(binary);
  std::array<net::const_buffer, 2> buffers{net::buffer(head.data(), head.size()),
                                           net::buffer(tail.data(), tail.size())};
  auto [ec, n] = co_await impl_->ws.async_write(buffers, as_tuple_awaitable);
  // Queued meanwhile: its drain found the lock taken.
  moveQueuedOut();
  co_return ec;
}

awaitable<boost::system::error_code> WsConnection::writeControl(
    WsControl kind, std::string_view payload, std::chrono::steady_clock::duration limit,
    uint16_t closeCode) {
  co_return co_await net::co_spawn(impl_->ex(), doWriteControl(kind, payload, limit, closeCode),
                                   use_awaitable);
}

awaitable<boost::system::error_code> WsConnection::doWriteControl(
    WsControl kind, std::string_view payload, std::chrono::steady_clock::duration limit,
    uint16_t closeCode) {
  auto self = shared_from_this();
  if (closed_) co_return net::error::make_error_code(net::error::not_connected);
  // A control frame that cannot be written in time means a dead peer: the
  // connection is closed, which also fails the pending write.
  auto timer = std::make_shared<net::steady_timer>(impl_->ex(), limit);
  timer->async_wait([self](boost::system::error_code ec) {
    if (!ec) self->closeOnStrand();
  });
  boost::system::error_code ec;
  if (kind == WsControl::kPing) {
    std::tie(ec) = co_await impl_->ws.async_ping(
        websocket::ping_data(payload.data(), payload.size()), as_tuple_awaitable);
  } else if (kind == WsControl::kPong) {
    std::tie(ec) = co_await impl_->ws.async_pong(
        websocket::ping_data(payload.data(), payload.size()), as_tuple_awaitable);
  } else {
    websocket::close_reason reason(static_cast<websocket::close_code>(closeCode), beast::string_view(payload.data(), payload.size()));
    std::tie(ec) = co_await impl_->ws.async_close(reason, as_tuple_awaitable);
  }
  // Written means handed to the socket, not gathered: only then does the
  // frame prove the peer is still taking data.
  if (!ec) std::tie(ec) = co_await impl_->ws.next_layer().async_flush(as_tuple_awaitable);
  timer->cancel();
  co_return ec;
}

void WsConnection::setReadDeadline(std::chrono::steady_clock::duration fromNow) {
  readDeadlineNs_ = toTicks(std::chrono::steady_clock::now() + fromNow);
  if (!watching_.exchange(true)) spawnGuarded(impl_->ex(), watchReadDeadline(), nullptr, "");
}

awaitable<void> WsConnection::watchReadDeadline() {
  auto self = shared_from_this();
  deadlineTimer_ = std::make_unique<net::steady_timer>(impl_->ex());
  auto& timer = *deadlineTimer_;
  while (!closed_) {
    auto deadline = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(readDeadlineNs_.load()));
    if (std::chrono::steady_clock::now() >= deadline) {
      closeOnStrand();
      co_return;
    }
    // Wake at the deadline known now; a later extension is seen on wake-up.
    timer.expires_at(deadline);
    co_await timer.async_wait(as_tuple_awaitable);
  }
}

void WsConnection::closeOnStrand() {
  closed_ = true;
  boost::system::error_code ec;
  auto& sock = beast::get_lowest_layer(impl_->ws);
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  if (deadlineTimer_) deadlineTimer_->cancel();
}

void WsConnection::closeNetwork() {
  net::dispatch(impl_->ex(), [self = shared_from_this()] { self->closeOnStrand(); });
}

bool isProtocolFailure(const boost::system::error_code& ec) {
  static const auto& library = make_error_code(websocket::error::closed).category();
  return ec && ec.category() == library && ec != websocket::error::closed;
}

}  // namespace tunnel

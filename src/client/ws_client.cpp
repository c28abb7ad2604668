#include "client/ws_client.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>

#include "client/guarded_spawn.h"
#include "wire/body_messages.h"
#include "wire/flow_messages.h"
#include "core/batching_stream.h"

namespace tunnel::client {

namespace websocket = beast::websocket;

namespace {

// A connection that brings nothing at all, not even the answer to a ping
// (the keep-alive sends one every half of this), is dead even if TCP has
// not noticed.
constexpr auto kIdleLimit = std::chrono::seconds(60);
// Messages up to this size may be queued without waiting: requests' answers
// and stream data of a few packets, which are most messages by count.
constexpr size_t kQueuedMessageBytes = 16 * 1024;

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s.substr(0, 200));
}

}  // namespace

struct WsClient::Impl {
  explicit Impl(net::any_io_executor ex) : ws(ex), idleCheck(ex) {}
  websocket::stream<BatchingStream> ws;
  net::steady_timer idleCheck;
  WsCloseInfo closeInfo;
};

WsClient::WsClient(std::unique_ptr<Impl> impl, std::optional<uint64_t> serverWindow, uint64_t receiveWindow,
                   wire::BodiesTokens agreed)
    : impl_(std::move(impl)), serverWindow_(serverWindow), receiveWindow_(serverWindow ? receiveWindow : 0),
      agreed_(agreed) {}
WsClient::~WsClient() = default;

net::any_io_executor WsClient::executor() const { return impl_->ws.get_executor(); }

namespace {

// GCC 12 follows Asio's frame allocator into this coroutine's frame and
// reports a new/delete mismatch that is not there (both go through Asio's
// own allocate and deallocate).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<WsOpenResult> openOnStrand(const ServerAddress server, const std::string target,
                                     const std::chrono::steady_clock::duration limit,
                                     const size_t messageLimit, const uint64_t flowWindow,
                                     const wire::BodiesTokens asked) {
  auto ex = co_await net::this_coro::executor;
  WsOpenResult result;
  auto impl = std::make_unique<WsClient::Impl>(ex);
  auto& ws = impl->ws;
  // Connected with the time limit of Beast's stream, then handed over bare.
  beast::tcp_stream stream(ex);

  tcp::resolver resolver(ex);
  // The resolver has no time limit of its own; closing it on expiry fails
  // the lookup.
  net::steady_timer resolveTimer(ex, limit);
  resolveTimer.async_wait([&resolver](boost::system::error_code ec) {
    if (!ec) resolver.cancel();
  });
  auto [rec, endpoints] =
      co_await resolver.async_resolve(server.host, std::to_string(server.port), as_tuple_awaitable);
  resolveTimer.cancel();
  if (rec) {
    result.error = rec == net::error::operation_aborted ? "name lookup timed out"
                                                        : "cannot resolve " + server.host + ": " + rec.message();
    co_return result;
  }

  stream.expires_after(limit);
  auto [cec, endpoint] = co_await stream.async_connect(endpoints, as_tuple_awaitable);
  if (cec) {
    result.error = cec == beast::error::timeout ? "connect timed out" : cec.message();
    co_return result;
  }
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  stream.expires_never();
  beast::get_lowest_layer(ws) = stream.release_socket();

  // Silence is watched by watchIdle(), not by the stream: the stream's own
  // idle timer is set again as every message is read, some 2,000
  // instructions a message.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limit;
  timeouts.idle_timeout = websocket::stream_base::none();
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([flowWindow, asked](websocket::request_type& req) {
    req.set(http::field::user_agent, "moleway");
    if (flowWindow != 0) req.set(wire::kFlowHeader, wire::flowHeaderValue(flowWindow));
    if (const auto tokens = wire::bodiesHeaderValue(asked); !tokens.empty()) req.set(wire::kBodiesHeader, tokens);
  }));
  // No permessage-deflate offer: the payloads are mostly compressed or
  // base64 already, and inflating costs more than the bytes it saves.
  ws.read_message_max(messageLimit);
  ws.write_buffer_bytes(kMaskedWriteBytes);
  ws.auto_fragment(false);

  websocket::response_type res;
  auto [hec] = co_await ws.async_handshake(res, server.hostHeader(), target, as_tuple_awaitable);
  if (hec) {
    if (hec == websocket::error::upgrade_declined) {
      result.httpStatus = res.result_int();
      result.httpBody = trimmed(res.body());
      result.error = "the server answered HTTP " + std::to_string(result.httpStatus);
      if (!result.httpBody.empty()) result.error += ": " + result.httpBody;
    } else {
      result.error = hec == beast::error::timeout ? "handshake timed out" : hec.message();
    }
    beast::get_lowest_layer(ws).close(ignored);
    co_return result;
  }
  // Only a server that answers our offer speaks the extension; any other
  // gets exactly the base protocol.
  std::optional<uint64_t> serverWindow;
  if (flowWindow != 0) {
    if (auto answered = res.find(wire::kFlowHeader); answered != res.end())
      serverWindow = wire::parseFlowHeader(answered->value());
  }
  // What the server agreed to and we asked for: a token we did not ask
  // for is not ours to use.
  wire::BodiesTokens agreed;
  if (auto answered = res.find(wire::kBodiesHeader); answered != res.end())
    agreed = wire::commonTokens(wire::bodiesTokensOf(answered->value()), asked);
  result.client =
      std::make_shared<WsClient>(std::move(impl), serverWindow, flowWindow, agreed);
  co_return result;
}
#pragma GCC diagnostic pop

}  // namespace

awaitable<WsOpenResult> WsClient::open(net::any_io_executor ex, const ServerAddress& server,
                                       std::string target,
                                       std::chrono::steady_clock::duration limit,
                                       size_t messageLimit, uint64_t flowWindow, wire::BodiesTokens asked) {
  auto strand = connectionStrand(ex);
  auto result = co_await net::co_spawn(
      strand, openOnStrand(server, std::move(target), limit, messageLimit, flowWindow, asked),
      use_awaitable);
  if (result.client) net::dispatch(strand, [client = result.client] { client->watchIdle(kIdleLimit); });
  co_return result;
}

awaitable<boost::system::error_code> WsClient::read(beast::flat_buffer& buffer, bool& binary) {
  buffer.clear();
  auto [ec, n] = co_await impl_->ws.async_read(buffer, as_tuple_awaitable);
  if (ec && timedOut_) ec = beast::error::timeout;
  if (!ec) {
    binary = impl_->ws.got_binary();
  } else if (ec == websocket::error::closed) {
    impl_->closeInfo.code = impl_->ws.reason().code;
    impl_->closeInfo.reason = std::string(impl_->ws.reason().reason.c_str());
  }
  co_return ec;
}

WsCloseInfo WsClient::closeInfo() const { return impl_->closeInfo; }

awaitable<boost::system::error_code> WsClient::write(bool binary, std::string_view head,
                                                     std::string_view tail) {
  // A writer on the connection's strand (or anywhere, in a program whose
  // context runs on one thread and so has no strands) spares the
  // hand-over, which cost a task and two trips through the event loop per
  // message (some 5,000 instructions).
  if (runningIn(executor())) co_return co_await doWrite(binary, head, tail);
  co_return co_await net::co_spawn(executor(), doWrite(binary, head, tail), use_awaitable);
}

awaitable<boost::system::error_code> WsClient::doWrite(bool binary, std::string_view head,
                                                       std::string_view tail) {
  auto self = shared_from_this();
  if (closed_) co_return net::error::make_error_code(net::error::not_connected);
  if (tryQueue(binary, head, tail)) co_return boost::system::error_code{};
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

awaitable<boost::system::error_code> WsClient::writeOverwriting(bool binary, std::string_view head,
                                                                std::span<char> tail) {
  if (head.size() + tail.size() <= kQueuedMessageBytes) co_return co_await write(binary, head, {tail.data(), tail.size()});
  if (runningIn(executor())) co_return co_await doWriteOverwriting(binary, head, tail);
  co_return co_await net::co_spawn(executor(), doWriteOverwriting(binary, head, tail), use_awaitable);
}

// The library masks a client's frame in a buffer of its own, a copy of the
// payload that cost moleway as much as the masking (a stream from a local
// service, side by side). Here the frame is built by hand, as the small
// ones are, and the payload masked where it lies. The write lock keeps the
// library's writes whole, as for them.
awaitable<boost::system::error_code> WsClient::doWriteOverwriting(bool binary, std::string_view head,
                                                                  std::span<char> tail) {
  auto self = shared_from_this();
  if (closed_) co_return net::error::make_error_code(net::error::not_connected);
  if (!writeLock_.tryLock()) co_await writeLock_.lock();
  AsyncLockGuard guard(writeLock_);
  moveQueuedOut();
  if (closed_) co_return net::error::make_error_code(net::error::not_connected);
  const auto key = maskKeys_.next();
  std::string start;
  appendWsFrameHead(start, binary, head.size() + tail.size(), &key);
  const size_t headAt = start.size();
  start.append(head);
  maskPayload(start.data() + headAt, head.size(), key);
  maskPayload(tail.data(), tail.size(), key, head.size());
  const std::array<net::const_buffer, 2> buffers{net::buffer(start), net::buffer(tail.data(), tail.size())};
  // One write of the whole frame: the library answers the server's pings
  // from its read, past our lock, and its pong goes between two writes of
  // the stream beneath. async_write's usual steps of 64 KiB put it inside
  // the frame, and the server then read garbage as frame heads.
  auto [ec, n] = co_await net::async_write(impl_->ws.next_layer(), buffers, transfer_all_at_once, as_tuple_awaitable);
  moveQueuedOut();
  co_return ec;
}

bool WsClient::canQueueNow(size_t size) const {
  return !closed_ && size <= kQueuedMessageBytes &&
         queued_.size() + impl_->ws.next_layer().unsent() + size <= BatchingStream::kHeldLimit;
}

bool WsClient::queueNow(bool binary, std::string_view message) {
  return !closed_ && tryQueue(binary, message, {});
}

bool WsClient::tryQueue(bool binary, std::string_view head, std::string_view tail) {
  const size_t size = head.size() + tail.size();
  if (size > kQueuedMessageBytes) return false;
  if (queued_.size() + impl_->ws.next_layer().unsent() + size > BatchingStream::kHeldLimit) return false;
  const auto key = maskKeys_.next();
  appendWsFrame(queued_, binary, head, tail, &key);
  if (!drainPosted_) {
    drainPosted_ = true;
    net::post(executor(), [self = shared_from_this()] { self->drainQueued(); });
  }
  return true;
}

void WsClient::drainQueued() {
  drainPosted_ = false;
  // A library write under way must not be split by our frames; its holder
  // moves the queue out before it lets go.
  if (!writeLock_.tryLock()) return;
  moveQueuedOut();
  writeLock_.unlock();
}

void WsClient::moveQueuedOut() {
  if (queued_.empty()) return;
  std::string frames;
  frames.swap(queued_);
  // After a close frame nothing may follow; a failed stream drops them too.
  if (!impl_->ws.is_open()) return;
  impl_->ws.next_layer().append(std::move(frames));
}

void WsClient::startKeepAlive(std::chrono::steady_clock::duration interval) {
  spawnGuarded(executor(), keepAlive(interval), "Keeping the connection alive");
}

std::optional<std::chrono::milliseconds> WsClient::quietFor() {
  // The kernel knows when data last arrived on the socket: a message, a
  // pong or a piece of a long message alike.
  tcp_info info{};
  socklen_t size = sizeof info;
  auto& sock = beast::get_lowest_layer(impl_->ws);
  if (::getsockopt(sock.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

void WsClient::watchIdle(std::chrono::steady_clock::duration after) {
  if (closed_) return;
  impl_->idleCheck.expires_after(after);
  // A client that is gone takes its timer with it: the wait does not keep
  // the connection alive.
  impl_->idleCheck.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed_) return;
    const auto quiet = self->quietFor();
    if (!quiet) return;  // the socket is gone: the reader ends the connection
    if (*quiet >= kIdleLimit) {
      self->timedOut_ = true;
      self->closeOnStrand();
      return;
    }
    self->watchIdle(kIdleLimit - *quiet);
  });
}

awaitable<void> WsClient::keepAlive(std::chrono::steady_clock::duration interval) {
  auto self = shared_from_this();
  net::steady_timer timer(executor());
  while (!closed_) {
    timer.expires_after(interval);
    co_await timer.async_wait(as_tuple_awaitable);
    if (closed_) break;
    auto [ec] = co_await impl_->ws.async_ping(websocket::ping_data{}, as_tuple_awaitable);
    if (ec) break;
  }
}

awaitable<void> WsClient::close(uint16_t code, std::chrono::steady_clock::duration limit) {
  co_await net::co_spawn(executor(), doClose(code, limit), use_awaitable);
}

awaitable<void> WsClient::doClose(uint16_t code, std::chrono::steady_clock::duration limit) {
  auto self = shared_from_this();
  if (closed_) co_return;
  // What was queued goes before the close frame, unless a write under way
  // holds the lock: then its holder hands the queue over when done.
  if (writeLock_.tryLock()) {
    moveQueuedOut();
    writeLock_.unlock();
  }
  auto timer = std::make_shared<net::steady_timer>(executor(), limit);
  timer->async_wait([self](boost::system::error_code ec) {
    if (!ec) self->closeOnStrand();
  });
  co_await impl_->ws.async_close(static_cast<websocket::close_code>(code), as_tuple_awaitable);
  timer->cancel();
  closeOnStrand();
}

void WsClient::closeOnStrand() {
  closed_ = true;
  impl_->idleCheck.cancel();
  boost::system::error_code ec;
  auto& sock = beast::get_lowest_layer(impl_->ws);
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

void WsClient::closeNetwork() {
  net::dispatch(executor(), [self = shared_from_this()] { self->closeOnStrand(); });
}

}  // namespace tunnel::client

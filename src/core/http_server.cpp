#include "core/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "core/accept_pause.h"
#include "core/config.h"
#include "core/http_head.h"
#include "core/json_reply.h"
#include "core/request_reader.h"
#include "core/spawn.h"

namespace tunnel {
namespace {

constexpr size_t kBodyReadRoom = 64 * 1024;
// Room for one read while waiting for a request, and the capacity a kept-alive connection may keep
// between requests.
constexpr size_t kHeaderReadRoom = 4096;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// After a refusal the caller may still be sending what we refused; reading
// a little of it before closing keeps the kernel from answering with a reset
// that would destroy our answer before the caller reads it.
constexpr size_t kRefusalDrainBytes = 256 * 1024;
constexpr auto kRefusalDrainTime = std::chrono::milliseconds(500);

awaitable<void> drainBriefly(beast::tcp_stream& stream) {
  // Set once before the loop, so the time limit covers the whole drain: a caller that trickles
  // bytes cannot renew it with each read.
  stream.expires_after(kRefusalDrainTime);
  std::array<char, 16384> scrap;
  size_t drained = 0;
  while (drained < kRefusalDrainBytes) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(scrap), as_tuple_awaitable);
    if (ec) break;
    drained += n;
  }
  stream.expires_never();
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

// A body left in the connection for the handler, read through the parser
// that read its head, in pieces into the handler's own room.
struct PendingBody {
  PendingBody(beast::flat_buffer& buffer, RequestParser&& head, uint64_t limit, bool expectContinue)
      : buffer(buffer), parser(std::move(head)), expectContinue(expectContinue) {
    parser.body_limit(limit);
  }
  // Belongs to the session and must outlive this object. It may already hold the first bytes of
  // the body, read along with the head.
  beast::flat_buffer& buffer;
  http::request_parser<http::buffer_body> parser;
  // Cleared by the first read, so the interim answer goes out at most once.
  bool expectContinue;
  // Once set it stays set, and every further read of an unfinished body reports failure.
  bool failed = false;
};

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  // Formatted here rather than by inet_ntop, whose sprintf costs as much as
  // a small request's header handling; once per connection.
  const auto b = addr.to_v4().to_bytes();
  return fmt::format("{}.{}.{}.{}:{}", b[0], b[1], b[2], b[3], ep.port());
}

// ---- HttpContext ----

bool HttpContext::bodyPending() const { return body_ != nullptr && !body_->parser.is_done(); }

// Fills room with the next piece of the body and sets got to its length. kPiece means call again
// and kEnd that the body is complete. An empty room is a failure, since no read could make
// progress with it.
awaitable<HttpContext::BodyRead> HttpContext::readBody(std::span<char> room, size_t& got) {
  got = 0;
  if (body_ == nullptr || body_->parser.is_done()) co_return BodyRead::kEnd;
  auto& pending = *body_;
  if (pending.failed || room.empty()) co_return BodyRead::kFailed;
  boost::system::error_code ec;
  if (pending.expectContinue) {
    // The caller waits for this line before it sends its body. Sending it only at the first read
    // lets a handler refuse a request without the body being transferred.
    pending.expectContinue = false;
    std::tie(ec, std::ignore) = co_await net::async_write(stream_, net::buffer(kContinue), as_tuple_awaitable);
    if (ec) {
      pending.failed = true;
      co_return BodyRead::kFailed;
    }
  }
  pending.buffer.reserve(kBodyReadRoom);
  ec = co_await holdShortChunkedBody(stream_, pending.buffer, pending.parser, kBodyReadRoom);
  // One read may consume nothing but chunk framing and yield no body bytes, so the loop goes on
  // until there is a piece, the end or an error. It also looks at failed, which stopBodyRead() may
  // have set while the read was suspended.
  while (!ec && got == 0 && !pending.parser.is_done() && !pending.failed) {
    auto& body = pending.parser.get().body();
    body.data = room.data();
    body.size = room.size();
    body.more = true;
    std::tie(ec, std::ignore) =
        co_await http::async_read_some(stream_, pending.buffer, pending.parser, as_tuple_awaitable);
    // The parser lowers body.size to the room left over: of 65536 bytes with 65000 left, 536 were
    // filled.
    got = room.size() - body.size;
    // This only says that room is full, which is a normal piece, not an error.
    if (ec == http::error::need_buffer) ec = {};
  }
  if (ec == http::error::body_limit) {
    pending.failed = true;
    co_return BodyRead::kTooLarge;
  }
  // What arrived before a failure still counts; the failure is reported
  // by the next read.
  if (ec || pending.failed) pending.failed = true;
  if (got > 0) co_return BodyRead::kPiece;
  if (pending.failed) co_return BodyRead::kFailed;
  co_return BodyRead::kEnd;
}

// Collects the body into the request by calling readBody() until it returns something other than
// kPiece, and passes that result on. On failure the request keeps the part read so far.
awaitable<HttpContext::BodyRead> HttpContext::readWholeBody(uint64_t limit) {
  if (body_ == nullptr) co_return BodyRead::kEnd;
  // A declared length over the limit is refused before the first read, so no 100 Continue invites
  // the body. A chunked body declares none and is caught by the running count below.
  if (auto declared = body_->parser.content_length(); declared && *declared > limit) co_return BodyRead::kTooLarge;
  auto room = std::make_unique_for_overwrite<char[]>(kBodyReadRoom);
  std::string& out = req_.body();
  for (;;) {
    size_t got = 0;
    const BodyRead read = co_await readBody(std::span<char>(room.get(), kBodyReadRoom), got);
    // Checked before appending, so the stored body never grows past the limit.
    if (out.size() + got > limit) co_return BodyRead::kTooLarge;
    out.append(room.get(), got);
    if (read != BodyRead::kPiece) co_return read;
  }
}

void HttpContext::stopBodyRead() {
  if (body_ == nullptr) return;
  // Set before the cancel, so that a read that had already succeeded when the cancel came still
  // ends the body. The cancel reaches every pending operation on the stream, writes included.
  body_->failed = true;
  stream_.cancel();
}

awaitable<void> HttpContext::send(Response res) {
  // A body left unread ends the connection: its rest would be taken for
  // the next request.
  frameWholeAnswer(res, req_.version(), answerMayKeepAlive(), req_.method() == http::verb::head);
  // Never chunked (the body is whole), so the wire form is the head and the
  // body as they stand.
  const std::string head = wireHead(res.base());
  co_await sendPrepared(head, res.body(), res.keep_alive());
}

awaitable<void> HttpContext::sendPrepared(std::string_view head, std::string_view body, bool keepAlive) {
  responded_ = true;
  keepAlive_ = keepAlive;
  const bool withBody = req_.method() != http::verb::head;
  const std::array<net::const_buffer, 2> buffers{net::buffer(head.data(), head.size()),
                                                 net::buffer(body.data(), withBody ? body.size() : 0)};
  if (!keepAlive) holdForTheEnd();
  auto [ec, n] = co_await net::async_write(stream_, buffers, transfer_all_at_once, as_tuple_awaitable);
  if (ec) keepAlive_ = false;
}

void HttpContext::holdForTheEnd() {
  const int on = 1;
  ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

awaitable<boost::system::error_code> HttpContext::writeAfterHeld(net::const_buffer a, net::const_buffer b,
                                                                 net::const_buffer c) {
  const std::array<net::const_buffer, 4> buffers{net::buffer(held_), a, b, c};
  auto [ec, n] = co_await net::async_write(stream_, buffers, transfer_all_at_once, as_tuple_awaitable);
  held_.clear();
  co_return ec;
}

awaitable<bool> HttpContext::startStream(http::response<http::empty_body> header, bool more) {
  responded_ = true;
  streaming_ = true;
  header.version(req_.version());
  header.erase(http::field::content_length);
  if (req_.version() >= 11) {
    header.keep_alive(req_.keep_alive() && !bodyPending());
    header.chunked(true);
    chunked_ = true;
    keepAlive_ = header.keep_alive();
  } else {
    // HTTP/1.0 has no chunked framing: the end of the body is the close.
    header.keep_alive(false);
    keepAlive_ = false;
  }
  held_ = wireHead(header.base());
  if (more) co_return true;
  const auto ec = co_await writeAfterHeld();
  if (ec) {
    keepAlive_ = false;
    co_return false;
  }
  co_return true;
}

// Returns when a read fails, be it because the peer closed its side or because stopWatching()
// cancelled it. Bytes that arrive meanwhile are dropped, so nothing else may read the socket while
// this runs.
awaitable<void> HttpContext::watchPeerEnd() {
  std::array<char, 512> sink;
  for (;;) {
    auto [ec, n] = co_await stream_.socket().async_read_some(net::buffer(sink), as_tuple_awaitable);
    if (ec) co_return;
  }
}

void HttpContext::stopWatching() {
  boost::system::error_code ignored;
  stream_.socket().cancel(ignored);
}

awaitable<bool> HttpContext::writeChunk(std::string_view data, bool more) {
  if (data.empty()) co_return true;
  char size[24];
  const std::string_view sizeLine =
      chunked_ ? std::string_view(size, static_cast<size_t>(fmt::format_to(size, "{:x}\r\n", data.size()) - size))
               : std::string_view();
  const std::string_view end = chunked_ ? std::string_view("\r\n") : std::string_view();
  if (more && held_.size() + sizeLine.size() + data.size() + end.size() <= kMaxHeld) {
    held_.append(sizeLine).append(data).append(end);
    co_return true;
  }
  const auto ec = co_await writeAfterHeld(net::buffer(sizeLine.data(), sizeLine.size()),
                                          net::buffer(data.data(), data.size()), net::buffer(end.data(), end.size()));
  if (ec) {
    keepAlive_ = false;
    co_return false;
  }
  co_return true;
}

awaitable<void> HttpContext::finishStream() {
  if (!streaming_) co_return;
  streaming_ = false;
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  if (!chunked_ && held_.empty()) co_return;  // the close ends it
  if (!keepAlive_) holdForTheEnd();
  const auto ec = co_await writeAfterHeld(chunked_ ? net::buffer(kLastChunk) : net::const_buffer());
  if (ec) keepAlive_ = false;
}

void HttpContext::abortStream() {
  streaming_ = false;
  keepAlive_ = false;
  if (!held_.empty()) {
    // What was held still goes, as it would have unheld: the caller sees
    // the answer cut where it was cut.
    ::send(stream_.socket().native_handle(), held_.data(), held_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    held_.clear();
  }
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

bool HttpContext::handOverTo(const net::any_io_executor& ex) {
  if (!mayHandOver_ || responded_ || detached_ || streaming_ || bodyPending()) return false;
  handOver_ = threadToJoin(executor(), ex);
  return static_cast<bool>(handOver_);
}

beast::tcp_stream HttpContext::takeStream() {
  detached_ = true;
  responded_ = true;
  // Runs before the move: it clears the session's pointer to the stream and takes the connection
  // off the list, so neither the sweep nor a shutdown closes a socket that now has another owner.
  if (onDetach_) onDetach_();
  return std::move(stream_);
}

// ---- HttpServer ----

HttpServer::HttpServer(net::any_io_executor ex, HttpHandler handler, HttpLimits limits, LoggerPtr log)
    : ex_(ex),
      handler_(std::move(handler)),
      limits_(std::move(limits)),
      log_(std::move(log)),
      acceptor_(connectionStrand(ex)) {
  // The default is also the ceiling: a smaller limit is kept, a larger one is cut down to it.
  limits_.headerBytes = std::min(limits_.headerBytes, HttpLimits::kDefaultHeaderBytes);
}

HttpLimits configuredLimits(const Config& cfg) {
  HttpLimits limits;
  limits.headerTimeout = std::chrono::seconds(cfg.HeaderReadTimeout);
  limits.idleTimeout = std::chrono::seconds(cfg.IdleTimeout);
  return limits;
}

Status HttpServer::listen(const std::string& host, int64_t wanted) {
  if (wanted < 0 || wanted > 65535) {
    return Status::Error(fmt::format("listen tcp: address {}: invalid port", wanted));
  }
  const auto port = static_cast<uint16_t>(wanted);
  boost::system::error_code ec;
  auto fail = [&](const char* op) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return Status::Error(
        fmt::format("listen tcp {}:{}: {}: {}", host, port, op, lowerFirst(ec.message())));
  };
  // An unspecified IPv4 host means every interface, IPv6 included, as
  // callers over ::1 or a global IPv6 address expect.
  bool wildcard = host == "0.0.0.0" || host.empty();
  tcp::endpoint ep;
  if (wildcard) {
    ep = tcp::endpoint(net::ip::address_v6::any(), port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::ip::v6_only(false), ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      ep = tcp::endpoint(net::ip::address_v4::any(), port);
      ec = {};
      acceptor_.open(ep.protocol(), ec);
    }
  } else {
    ep = tcp::endpoint(net::ip::make_address(host, ec), port);
    if (ec) return fail("resolve");
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  // Accepted connections take TCP_NODELAY from the listener: one system
  // call here instead of one per connection.
  if (!ec) acceptor_.set_option(tcp::no_delay(true), ec);
  if (ec) return fail("setsockopt");
  acceptor_.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return {};
}

uint16_t HttpServer::localPort() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

awaitable<void> HttpServer::serve() {
  auto self = shared_from_this();
  co_await net::dispatch(acceptor_.get_executor(), use_awaitable);
  spawnGuarded(acceptor_.get_executor(), sweepWaits(), log_, "HTTP wait sweep");
  AcceptPause pause;
  while (!stopping_) {
    // With a context per thread a connection begins on the thread that took
    // it, so that no other is woken to begin it; handlers hand it over to
    // where it belongs from its first request (handOverTo).
    auto strand = place_                                                   ? place_()
                  : gHasContextsPerThread.load(std::memory_order_acquire) ? acceptor_.get_executor()
                                                                          : connectionStrand(ex_);
    // The caller's address comes with the accept itself, which spares a
    // system call per connection to ask for it afterwards.
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor_.async_accept(strand, peer, as_tuple_awaitable);
    if (ec) {
      if (stopping_ || ec == net::error::operation_aborted || !acceptor_.is_open()) break;
      if (log_ && pause.calm()) {
        log_->printf("Accept error on :%d: %s (retrying)", localPort(), ec.message());
      }
      co_await pause.afterError(acceptor_.get_executor());
      continue;
    }
    pause.afterSuccess();
    auto state = std::make_shared<ConnState>();
    state->strand = strand;
    {
      std::lock_guard lock(mu_);
      conns_.emplace(state.get(), state);
    }
    spawnGuarded(strand, runSession(state, std::move(socket), peer), log_, "HTTP connection");
  }
}

awaitable<void> HttpServer::runSession(std::shared_ptr<ConnState> state, tcp::socket socket, tcp::endpoint peer,
                                       beast::flat_buffer buffer, std::optional<Request> carried) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  stream.expires_never();
  state->stream = &stream;
  boost::system::error_code ec;
  std::string remote = formatEndpoint(peer);
  bool detached = false;
  bool moved = false;
  bool keptAlive = false;

  using Clock = std::chrono::steady_clock;
  auto arm = [&state](Clock::duration limit, const RequestParser* head) {
    state->head = head;
    state->waitDeadline.store(limit > Clock::duration::zero() ? (Clock::now() + limit).time_since_epoch().count() : 0,
                              std::memory_order_relaxed);
  };

  // A request handed over with the connection is served even when a stop
  // began meanwhile, as it would have been where it came from.
  while (carried || !stopping_) {
    state->idle = true;
    RequestParser parser;
    Request req;
    std::optional<PendingBody> pending;
    const bool handedOver = carried.has_value();
    if (handedOver) {
      req = std::move(*carried);
      carried.reset();
      state->idle = false;
    } else {
      if (buffer.size() == 0) {
        // A read tried at once takes a request that is already here; when none
        // is, it costs one failed read, as a readiness wait would cost the
        // re-arming of the descriptor. It also tells when the next request
        // begins.
        arm(keptAlive ? limits_.idleTimeout : limits_.headerTimeout, &parser);
        size_t n = 0;
        std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(kHeaderReadRoom), as_tuple_awaitable);
        if (ec) break;
        buffer.commit(n);
        if (keptAlive) arm(limits_.headerTimeout, &parser);
      } else {
        arm(limits_.headerTimeout, &parser);
      }
      auto outcome = co_await readRequest(stream, buffer, parser, limits_, kBodyReadRoom);
      arm(Clock::duration::zero(), nullptr);  // the handler's time is its own
      if (outcome.status == ReadStatus::kGone) break;
      state->idle = false;
      if (outcome.status == ReadStatus::kRefused) {
        auto& refusal = outcome.refusal;
        Response res = jsonResponse(static_cast<unsigned>(refusal.status),
                                    errorObject(refusal.title, refusal.message), 11);
        res.keep_alive(false);
        res.prepare_payload();
        std::tie(ec, std::ignore) = co_await http::async_write(stream, res, as_tuple_awaitable);
        if (!ec) {
          stream.socket().shutdown(tcp::socket::shutdown_send, ec);
          co_await drainBriefly(stream);
        }
        break;
      }
      if (outcome.bodyDeferred) {
        // The head is copied: the parser that reads the body on takes the
        // one it read.
        req = Request(parser.get().base());
        const bool expectContinue =
            req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue");
        pending.emplace(buffer, std::move(parser), outcome.bodyLimit, expectContinue);
      } else {
        req = parser.release();
      }
    }
    HttpContext ctx(stream, req, remote);
    if (pending) ctx.body_ = &*pending;
    ctx.onDetach_ = [this, state] {
      state->stream = nullptr;
      forget(state);
    };
    ctx.mayHandOver_ = !handedOver;
    bool failed = false;
    for (;;) {
      try {
        co_await handler_(ctx);
      } catch (...) {
        failed = true;
        logTaskFailure(log_, "HTTP request handler", std::current_exception());
      }
      // Handed over only by a handler that did nothing else with it.
      if (failed || !ctx.handOver_ || ctx.responded() || ctx.detached()) break;
      const auto to = std::exchange(ctx.handOver_, {});
      ctx.mayHandOver_ = false;
      moved = !stopping_ && moveSession(state, stream, peer, buffer, to, req);
      if (moved) break;
      // It stays: served here after all, as the handler is told this time.
    }
    if (moved) break;
    if (ctx.detached()) {
      detached = true;
      break;
    }
    if (failed && !ctx.responded()) {
      Response res{http::status::internal_server_error, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "Internal Server Error\n";
      co_await ctx.send(std::move(res));
    } else if (!ctx.responded()) {
      co_await ctx.send(Response{http::status::ok, req.version()});
    } else {
      co_await ctx.finishStream();
    }
    if (!ctx.keepAlive() || !req.keep_alive() || failed || ctx.bodyPending()) break;
    keptAlive = true;
    // A kept-alive connection waits for its next request without that room.
    if (buffer.capacity() > kHeaderReadRoom) buffer.shrink_to_fit();
  }
  if (!detached && !moved) {
    state->stream = nullptr;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
    forget(state);
  }
}

awaitable<void> HttpServer::sweepWaits() {
  using Clock = std::chrono::steady_clock;
  auto shortest = Clock::duration::max();
  for (auto limit : {limits_.headerTimeout, limits_.idleTimeout}) {
    if (limit > Clock::duration::zero()) shortest = std::min(shortest, limit);
  }
  if (shortest == Clock::duration::max()) co_return;
  const auto period = std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  auto self = shared_from_this();
  net::steady_timer timer(co_await net::this_coro::executor);
  std::vector<std::pair<std::shared_ptr<ConnState>, int64_t>> due;
  while (!stopping_) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(as_tuple_awaitable);
    if (ec || stopping_) break;
    const int64_t now = Clock::now().time_since_epoch().count();
    {
      std::lock_guard lock(mu_);
      for (auto& [_, c] : conns_) {
        const int64_t deadline = c->waitDeadline.load(std::memory_order_relaxed);
        if (deadline != 0 && deadline <= now) due.emplace_back(c, deadline);
      }
    }
    for (auto& [c, deadline] : due) {
      // Checked again on the connection's thread: the wait may have ended
      // (or a body begun) since the look above. Closed without a 408: a
      // caller that sat this long is most likely not reading an answer, and
      // a connection a browser opened ahead of time must not show one for a
      // request it sends later.
      onConnThread(c, [deadline](ConnState& conn) {
        if (conn.stream == nullptr || conn.waitDeadline.load(std::memory_order_relaxed) != deadline) return;
        const auto* head = static_cast<const RequestParser*>(conn.head);
        if (head != nullptr && head->is_header_done()) return;
        boost::system::error_code ignored;
        conn.stream->socket().close(ignored);
      });
    }
    due.clear();
  }
}

bool HttpServer::moveSession(const std::shared_ptr<ConnState>& state, beast::tcp_stream& stream,
                             const tcp::endpoint& peer, beast::flat_buffer& buffer,
                             const net::any_io_executor& to, Request& carried) {
  auto socket = moveSocket(stream.socket(), to, peer.protocol());
  if (!socket) return false;
  {
    std::lock_guard lock(mu_);
    state->strand = to;
  }
  // What is posted for the connection from now on runs over there
  // (onConnThread). What reaches it before the moved session has begun
  // finds no stream and does nothing: a close comes with stopping_, which
  // ends that session once it has served the request it carries, and a
  // sweep or a graceful stop looks again later.
  state->stream = nullptr;
  spawnGuarded(to, runSession(state, std::move(*socket), peer, std::move(buffer), std::move(carried)),
               log_, "HTTP connection");
  return true;
}

void HttpServer::onConnThread(const std::shared_ptr<ConnState>& state, std::function<void(ConnState&)> fn) {
  net::any_io_executor ex;
  {
    std::lock_guard lock(mu_);
    ex = state->strand;
  }
  net::post(ex, [self = shared_from_this(), state, ex, fn = std::move(fn)]() mutable {
    {
      // The connection moved on since: its stream is the other thread's now.
      std::unique_lock lock(self->mu_);
      if (state->strand != ex) {
        lock.unlock();
        self->onConnThread(state, std::move(fn));
        return;
      }
    }
    fn(*state);
  });
}

void HttpServer::forget(const std::shared_ptr<ConnState>& state) {
  std::lock_guard lock(mu_);
  conns_.erase(state.get());
}

void HttpServer::closeConn(const std::shared_ptr<ConnState>& state) {
  // Sockets belong to their connection's thread: close them there.
  onConnThread(state, [](ConnState& c) {
    if (c.stream != nullptr) {
      boost::system::error_code ec;
      c.stream->socket().cancel(ec);
      c.stream->socket().close(ec);
    }
  });
}

size_t HttpServer::activeCount() {
  std::lock_guard lock(mu_);
  return conns_.size();
}

awaitable<Status> HttpServer::shutdown(std::chrono::steady_clock::duration limit) {
  auto self = shared_from_this();
  stopping_ = true;
  net::post(acceptor_.get_executor(), [self] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto ex = co_await net::this_coro::executor;
  for (;;) {
    std::vector<std::shared_ptr<ConnState>> conns;
    {
      std::lock_guard lock(mu_);
      for (auto& [_, c] : conns_) conns.push_back(c);
    }
    if (conns.empty()) co_return Status{};
    for (auto& c : conns) {
      onConnThread(c, [](ConnState& conn) {
        if (conn.idle && conn.stream != nullptr) {
          boost::system::error_code ec;
          conn.stream->socket().cancel(ec);
          conn.stream->socket().close(ec);
        }
      });
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return Status::Error("context deadline exceeded");
    net::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(as_tuple_awaitable);
  }
}

// Unlike shutdown(), closes busy connections too and does not wait: on return the closes are only
// posted, and the sessions end once their pending operations fail.
void HttpServer::close() {
  stopping_ = true;
  auto self = shared_from_this();
  net::post(acceptor_.get_executor(), [self] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  std::vector<std::shared_ptr<ConnState>> conns;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, c] : conns_) conns.push_back(c);
  }
  for (auto& c : conns) closeConn(c);
}

}  // namespace tunnel

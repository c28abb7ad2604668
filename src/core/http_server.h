// A small HTTP/1.1 server: one coroutine per connection on its own strand,
// one handler call per request with the body read whole, whole or streamed
// (chunked) responses, hand-over of the socket for WebSocket upgrades, and a
// graceful stop that closes idle connections and waits for active requests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <boost/beast/core/flat_buffer.hpp>

#include "core/logger.h"
#include "core/net.h"
#include "util/result.h"

namespace tunnel {

// One request/response exchange on a connection, valid during a handler call.
struct PendingBody;  // a request body left for its handler to read

class HttpContext {
public:
  HttpContext(beast::tcp_stream& stream, Request& req, std::string remoteAddr)
      : stream_(stream), req_(req), remoteAddr_(std::move(remoteAddr)) {}

  Request& req() { return req_; }
  const Request& req() const { return req_; }
  // The caller's address as "host:port", IPv6 hosts in brackets.
  const std::string& remoteAddr() const { return remoteAddr_; }

  // Writes a complete response (Content-Length set here).
  awaitable<void> send(Response res);
  // Whether an answer may keep the connection open for the next request: the
  // caller asked to, and no body is left unread (its rest would be taken
  // for the next request).
  bool answerMayKeepAlive() const { return req_.keep_alive() && !bodyPending(); }
  // Writes a complete response whose head is already framed (frameWholeAnswer's
  // rules, `keepAlive` among them); the body is left out for HEAD.
  awaitable<void> sendPrepared(std::string_view head, std::string_view body, bool keepAlive);
  // Writes the status line and headers at once and switches to chunked
  // framing (close-delimited for HTTP/1.0 callers). False when the caller is gone.
  // With `more`, the caller already holds what comes next: the head waits
  // to leave with it, in one write instead of two.
  awaitable<bool> startStream(http::response<http::empty_body> header, bool more = false);
  // Writes and flushes one piece of a streamed body; with `more`, as above,
  // a small piece waits for the next one or the end.
  awaitable<bool> writeChunk(std::string_view data, bool more = false);
  awaitable<void> finishStream();
  // Ends a streamed response without its proper end, so the caller sees a
  // cut transfer instead of a complete-looking one.
  void abortStream();
  // For a streamed response that is only written to: reads and drops what
  // the caller sends until it ends the connection (then returns) or
  // stopWatching() is called, so that a caller who has gone is noticed at
  // once rather than at the next write. Runs on executor().
  awaitable<void> watchPeerEnd();
  void stopWatching();
  net::any_io_executor executor() { return stream_.get_executor(); }
  // Asks for this request to be served beside the one on `ex` (a tunnel's
  // control channel) instead. True when the connection will move there:
  // the handler then returns at once, without answering, and is called
  // again for the same request on that thread. False when the request is to be served here
  // (the connection runs there already, a body is still to be read, or
  // the request was handed over once).
  bool handOverTo(const net::any_io_executor& ex);
  // Whether handOverTo may still move this request (it was not handed over
  // once already), for a caller that picks the thread at a cost.
  bool mayHandOver() const { return mayHandOver_; }

  // A body the server did not read before the handler (see
  // HttpLimits::streamBody); false once it has been read to its end.
  bool bodyPending() const;
  enum class BodyRead { kPiece, kEnd, kTooLarge, kFailed };
  // Reads the next bytes of a pending body into `room`, as soon as some are
  // there: kPiece with `got` > 0, kEnd when nothing is left, kFailed when the
  // caller went away or broke the framing.
  awaitable<BodyRead> readBody(std::span<char> room, size_t& got);
  // Reads the rest of a pending body into req().body(); kTooLarge as soon
  // as it is known to exceed `limit` bytes.
  awaitable<BodyRead> readWholeBody(uint64_t limit);
  // Ends a readBody() in progress (it returns kFailed); for a handler whose
  // answer is complete before the body is. The connection is then closed
  // after the answer, as the rest of the body was not read.
  void stopBodyRead();

  // Hands the socket to the caller (a WebSocket upgrade); the HTTP server
  // forgets the connection and no longer waits for it at shutdown.
  beast::tcp_stream takeStream();

  bool responded() const { return responded_; }
  bool detached() const { return detached_; }
  bool keepAlive() const { return keepAlive_; }

private:
  // The last answer on a connection is followed at once by its end: held
  // back, its final segment leaves with the FIN instead of before it, one
  // packet (and one wake-up of the caller) fewer per connection. The end
  // sends whatever is held.
  void holdForTheEnd();
  // Writes what is held, then `data`, in one write.
  awaitable<boost::system::error_code> writeAfterHeld(net::const_buffer a = {}, net::const_buffer b = {},
                                                      net::const_buffer c = {});

  // Framed bytes of a streamed answer not yet written (startStream and
  // writeChunk with `more`); at most kMaxHeld before they go.
  static constexpr size_t kMaxHeld = 64 * 1024;
  std::string held_;

  beast::tcp_stream& stream_;
  Request& req_;
  std::string remoteAddr_;
  bool responded_ = false;
  bool detached_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool keepAlive_ = true;
  PendingBody* body_ = nullptr;
  net::any_io_executor handOver_;
  bool mayHandOver_ = true;
  std::function<void()> onDetach_;
  friend class HttpServer;
};

using HttpHandler = std::function<awaitable<void>(HttpContext&)>;

// What one request may cost the server before its handler runs. Everything
// beyond is refused with its status (431, 413) and the connection closed.
struct HttpLimits {
  static constexpr size_t kDefaultHeaderBytes = 64 * 1024;
  static constexpr uint64_t kDefaultBodyBytes = 1 << 20;
  // Request line and header fields together. It also keeps every field
  // below the 64 KiB that Beast's field container can hold (it throws
  // beyond), so it is never raised past that.
  size_t headerBytes = kDefaultHeaderBytes;
  // The largest body accepted for a request, chosen from its head (routes
  // differ); null means kDefaultBodyBytes.
  std::function<uint64_t(const Request& head)> bodyBytes;
  // Requests for which this answers true reach their handler once the head
  // is read; the handler reads the body itself, in pieces (an upload passed
  // on as it arrives). Null: every body is read whole first.
  std::function<bool(const Request& head)> streamBody;
  // A connection is closed when its request head is not complete this long
  // after we began to wait for it, or when, kept alive, it sends nothing of
  // a next request for idleTimeout. Bodies, streamed answers and upgraded
  // connections are not bounded by either. Zero: no limit.
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(120);
};

struct Config;
// Limits with the configured time limits (HEADER_READ_TIMEOUT, IDLE_TIMEOUT),
// for every listener to start from.
HttpLimits configuredLimits(const Config& cfg);

class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
  // `log` receives the lines for what is unexpected (a handler that threw);
  // null keeps them silent.
  HttpServer(net::any_io_executor ex, HttpHandler handler, HttpLimits limits = {},
             LoggerPtr log = nullptr);

  // Binds and listens; port 0 takes one the system picks. The error text
  // follows the form "listen tcp 0.0.0.0:6639: bind: address already in use",
  // or "listen tcp: address 70000: invalid port" for a number no port has
  // (taken as given, never wrapped into range).
  Status listen(const std::string& host, int64_t port);
  uint16_t localPort() const;
  // Where each accepted connection runs, asked once per connection. By
  // default, with a context per thread, the thread that accepted it, so
  // that no other thread is woken to begin it: handlers hand those that
  // belong elsewhere over from their first request (handOverTo). Otherwise
  // a strand of its own (connectionStrand). Set before serve().
  void setPlacement(std::function<net::any_io_executor()> place) { place_ = std::move(place); }
  // Accepts until shutdown; returns once the acceptor is closed.
  awaitable<void> serve();
  // Stops accepting, closes idle connections and waits for active requests.
  // Returns "context deadline exceeded" when they outlast the limit.
  awaitable<Status> shutdown(std::chrono::steady_clock::duration limit);
  // Stops accepting and closes every connection at once.
  void close();

private:
  struct ConnState {
    // Where the connection runs; it changes when the connection moves to
    // another thread, so it is read and written under mu_.
    net::any_io_executor strand;
    beast::tcp_stream* stream = nullptr;
    bool idle = true;
    // When the wait for a request (or for a kept-alive connection's next
    // one) runs out, in steady_clock ticks; 0 while nothing is awaited.
    // Written by the connection, read by the sweep.
    std::atomic<int64_t> waitDeadline{0};
    // The head being read while waitDeadline is set; a body under way is
    // the handler's to bound. Strand only.
    const void* head = nullptr;
  };

  // A connection's requests, one after another. One that moved to another
  // thread goes on there with the request it was handed over for, served
  // first, and with what it had read beyond it.
  awaitable<void> runSession(std::shared_ptr<ConnState> state, tcp::socket socket, tcp::endpoint peer,
                             beast::flat_buffer buffer = {}, std::optional<Request> carried = std::nullopt);
  // Moves a connection to the thread of `to` with `carried` still to be
  // served (taken only on success); false when it could not move (see
  // moveSocket), and the request is then served where it is.
  bool moveSession(const std::shared_ptr<ConnState>& state, beast::tcp_stream& stream, const tcp::endpoint& peer,
                   beast::flat_buffer& buffer, const net::any_io_executor& to, Request& carried);
  // Runs `fn` on the connection's thread, with the connection's state.
  void onConnThread(const std::shared_ptr<ConnState>& state, std::function<void(ConnState&)> fn);
  // Closes the connections whose wait for a request has run out, a few
  // times per limit: one pass over the connections costs less than a timer
  // armed and cancelled for every request.
  awaitable<void> sweepWaits();
  void closeConn(const std::shared_ptr<ConnState>& state);
  void forget(const std::shared_ptr<ConnState>& state);
  size_t activeCount();

  net::any_io_executor ex_;
  HttpHandler handler_;
  std::function<net::any_io_executor()> place_;
  HttpLimits limits_;
  LoggerPtr log_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards conns_
  std::unordered_map<ConnState*, std::shared_ptr<ConnState>> conns_;
};

// "host:port" with IPv6 hosts in brackets, as the caller's address is reported.
std::string formatEndpoint(const tcp::endpoint& ep);

}  // namespace tunnel

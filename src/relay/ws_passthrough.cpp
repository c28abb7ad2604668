#include "relay/ws_passthrough.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "wire/body_messages.h"
#include "wire/flow_messages.h"
#include "control/tunnel_conn.h"
#include "wire/wire_format.h"
#include "control/ws_connection.h"
#include "core/ready_event.h"
#include "core/router.h"
#include "core/spawn.h"
#include "relay/relay_headers.h"
#include "relay/ws_proxy_queue.h"
#include "tcp/tcp_stream.h"

namespace tunnel {
namespace websocket = beast::websocket;

namespace {

constexpr auto kReadyLimit = std::chrono::seconds(10);
constexpr auto kLocalHandshakeLimit = std::chrono::seconds(10);
// A visitor that takes no close frame in this time is cut off without one.
constexpr auto kCloseLimit = std::chrono::seconds(5);
// Once the sockets are closed both directions end at once; this only
// bounds a wait that should never be long.
constexpr auto kJoinLimit = std::chrono::seconds(10);
// "Try again later": the visitor's session was given up because it did not
// keep up with what the tunnel sent.
constexpr uint16_t kCloseTryAgainLater = 1013;

// Releases a task's "done" event however the task ends, a thrown error
// included, so the task that joins it never waits for nothing.
struct DoneOnExit {
  ReadyEvent& done;
  ~DoneOnExit() { done.release(); }
};

std::string firstValue(const Request& req, http::field name) {
  auto it = req.find(name);
  return it == req.end() ? std::string() : std::string(it->value());
}

// Entries are removed only while they are still ours: a repeated stream id
// replaces the earlier stream's entries, which then belong to the newcomer.
template <class Map, class V>
void eraseIfOwned(Map& byCode, const std::string& code, const std::string& id, const V& value) {
  auto tunnel = byCode.find(code);
  if (tunnel == byCode.end()) return;
  auto it = tunnel->second.find(id);
  if (it != tunnel->second.end() && it->second == value) tunnel->second.erase(it);
  if (tunnel->second.empty()) byCode.erase(tunnel);
}

std::shared_ptr<WsProxyQueue> findQueue(Server& server, const std::string& code,
                                        std::string_view id) {
  std::shared_lock lock(server.mu);
  auto tunnel = server.wsProxyChannels.find(code);
  if (tunnel == server.wsProxyChannels.end()) return nullptr;
  auto it = tunnel->second.find(std::string(id));
  return it == tunnel->second.end() ? nullptr : it->second;
}

// One pass-through stream, shared by the visitor's request task and its
// two direction tasks, all on the visitor connection's strand.
struct PassStream {
  PassStream(Server& server, std::string code, std::string id) : server(server), code(std::move(code)), id(std::move(id)) {}
  Server& server;
  const std::string code;
  const std::string id;
  std::shared_ptr<TunnelConn> tunnel;
  std::shared_ptr<WsConnection> visitor;
  std::shared_ptr<TCPStream> entry;
  std::shared_ptr<WsProxyQueue> queue;
  // Set once the stream is ending: nothing more goes to the client.
  bool ending = false;
  ReadyEvent readerDone;
  ReadyEvent writerDone;
};

// Takes `n` bytes of the client's credit, in as many grants as it comes;
// false once the stream has ended.
awaitable<bool> takeCredit(CreditGate& credit, uint64_t n) {
  while (n > 0) {
    uint64_t got = co_await credit.acquire(n);
    if (got == 0) co_return false;
    n -= got;
  }
  co_return true;
}

awaitable<void> visitorToTunnel(std::shared_ptr<PassStream> p) {
  DoneOnExit done{p->readerDone};
  beast::flat_buffer buffer;
  const std::string textHeader = wire::wsFrameHeader(p->id, wire::kWsText);
  const std::string binaryHeader = wire::wsFrameHeader(p->id, wire::kWsBinary);
  for (;;) {
    bool binary = false;
    auto readError = co_await p->visitor->read(buffer, binary);
    if (readError || p->ending) break;
    auto bytes = buffer.data();
    std::string_view payload(static_cast<const char*>(bytes.data()), bytes.size());
    if (p->queue->credit) {
      bool granted = co_await takeCredit(*p->queue->credit, payload.size());
      if (!granted || p->ending) break;
    }
    boost::system::error_code sendError;
    if (p->entry->WsFrames) {
      // The message leaves from the read buffer, behind a header of its own.
      const std::string& header = binary ? binaryHeader : textHeader;
      sendError = co_await p->tunnel->WriteMessage(true, header, payload);
    } else {
      const std::string msg = wire::encodeWsData(p->id, binary ? wire::kWsBinary : wire::kWsText, payload);
      sendError = co_await p->tunnel->WriteMessage(false, msg);
    }
    if (sendError) break;
  }
  p->queue->endSignal->close();
}

awaitable<void> tunnelToVisitor(std::shared_ptr<PassStream> p) {
  DoneOnExit done{p->writerDone};
  WindowReturn returns(TunnelConn::kReceiveWindow);
  for (;;) {
    WsProxyMsg msg;
    auto status = co_await p->queue->messages.pop(msg);
    if (status != QueueStatus::kItem) break;
    // A frame type the visitor's socket cannot carry as data is a write
    // that fails.
    if (msg.msgType != wire::kWsText && msg.msgType != wire::kWsBinary) break;
    auto writeError = co_await p->visitor->write(msg.msgType == wire::kWsBinary, msg.data);
    if (writeError) break;
    if (p->queue->flow && !p->ending) {
      if (uint64_t grant = returns.written(msg.data.size())) {
        const std::string update = wire::encodeWindowUpdate(p->id, grant);
        co_await p->tunnel->WriteJSON(update);
      }
    }
  }
  p->queue->endSignal->close();
}

void forgetStream(PassStream& p) {
  std::unique_lock lock(p.server.mu);
  eraseIfOwned(p.server.tcpStreams, p.code, p.id, p.entry);
  eraseIfOwned(p.server.wsProxyChannels, p.code, p.id, p.queue);
}

awaitable<void> tellClientClosed(PassStream& p) {
  forgetStream(p);
  const std::string close = wire::encodeTcpClose(p.id);
  co_await p.tunnel->WriteJSON(close);  // a tunnel that is gone needs no answer
}

// Runs an established stream to its end.
awaitable<void> runStream(std::shared_ptr<PassStream> p) {
  auto ex = co_await net::this_coro::executor;
  spawnGuarded(ex, visitorToTunnel(p), p->server.log, "WebSocket proxy reader");
  spawnGuarded(ex, tunnelToVisitor(p), p->server.log, "WebSocket proxy writer");

  // Nothing is ever queued on the signal: it reports the end, whoever
  // brings it (either direction, the stream being given up, the tunnel's
  // clean-up).
  co_await p->queue->endSignal->pop();
  p->ending = true;
  p->queue->messages.abort();
  if (p->queue->credit) p->queue->credit->close();

  if (p->queue->ending.load() == WsProxyQueue::Ending::kStalled) {
    // The client hears at once; the visitor gets its reason once it takes
    // what is already on its way, or is cut off.
    co_await tellClientClosed(*p);
    co_await p->visitor->writeControl(WsControl::kClose, "", kCloseLimit, kCloseTryAgainLater);
    p->visitor->closeNetwork();
    co_await p->readerDone.wait(kJoinLimit);
    co_await p->writerDone.wait(kJoinLimit);
    co_return;
  }
  p->visitor->closeNetwork();
  co_await p->readerDone.wait(kJoinLimit);
  co_await p->writerDone.wait(kJoinLimit);
  co_await tellClientClosed(*p);
}

// Enters the stream, its queue (sized for the tunnel's protocol) and its
// ready event at once, before the client hears of the stream: data that a
// client sends right behind its tcp_opened then finds its queue. False when
// the tunnel is no longer online on `p.tunnel`.
bool enterStream(PassStream& p, const std::shared_ptr<ReadyEvent>& ready) {
  Server& server = p.server;
  const auto& tunnel = *p.tunnel;
  auto endSignal = std::make_shared<StreamBuffer>(1);
  p.queue = std::make_shared<WsProxyQueue>(tunnel.flow(), tunnel.receiveCapacity(),
                                           tunnel.sendWindow(), endSignal, &server.metrics.creditWaits);
  p.entry = std::make_shared<TCPStream>();
  p.entry->Code = p.code;
  // The tunnel's clean-up aborts the buffer and closes the credit of every
  // stream in `tcpStreams`: that is how it reaches this one.
  p.entry->ToPublic = endSignal;
  p.entry->Credit = p.queue->credit;
  p.entry->Flow = tunnel.flow();
  p.entry->WsFrames = tunnel.wsFrames();
  std::unique_lock lock(server.mu);
  auto active = server.activeTunnels.find(p.code);
  if (active == server.activeTunnels.end() || active->second != p.tunnel) return false;
  server.tcpReadyEvents[p.code][p.id] = ready;
  server.tcpStreams[p.code][p.id] = p.entry;
  server.wsProxyChannels[p.code][p.id] = p.queue;
  return true;
}

void forgetReady(PassStream& p, const std::shared_ptr<ReadyEvent>& ready) {
  std::unique_lock lock(p.server.mu);
  eraseIfOwned(p.server.tcpReadyEvents, p.code, p.id, ready);
}

}  // namespace

bool isWebSocketUpgrade(const Request& req) {
  auto upgrade = req.find(http::field::upgrade);
  auto connection = req.find(http::field::connection);
  if (upgrade == req.end() || connection == req.end()) return false;
  std::string u(upgrade->value());
  std::string c(connection->value());
  boost::algorithm::to_lower(u);
  boost::algorithm::to_lower(c);
  return u == "websocket" && c.find("upgrade") != std::string::npos;
}

awaitable<void> handleWebSocketProxy(Server& server, HttpContext& ctx, std::shared_ptr<TunnelConn> conn,
                                     const std::string& code, const std::string& url,
                                     const std::string& mode) {
  // Every message either way passes through the tunnel's control channel:
  // the stream runs on its thread from the handshake on.
  if (ctx.handOverTo(conn->Conn->executor())) co_return;
  const Request& req = ctx.req();
  std::vector<std::pair<std::string, std::string>> headers;
  std::set<std::string> seen;
  for (const auto& field : req) {
    std::string name = canonicalHeaderName(field.name_string());
    if (seen.insert(name).second) headers.emplace_back(std::move(name), std::string(field.value()));
  }
  const std::string method(req.method_string());
  const std::string host = firstValue(req, http::field::host);

  // Under flow control a message must fit the client's window whole, as a
  // ws_data cannot be split.
  size_t maxMessage = WsConnection::kMaxVisitorMessage;
  if (conn->flow()) maxMessage = std::min<size_t>(maxMessage, conn->sendWindow());
  std::string error;
  auto visitor = co_await WsConnection::accept(ctx, error, maxMessage);
  if (!visitor) {
    server.log->printf("WebSocket upgrade failed for tunnel %s: %s", code, error);
    co_return;
  }

  auto p = std::make_shared<PassStream>(server, code, wire::newStreamID());
  p->tunnel = conn;
  p->visitor = visitor;
  auto ready = std::make_shared<ReadyEvent>();
  if (!enterStream(*p, ready)) {
    visitor->closeNetwork();
    co_return;
  }
  const std::string upgrade = wire::encodeWsUpgrade(p->id, method, url, headers, host, mode);
  auto sendError = co_await conn->WriteJSON(upgrade);
  if (sendError) {
    forgetReady(*p, ready);
    forgetStream(*p);
    visitor->closeNetwork();
    co_return;
  }

  const bool released = co_await ready->wait(kReadyLimit);
  forgetReady(*p, ready);
  // Released by the tunnel's clean-up rather than by the client, the
  // stream's end signal is already aborted and it ends at once below.
  if (!released) {
    server.log->printf("WebSocket proxy stream %s ready timeout", p->id);
    forgetStream(*p);
    visitor->closeNetwork();
    co_return;
  }
  if (!p->queue->endSignal->aborted() && !p->queue->messages.closed())
    server.log->printf("WebSocket proxy established: stream %s for tunnel %s", p->id, code);
  co_await runStream(p);
}

awaitable<void> deliverWsData(Server& server, const std::string& code, wire::WsData data) {
  auto queue = findQueue(server, code, data.streamId);
  if (!queue) co_return;
  const size_t bytes = data.payload.size();
  WsProxyMsg msg{data.msgType, std::move(data.payload)};
  if (queue->flow) {
    if (queue->messages.tryPush(std::move(msg), bytes) == BoundedQueue<WsProxyMsg>::Push::kFull) {
      server.log->printf("Tunnel %s: stream %s sent beyond its window, ending it", code, data.streamId);
      queue->abandon(WsProxyQueue::Ending::kOverWindow);
    }
    co_return;
  }
  // The base protocol cannot ask the client to wait: the reader waits
  // instead (the tunnel slows down, nothing is lost), but not forever.
  auto pushed = co_await queue->messages.push(std::move(msg), bytes, server.timeouts.streamStall);
  if (pushed == BoundedQueue<WsProxyMsg>::Push::kStalled) {
    server.metrics.streamStalls.add();
    server.log->printf("Tunnel %s: stream %s stalled for %ds, ending it", code, data.streamId,
                       static_cast<int>(server.timeouts.streamStall.count() / 1000));
    queue->abandon(WsProxyQueue::Ending::kStalled);
  }
}

bool grantWsProxyStream(Server& server, const std::string& code, std::string_view id,
                        uint64_t bytes) {
  auto queue = findQueue(server, code, id);
  if (!queue) return false;
  if (queue->credit) queue->credit->grant(bytes);
  return true;
}

void closeWsProxyStream(Server& server, const std::string& code, const std::string& id) {
  std::shared_ptr<WsProxyQueue> queue;
  {
    std::unique_lock lock(server.mu);
    // A client that ends the stream before opening it (its app refused the
    // upgrade) lets the visitor go now, not at the ready limit.
    if (auto events = server.tcpReadyEvents.find(code); events != server.tcpReadyEvents.end()) {
      if (auto ready = events->second.find(id); ready != events->second.end()) ready->second->release();
    }
    auto tunnel = server.wsProxyChannels.find(code);
    if (tunnel == server.wsProxyChannels.end()) return;
    auto it = tunnel->second.find(id);
    if (it == tunnel->second.end()) return;
    queue = std::move(it->second);
    tunnel->second.erase(it);
    if (tunnel->second.empty()) server.wsProxyChannels.erase(tunnel);
  }
  queue->messages.close();
}

// ---------------------------------------------------------------------------
// Direct connection to a service on this machine.

namespace {

using LocalSocket = websocket::stream<beast::tcp_stream>;

bool droppedForLocal(std::string lowerName) {
  static const char* const kDropped[] = {"upgrade",
                                         "connection",
                                         "http2-settings",
                                         "sec-websocket-key",
                                         "sec-websocket-version",
                                         "sec-websocket-protocol",
                                         "sec-websocket-extensions",
                                         // set below from the request itself
                                         "host"};
  return std::find(std::begin(kDropped), std::end(kDropped), lowerName) != std::end(kDropped);
}

void closeLocal(LocalSocket& ws) {
  boost::system::error_code ignored;
  auto& sock = beast::get_lowest_layer(ws).socket();
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

awaitable<void> localToVisitor(std::shared_ptr<LocalSocket> local, std::shared_ptr<WsConnection> visitor,
                               std::shared_ptr<ReadyEvent> done) {
  DoneOnExit exit{*done};
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [readError, n] = co_await local->async_read(buffer, as_tuple_awaitable);
    if (readError) break;
    auto bytes = buffer.data();
    std::string_view payload(static_cast<const char*>(bytes.data()), bytes.size());
    auto writeError = co_await visitor->write(local->got_binary(), payload);
    if (writeError) break;
  }
  visitor->closeNetwork();
  closeLocal(*local);
}

}  // namespace

awaitable<void> handleLocalWebSocketProxy(Server& server, HttpContext& ctx, const std::string& localHost,
                                          int64_t localPort, const std::string& url) {
  const Request& req = ctx.req();
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : req) {
    std::string lower(field.name_string());
    boost::algorithm::to_lower(lower);
    if (droppedForLocal(lower)) continue;
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  const std::string host = firstValue(req, http::field::host);
  const std::string forwardedFor = ctx.remoteAddr();
  RequestTarget target;
  parseTarget(req.target(), target);
  const std::string path = target.path;

  std::string error;
  auto visitor = co_await WsConnection::accept(ctx, error, WsConnection::kMaxVisitorMessage);
  if (!visitor) {
    server.log->printf("Local WS proxy: upgrade failed: %s", error);
    co_return;
  }
  const std::string address = fmt::format("ws://{}:{}{}", localHost, localPort, url);

  auto ex = co_await net::this_coro::executor;
  auto local = std::make_shared<LocalSocket>(ex);
  boost::system::error_code ec;
  {
    tcp::resolver resolver(ex);
    auto [resolveError, results] =
        co_await resolver.async_resolve(localHost, std::to_string(localPort), as_tuple_awaitable);
    ec = resolveError;
    if (!ec) {
      auto& lowest = beast::get_lowest_layer(*local);
      lowest.expires_after(kLocalHandshakeLimit);
      auto [connectError, endpoint] = co_await lowest.async_connect(results, as_tuple_awaitable);
      ec = connectError;
      lowest.expires_never();
      if (!ec) lowest.socket().set_option(tcp::no_delay(true), ec);
    }
  }
  if (!ec) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kLocalHandshakeLimit;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    local->set_option(t);
    local->read_message_max(WsConnection::kMaxVisitorMessage);
    local->auto_fragment(false);
    local->set_option(websocket::stream_base::decorator(
        [headers, host, forwardedFor](websocket::request_type& r) {
          for (const auto& [name, value] : headers) r.insert(name, value);
          r.set(http::field::host, host);
          r.set("X-Forwarded-For", forwardedFor);
          r.set("X-Forwarded-Proto", "https");
        }));
    const std::string hostPort = fmt::format("{}:{}", localHost, localPort);
    // Named first: GCC 12 frees a temporary made inside a co_await
    // expression twice.
    const std::string target = url.empty() ? "/" : url;
    std::tie(ec) = co_await local->async_handshake(hostPort, target, as_tuple_awaitable);
  }
  if (ec) {
    server.log->printf("Local WS proxy: connect to %s failed: %s", address, ec.message());
    closeLocal(*local);
    visitor->closeNetwork();
    co_return;
  }
  server.log->printf("Local WS proxy established: %s -> %s", path, address);

  auto otherDone = std::make_shared<ReadyEvent>();
  spawnGuarded(ex, localToVisitor(local, visitor, otherDone), server.log, "Local WS proxy reader");
  beast::flat_buffer buffer;
  for (;;) {
    bool binary = false;
    auto readError = co_await visitor->read(buffer, binary);
    if (readError) break;
    local->binary(binary);
    auto [writeError, n] = co_await local->async_write(buffer.data(), as_tuple_awaitable);
    if (writeError) break;
  }
  visitor->closeNetwork();
  closeLocal(*local);
  co_await otherDone->wait(kJoinLimit);
}

}  // namespace tunnel

#include "tcp/visitors.h"
#include "core/spawn.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <vector>

#include "util/base64.h"
#include "wire/body_messages.h"
#include "wire/flow_messages.h"
#include "control/tunnel_conn.h"
#include "wire/wire_format.h"
#include "control/ws_connection.h"
#include "core/async_queue.h"
#include "core/ready_event.h"
#include "core/router.h"
#include "store/tunnels.h"

namespace tunnel {
namespace {

using std::chrono::seconds;

// Renewed by every message, ping or pong from the visitor. Four keep-alive intervals fit in it (4
// x 30 s = 120 s), so one lost exchange does not end the connection.
constexpr auto kReadDeadline = seconds(120);
constexpr auto kKeepAliveInterval = seconds(30);
// How long a connect request waits for the tunnel to confirm the stream before the visitor gets a
// timeout error.
constexpr auto kReadyLimit = seconds(15);
constexpr std::string_view kClosedByTunnel = "stream closed by tunnel";

// Shared with the connect request tasks, which run beside the read loop and may outlast it.
struct VisitorConn {
  std::string authTunnelCode;  // the only tunnel this visitor may reach
  std::shared_ptr<WsConnection> ws;
};

// For log lines only: the stall limit in whole seconds, rounded down, so a count of 2500 reads as
// 2.
int stallSeconds(const Server& server) {
  return static_cast<int>(server.timeouts.streamStall.count() / 1000);
}

awaitable<void> replyText(HttpContext& ctx, http::status status, std::string_view text) {
  Response res{status, ctx.req().version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  co_await ctx.send(std::move(res));
}

// One text message to a visitor; a failure is left to its read loop.
awaitable<void> sendText(std::shared_ptr<WsConnection> ws, std::string text) {
  co_await ws->write(false, text);
}

// Takes the connection and the text by value, as sendText does: both are spawned as detached
// tasks, and references to the caller's locals would dangle once the caller returns.
awaitable<void> sendTunnelText(std::shared_ptr<TunnelConn> tunnel, std::string text) {
  co_await tunnel->WriteJSON(text);
}

std::shared_ptr<TunnelConn> activeTunnel(Server& server, const std::string& code) {
  std::shared_lock lock(server.mu);
  auto it = server.activeTunnels.find(code);
  return it == server.activeTunnels.end() ? nullptr : it->second;
}

// The stop queue doubles as the timer: a receive that times out means another interval has passed
// and a ping is due, while any other result means the queue was closed. Closing it thus ends the
// task at once instead of after up to 30 seconds.
awaitable<void> keepAlive(std::shared_ptr<WsConnection> ws,
                          std::shared_ptr<AsyncQueue<bool>> stop) {
  const std::string ping = wire::encodePing();
  for (;;) {
    bool ignored = false;
    auto got = co_await stop->receive(ignored, kKeepAliveInterval);
    if (got != QueueStatus::kTimeout) co_return;
    auto ec = co_await ws->write(false, ping);
    if (ec) co_return;
  }
}

struct Target {
  std::string code;
  std::shared_ptr<TunnelConn> conn;  // null when offline
};

// The subdomain decides when given, even when it names no tunnel.
Target findTunnel(Server& server, const wire::ConnectRequest& req) {
  Target t;
  std::shared_lock lock(server.mu);
  if (!req.subdomain.empty()) {
    auto it = server.subdomainMap.find(req.subdomain);
    if (it != server.subdomainMap.end()) t.code = it->second;
  } else {
    t.code = req.tunnelCode;
  }
  // The code may be set while conn stays null, when the tunnel is known but offline. The caller
  // answers that case and an unknown subdomain with the same not-found error.
  if (t.code.empty()) return t;
  auto it = server.activeTunnels.find(t.code);
  if (it != server.activeTunnels.end()) t.conn = it->second;
  return t;
}

// Removes the ready event and, when `stream` is not null, the stream as well. A confirmed request
// passes null to keep its stream; a failed one passes the stream to drop both. Entries are
// compared by pointer, so one that no longer belongs to this request is left alone.
void forgetRequest(Server& server, const std::string& code, const std::string& id,
                   const std::shared_ptr<VisitorStream>* stream,
                   const std::shared_ptr<ReadyEvent>& ready) {
  std::unique_lock lock(server.mu);
  if (stream != nullptr) {
    auto it = server.visitorStreams.find(id);
    if (it != server.visitorStreams.end() && it->second == *stream) server.visitorStreams.erase(it);
  }
  if (auto tunnel = server.tcpReadyEvents.find(code); tunnel != server.tcpReadyEvents.end()) {
    auto it = tunnel->second.find(id);
    if (it != tunnel->second.end() && it->second == ready) tunnel->second.erase(it);
  }
}

// Harmless to repeat: several paths may end the same stream, and a missing entry or one holding
// another stream is left as it is.
void forgetStream(Server& server, const std::shared_ptr<VisitorStream>& stream) {
  std::unique_lock lock(server.mu);
  auto it = server.visitorStreams.find(stream->StreamID);
  if (it != server.visitorStreams.end() && it->second == stream) server.visitorStreams.erase(it);
}

// The visitor stream `id` when it goes to tunnel `code`; null otherwise.
std::shared_ptr<VisitorStream> tunnelsStream(Server& server, const std::string& code, std::string_view id) {
  std::shared_lock lock(server.mu);
  auto it = server.visitorStreams.find(std::string(id));
  return it != server.visitorStreams.end() && it->second->Code == code ? it->second : nullptr;
}

// The last writer to finish takes the stream out of the table.
void writerDone(Server& server, const std::shared_ptr<VisitorStream>& stream) {
  // Until then the entry stays, because the direction still running needs it: window updates and
  // closes find the stream through the table.
  if (--stream->writersLeft == 0) forgetStream(server, stream);
}

// Writes `payload` as frames of the stream, no larger than `credit` allows
// (all at once without flow control on that hop). False when the hop failed
// or its credit was closed.
template <class WriteFrame>
awaitable<bool> writeUnderCredit(std::string_view payload, const std::shared_ptr<CreditGate>& credit,
                                 WriteFrame& writeFrame) {
  // If the gate gives 600 of 1000 bytes, the first frame carries 600 and the next round asks for
  // the other 400. An empty payload sends no frame and counts as success.
  while (!payload.empty()) {
    uint64_t part = payload.size();
    if (credit) {
      part = co_await credit->acquire(payload.size());
      // Zero means the gate was closed, which is how a close from the receiving side wakes a
      // writer that is waiting for credit.
      if (part == 0) co_return false;
    }
    // writeFrame yields an error code, so a true value here means the write failed.
    if (co_await writeFrame(payload.substr(0, part))) co_return false;
    payload.remove_prefix(part);
  }
  co_return true;
}

// Tunnel to visitor. A buffer that ends without being aborted was closed by
// the tunnel: the visitor hears of it after the last data.
awaitable<void> writeToVisitor(Server& server, std::shared_ptr<VisitorStream> stream,
                               std::shared_ptr<TunnelConn> tunnel) {
  const std::string& id = stream->StreamID;
  const std::string header = wire::frameHeader(id);
  auto ws = stream->VisitorWS;
  auto writeFrame = [&](std::string_view part) { return ws->write(true, header, part); };
  WindowReturn returns(TunnelConn::kReceiveWindow);
  bool whole = true;
  for (;;) {
    auto piece = co_await stream->ToVisitor->pop();
    if (!piece) break;
    if (!co_await writeUnderCredit(*piece, stream->VisitorCredit, writeFrame)) {
      whole = false;
      break;
    }
    const size_t written = piece->size();
    StreamBuffer::recycle(std::move(*piece));
    if (stream->TunnelFlow) {
      if (uint64_t grant = returns.written(written))
        co_await tunnel->WriteJSON(wire::encodeWindowUpdate(id, grant));
    }
  }
  if (whole && !stream->ToVisitor->aborted()) {
    if (stream->shutByTunnel && !stream->closedByTunnel) {
      co_await ws->write(false, wire::encodeTcpShutdown(id));
      stream->shutdownSentToVisitor = true;
      if (stream->closedByTunnel && !stream->closeSentToVisitor.exchange(true))
        co_await ws->write(false, wire::encodeConnectClose(id, kClosedByTunnel));
    } else if (!stream->closeSentToVisitor.exchange(true)) {
      co_await ws->write(false, wire::encodeConnectClose(id, kClosedByTunnel));
    }
  }
  writerDone(server, stream);
}

// Visitor to tunnel; a buffer closed by the visitor ends with tcp_close to
// the tunnel after the last data.
awaitable<void> writeToTunnel(Server& server, std::shared_ptr<VisitorStream> stream,
                              std::shared_ptr<TunnelConn> tunnel) {
  const std::string& id = stream->StreamID;
  const std::string header = wire::frameHeader(id);
  auto ws = stream->VisitorWS;
  auto writeFrame = [&](std::string_view part) { return tunnel->WriteMessage(true, header, part); };
  WindowReturn returns(TunnelConn::kReceiveWindow);
  bool whole = true;
  for (;;) {
    auto piece = co_await stream->ToTunnel->pop();
    if (!piece) break;
    if (!co_await writeUnderCredit(*piece, stream->TunnelCredit, writeFrame)) {
      whole = false;
      break;
    }
    const size_t written = piece->size();
    StreamBuffer::recycle(std::move(*piece));
    if (stream->VisitorFlow) {
      if (uint64_t grant = returns.written(written))
        co_await ws->write(false, wire::encodeWindowUpdate(id, grant));
    }
  }
  if (whole && !stream->ToTunnel->aborted()) {
    if (stream->shutByVisitor && !stream->closedByVisitor) {
      co_await tunnel->WriteJSON(wire::encodeTcpShutdown(id));
      stream->shutdownSentToTunnel = true;
      if (stream->closedByVisitor && !stream->closeSentToTunnel.exchange(true))
        co_await tunnel->WriteJSON(wire::encodeTcpClose(id));
    } else if (!stream->closeSentToTunnel.exchange(true)) {
      co_await tunnel->WriteJSON(wire::encodeTcpClose(id));
    }
  }
  writerDone(server, stream);
}

// Ends one stream alone (a peer overran its window or stalled): both sides
// are told, by tasks of their own so that neither reader waits.
void endVisitorStream(Server& server, const std::shared_ptr<VisitorStream>& stream) {
  // Taken out of the table first, so frames still arriving for this id find no stream and are
  // dropped while the two notices are on their way.
  forgetStream(server, stream);
  stream->abort();
  std::shared_ptr<TunnelConn> tunnel;
  {
    // Looks up the tunnel's current connection; if the tunnel is offline, only the visitor is
    // told.
    std::shared_lock lock(server.mu);
    auto it = server.activeTunnels.find(stream->Code);
    if (it != server.activeTunnels.end()) tunnel = it->second;
  }
  if (tunnel) {
    spawnGuarded(server.ex, sendTunnelText(tunnel, wire::encodeTcpClose(stream->StreamID)), server.log,
                 "Visitor stream close");
  }
  spawnGuarded(server.ex, sendText(stream->VisitorWS, wire::encodeConnectClose(stream->StreamID, kClosedByTunnel)),
               server.log, "Visitor notice");
}

// Any tunnel client takes this much before it confirms a stream or grants
// more, flow control or not.
static_assert(wire::kMaxVisitorEarlyBytes <= wire::kMinWindow);

// A visitor that agreed sends what its caller has sent so far with the
// request: why those bytes cannot be taken, or "" (none sent, or the
// visitor did not agree, in which case the member is not ours to read).
std::string takeEarlyBytes(const WsConnection& ws, const wire::ConnectRequest& req, std::string& early) {
  if (!ws.earlyData() || req.earlyB64.empty()) return "";
  static const std::string tooMany = fmt::format("early_b64 holds more than {} bytes", wire::kMaxVisitorEarlyBytes);
  // Line breaks aside, no longer text can hold few enough bytes: it is not
  // decoded at all.
  if (req.earlyB64.size() > 2 * base64EncodedSize(wire::kMaxVisitorEarlyBytes)) return tooMany;
  if (!base64Decode(req.earlyB64, early)) return "early_b64 is not base64";
  if (early.size() > wire::kMaxVisitorEarlyBytes) return tooMany;
  return "";
}

awaitable<void> handleConnectRequest(Server& server, std::shared_ptr<VisitorConn> visitor,
                                     wire::ConnectRequest req) {
  auto ws = visitor->ws;
  if (req.port == 0) {
    co_await sendText(ws, wire::encodeConnectError(wire::kPortRequired, req.reqSeq));
    co_return;
  }
  std::string early;
  if (const auto refused = takeEarlyBytes(*ws, req, early); !refused.empty()) {
    co_await sendText(ws, wire::encodeConnectError(refused, req.reqSeq));
    co_return;
  }
  Target target = findTunnel(server, req);
  if (!target.conn) {
    std::string message = wire::tunnelNotFoundMessage(req.subdomain, req.tunnelCode);
    co_await sendText(ws, wire::encodeConnectError(message, req.reqSeq));
    co_return;
  }
  if (target.code != visitor->authTunnelCode) {
    std::string message = wire::accessDeniedMessage(target.code);
    co_await sendText(ws, wire::encodeConnectError(message, req.reqSeq));
    co_return;
  }

  const std::string id = wire::newVisitorStreamID();
  auto stream = std::make_shared<VisitorStream>();
  stream->Code = target.code;
  stream->StreamID = id;
  stream->VisitorWS = ws;
  stream->TunnelFlow = target.conn->flow();
  stream->HalfClose = ws->halfClose() && target.conn->halfClose();
  stream->VisitorFlow = ws->peerFlowWindow().has_value();
  stream->ToVisitor = std::make_shared<StreamBuffer>(target.conn->receiveCapacity(), !stream->TunnelFlow);
  stream->ToTunnel = std::make_shared<StreamBuffer>(
      stream->VisitorFlow ? TunnelConn::kReceiveWindow : TunnelConn::kPlainStreamBytes, !stream->VisitorFlow);
  EventCounter* waits = &server.metrics.creditWaits;
  if (stream->TunnelFlow) stream->TunnelCredit = std::make_shared<CreditGate>(target.conn->sendWindow(), waits);
  if (stream->VisitorFlow) stream->VisitorCredit = std::make_shared<CreditGate>(*ws->peerFlowWindow(), waits);
  auto ready = std::make_shared<ReadyEvent>();
  {
    std::unique_lock lock(server.mu);
    server.visitorStreams[id] = stream;
    server.tcpReadyEvents[target.code][id] = ready;
  }

  const std::string open = wire::encodeTcpOpen(id, req.port);
  auto openError = co_await target.conn->WriteJSON(open);
  if (openError) {
    stream->abort();
    forgetRequest(server, target.code, id, &stream, ready);
    co_await sendText(ws, wire::encodeConnectError(wire::kFailedToOpenStream, req.reqSeq));
    co_return;
  }
  // The visitor's first bytes go right behind the open to a tunnel client
  // that takes them before it confirms the stream: they reach the local
  // service as soon as it is connected. Another client gets them once it
  // has confirmed, before the visitor hears the stream is ready and can
  // send more. Either way they are the stream's first bytes, sent once;
  // the visitor sent them outside its window, so none of it comes back.
  const std::string header = wire::frameHeader(id);
  auto writeFrame = [&](std::string_view part) { return target.conn->WriteMessage(true, header, part); };
  if (!early.empty() && target.conn->earlyData()) {
    co_await writeUnderCredit(early, stream->TunnelCredit, writeFrame);
    stream->roomBeforeReady = wire::kMinWindow - early.size();
    early.clear();
  } else if (target.conn->earlyData()) {
    stream->roomBeforeReady = wire::kMinWindow;
  }
  // A visitor that agreed learns the stream's id now: what its caller sends
  // while the tunnel client connects then goes on at once, instead of after
  // the confirmation's round trip. Within the smallest window with the
  // first bytes, so that no tunnel credit is ever waited for meanwhile.
  if (ws->earlyData() && target.conn->earlyData())
    co_await sendText(ws, wire::encodeConnectPending(id, req.port, req.reqSeq));
  const bool confirmed = co_await ready->wait(kReadyLimit);
  if (confirmed && stream->refusedByTunnel) {
    // Refused rather than confirmed: the visitor hears so now, with the
    // answer it would have had at the time limit, and never that it is
    // ready. The client ended the stream itself.
    forgetRequest(server, target.code, id, &stream, ready);
    std::string message = wire::connectionTimeoutMessage(req.port);
    co_await sendText(ws, wire::encodeConnectError(message, req.reqSeq, std::string_view(id)));
    co_return;
  }
  if (confirmed) {
    // The stream itself stays: it may still be open, or already closed by
    // the visitor, which is not undone here.
    forgetRequest(server, target.code, id, nullptr, ready);
    stream->roomBeforeReady = 0;
    if (!early.empty()) co_await writeUnderCredit(early, stream->TunnelCredit, writeFrame);
    co_await sendText(ws, wire::encodeConnectReady(id, req.port, req.reqSeq));
    server.log->printf("Visitor stream %s: tunnel %s -> localhost:%d", id, target.code, req.port);
    stream->writersStarted = true;
    auto toVisitor = connectionStrand(server.ex);
    auto toTunnel = connectionStrand(server.ex);
    spawnGuarded(toVisitor, writeToVisitor(server, stream, target.conn), server.log, "Visitor stream writer");
    spawnGuarded(toTunnel, writeToTunnel(server, stream, target.conn), server.log, "Visitor stream writer");
    co_return;
  }
  stream->abort();
  forgetRequest(server, target.code, id, &stream, ready);
  const std::string close = wire::encodeTcpClose(id);
  co_await target.conn->WriteJSON(close);
  std::string message = wire::connectionTimeoutMessage(req.port);
  co_await sendText(ws, wire::encodeConnectError(message, req.reqSeq, std::string_view(id)));
}

// A frame of a stream not confirmed yet, taken straight to the tunnel
// client while the room before the confirmation lasts: true when sent (or
// lost with the tunnel). Frames come in order from the visitor's one
// reader, which awaits each such write, so nothing later overtakes one;
// an empty frame carries nothing and goes the usual way.
awaitable<bool> sentBeforeReady(Server& server, VisitorStream& stream, std::string_view payload) {
  if (stream.writersStarted || payload.empty()) co_return false;
  const size_t room = stream.roomBeforeReady;
  if (room == 0) co_return false;
  // Once one frame waits for the writer, every later one does: none may
  // overtake it.
  if (payload.size() > room) {
    stream.roomBeforeReady = 0;
    co_return false;
  }
  if (stream.TunnelCredit) {
    if (const uint64_t got = stream.TunnelCredit->tryAcquire(payload.size()); got < payload.size()) {
      stream.TunnelCredit->refund(got);
      stream.roomBeforeReady = 0;
      co_return false;
    }
  }
  stream.roomBeforeReady = room - payload.size();
  auto tunnel = activeTunnel(server, stream.Code);
  if (!tunnel) co_return true;
  const std::string header = wire::frameHeader(stream.StreamID);
  co_await tunnel->WriteMessage(true, header, payload);
  // Written out at once: the visitor's window is whole again.
  if (stream.VisitorFlow) {
    const std::string grant = wire::encodeWindowUpdate(stream.StreamID, payload.size());
    co_await stream.VisitorWS->write(false, grant);
  }
  co_return true;
}

// Null both for an unknown id and for another visitor's stream, so callers treat the two alike.
// The returned reference keeps the stream alive after the lock is released, even if it is erased
// meanwhile.
std::shared_ptr<VisitorStream> ownedStream(Server& server, const std::shared_ptr<WsConnection>& ws,
                                           std::string_view id) {
  std::shared_lock lock(server.mu);
  auto it = server.visitorStreams.find(std::string(id));
  if (it == server.visitorStreams.end() || it->second->VisitorWS != ws) return nullptr;
  return it->second;
}

// Frames of streams the visitor does not own are dropped.
awaitable<void> handleVisitorBinary(Server& server, std::shared_ptr<WsConnection> ws,
                                    std::string_view frame) {
  auto parsed = wire::parseFrame(frame);
  if (!parsed) co_return;
  auto stream = ownedStream(server, ws, parsed->streamId);
  if (!stream) co_return;
  if (co_await sentBeforeReady(server, *stream, parsed->payload)) co_return;
  if (stream->VisitorFlow) {
    if (stream->ToTunnel->tryPush(parsed->payload) == StreamBuffer::Push::kFull) {
      server.log->printf("Visitor %s: stream %s sent beyond its window, ending it", ws->remoteAddr(),
                         stream->StreamID);
      endVisitorStream(server, stream);
    }
    co_return;
  }
  // Only this visitor's own reader waits here.
  auto pushed = co_await stream->ToTunnel->push(parsed->payload, server.timeouts.streamStall);
  if (pushed == StreamBuffer::Push::kStalled) {
    server.metrics.streamStalls.add();
    server.log->printf("Visitor %s: stream %s stalled for %ds, ending it", ws->remoteAddr(), stream->StreamID,
                       stallSeconds(server));
    endVisitorStream(server, stream);
  }
}

// The visitor's connect_close: what it sent before still reaches the
// tunnel, then tcp_close (from the stream's writer).
awaitable<void> closeVisitorStream(Server& server, std::shared_ptr<WsConnection> ws,
                                   std::string id) {
  auto stream = ownedStream(server, ws, id);
  if (!stream || stream->closedByVisitor.exchange(true)) co_return;
  // Without writers nothing is left to drain.
  if (!stream->writersStarted) forgetStream(server, stream);
  stream->ToVisitor->abort();
  if (stream->VisitorCredit) stream->VisitorCredit->close();
  stream->ToTunnel->close();
  // The writer already passed on the visitor's tcp_shutdown and stopped.
  if (stream->shutdownSentToTunnel && !stream->closeSentToTunnel.exchange(true)) {
    if (auto tunnel = activeTunnel(server, stream->Code))
      spawnGuarded(server.ex, sendTunnelText(tunnel, wire::encodeTcpClose(id)), server.log, "Visitor stream close");
  }
  // A visitor that ended its side first was logged then.
  if (!stream->shutByVisitor) server.log->printf("Visitor stream %s closed by visitor", id);
}

// The visitor's tcp_shutdown: passed on to a tunnel client that agreed,
// after what the visitor sent before it. Where the tunnel's side did not
// agree, the stream ends as the base protocol's end would: the tunnel gets
// tcp_close after the last bytes, and the visitor connect_close.
awaitable<void> shutdownVisitorStream(Server& server, std::shared_ptr<WsConnection> ws, std::string id) {
  auto stream = ownedStream(server, ws, id);
  if (!stream || stream->closedByVisitor) co_return;
  if (stream->HalfClose) {
    if (stream->shutByVisitor.exchange(true)) co_return;
    stream->ToTunnel->close();
    // The visitor's side is done, as with a close; the stream itself ends
    // without another word once the tunnel's side is done too.
    server.log->printf("Visitor stream %s closed by visitor", id);
    co_return;
  }
  co_await closeVisitorStream(server, ws, id);
  if (!stream->closeSentToVisitor.exchange(true))
    co_await sendText(ws, wire::encodeConnectClose(id, kClosedByTunnel));
}

awaitable<void> cleanupVisitorStreams(Server& server, std::shared_ptr<WsConnection> ws) {
  std::vector<std::pair<std::string, std::shared_ptr<TunnelConn>>> closes;
  size_t count = 0;
  {
    // Streams are aborted and erased under the lock, but the tcp_close messages are only collected
    // here and written after it is released, since a coroutine must not suspend while holding a
    // mutex.
    std::unique_lock lock(server.mu);
    for (auto it = server.visitorStreams.begin(); it != server.visitorStreams.end();) {
      if (it->second->VisitorWS != ws) {
        ++it;
        continue;
      }
      ++count;
      it->second->abort();
      auto active = server.activeTunnels.find(it->second->Code);
      if (active != server.activeTunnels.end()) closes.emplace_back(it->first, active->second);
      it = server.visitorStreams.erase(it);
    }
  }
  for (auto& entry : closes) {
    const std::string close = wire::encodeTcpClose(entry.first);
    co_await entry.second->WriteJSON(close);
  }
  if (count > 0)
    server.log->printf("Cleaned up %d visitor streams for disconnected visitor", count);
}

awaitable<void> handleVisitorMessage(Server& server, const std::shared_ptr<VisitorConn>& visitor,
                                     const std::shared_ptr<WsConnection>& ws, bool binary,
                                     std::string_view data) {
  if (binary) {
    co_await handleVisitorBinary(server, ws, data);
    co_return;
  }
  auto msg = wire::parseMessage(data);
  if (!msg) co_return;
  std::string_view type = wire::messageType(*msg);
  if (type == wire::kTypeConnectClose) {
    auto request = wire::decodeConnectClose(*msg);
    if (request) co_await closeVisitorStream(server, ws, request->streamId);
  } else if (type == wire::kTypeTcpShutdown && ws->halfClose()) {
    co_await shutdownVisitorStream(server, ws, wire::decodeTcpShutdown(*msg)->streamId);
  } else if (type == wire::kTypeWindowUpdate && ws->peerFlowWindow()) {
    auto update = wire::decodeWindowUpdate(*msg);
    if (!update) co_return;
    auto stream = ownedStream(server, ws, update->id);
    if (stream && stream->VisitorCredit) stream->VisitorCredit->grant(update->bytes);
  } else if (type == wire::kTypeConnectRequest) {
    auto request = wire::decodeConnectRequest(*msg);
    // Served concurrently: a slow tunnel answer delays only its own request.
    // On a strand of its own: the wait for the tunnel's answer is woken from
    // the control channel's reader, on whatever thread that runs.
    if (request)
      spawnGuarded(connectionStrand(server.ex), handleConnectRequest(server, visitor, std::move(*request)),
                   server.log, "Visitor stream request");
  }
}

}  // namespace

awaitable<void> connectHandler(Server& server, HttpContext& ctx) {
  // As tunnels' control channels, visitors' are spread over the network
  // threads, handed over before anything is done for them.
  if (ctx.mayHandOver() && ctx.handOverTo(nextThreadForChannel())) co_return;
  RequestTarget target;
  parseTarget(ctx.req().target(), target);
  std::string key = queryValue(target.rawQuery, "key");
  if (key.empty()) {
    co_await replyText(ctx, http::status::unauthorized,
                       "Unauthorized: key (auth_token) is required");
    co_return;
  }
  auto found = co_await server.store(&store::GetTunnelByToken, key);
  if (!found) {
    // Not a verdict on the key: a visitor told 403 would give up for good.
    server.log->printf("Visitor refused for now, the store does not answer: %s", found.error());
    co_await replyText(ctx, http::status::service_unavailable, "Service unavailable: try again later");
    co_return;
  }
  if (!found->has_value()) {
    co_await replyText(ctx, http::status::forbidden, "Forbidden: invalid auth_token");
    co_return;
  }
  auto visitor = std::make_shared<VisitorConn>();
  if (const auto* code = (**found).if_contains("code"); code != nullptr && code->is_string()) {
    visitor->authTunnelCode = std::string(code->as_string());
  }

  std::string error;
  auto ws = co_await WsConnection::accept(ctx, error, WsConnection::kMaxVisitorMessage,
                                          TunnelConn::kReceiveWindow, {.early = true, .halfClose = true});
  if (!ws) {
    server.log->printf("Connect WS: upgrade failed: %s", error);
    co_return;
  }
  visitor->ws = ws;
  const std::string addr = ctx.remoteAddr();
  server.log->printf("Visitor connected: %s (auth for tunnel %s)", addr, visitor->authTunnelCode);

  const std::string welcome = wire::encodeConnectWelcome();
  co_await ws->write(false, welcome);
  auto stopKeepAlive = std::make_shared<AsyncQueue<bool>>(1);
  // On a strand: its wait is ended from the visitor's reader.
  spawnGuarded(connectionStrand(server.ex), keepAlive(ws, stopKeepAlive), server.log, "Visitor keep-alive");

  // Pings are answered by the WebSocket layer; both kinds count as life.
  ws->setControlHandler([weak = std::weak_ptr<WsConnection>(ws)](WsControl kind, std::string_view) {
    auto conn = weak.lock();
    if (conn && (kind == WsControl::kPing || kind == WsControl::kPong))
      conn->setReadDeadline(kReadDeadline);
  });
  ws->setReadDeadline(kReadDeadline);

  beast::flat_buffer buffer;
  for (;;) {
    bool binary = false;
    auto ec = co_await ws->read(buffer, binary);
    if (ec) break;
    ws->setReadDeadline(kReadDeadline);
    auto bytes = buffer.data();
    std::string_view data(static_cast<const char*>(bytes.data()), bytes.size());
    // A message that cannot be handled costs that message; the visitor's
    // streams are still cleaned up when it leaves.
    try {
      co_await handleVisitorMessage(server, visitor, ws, binary, data);
    } catch (...) {
      logTaskFailure(server.log, "Visitor " + addr + " message", std::current_exception());
    }
  }

  stopKeepAlive->close();
  co_await cleanupVisitorStreams(server, ws);
  server.log->printf("Visitor disconnected: %s", addr);
  ws->closeNetwork();
}

awaitable<bool> deliverToVisitor(Server& server, const std::string& code, std::string_view streamId,
                                 std::string_view payload) {
  auto stream = tunnelsStream(server, code, streamId);
  if (!stream) co_return false;
  if (stream->TunnelFlow) {
    if (stream->ToVisitor->tryPush(payload) == StreamBuffer::Push::kFull) {
      server.log->printf("Tunnel %s: stream %s sent beyond its window, ending it", code, stream->StreamID);
      endVisitorStream(server, stream);
    }
    co_return true;
  }
  auto pushed = co_await stream->ToVisitor->push(payload, server.timeouts.streamStall);
  if (pushed == StreamBuffer::Push::kStalled) {
    server.metrics.streamStalls.add();
    server.log->printf("Tunnel %s: stream %s stalled for %ds, ending it", code, stream->StreamID,
                       stallSeconds(server));
    endVisitorStream(server, stream);
  }
  co_return true;
}

bool grantVisitorStreamFromTunnel(Server& server, const std::string& code, std::string_view id,
                                  uint64_t bytes) {
  auto stream = tunnelsStream(server, code, id);
  if (!stream) return false;
  if (stream->TunnelCredit) stream->TunnelCredit->grant(bytes);
  return true;
}

// The tunnel's tcp_close: the visitor gets what the tunnel sent before it,
// then connect_close (from the stream's writer).
awaitable<bool> closeVisitorStreamFromTunnel(Server& server, const std::string& code,
                                             const std::string& streamId) {
  auto stream = tunnelsStream(server, code, streamId);
  if (!stream || stream->closedByTunnel.exchange(true)) co_return false;
  if (!stream->writersStarted) {
    // The confirmation is handled by this same reader: an unreleased event
    // means there was none.
    std::shared_lock lock(server.mu);
    if (auto events = server.tcpReadyEvents.find(code); events != server.tcpReadyEvents.end()) {
      auto ready = events->second.find(streamId);
      if (ready != events->second.end() && !ready->second->released()) stream->refusedByTunnel = true;
    }
  }
  if (!stream->writersStarted) forgetStream(server, stream);
  stream->ToTunnel->abort();
  if (stream->TunnelCredit) stream->TunnelCredit->close();
  stream->ToVisitor->close();
  // The writer already passed on the tunnel's tcp_shutdown and stopped.
  if (stream->shutdownSentToVisitor && !stream->closeSentToVisitor.exchange(true))
    spawnGuarded(server.ex, sendText(stream->VisitorWS, wire::encodeConnectClose(streamId, kClosedByTunnel)),
                 server.log, "Visitor notice");
  if (!stream->writersStarted) {
    // Never confirmed: no writer will tell the visitor.
    const std::string notice = wire::encodeConnectClose(streamId, kClosedByTunnel);
    spawnGuarded(server.ex, sendText(stream->VisitorWS, notice), server.log, "Visitor notice");
  }
  co_return true;
}

void cleanupVisitorStreamsForTunnel(Server& server, const std::string& code) {
  std::vector<std::shared_ptr<VisitorStream>> gone;
  {
    std::unique_lock lock(server.mu);
    for (auto it = server.visitorStreams.begin(); it != server.visitorStreams.end();) {
      if (it->second->Code == code) {
        // Aborting ends both writers without their usual closing messages, so the visitor gets the
        // single notice sent below, which gives the tunnel's disconnect as the reason.
        it->second->abort();
        gone.push_back(std::move(it->second));
        it = server.visitorStreams.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Sent by tasks of their own: a visitor that does not read must not hold
  // up the tunnel's clean-up (and with it the tunnel's reconnection).
  for (const auto& stream : gone) {
    std::string notice = wire::encodeConnectClose(stream->StreamID, wire::kTunnelDisconnected);
    spawnGuarded(server.ex, sendText(stream->VisitorWS, std::move(notice)), server.log, "Visitor notice");
  }
  if (!gone.empty()) {
    server.log->printf("Cleaned up %d visitor streams for tunnel %s disconnect", gone.size(), code);
  }
}

awaitable<void> shutdownVisitorStreamFromTunnel(Server& server, const std::string& code,
                                                const std::string& streamId) {
  auto stream = tunnelsStream(server, code, streamId);
  if (!stream || stream->closedByTunnel) co_return;
  if (stream->HalfClose) {
    stream->shutByTunnel = true;
    stream->ToVisitor->close();
    co_return;
  }
  // A visitor's channel without the halves of an end: the service's end
  // ends the stream, as in the base protocol, and the tunnel is told so.
  if (!co_await closeVisitorStreamFromTunnel(server, code, streamId)) co_return;
  if (auto tunnel = activeTunnel(server, code)) co_await tunnel->WriteJSON(wire::encodeTcpClose(streamId));
}

}  // namespace tunnel

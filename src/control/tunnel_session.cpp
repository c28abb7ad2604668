#include "control/tunnel_session.h"
#include "core/spawn.h"

#include <boost/json/object.hpp>

#include "admin/events.h"
#include "wire/flow_messages.h"
#include "control/registration.h"
#include "control/session_records.h"
#include "control/tunnel_conn.h"
#include "wire/stream_notices.h"
#include "wire/wire_format.h"
#include "core/router.h"
#include "core/ready_event.h"
#include "relay/http_ports.h"
#include "relay/http_relay.h"
#include "relay/reply_queue.h"
#include "relay/subdomain_routing.h"
#include "relay/ws_proxy_queue.h"
#include "store/logs.h"
#include "store/records.h"
#include "store/tunnels.h"
#include "tcp/tcp_forwarding.h"
#include "tcp/visitors.h"

namespace tunnel {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr auto kHeartbeatPingWrite = seconds(5);
constexpr auto kCloseWrite = seconds(1);
constexpr size_t kKeptReadBuffer = 4096;

awaitable<void> replyText(HttpContext& ctx, http::status status, std::string_view text) {
  Response res{status, ctx.req().version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  co_await ctx.send(std::move(res));
}

boost::json::object tunnelEvent(const std::string& code, const std::string& name, const std::string& id) {
  boost::json::object o;
  o["code"] = code;
  o["name"] = name;
  o["tunnel_id"] = id;
  return o;
}

struct Session {
  Session(Server& srv, std::string c, std::string n, std::string i, std::string a)
      : server(srv), code(std::move(c)), name(std::move(n)), id(std::move(i)), addr(std::move(a)) {}
  Server& server;
  std::string code;
  std::string name;
  std::string id;
  std::string addr;
  std::shared_ptr<TunnelConn> conn;
  // Pong news for the heartbeat (room for one; more are absorbed).
  AsyncQueue<bool> pongs{1};
  // Closed once when the session ends, stopping the heartbeat.
  AsyncQueue<bool> done{1};
};

awaitable<void> heartbeat(std::shared_ptr<Session> s) {
  const auto interval = seconds(s->server.cfg->HeartbeatPingInterval);
  const auto pongLimit = seconds(s->server.cfg->HeartbeatPongTimeout);
  auto& log = *s->server.log;
  // Ticks fall on a fixed grid; one that passes while a pong is awaited is
  // held and taken at once, later ones are dropped (a ticker with room for one).
  auto nextTick = Clock::now() + interval;
  for (;;) {
    bool ignored = false;
    auto wait = nextTick - Clock::now();
    if (wait > Clock::duration::zero()) {
      if (co_await s->done.receive(ignored, wait) != QueueStatus::kTimeout) co_return;
    } else if (s->done.closed()) {
      co_return;
    }
    auto now = Clock::now();
    nextTick += interval;
    while (nextTick <= now) nextTick += interval;

    s->pongs.tryReceive();
    auto ec = co_await s->conn->WriteControl(WsControl::kPing, wire::kPingHeartbeat, kHeartbeatPingWrite);
    if (ec) {
      log.printf("Tunnel %s: native ping failed, disconnecting", s->code);
      s->conn->Conn->closeNetwork();
      co_return;
    }
    ec = co_await s->conn->WriteJSON(wire::encodePing());
    if (ec) co_return;  // the read deadline ends a silent client

    auto got = co_await s->pongs.receive(ignored, pongLimit);
    if (got == QueueStatus::kClosed) co_return;
    if (got == QueueStatus::kTimeout) {
      log.printf("Tunnel %s heartbeat timeout (%ds), disconnecting", s->code,
                 s->server.cfg->HeartbeatPongTimeout);
      co_await s->conn->WriteControl(WsControl::kClose, wire::kCloseHeartbeatTimeoutText, kCloseWrite,
                                     wire::kCloseHeartbeatTimeout);
      s->conn->Conn->closeNetwork();
      co_return;
    }
  }
}

// Never waits with flow control; without it waits while the request's
// queue is full, up to the stall limit, which cuts that answer alone.
awaitable<void> deliverReply(Session& s, std::string requestId, boost::json::object msg) {
  Server& server = s.server;
  std::shared_ptr<ReplyQueue> queue;
  {
    std::shared_lock lock(server.mu);
    auto it = server.pendingReqs.find(requestId);
    if (it == server.pendingReqs.end()) co_return;
    queue = it->second;
  }
  const size_t bytes = replyBytes(msg, queue->flow());
  if (queue->flow()) {
    if (queue->offer(std::move(msg), bytes) == ReplyQueue::Offer::kOverWindow)
      server.log->printf("Tunnel %s: stream %s sent beyond its window, ending it", s.code, requestId);
    co_return;
  }
  auto offered = co_await queue->deliver(std::move(msg), bytes, server.timeouts.streamStall);
  if (offered == ReplyQueue::Offer::kStalled) {
    server.metrics.streamStalls.add();
    server.log->printf("Tunnel %s: stream %s stalled for %ds, ending it", s.code, requestId,
                       static_cast<int>(server.timeouts.streamStall.count() / 1000));
  }
}

// Credit for a request body in pieces. Request ids begin with their
// tunnel's code, so a client cannot grant for another tunnel's requests.
void grantRequestBody(Server& server, const std::string& code, const std::string& id, uint64_t bytes) {
  if (!id.starts_with(code + "-")) return;
  std::shared_ptr<CreditGate> credit;
  {
    std::shared_lock lock(server.mu);
    auto it = server.pendingReqs.find(id);
    if (it != server.pendingReqs.end()) credit = it->second->bodyCredit();
  }
  if (credit) credit->grant(bytes);
}

// Request ids begin with their tunnel's code and a dash, which no stream id
// holds: a frame so named is a piece of an answer. Nullopt for any other.
std::optional<wire::Frame> answerPiece(const Session& s, std::string_view data) {
  auto frame = wire::parseFrame(data);
  if (frame && frame->streamId.size() > s.code.size() && frame->streamId.starts_with(s.code) &&
      frame->streamId[s.code.size()] == '-') {
    return frame;
  }
  return std::nullopt;
}

void releaseReadyEvent(Server& server, const std::string& code, std::string_view streamId) {
  std::unique_lock lock(server.mu);
  auto tunnelIt = server.tcpReadyEvents.find(code);
  if (tunnelIt == server.tcpReadyEvents.end()) return;
  auto it = tunnelIt->second.find(std::string(streamId));
  if (it != tunnelIt->second.end()) it->second->release();
}

// Credit for whichever stream the id names: a WebSocket session, a TCP or
// visitor stream, or a request body.
void grantStream(Server& server, const std::string& code, const std::string& id, uint64_t bytes) {
  if (!grantWsProxyStream(server, code, id, bytes) && !grantTCPStream(server, code, id, bytes) &&
      !grantVisitorStreamFromTunnel(server, code, id, bytes))
    grantRequestBody(server, code, id, bytes);
}

// The client's tcp_close: a public TCP connection's or a WebSocket session's.
awaitable<void> closeStreamOfClient(Session& s, std::string streamId) {
  co_await handleTCPClose(s.server, s.code, streamId);
  closeWsProxyStream(s.server, s.code, streamId);
}

awaitable<void> dispatchText(Session& s, std::string_view text) {
  if (const auto notice = wire::readStreamNotice(text)) {
    using Kind = wire::StreamNotice::Kind;
    switch (notice->kind) {
      case Kind::kTcpOpened:
        releaseReadyEvent(s.server, s.code, notice->id);
        co_return;
      case Kind::kTcpClose:
        // Owned: the text goes with the frame it came in.
        co_await closeStreamOfClient(s, std::string(notice->id));
        co_return;
      case Kind::kWindowUpdate:
        if (s.conn->flow()) grantStream(s.server, s.code, std::string(notice->id), notice->number);
        co_return;
      case Kind::kTcpShutdown:
        if (s.conn->halfClose()) co_await handleTCPShutdown(s.server, s.code, std::string(notice->id));
        co_return;
      case Kind::kTcpOpen:
        break;  // not a client's to send: read and ignored as any other
    }
  }
  auto msg = wire::parseMessage(text);
  if (!msg) co_return;
  std::string_view type = wire::messageType(*msg);
  if (type == wire::kTypePong) {
    s.pongs.offer(true);
  } else if (type == wire::kTypeResponse || type == wire::kTypeResponseStart ||
             type == wire::kTypeResponseChunk || type == wire::kTypeResponseEnd) {
    auto id = wire::getString(*msg, "id");
    if (!id) co_return;
    std::string requestId(*id);
    co_await deliverReply(s, std::move(requestId), std::move(*msg));
  } else if (type == wire::kTypeWindowUpdate && s.conn->flow()) {
    if (auto update = wire::decodeWindowUpdate(*msg)) grantStream(s.server, s.code, update->id, update->bytes);
  } else if (type == wire::kTypeTcpOpened) {
    releaseReadyEvent(s.server, s.code, wire::getString(*msg, "stream_id").value_or(""));
  } else if (type == wire::kTypeTcpClose) {
    co_await closeStreamOfClient(s, wire::decodeTcpClose(*msg)->streamId);
  } else if (type == wire::kTypeTcpShutdown && s.conn->halfClose()) {
    co_await handleTCPShutdown(s.server, s.code, wire::decodeTcpShutdown(*msg)->streamId);
  } else if (type == wire::kTypeWsData) {
    if (auto data = wire::decodeWsData(*msg)) co_await deliverWsData(s.server, s.code, std::move(*data));
  } else if (type == wire::kTypeClientInfo) {
    co_await handleClientInfo(s.server, s.code, *msg);
  } else if (type == wire::kTypeP2PInfo) {
    co_await handleP2PInfo(s.server, *s.conn, *msg);
  } else if (type == wire::kTypeTcpRegister) {
    co_await handleTcpRegister(s.server, *s.conn, *msg);
  } else if (type == wire::kTypeHttpPortRegister) {
    co_await handleHttpPortRegister(s.server, *s.conn, *msg);
  } else if (type == wire::kTypeSubdomainRegister) {
    co_await handleSubdomainRegister(s.server, *s.conn, *msg);
  }
  co_return;
}

// Registers a new connection for `code` unless a live one holds it. Runs
// under the tunnel's admission lock. Returns null when the newcomer was
// rejected or the upgrade failed (already answered and logged).
awaitable<std::shared_ptr<TunnelConn>> admit(Server& server, HttpContext& ctx, const std::string& code) {
  auto& log = *server.log;
  std::shared_ptr<TunnelConn> existing;
  {
    std::shared_lock lock(server.mu);
    auto it = server.activeTunnels.find(code);
    if (it != server.activeTunnels.end()) existing = it->second;
  }
  std::string error;
  if (existing) {
    auto ec = co_await existing->WriteControl(WsControl::kPing, wire::kPingProbe,
                                              seconds(server.cfg->DuplicateProbeTimeout));
    if (!ec) {
      log.printf("Tunnel %s: rejecting duplicate connection (tunnel already active)", code);
      auto rejected = co_await WsConnection::accept(ctx, error, WsConnection::kMaxTunnelMessage);
      if (!rejected) {
        log.printf("WebSocket upgrade failed for rejected connection: %s", error);
        co_return nullptr;
      }
      co_await rejected->writeControl(WsControl::kClose, wire::kCloseTunnelOccupiedText, kCloseWrite,
                                      wire::kCloseTunnelOccupied);
      rejected->closeNetwork();
      co_return nullptr;
    }
    log.printf("Tunnel %s: existing connection is dead (ping probe failed: %s), allowing takeover", code,
               ec.message());
    existing->Conn->closeNetwork();
    std::unique_lock lock(server.mu);
    auto it = server.activeTunnels.find(code);
    if (it != server.activeTunnels.end() && it->second == existing) {
      server.activeTunnels.erase(it);
      server.tunnelMeta.erase(code);
    }
  }
  const wire::BodiesTokens offered{.binary = true,
                                   .charset = true,
                                   .early = true,
                                   .halfClose = true,
                                   .wsFrames = true,
                                   .requestFrames = true,
                                   .bigFrames = true};
  auto ws = co_await WsConnection::accept(ctx, error, WsConnection::kMaxTunnelMessage, TunnelConn::kReceiveWindow,
                                      offered);
  if (!ws) {
    log.printf("WebSocket upgrade failed: %s", error);
    co_return nullptr;
  }
  auto conn = std::make_shared<TunnelConn>(code, ws);
  auto meta = std::make_shared<TunnelMetadata>();
  meta->ConnectedAt = nowISO();
  std::unique_lock lock(server.mu);
  server.activeTunnels[code] = conn;
  server.tunnelMeta[code] = meta;
  server.metrics.controlConnections.add();
  if (!server.admittedCodes.insert(code).second) server.metrics.controlReconnects.add();
  co_return conn;
}

awaitable<void> cleanup(std::shared_ptr<Session> s) {
  Server& server = s->server;
  s->done.close();
  s->pongs.close();
  s->conn->Conn->closeNetwork();

  // The admission lock orders this clean-up against a reconnect of the same
  // tunnel, so a newcomer's "online" is never overwritten by our "offline".
  auto admission = server.admissionLock(s->code);
  co_await admission->lock();
  AsyncLockGuard guard(*admission);

  bool owned = false;
  std::shared_ptr<TunnelMetadata> meta;
  std::vector<std::shared_ptr<ReplyQueue>> pending;
  {
    std::unique_lock lock(server.mu);
    auto it = server.activeTunnels.find(s->code);
    if (it != server.activeTunnels.end() && it->second == s->conn) {
      owned = true;
      server.activeTunnels.erase(it);
      if (auto m = server.tunnelMeta.find(s->code); m != server.tunnelMeta.end()) {
        meta = m->second;
        server.tunnelMeta.erase(m);
      }
    }
    // Requests of this tunnel end now, also those sent through a newer connection.
    std::string prefix = s->code + "-";
    for (auto p = server.pendingReqs.begin(); p != server.pendingReqs.end();) {
      if (p->first.starts_with(prefix)) {
        pending.push_back(p->second);
        p = server.pendingReqs.erase(p);
      } else {
        ++p;
      }
    }
  }
  for (auto& q : pending) {
    q->close();
    if (q->bodyCredit()) q->bodyCredit()->close();
  }
  if (!owned) co_return;

  // Records the store cannot take now are kept and written later: the
  // session's traffic totals exist nowhere else.
  std::string code = s->code, id = s->id, addr = s->addr;
  if (meta) {
    int64_t in = meta->BytesIn, out = meta->BytesOut, requests = meta->RequestCount;
    auto traffic = co_await server.store(&store::RecordTunnelTraffic, code, in, out, requests);
    noteRecord(server, traffic);
  }
  const std::string offlineStatus = "offline", disconnectAction = "disconnect";
  auto offline = co_await server.store(&store::RecordTunnelStatus, code, offlineStatus);
  noteRecord(server, offline);
  std::string message = fmt::sprintf("client disconnected (IP: %s)", addr);
  auto logged = co_await server.store(&store::RecordLog, id, disconnectAction, message, addr);
  noteRecord(server, logged);
  boost::json::object event = tunnelEvent(s->code, s->name, s->id);
  net::post(server.ex, [&server, event] { broadcastSSE(server, "tunnel_offline", event); });

  // Still under the admission lock: a reconnect must not lose the listeners
  // and routes it registers to this older session's clean-up.
  cleanupTCPForTunnel(server, code);
  cleanupHTTPPortForTunnel(server, code);
  cleanupSubdomainForTunnel(server, code);
  cleanupVisitorStreamsForTunnel(server, code);
}

awaitable<void> runTunnelSession(std::shared_ptr<Session> s);

}  // namespace

awaitable<void> websocketHandler(Server& server, HttpContext& ctx) {
  // Control channels are spread over the network threads, and everything
  // for a tunnel runs beside its own; the connection is handed over before
  // anything is done for it.
  if (ctx.mayHandOver() && ctx.handOverTo(nextThreadForChannel())) co_return;
  RequestTarget target;
  parseTarget(ctx.req().target(), target);
  std::string key = queryValue(target.rawQuery, "key");
  if (key.empty()) {
    co_await replyText(ctx, http::status::unauthorized, "Missing authentication key");
    co_return;
  }
  auto found = co_await server.store(&store::GetTunnelByToken, key);
  if (!found) {
    // Not a verdict on the key: a client told 403 would give up for good.
    server.log->printf("Tunnel connection refused for now, the store does not answer: %s", found.error());
    co_await replyText(ctx, http::status::service_unavailable, "Service unavailable: try again later");
    co_return;
  }
  if (!found->has_value()) {
    co_await replyText(ctx, http::status::forbidden, "Invalid key: tunnel not found");
    co_return;
  }
  const auto& record = **found;
  auto text = [&](const char* k) {
    auto* v = record.if_contains(k);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  auto s = std::make_shared<Session>(server, text("code"), text("name"), text("id"), ctx.remoteAddr());

  {
    auto admission = server.admissionLock(s->code);
    co_await admission->lock();
    AsyncLockGuard guard(*admission);
    s->conn = co_await admit(server, ctx, s->code);
  }
  if (!s->conn) co_return;
  // The session clears the stored peer-to-peer text when it starts; the
  // public URL stays as the row had it until the client reports a new one.
  s->conn->setDirectRoute(DirectRoute{std::nullopt, directRouteOf(record).publicUrl});
  // The session outlives this exchange in a task of its own, so that the
  // upgrade request, its parse buffers and the frames of the HTTP layer are
  // not kept for as long as the tunnel stays connected (an idle tunnel's
  // memory is mostly such leftovers otherwise).
  auto ex = co_await net::this_coro::executor;
  spawnGuarded(ex, runTunnelSession(s), server.log, "Tunnel session");
}

namespace {

awaitable<void> serveTunnel(std::shared_ptr<Session> s);

// The clean-up runs however the session ends: a tunnel left in the maps
// after its connection died could never reconnect.
awaitable<void> runTunnelSession(std::shared_ptr<Session> s) {
  try {
    co_await serveTunnel(s);
  } catch (...) {
    logTaskFailure(s->server.log, "Tunnel " + s->code + " session", std::current_exception());
  }
  co_await cleanup(s);
}

// Records the connection and greets the client. A task of its own: a
// coroutine keeps every local for as long as it runs, and the reading loop
// below runs for as long as the tunnel stays connected; the event, texts and
// store replies of the greeting are gone once it is done.
awaitable<void> announceConnected(std::shared_ptr<Session> s) {
  Server& server = s->server;
  std::string code = s->code;
  const std::string onlineStatus = "online", connectAction = "connect";
  auto recorded = co_await server.store(&store::RecordTunnelStatus, code, onlineStatus);
  noteRecord(server, recorded);
  boost::json::object online = tunnelEvent(s->code, s->name, s->id);
  net::post(server.ex, [&server, online] { broadcastSSE(server, "tunnel_online", online); });

  std::string domain = co_await server.getServerDomain();
  co_await s->conn->WriteJSON(
      wire::encodeConnected(s->code, fmt::format("http://{}/{}", domain, s->code), s->addr));
  co_await server.store(&store::UpdateTunnelP2PInfo, code, std::optional<std::string>(),
                        std::optional<std::string>());
  std::string id = s->id, addr = s->addr;
  std::string message = fmt::sprintf("client connected (IP: %s)", addr);
  auto logged = co_await server.store(&store::RecordLog, id, connectAction, message, addr);
  noteRecord(server, logged);
}

awaitable<void> serveTunnel(std::shared_ptr<Session> s) {
  co_await announceConnected(s);
  Server& server = s->server;
  auto ws = s->conn->Conn;
  const auto readDeadline = server.timeouts.controlReadDeadline;
  std::weak_ptr<Session> weak = s;
  ws->setControlHandler([weak, ws = std::weak_ptr<WsConnection>(ws), readDeadline](WsControl kind,
                                                                                   std::string_view) {
    auto conn = ws.lock();
    if (!conn) return;
    if (kind == WsControl::kPing || kind == WsControl::kPong) conn->setReadDeadline(readDeadline);
    if (kind == WsControl::kPong) {
      if (auto session = weak.lock()) session->pongs.offer(true);
    }
  });
  ws->setReadDeadline(readDeadline);
  // On a strand: its waits (for a pong, for the session's end) are ended
  // from the session's reader, on whatever thread that runs.
  spawnGuarded(connectionStrand(server.ex), heartbeat(s), server.log, "Tunnel heartbeat");

  beast::flat_buffer buffer;
  for (;;) {
    bool binary = false;
    auto ec = co_await ws->read(buffer, binary);
    if (ec) {
      // The library answers such a frame with a close and ends the
      // connection; without this line a client that corrupts its stream
      // only ever shows as a disconnect.
      if (isProtocolFailure(ec)) server.log->printf("Tunnel %s: dropped, the client broke the WebSocket protocol (%s)", s->code, ec.message());
      break;
    }
    ws->setReadDeadline(readDeadline);
    auto bytes = buffer.data();
    std::string_view data(static_cast<const char*>(bytes.data()), bytes.size());
    // A message that cannot be handled costs that message, not the tunnel.
    try {
      std::optional<wire::Frame> piece;
      if (binary && s->conn->binaryBodies()) piece = answerPiece(*s, data);
      if (piece) {
        std::string requestId(piece->streamId);
        co_await deliverReply(*s, std::move(requestId), responseData(piece->payload));
      } else if (binary) {
        co_await handleTCPBinary(server, s->code, data);
      } else {
        co_await dispatchText(*s, data);
      }
    } catch (...) {
      logTaskFailure(server.log, "Tunnel " + s->code + " message", std::current_exception());
    }
    // Small messages (an idle tunnel's pongs) leave no buffer behind while
    // the tunnel waits; a large one keeps its room for the next of its kind.
    if (buffer.capacity() <= kKeptReadBuffer) {
      buffer.clear();
      buffer.shrink_to_fit();
    }
  }
}

}  // namespace
}  // namespace tunnel

#include "client/publisher.h"

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>

#include "client/backoff.h"
#include "client/console.h"
#include "client/guarded_spawn.h"
#include "client/http_forwarder.h"
#include "client/local_end.h"
#include "wire/body_messages.h"
#include "wire/flow_messages.h"
#include "wire/stream_notices.h"

namespace tunnel::client {
namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(15);
constexpr auto kKeepAliveInterval = std::chrono::seconds(30);
constexpr auto kCloseLimit = std::chrono::seconds(1);
constexpr auto kLocalConnectLimit = std::chrono::seconds(10);
constexpr uint16_t kNormalClose = 1000;

// A refusal with 4010 means the server believes another client holds the
// tunnel. When this process never got in, that is someone else: give up
// after a few tries. After a drop it may be our own earlier connection,
// which the server keeps until its 120-second read limit passes; so retry
// for longer than that.
constexpr int kOccupiedTriesFresh = 3;
constexpr auto kOccupiedGraceAfterDrop = std::chrono::seconds(180);

// Carried at once. Each request holds its body and a connection to the app,
// each stream a connection and its buffers (our window under flow control,
// up to 8 MiB without); a server that asks for more than this gets an
// answer at once instead.
constexpr size_t kMaxRequestsInFlight = 1024;
constexpr size_t kMaxStreams = 1024;
// The data frame header keeps a stream id in one length byte.
constexpr size_t kMaxStreamIdBytes = 255;

}  // namespace

Publisher::Publisher(net::any_io_executor ex, PublishOptions options)
    : ex_(ex), control_(connectionStrand(ex)), pause_(control_), opts_(std::move(options)) {
  if (opts_.local) app_ = std::make_shared<LocalApp>(ex_, *opts_.local);
}

void Publisher::stop() {
  std::shared_ptr<WsClient> ws;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ws = ws_;
  }
  pause_.stop();
  if (ws) spawnGuarded(ws->executor(), ws->close(kNormalClose, kCloseLimit), "Closing the connection");
}

awaitable<int> Publisher::run() {
  // On the control strand, where stop() cancels the wait between attempts.
  co_return co_await net::co_spawn(control_, runOnControl(), use_awaitable);
}

awaitable<int> Publisher::runOnControl() {
  auto self = shared_from_this();
  unsigned attempt = 0;
  int occupiedInARow = 0;
  bool everWelcomed = false;
  auto occupiedSince = std::chrono::steady_clock::now();
  say("Connecting to {} ...", opts_.server.hostHeader());
  for (;;) {
    SessionResult result = co_await session();
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    if (result.welcomed) {
      attempt = 0;
      everWelcomed = true;
    }
    switch (result.outcome) {
      case Outcome::kRejectedKey:
        say("The server refused the key ({}). Check --key: it must be the tunnel's key "
            "(auth token) as the server's console shows it.",
            result.reason);
        co_return 1;
      case Outcome::kDeleted:
        say("The tunnel was deleted on the server. Stopping.");
        co_return 1;
      case Outcome::kOccupied: {
        const auto now = std::chrono::steady_clock::now();
        if (occupiedInARow++ == 0) occupiedSince = now;
        const bool giveUp = everWelcomed ? now - occupiedSince > kOccupiedGraceAfterDrop
                                         : occupiedInARow >= kOccupiedTriesFresh;
        if (giveUp) {
          say("Another client is connected with this key and holds the tunnel. Stop it "
              "first, or use a different tunnel. Stopping.");
          co_return 1;
        }
        break;
      }
      case Outcome::kDropped:
        occupiedInARow = 0;
        break;
    }
    const auto delay = nextReconnectDelay(attempt++);
    say("{}; reconnecting in {}", result.reason, secondsText(delay));
    if (!co_await pause_.wait(delay)) break;
  }
  say("Stopped.");
  co_return 0;
}

awaitable<Publisher::SessionResult> Publisher::session() {
  SessionResult result;
  const wire::BodiesTokens asked{.binary = true,
                                 .charset = true,
                                 .early = true,
                                 .halfClose = true,
                                 .wsFrames = true,
                                 .requestFrames = true,
                                 .bigFrames = true};
  auto opened = co_await WsClient::open(ex_, opts_.server, controlTarget(opts_.server, opts_.key),
                                        kHandshakeLimit, kControlMessageLimit, wire::kDefaultWindow, asked);
  if (!opened.client) {
    if (opened.httpStatus == 401 || opened.httpStatus == 403) {
      result.outcome = Outcome::kRejectedKey;
      result.reason = opened.error;
    } else {
      result.reason = "Cannot connect to " + opts_.server.hostHeader() + ": " + opened.error;
    }
    co_return result;
  }
  auto ws = opened.client;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      ws->closeNetwork();
      co_return result;
    }
    ws_ = ws;
  }
  if (ws->flow())
    say("Flow control is on: the server takes up to {} KiB per stream before it asks for more.",
        *ws->flowWindow() / 1024);
  ws->startKeepAlive(kKeepAliveInterval);
  if (opts_.local) {
    const std::string info = wire::encodeClientInfo(opts_.local->port, opts_.local->host);
    co_await ws->write(false, info);
  }
  // The subdomain first: the server routes TCP services by the subdomain
  // the tunnel has when they are registered.
  if (!opts_.subdomain.empty()) {
    const std::string reg =
        wire::encodeSubdomainRegister(opts_.subdomain, opts_.local ? opts_.local->port : 0, opts_.tcpDefault);
    co_await ws->write(false, reg);
  }
  if (opts_.httpPort && opts_.local) {
    const std::string reg = wire::encodeHttpPortRegister(opts_.local->port);
    co_await ws->write(false, reg);
  }
  if (!opts_.tcp.empty()) {
    std::vector<wire::ServiceRequest> services;
    for (const auto& t : opts_.tcp) services.push_back({t.localPort, t.name});
    const std::string reg = wire::encodeTcpRegister(services);
    co_await ws->write(false, reg);
  }
  result = co_await net::co_spawn(ws->executor(), readLoop(ws), use_awaitable);
  {
    std::lock_guard lock(mu_);
    if (ws_ == ws) ws_.reset();
  }
  ws->closeNetwork();
  abortStreams();
  cancelReplies();
  co_return result;
}

awaitable<Publisher::SessionResult> Publisher::readLoop(std::shared_ptr<WsClient> ws) {
  SessionResult result;
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    bool binary = false;
    ec = co_await ws->read(buffer, binary);
    if (ec) break;
    const auto data = buffer.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    // One message that could not be handled costs that message, not the
    // connection and every request and stream on it.
    std::string failure;
    try {
      if (binary) {
        co_await onFrame(ws, bytes);
      } else if (auto data = onText(ws, bytes, result)) {
        co_await onWsData(std::move(*data));
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) say("Ignored a message from the server that could not be handled: {}", failure);
  }
  const WsCloseInfo close = ws->closeInfo();
  if (close.code == wire::kCloseTunnelDeleted) {
    result.outcome = Outcome::kDeleted;
  } else if (close.code == wire::kCloseTunnelOccupied) {
    result.outcome = Outcome::kOccupied;
    result.reason = "The server says another connection holds this tunnel";
  } else if (close.code != 0) {
    result.reason = fmt::format("The server closed the connection ({}{}{})", close.code,
                                close.reason.empty() ? "" : ": ", close.reason);
  } else {
    result.reason = "Lost the connection to the server (" + ec.message() + ")";
  }
  co_return result;
}

std::optional<wire::WsData> Publisher::onText(const std::shared_ptr<WsClient>& ws, std::string_view text,
                                              SessionResult& result) {
  if (const auto notice = wire::readStreamNotice(text)) {
    using Kind = wire::StreamNotice::Kind;
    switch (notice->kind) {
      case Kind::kTcpOpen:
        openStream(ws, wire::TcpOpen{std::string(notice->id), static_cast<int64_t>(notice->number)});
        return std::nullopt;
      case Kind::kTcpClose:
        closeStream(std::string(notice->id));
        return std::nullopt;
      case Kind::kWindowUpdate:
        if (ws->flow()) onWindowUpdate(wire::WindowUpdate{std::string(notice->id), notice->number});
        return std::nullopt;
      case Kind::kTcpShutdown:
        if (ws->halfClose()) shutdownStream(std::string(notice->id));
        return std::nullopt;
      case Kind::kTcpOpened:
        break;  // not the server's to send: read and ignored as any other
    }
  }
  auto msg = wire::parseMessage(text);
  if (!msg) {
    say("Ignored a message from the server that is not a JSON object ({} bytes)", text.size());
    return std::nullopt;
  }
  const std::string_view type = wire::messageType(*msg);
  if (type == wire::kTypeRequest) {
    auto req = wire::decodeRequest(*msg);
    if (!req) {
      say("Ignored a request from the server without an id");
      return std::nullopt;
    }
    if (requestsInFlight_->load() >= kMaxRequestsInFlight) {
      say("{} {}: refused, {} requests are in progress already", shown(req->method, 32), shown(req->url),
          kMaxRequestsInFlight);
      sendSoon(ws, errorAnswer(req->id, 503, "moleway: too many requests in progress"));
      return std::nullopt;
    }
    // Counted before the task starts, so that a burst cannot slip past.
    ++*requestsInFlight_;
    startAnswer(ws, std::move(*req));
  } else if (type == wire::kTypeWindowUpdate) {
    if (ws->flow()) {
      if (const auto update = wire::decodeWindowUpdate(*msg)) onWindowUpdate(*update);
    }
  } else if (type == wire::kTypeRequestCancel) {
    if (ws->flow()) onRequestCancel(*msg);
  } else if (type == wire::kTypeRequestChunk) {
    if (ws->flow()) onRequestChunk(*msg);
  } else if (type == wire::kTypeRequestEnd) {
    if (ws->flow()) onRequestEnd(*msg);
  } else if (type == wire::kTypeTcpOpen) {
    if (auto open = wire::decodeTcpOpen(*msg)) openStream(ws, std::move(*open));
  } else if (type == wire::kTypeTcpClose) {
    if (auto close = wire::decodeTcpClose(*msg)) closeStream(close->streamId);
  } else if (type == wire::kTypeTcpShutdown) {
    if (ws->halfClose()) shutdownStream(wire::decodeTcpShutdown(*msg)->streamId);
  } else if (type == wire::kTypePing) {
    sendSoon(ws, wire::encodePong());
  } else if (type == wire::kTypeConnected) {
    const auto c = wire::decodeConnected(*msg);
    if (!c) return std::nullopt;
    result.welcomed = true;
    say("Connected. Tunnel {} is online.", shown(c->tunnelCode));
    if (opts_.local) {
      say("  Web: {} -> http://{}", shown(c->publicUrl), opts_.local->text());
    } else {
      say("  Web: {} (no local web app; start with --local to serve one)", shown(c->publicUrl));
    }
    // The server names itself by its configured public address; the
    // address this client used reaches the same pages and may be the only
    // one that works from here.
    const std::string direct =
        "http://" + opts_.server.hostHeader() + opts_.server.basePath + "/" + c->tunnelCode;
    if (!c->tunnelCode.empty() && direct != c->publicUrl) say("       also {}", shown(direct));
  } else if (type == wire::kTypeTcpRegistered) {
    if (auto reg = wire::decodeTcpRegistered(*msg)) announceServices(*reg);
  } else if (type == wire::kTypeSubdomainRegistered) {
    if (auto reg = wire::decodeSubdomainRegistered(*msg)) {
      const std::string target = opts_.local ? " -> http://" + opts_.local->text() : "";
      say("  Subdomain: {}{}", shown(reg->subdomainUrl), target);
    }
  } else if (type == wire::kTypeSubdomainError) {
    say("The server refused the subdomain '{}': {}", shown(opts_.subdomain, 64),
        shown(wire::decodeSubdomainError(*msg)));
  } else if (type == wire::kTypeHttpPortRegistered) {
    if (auto reg = wire::decodeHttpPortRegistered(*msg)) {
      if (!reg->error.empty()) {
        say("The server gave no HTTP port: {}", shown(reg->error));
      } else {
        const std::string target = opts_.local ? " -> http://" + opts_.local->text() : "";
        say("  HTTP port: {}{}", shown(reg->httpUrl), target);
      }
    }
  } else if (type == wire::kTypeWsUpgrade) {
    if (auto up = wire::decodeWsUpgrade(*msg)) openWsSession(ws, std::move(*up));
  } else if (type == wire::kTypeWsData) {
    return wire::decodeWsData(*msg);
  }
  return std::nullopt;
}

void Publisher::openWsSession(const std::shared_ptr<WsClient>& ws, wire::WsUpgrade upgrade) {
  if (!app_) {
    say("A WebSocket session to {} was refused: this tunnel publishes no web app (start with --local)",
        shown(upgrade.url));
    sendSoon(ws, wire::encodeTcpClose(upgrade.streamId));
    return;
  }
  if (upgrade.streamId.size() > kMaxStreamIdBytes) {
    say("Ignored a WebSocket session with an id of {} bytes", upgrade.streamId.size());
    return;
  }
  const std::string id = upgrade.streamId;
  std::weak_ptr<Publisher> weak = shared_from_this();
  auto onDone = [weak](const LocalWsSession& session) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    auto it = self->wsSessions_.find(session.streamId());
    if (it != self->wsSessions_.end() && it->second.get() == &session) self->wsSessions_.erase(it);
  };
  std::shared_ptr<LocalWsSession> session;
  {
    std::lock_guard lock(mu_);
    if (wsSessions_.contains(id) || streams_.contains(id)) {
      say("Ignored a second WebSocket session {}", shown(id, 64));
      return;
    }
    if (wsSessions_.size() + streams_.size() >= kMaxStreams) {
      say("Refused a WebSocket session: {} streams are open already", kMaxStreams);
      sendSoon(ws, wire::encodeTcpClose(id));
      return;
    }
    session = std::make_shared<LocalWsSession>(connectionStrand(ex_), ws, std::move(upgrade), app_->address(),
                                               flowWindowsOf(*ws), std::move(onDone));
    wsSessions_[id] = session;
  }
  session->start();
}

std::shared_ptr<LocalWsSession> Publisher::wsSession(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = wsSessions_.find(id);
  return it == wsSessions_.end() ? nullptr : it->second;
}

awaitable<void> Publisher::onWsData(wire::WsData data) {
  // A session that ended or never opened takes nothing.
  if (auto session = wsSession(data.streamId)) co_await session->deliver(data.msgType, std::move(data.payload));
}

void Publisher::startAnswer(const std::shared_ptr<WsClient>& ws, wire::RelayedRequest request) {
  std::shared_ptr<ReplyFlow> flow;
  // Only a connection with flow control carries bodies in pieces.
  if (!ws->flow()) request.bodyStream = false;
  if (ws->flow()) {
    flow = std::make_shared<ReplyFlow>(*ws->flowWindow());
    if (request.bodyStream) flow->expectBody(ws->receiveWindow());
    std::lock_guard lock(mu_);
    // A repeated id: the server can only mean the later request.
    replies_.insert_or_assign(request.id, flow);
  }
  // On the connection's strand: moleway runs one thread, so a strand of its
  // own would buy no parallelism, only a hand-over for every message sent.
  spawnGuarded(ws->executor(), answer(ws, std::move(request), std::move(flow)), "A relayed request");
}

awaitable<void> Publisher::answer(std::shared_ptr<WsClient> ws, wire::RelayedRequest request,
                                  std::shared_ptr<ReplyFlow> flow) {
  auto self = shared_from_this();
  // Uncounted and forgotten when the task ends, however it ends.
  struct Release {
    Publisher& publisher;
    std::string id;
    std::shared_ptr<ReplyFlow> flow;
    ~Release() {
      --*publisher.requestsInFlight_;
      if (!flow) return;
      std::lock_guard lock(publisher.mu_);
      auto it = publisher.replies_.find(id);
      if (it != publisher.replies_.end() && it->second == flow) publisher.replies_.erase(it);
    }
  } release{*this, request.id, flow};
  co_await forwardRequest(std::move(ws), std::move(request), app_, std::move(flow));
}

void Publisher::onWindowUpdate(const wire::WindowUpdate& update) {
  std::shared_ptr<StreamPump> pump;
  std::shared_ptr<ReplyFlow> reply;
  std::shared_ptr<LocalWsSession> session;
  {
    std::lock_guard lock(mu_);
    if (auto it = streams_.find(update.id); it != streams_.end()) {
      pump = it->second.pump;
    } else if (auto r = replies_.find(update.id); r != replies_.end()) {
      reply = r->second;
    } else if (auto w = wsSessions_.find(update.id); w != wsSessions_.end()) {
      session = w->second;
    }
  }
  if (session) session->grant(update.bytes);
  // An id that already ended is no one's.
  if (pump) pump->grant(update.bytes);
  if (reply) reply->grant(update.bytes);
}

std::shared_ptr<ReplyFlow> Publisher::replyFlow(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = replies_.find(id);
  return it == replies_.end() ? nullptr : it->second;
}

void Publisher::onRequestChunk(const boost::json::object& msg) {
  auto chunk = wire::decodeRequestChunk(msg);
  if (!chunk) return;
  // An id that already ended (answered early, cancelled) is no one's.
  if (auto flow = replyFlow(chunk->id)) offerBodyPiece(*flow, chunk->id, chunk->bytes);
}

void Publisher::offerBodyPiece(ReplyFlow& flow, std::string_view id, std::string_view bytes) {
  if (!flow.bodyExpected()) return;
  if (!flow.offerBody(bytes))
    say("Request {}: the server sent more of its body than the window allows; the body is cut short",
        shown(id, 64));
}

void Publisher::onRequestEnd(const boost::json::object& msg) {
  auto end = wire::decodeRequestEnd(msg);
  if (!end) return;
  if (auto flow = replyFlow(end->id); flow && flow->bodyExpected()) flow->endBody(end->aborted);
}

void Publisher::onRequestCancel(const boost::json::object& msg) {
  const auto id = wire::decodeRequestCancel(msg);
  if (!id) return;
  std::shared_ptr<ReplyFlow> reply;
  {
    std::lock_guard lock(mu_);
    if (auto it = replies_.find(*id); it != replies_.end()) {
      reply = it->second;
      replies_.erase(it);
    }
  }
  if (reply) reply->cancel();
}

void Publisher::cancelReplies() {
  std::unordered_map<std::string, std::shared_ptr<ReplyFlow>> replies;
  {
    std::lock_guard lock(mu_);
    replies.swap(replies_);
  }
  // Their connection is gone: no credit will come, and nothing they send
  // would arrive.
  for (auto& [id, flow] : replies) flow->cancel();
}

void Publisher::announceServices(const wire::TcpRegistered& reg) const {
  for (const auto& want : opts_.tcp) {
    auto got = std::find_if(reg.services.begin(), reg.services.end(),
                            [&](const auto& s) { return s.localPort == want.localPort; });
    if (got == reg.services.end()) {
      say("  TCP port {}: the server gave it no public port (none free?)", want.localPort);
      continue;
    }
    const bool shared = got->routing == wire::kRoutingSubdomain && !reg.subdomainHost.empty();
    const std::string host = shared ? reg.subdomainHost : opts_.server.host;
    // A tunnel with a subdomain asked for the shared port of the same
    // number; the server says why it could not have it in its own log.
    const bool fellBack = !shared && !reg.subdomainHost.empty();
    say("  TCP {}: {} -> {}{}", got->name, HostPort{host, static_cast<uint16_t>(got->publicPort)}.text(),
        HostPort{opts_.tcpHost(), static_cast<uint16_t>(got->localPort)}.text(),
        fellBack ? fmt::format(" (shared port {} not available; the server log says why)", got->localPort)
                 : std::string());
  }
}

awaitable<void> Publisher::onFrame(const std::shared_ptr<WsClient>& ws, std::string_view bytes) {
  const auto frame = wire::parseFrame(bytes);
  if (!frame) co_return;
  std::shared_ptr<StreamPump> pump;
  bool tooMuch = false;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(std::string(frame->streamId));
    if (it != streams_.end()) {
      auto& entry = it->second;
      pump = entry.pump;
      if (!pump && !entry.cancelled && ws->earlyData()) {
        // The stream's first bytes, sent with its open: held until the
        // local connection is made, up to what the stream would hold then.
        tooMuch = entry.early.size() + frame->payload.size() > StreamPump::queueBytes(flowWindowsOf(*ws));
        if (tooMuch) {
          entry.cancelled = true;
          std::string().swap(entry.early);
        } else {
          entry.early.append(frame->payload);
        }
      }
    }
  }
  if (tooMuch) {
    say("Stream {} sent more than it may before it is open, ending it", shown(frame->streamId, 64));
    sendSoon(ws, wire::encodeTcpClose(frame->streamId));
    co_return;
  }
  if (!pump && ws->requestFrames()) {
    // A piece of a request's body, where the server agreed.
    if (auto flow = replyFlow(std::string(frame->streamId))) {
      offerBodyPiece(*flow, frame->streamId, frame->payload);
      co_return;
    }
  }
  if (!pump) {
    // A message of a public WebSocket session, where the server agreed.
    if (!ws->wsFrames()) co_return;
    auto message = wire::parseWsFrameMessage(frame->payload);
    if (!message) co_return;
    if (auto session = wsSession(std::string(frame->streamId))) {
      // Named first: GCC 12 may destroy a temporary made inside a co_await twice.
      std::string data(message->data);
      co_await session->deliver(message->msgType, std::move(data));
    }
    co_return;  // or a stream that ended, never opened, or is not open yet
  }
  co_await pump->deliver(frame->payload);
}

void Publisher::openStream(const std::shared_ptr<WsClient>& ws, wire::TcpOpen open) {
  const auto port = static_cast<uint16_t>(open.localPort);
  if (open.streamId.size() > kMaxStreamIdBytes) {
    // No frame could name it; the server cannot have meant it.
    say("Ignored a stream to local port {} with an id of {} bytes", port, open.streamId.size());
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (streams_.contains(open.streamId)) {
      // Closing it would end the stream already running under that id.
      say("Ignored a second stream {} to local port {}", shown(open.streamId, 64), port);
      return;
    }
    if (streams_.size() >= kMaxStreams) {
      say("Refused a stream to local port {}: {} streams are open already", port, kMaxStreams);
      sendSoon(ws, wire::encodeTcpClose(open.streamId));
      return;
    }
  }
  if (!opts_.mayOpen(port)) {
    say("Refused a stream to local port {}: it is not published with --tcp nor allowed with "
        "--allow-port",
        port);
    sendSoon(ws, wire::encodeTcpClose(open.streamId));
    return;
  }
  {
    std::lock_guard lock(mu_);
    streams_[open.streamId] = StreamEntry{};
  }
  spawnGuarded(connectionStrand(ex_), connectStream(ws, std::move(open)), "Opening a stream");
}

awaitable<void> Publisher::connectStream(std::shared_ptr<WsClient> ws, wire::TcpOpen open) {
  auto self = shared_from_this();
  const auto port = static_cast<uint16_t>(open.localPort);
  auto conn = co_await connectLocal(opts_.tcpHost(), port, kLocalConnectLimit);
  if (!conn.error.empty()) {
    say("Cannot open a stream to local port {}: {}", port, conn.error);
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(open.streamId);
      if (it != streams_.end() && !it->second.pump) streams_.erase(it);
    }
    const std::string close = wire::encodeTcpClose(open.streamId);
    co_await ws->write(false, close);
    co_return;
  }
  std::weak_ptr<Publisher> weak = self;
  auto onDone = [weak](StreamPump& pump) {
    if (auto p = weak.lock()) p->streamDone(pump.streamId(), &pump);
  };
  auto pump = std::make_shared<StreamPump>(socketEnd(std::move(conn.socket)), ws, open.streamId,
                                           wire::encodeTcpClose(open.streamId), onDone, flowWindowsOf(*ws),
                                           ws->halfClose() ? wire::encodeTcpShutdown(open.streamId) : "");
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(open.streamId);
    if (it == streams_.end() || it->second.cancelled || it->second.pump || ws_ != ws) {
      if (it != streams_.end() && !it->second.pump) streams_.erase(it);
      pump->abort();
      co_return;
    }
    it->second.pump = pump;
    // Written before anything that comes after it, which may be delivered
    // as soon as the lock is let go.
    if (!it->second.early.empty()) pump->preload(std::exchange(it->second.early, {}));
  }
  const std::string opened = wire::encodeTcpOpened(open.streamId);
  co_await ws->write(false, opened);
  pump->start();
}

void Publisher::closeStream(const std::string& streamId) {
  if (auto session = wsSession(streamId)) {
    session->finish();
    return;
  }
  std::shared_ptr<StreamPump> pump;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(streamId);
    if (it == streams_.end()) return;
    if (!it->second.pump) {
      it->second.cancelled = true;
      return;
    }
    pump = it->second.pump;
  }
  pump->finish();
}

void Publisher::shutdownStream(const std::string& streamId) {
  std::shared_ptr<StreamPump> pump;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(streamId);
    if (it == streams_.end() || !it->second.pump) return;
    pump = it->second.pump;
  }
  pump->finishIncoming();
}

void Publisher::streamDone(const std::string& streamId, const StreamPump* pump) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(streamId);
  if (it != streams_.end() && it->second.pump.get() == pump) streams_.erase(it);
}

void Publisher::abortStreams() {
  std::unordered_map<std::string, StreamEntry> streams;
  {
    std::lock_guard lock(mu_);
    streams.swap(streams_);
  }
  for (auto& [id, entry] : streams)
    if (entry.pump) entry.pump->abort();
  std::unordered_map<std::string, std::shared_ptr<LocalWsSession>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(wsSessions_);
  }
  for (auto& [id, session] : sessions) session->abort();
}

void Publisher::sendSoon(const std::shared_ptr<WsClient>& ws, std::string text) {
  auto send = [](std::shared_ptr<WsClient> ws, std::string text) -> awaitable<void> {
    co_await ws->write(false, text);
  };
  spawnGuarded(ws->executor(), send(ws, std::move(text)), "Sending a message");
}

}  // namespace tunnel::client

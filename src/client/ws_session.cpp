#include "client/ws_session.h"

#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>

#include "client/console.h"
#include "client/guarded_spawn.h"
#include "client/local_end.h"
#include "wire/body_messages.h"
#include "wire/flow_messages.h"
#include "util/ascii.h"

namespace tunnel::client {
namespace {

namespace websocket = beast::websocket;

// Applied to the TCP connect and again to the handshake, so reaching a slow app can take nearly
// twice this.
constexpr auto kOpenLimit = std::chrono::seconds(10);
// What the server takes in one ws_data message from a client without flow
// control; with it, a message must fit the server's window whole.
constexpr size_t kPlainMessageLimit = 16 * 1024 * 1024;
constexpr size_t kPlainQueueMessages = 64;
// An empty message weighs nothing against the byte window, so the number of messages has a bound
// of its own.
constexpr size_t kFlowQueueMessages = 4096;

// Headers of the visitor's handshake that belong to that connection (or to
// the handshake Beast makes itself) and must not reach the app's.
bool handshakeHeader(std::string_view lowerName) {
  static constexpr std::string_view kNames[] = {
      "host", "upgrade", "connection", "keep-alive", "te", "trailer", "transfer-encoding",
      "content-length", "proxy-connection", "http2-settings", "sec-websocket-key", "sec-websocket-version",
      "sec-websocket-extensions",
      // The server grants the visitor no subprotocol, so the app must not
      // pick one either.
      "sec-websocket-protocol"};
  // The comparison is exact, so the caller must lower-case the name first, as run() does with
  // asciiLower().
  return std::find(std::begin(kNames), std::end(kNames), lowerName) != std::end(kNames);
}

// Refuses control bytes other than tab, so that a CR or LF in a value cannot start a new header
// line. The cast matters where char is signed: the UTF-8 byte 0xC3 would be negative there, count
// as less than 0x20 and be refused.
bool fieldSafe(std::string_view s) {
  return s.size() <= 8192 && std::none_of(s.begin(), s.end(), [](char c) {
           const auto b = static_cast<unsigned char>(c);
           return (b < 0x20 && b != '\t') || b == 0x7F;
         });
}

bool tokenSafe(std::string_view s) { return s.size() <= 256 && isToken(s); }

}  // namespace

// Defined here to keep Beast's websocket templates out of the header. It is made only after the
// TCP connect succeeded, so local_ is null until then and end() has to test it.
struct LocalWsSession::Local {
  explicit Local(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<beast::tcp_stream> ws;
};

LocalWsSession::LocalWsSession(net::any_io_executor strand, std::shared_ptr<WsClient> control,
                               wire::WsUpgrade upgrade, HostPort app, std::optional<FlowWindows> flow,
                               std::function<void(const LocalWsSession&)> onDone)
    : strand_(std::move(strand)),
      control_(std::move(control)),
      upgrade_(std::move(upgrade)),
      app_(std::move(app)),
      flow_(flow),
      onDone_(std::move(onDone)),
      toApp_(flow ? kFlowQueueMessages : kPlainQueueMessages, flow ? flow->receive : StreamPump::kPlainQueueBytes,
             !flow) {
  // flow->receive bounds what the server may queue for the app, flow->send is the credit for the
  // other way. Without flow control credit_ stays null, and its users test for that.
  if (flow_) credit_ = std::make_unique<CreditGate>(flow_->send);
}

// Must stay in this file: unique_ptr<Local> can only be destroyed where Local is a complete type.
LocalWsSession::~LocalWsSession() = default;

// The session must already be owned by a shared_ptr, because run() calls shared_from_this().
void LocalWsSession::start() {
  spawnGuarded(strand_, run(), "A WebSocket session");
}

awaitable<void> LocalWsSession::run() {
  auto self = shared_from_this();
  const std::string& id = upgrade_.streamId;
  const std::string url = upgrade_.url.front() == '/' ? upgrade_.url : "/" + upgrade_.url;
  auto giveUp = [&](std::string_view why) -> awaitable<void> {
    say("WebSocket session {}: {}", shown(url), why);
    if (!serverEnded_.exchange(true)) co_await control_->write(false, wire::encodeTcpClose(id));
    if (onDone_) std::exchange(onDone_, nullptr)(*this);
  };
  if (!fieldSafe(url) || url.find(' ') != std::string::npos) {
    co_await giveUp("the target contains bytes HTTP does not allow there");
    co_return;
  }
  auto conn = co_await connectLocal(app_.host, app_.port, kOpenLimit);
  if (!conn.error.empty()) {
    co_await giveUp(fmt::format("cannot reach the local app at {}: {}", app_.text(), conn.error));
    co_return;
  }
  local_ = std::make_unique<Local>(std::move(conn.socket));
  auto& ws = local_->ws;
  ws.read_message_max(flow_ ? flow_->send : kPlainMessageLimit);
  // Whole messages in one frame each, masked through a buffer that fills a
  // socket write: Beast's defaults cut a message into 4 KiB frames, each a
  // write of its own.
  ws.write_buffer_bytes(kMaskedWriteBytes);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  const std::string proto = upgrade_.routingMode == "subdomain" ? "https" : "http";
  ws.set_option(websocket::stream_base::decorator([this, proto](websocket::request_type& req) {
    for (const auto& [name, value] : upgrade_.headers) {
      if (handshakeHeader(asciiLower(name)) || !tokenSafe(name) || !fieldSafe(value)) continue;
      req.set(name, value);
    }
    if (!upgrade_.host.empty() && fieldSafe(upgrade_.host)) req.set("X-Forwarded-Host", upgrade_.host);
    req.set("X-Forwarded-Proto", proto);
  }));
  beast::get_lowest_layer(ws).expires_after(kOpenLimit);
  auto [ec] = co_await ws.async_handshake(app_.text(), url, as_tuple_awaitable);
  beast::get_lowest_layer(ws).expires_never();
  if (ec) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_await giveUp(fmt::format("the local app at {} did not take the WebSocket upgrade: {}", app_.text(),
                                ec.message()));
    co_return;
  }
  if (serverEnded_) {
    // The server gave the session up while the app was being reached.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    if (onDone_) std::exchange(onDone_, nullptr)(*this);
    co_return;
  }
  if (co_await control_->write(false, wire::encodeTcpOpened(id))) serverEnded_ = true;
  running_ = 2;
  spawnGuarded(strand_, appToServer(), "A WebSocket session");
  spawnGuarded(strand_, serverToApp(), "A WebSocket session");
}

awaitable<void> LocalWsSession::appToServer() {
  auto self = shared_from_this();
  const std::string& id = upgrade_.streamId;
  const std::string textHeader = wire::wsFrameHeader(id, wire::kWsText);
  const std::string binaryHeader = wire::wsFrameHeader(id, wire::kWsBinary);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await local_->ws.async_read(buffer, as_tuple_awaitable);
    if (ec || serverEnded_) break;
    const auto data = buffer.data();
    const std::string_view payload(static_cast<const char*>(data.data()), data.size());
    // A whole message needs the server's credit for all of it (the app's
    // messages are bounded by the server's window above).
    bool granted = true;
    for (uint64_t left = payload.size(); credit_ && left > 0 && granted;) {
      const uint64_t got = co_await credit_->acquire(left);
      granted = got > 0;
      left -= got;
    }
    if (!granted || serverEnded_) break;
    const bool binary = local_->ws.got_binary();
    boost::system::error_code sendError;
    if (control_->wsFrames()) {
      // The message leaves from the read buffer, behind a header of its own.
      sendError = co_await control_->write(true, binary ? binaryHeader : textHeader, payload);
    } else {
      const std::string msg = wire::encodeWsData(id, binary ? wire::kWsBinary : wire::kWsText, payload);
      sendError = co_await control_->write(false, msg);
    }
    if (sendError) {
      serverEnded_ = true;  // nobody is left to tell
      break;
    }
  }
  end(true);
  directionDone();
}

awaitable<void> LocalWsSession::serverToApp() {
  auto self = shared_from_this();
  std::optional<WindowReturn> returns;
  if (flow_) returns.emplace(flow_->receive);
  bool drained = false;
  for (;;) {
    Message msg;
    const auto got = co_await toApp_.pop(msg);
    if (got != QueueStatus::kItem) {
      // True only after finish(): the queue was closed and emptied. When end() aborted it, the app
      // gets no orderly close.
      drained = got == QueueStatus::kClosed && !toApp_.aborted();
      break;
    }
    // The setting stays on the stream until changed, so it is made for each message to keep its
    // frame type.
    local_->ws.binary(msg.binary);
    auto [ec, n] = co_await local_->ws.async_write(net::buffer(msg.data), as_tuple_awaitable);
    if (ec) break;
    // The window is given back only for bytes the app's socket has taken, so a slow app slows the
    // server down. A grant of zero means there is nothing to announce yet.
    if (returns) {
      if (const uint64_t grant = returns->written(msg.data.size())) {
        const std::string update = wire::encodeWindowUpdate(upgrade_.streamId, grant);
        co_await control_->write(false, update);
      }
    }
  }
  if (drained && local_->ws.is_open()) {
    // The server's end after the last message: a proper close, which also
    // ends the other direction's read.
    auto [ec] = co_await local_->ws.async_close(websocket::close_code::normal, as_tuple_awaitable);
    // Without a completed close handshake the other direction's read might go on waiting; closing
    // the socket ends it.
    if (ec) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(local_->ws).socket().close(ignored);
    }
  } else {
    // Passing false loses no tcp_close: end() closes the socket and the credit gate, which stops
    // appToServer(), and its own end(true) tells the server if that is still owed.
    end(false);
  }
  directionDone();
}

awaitable<void> LocalWsSession::deliver(int64_t msgType, std::string data) {
  // A message of any other type is dropped and the session goes on.
  if (msgType != wire::kWsText && msgType != wire::kWsBinary) co_return;
  // Taken before the data is moved away on the next line.
  const size_t size = data.size();
  Message msg{msgType == wire::kWsBinary, std::move(data)};
  if (flow_) {
    // The server knows the window, so a full queue means it broke the agreement; waiting here
    // would only hide that. end() is posted because it must run on the session's strand, while the
    // caller is the control channel's reader.
    if (toApp_.tryPush(std::move(msg), size) == BoundedQueue<Message>::Push::kFull) {
      say("WebSocket session {}: the server sent beyond its window, ending it", shown(upgrade_.url));
      net::post(strand_, [self = shared_from_this()] { self->end(true); });
    }
    co_return;
  }
  // Without flow control this wait is the only brake on the server. It holds up the caller too,
  // hence the stall limit.
  const auto pushed = co_await toApp_.push(std::move(msg), size, StreamPump::kStallLimit);
  if (pushed == BoundedQueue<Message>::Push::kStalled) {
    say("WebSocket session {}: the local app took nothing for {}s, ending it", shown(upgrade_.url),
        std::chrono::duration_cast<std::chrono::seconds>(StreamPump::kStallLimit).count());
    net::post(strand_, [self = shared_from_this()] { self->end(true); });
  }
}

void LocalWsSession::grant(uint64_t bytes) {
  if (credit_) credit_->grant(bytes);
}

void LocalWsSession::finish() {
  // Set before the queue and the gate are closed, so that a direction woken by them already sees
  // that no tcp_close is owed.
  serverEnded_ = true;
  // close() and not abort(): serverToApp() still pops what is queued before it sees the end.
  toApp_.close();
  if (credit_) credit_->close();
}

void LocalWsSession::abort() {
  // Set at once rather than in the posted handler, so that no direction tries a tcp_close on the
  // lost connection in between.
  serverEnded_ = true;
  net::post(strand_, [self = shared_from_this()] { self->end(false); });
}

// On the strand. Ends both directions; the server hears of it with
// tcp_close unless it ended the session itself.
void LocalWsSession::end(bool tellServer) {
  // The queue, the credit gate and the socket are the three places where a direction can wait;
  // each must be released or that coroutine would never finish. Repeated calls do no harm.
  toApp_.abort();
  if (credit_) credit_->close();
  if (local_) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(local_->ws).socket().close(ignored);
  }
  if (tellServer && !serverEnded_.exchange(true)) {
    // The connection and the text are parameters, not captures: a coroutine keeps its parameters
    // in its own frame, whereas captures would die with this lambda when end() returns.
    auto tell = [](std::shared_ptr<WsClient> ws, std::string text) -> awaitable<void> {
      co_await ws->write(false, text);
    };
    spawnGuarded(control_->executor(), tell(control_, wire::encodeTcpClose(upgrade_.streamId)),
                 "Ending a WebSocket session");
  }
}

void LocalWsSession::directionDone() {
  // A plain int is enough because both directions run on the strand.
  if (--running_ > 0) return;
  if (onDone_) std::exchange(onDone_, nullptr)(*this);
}

}  // namespace tunnel::client

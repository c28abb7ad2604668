#include "client/visitor.h"

#include <boost/asio/post.hpp>

#include "client/backoff.h"
#include "client/console.h"
#include "client/guarded_spawn.h"
#include "client/local_end.h"
#include "wire/flow_messages.h"

namespace tunnel::client {
namespace {

// Applies to each step of opening in turn: name lookup, TCP connect and WebSocket handshake get 15
// s each, so one attempt can take up to 45 s.
constexpr auto kHandshakeLimit = std::chrono::seconds(15);
// Half of the 60 s idle limit in ws_client.cpp, so a quiet connection still sees a ping and its
// answer in time.
constexpr auto kKeepAliveInterval = std::chrono::seconds(30);
constexpr auto kCloseLimit = std::chrono::seconds(1);
// The server waits 15 s for the published side to open the stream.
constexpr auto kAnswerLimit = std::chrono::seconds(20);
// A local connection made while the WebSocket is being (re)opened waits
// this long for it, in steps.
constexpr auto kWaitForServerStep = std::chrono::milliseconds(200);
constexpr int kWaitForServerSteps = 50;
constexpr auto kEarlyFrameLife = std::chrono::seconds(30);
constexpr size_t kEarlyLimitBytes = 4 * 1024 * 1024;
// What an early frame costs beyond its payload (its entry, the id, the
// string), counted so that a flood of empty frames is bounded too.
constexpr size_t kEarlyFrameOverhead = 128;
// The data frame header keeps a stream id in one length byte.
constexpr size_t kMaxStreamIdBytes = 255;
constexpr uint16_t kNormalClose = 1000;
// Waiting for something that has no time limit of its own, in slices.
constexpr auto kLongWait = std::chrono::hours(1);

std::string targetText(const VisitTarget& t) {
  return fmt::format("{}:{}", t.subdomain.empty() ? t.tunnelCode : t.subdomain, t.port);
}

// A frame of 1000 bytes counts as 1128, and an empty one as 128, so at most 32768 empty frames fit
// into the 4 MiB limit. Adding and removing must both use this sum, or earlyBytes_ drifts.
size_t earlyCost(std::string_view payload) { return payload.size() + kEarlyFrameOverhead; }

// Waits for the next item of a queue that has no deadline.
awaitable<void> waitFor(AsyncQueue<bool>& queue) {
  // The item's value does not matter, only that one came. A timeout just starts the next slice;
  // any other status ends the wait.
  bool item = false;
  while (co_await queue.receive(item, kLongWait) == QueueStatus::kTimeout) {
  }
}

}  // namespace

Visitor::Visitor(net::any_io_executor ex, VisitOptions options)
    : ex_(ex), control_(connectionStrand(ex)), pause_(control_), opts_(std::move(options)) {}

void Visitor::stop() {
  std::shared_ptr<WsClient> ws;
  std::shared_ptr<tcp::acceptor> acceptor;
  {
    // The pointers are copied under the lock and used after it. Setting stopping_ in the same step
    // means a connection or acceptor that is not stored yet is caught by the check its own
    // coroutine makes before storing it.
    std::lock_guard lock(mu_);
    stopping_ = true;
    ws = ws_;
    acceptor = acceptor_;
  }
  pause_.stop();
  if (ws) spawnGuarded(ws->executor(), ws->close(kNormalClose, kCloseLimit), "Closing the connection");
  if (acceptor) {
    // stop() may run on any thread, while the acceptor is in use on its own strand, so the close
    // is posted there. The pending accept then fails and acceptLoop() finds the acceptor closed.
    net::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
  // Nothing else may be waiting: a --stdio run that has not opened its
  // stream yet ends here.
  streamsDone_->offer(true);
}

awaitable<int> Visitor::run() {
  int status = 0;
  if (opts_.stdio) {
    status = co_await net::co_spawn(control_, runStdio(), use_awaitable);
  } else {
    status = co_await net::co_spawn(control_, runListening(), use_awaitable);
  }
  co_return status;
}

awaitable<bool> Visitor::connect(bool& fatal, std::string& reason) {
  auto opened = co_await WsClient::open(ex_, opts_.server, visitorTarget(opts_.server, opts_.key),
                                        kHandshakeLimit, kVisitorMessageLimit, wire::kDefaultWindow,
                                        {.early = true, .halfClose = true});
  if (!opened.client) {
    fatal = opened.httpStatus == 401 || opened.httpStatus == 403;
    reason = fatal ? "The server refused the key (" + opened.error +
                         "). Check --key: it must be the key of the tunnel you want to reach."
                   : "Cannot connect to " + opts_.server.hostHeader() + ": " + opened.error;
    co_return false;
  }
  auto ws = opened.client;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      ws->closeNetwork();
      co_return false;
    }
    ws_ = ws;
    welcomed_ = false;
    lost_ = false;
  }
  // Standard error belongs to whoever runs ssh over --stdio.
  if (ws->flow() && !opts_.stdio)
    say("Flow control is on: the server takes up to {} KiB per stream before it asks for more.",
        *ws->flowWindow() / 1024);
  ws->startKeepAlive(kKeepAliveInterval);
  spawnGuarded(ws->executor(), readLoop(ws), "Reading from the server");
  co_return true;
}

awaitable<int> Visitor::runStdio() {
  auto self = shared_from_this();
  bool fatal = false;
  std::string reason;
  if (!co_await connect(fatal, reason)) {
    if (!reason.empty()) say("{}", reason);
    co_return reason.empty() ? 0 : 1;
  }
  std::string error;
  auto local = stdioEnd(connectionStrand(ex_), error);
  if (!local) {
    say("{}", error);
    co_return 1;
  }
  const std::string refused = co_await request(std::move(local));
  if (!refused.empty()) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) co_return 0;
    }
    say("Cannot reach {}: {}", targetText(opts_.target), refused);
    co_return 1;
  }
  co_await waitFor(*streamsDone_);
  std::shared_ptr<WsClient> ws;
  bool lost = false;
  {
    std::lock_guard lock(mu_);
    ws = ws_;
    // Read before the close below: the read loop sets lost_ however the connection ends, so our
    // own close would otherwise count as a loss.
    lost = lost_ && !stopping_;
  }
  if (ws) co_await ws->close(kNormalClose, kCloseLimit);
  if (lost) {
    say("Lost the connection to the server; the stream ended.");
    co_return 1;
  }
  co_return 0;
}

awaitable<int> Visitor::runListening() {
  auto self = shared_from_this();
  auto acceptor = std::make_shared<tcp::acceptor>(connectionStrand(ex_));
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  {
    tcp::resolver resolver(ex_);
    // Only the first address found is used. Each step below runs only if ec is still clear, so the
    // message reports the first failure.
    auto results = resolver.resolve(opts_.listen.host, std::to_string(opts_.listen.port), ec);
    if (!ec) endpoint = *results.begin();
  }
  if (!ec) acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    say("Cannot listen on {}: {}", opts_.listen.text(), ec.message());
    co_return 1;
  }
  {
    std::lock_guard lock(mu_);
    if (stopping_) co_return 0;
    acceptor_ = acceptor;
  }
  // Asked back from the system, so that listening on port 0 shows the port really chosen.
  const auto bound = acceptor->local_endpoint(ec);
  say("Listening on {}; connections there are carried to {} through {}",
      HostPort{bound.address().to_string(), bound.port()}.text(), targetText(opts_.target),
      opts_.server.hostHeader());
  spawnGuarded(acceptor->get_executor(), acceptLoop(acceptor), "Accepting local connections");

  unsigned attempt = 0;
  for (;;) {
    bool fatal = false;
    std::string reason;
    const bool connected = co_await connect(fatal, reason);
    if (connected) {
      co_await waitFor(*sessionEnded_);
      std::lock_guard lock(mu_);
      // Only a session the server welcomed resets the back-off. After three failed attempts the
      // next delay is that of attempt 3; a connection that drops before its welcome leaves the
      // count growing.
      if (welcomed_) attempt = 0;
      reason = "Lost the connection to the server";
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    if (fatal) {
      say("{}", reason);
      // Closes the acceptor too, which ends acceptLoop(), and lets connections waiting in carry()
      // give up.
      stop();
      co_return 1;
    }
    const auto delay = nextReconnectDelay(attempt++);
    say("{}; reconnecting in {}", reason, secondsText(delay));
    if (!co_await pause_.wait(delay)) break;
  }
  say("Stopped.");
  co_return 0;
}

awaitable<void> Visitor::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  auto self = shared_from_this();
  net::steady_timer pause(acceptor->get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(connectionStrand(ex_), as_tuple_awaitable);
    if (ec) {
      if (!acceptor->is_open()) break;
      // Out of descriptors and the like: give the system a moment.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(as_tuple_awaitable);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    spawnGuarded(ex, carry(std::move(socket)), "Carrying a local connection");
  }
}

awaitable<void> Visitor::carry(tcp::socket socket) {
  auto self = shared_from_this();
  net::steady_timer step(socket.get_executor());
  // At most 50 steps of 200 ms, so a connection accepted during a reconnect waits about 10 s. If
  // there is still no WebSocket then, request() refuses it.
  for (int i = 0; i < kWaitForServerSteps; ++i) {
    {
      std::lock_guard lock(mu_);
      if (ws_ || stopping_) break;
    }
    step.expires_after(kWaitForServerStep);
    co_await step.async_wait(as_tuple_awaitable);
  }
  boost::system::error_code ec;
  // The peer's address has to be read before the socket is moved into request().
  const auto peer = socket.remote_endpoint(ec);
  const std::string from = ec ? "a local program" : HostPort{peer.address().to_string(), peer.port()}.text();
  const std::string refused = co_await request(socketEnd(std::move(socket)));
  if (!refused.empty()) say("Connection from {} not carried to {}: {}", from, targetText(opts_.target), refused);
}

awaitable<std::string> Visitor::request(std::unique_ptr<LocalEnd> local) {
  std::shared_ptr<WsClient> ws;
  {
    std::lock_guard lock(mu_);
    if (stopping_) co_return "moleway is stopping";
    if (!ws_) co_return "not connected to the server";
    ws = ws_;
  }
  // A server that agreed takes what the local program has sent by now with
  // the request, and passes it on with the stream's open: it reaches the
  // service a round trip of the tunnel sooner than after the stream is
  // ready. Only what is already here goes; a program that waits for the
  // service to speak first is not waited for.
  std::string early;
  if (ws->earlyData()) {
    early.resize(wire::kMaxVisitorEarlyBytes);
    early.resize(local->takeArrived(early.data(), early.size()));
  }
  std::string seq;
  auto outcome = std::make_shared<AsyncQueue<std::string>>(1);
  {
    std::lock_guard lock(mu_);
    seq = std::to_string(++nextSeq_);
    pending_[seq] = Pending{std::move(local), outcome};
  }
  const std::string msg = wire::encodeConnectRequest(opts_.target.subdomain, opts_.target.tunnelCode,
                                                     opts_.target.port, seq, early);
  if (co_await ws->write(false, msg)) {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(seq); it != pending_.end()) dropPending(it);
    co_return "the connection to the server was lost";
  }
  std::string answer;
  if (co_await outcome->receive(answer, kAnswerLimit) != QueueStatus::kTimeout) co_return answer;
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(seq); it != pending_.end()) {
      dropPending(it);
      co_return "no answer from the server within 20 seconds";
    }
  }
  // The answer came just as the time ran out; it is being handled.
  if (co_await outcome->receive(answer, kAnswerLimit) != QueueStatus::kTimeout) co_return answer;
  co_return "no answer from the server within 20 seconds";
}

awaitable<void> Visitor::readLoop(std::shared_ptr<WsClient> ws) {
  auto self = shared_from_this();
  beast::flat_buffer buffer;
  for (;;) {
    bool binary = false;
    auto ec = co_await ws->read(buffer, binary);
    if (ec) break;
    const auto data = buffer.data();
    // Points into the buffer, which the next read clears, so handlers must copy what they keep.
    // Each message is handled to its end before the next is read, which keeps the frames of a
    // stream in order.
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    // One message that could not be handled costs that message, not the
    // connection and every stream on it.
    std::string failure;
    try {
      if (binary) {
        co_await onFrame(bytes);
      } else {
        co_await onText(ws, bytes);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) say("Ignored a message from the server that could not be handled: {}", failure);
  }
  {
    // Set before connectionLost() ends the streams, because that wakes runStdio(), which then
    // looks at lost_.
    std::lock_guard lock(mu_);
    if (ws_ == ws) ws_.reset();
    lost_ = true;
  }
  ws->closeNetwork();
  connectionLost();
  // Comes last: it lets runListening() connect again, and by then the maps hold nothing of the old
  // session that could be mixed with the new one.
  sessionEnded_->offer(true);
}

void Visitor::connectionLost() {
  std::unordered_map<std::string, Pending> pending;
  std::unordered_map<std::string, std::shared_ptr<StreamPump>> streams;
  {
    // Emptied under the lock but notified after it, since a pump's onDone takes mu_ itself. Local
    // ends still waiting are destroyed with the swapped-out map.
    std::lock_guard lock(mu_);
    pending.swap(pending_);
    streams.swap(streams_);
    early_.clear();
    earlyBytes_ = 0;
  }
  for (auto& [seq, p] : pending) p.outcome->offer("the connection to the server was lost");
  for (auto& [id, pump] : streams) pump->abort();
}

awaitable<void> Visitor::onText(const std::shared_ptr<WsClient>& ws, std::string_view text) {
  auto msg = wire::parseMessage(text);
  if (!msg) co_return;
  const std::string_view type = wire::messageType(*msg);
  if (type == wire::kTypeConnectWelcome) {
    {
      std::lock_guard lock(mu_);
      welcomed_ = true;
    }
    // Standard error is the terminal of whoever runs ssh over --stdio:
    // stay quiet there.
    if (!opts_.stdio) say("Connected to the server.");
  } else if (type == wire::kTypeConnectReady || (type == wire::kTypeConnectPending && ws->earlyData())) {
    if (auto opened = wire::decodeConnectReady(*msg))
      co_await onStreamOpened(ws, *opened, type == wire::kTypeConnectReady);
  } else if (type == wire::kTypeConnectError) {
    const auto error = wire::decodeConnectError(*msg);
    if (!error) co_return;
    std::shared_ptr<AsyncQueue<std::string>> outcome;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(error->reqSeq);
      if (it == pending_.end()) co_return;
      outcome = it->second.outcome;
      dropPending(it);  // closes the local connection
    }
    outcome->offer(error->message.empty() ? "refused by the server" : error->message);
  } else if (type == wire::kTypeWindowUpdate) {
    if (!ws->flow()) co_return;
    const auto update = wire::decodeWindowUpdate(*msg);
    if (!update) co_return;
    if (auto pump = streamPump(update->id)) pump->grant(update->bytes);
  } else if (type == wire::kTypeConnectClose) {
    const auto close = wire::decodeConnectClose(*msg);
    if (!close) co_return;
    if (auto pump = streamPump(close->streamId)) pump->finish();
  } else if (type == wire::kTypeTcpShutdown) {
    if (!ws->halfClose()) co_return;
    if (auto pump = streamPump(wire::decodeTcpShutdown(*msg)->streamId)) pump->finishIncoming();
  }
}

void Visitor::dropPending(std::unordered_map<std::string, Pending>::iterator it) {
  // Aborted on its own strand; its end takes it out of streams_.
  if (auto pump = it->second.pump) net::post(ex_, [pump] { pump->abort(); });
  pending_.erase(it);
}

awaitable<void> Visitor::onStreamOpened(const std::shared_ptr<WsClient>& ws, const wire::ConnectReady& opened,
                                        bool confirmed) {
  Pending p;
  std::shared_ptr<StreamPump> pump;
  std::vector<std::string> early;
  // No frame could name a longer id, and a second stream under a live id
  // would take the first one's frames.
  std::string unusable;
  bool fresh = false;  // started by this message
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(opened.reqSeq);
    if (it != pending_.end() && it->second.pump) {
      // Started at connect_pending: the answer only confirms it.
      pump = it->second.pump;
      if (!confirmed) co_return;
      if (opened.streamId != pump->streamId()) unusable = "the server named the stream with another id than before";
      p.outcome = it->second.outcome;
      if (unusable.empty()) {
        pending_.erase(it);
      } else {
        dropPending(it);
      }
    } else {
      if (opened.streamId.size() > kMaxStreamIdBytes) {
        unusable = fmt::format("the server named the stream with an id of {} bytes", opened.streamId.size());
      } else if (streams_.contains(opened.streamId)) {
        unusable = "the server named the stream with the id of another one";
      }
      if (it != pending_.end()) {
        p.local = std::move(it->second.local);
        p.outcome = it->second.outcome;
        if (confirmed || !unusable.empty()) pending_.erase(it);
      }
      if (unusable.empty() && p.local) {
        std::weak_ptr<Visitor> weak = shared_from_this();
        auto onDone = [weak](StreamPump& done) {
          auto self = weak.lock();
          if (!self) return;
          {
            std::lock_guard lock(self->mu_);
            auto found = self->streams_.find(done.streamId());
            if (found != self->streams_.end() && found->second.get() == &done) self->streams_.erase(found);
          }
          if (self->opts_.stdio) self->streamsDone_->offer(true);
        };
        pump = std::make_shared<StreamPump>(std::move(p.local), ws, opened.streamId,
                                            wire::encodeConnectClose(opened.streamId, ""), onDone,
                                            flowWindowsOf(*ws),
                                            ws->halfClose() ? wire::encodeTcpShutdown(opened.streamId) : "");
        fresh = true;
        streams_[opened.streamId] = pump;
        if (!confirmed) it->second.pump = pump;
        if (auto e = early_.find(opened.streamId); e != early_.end()) {
          early = std::move(e->second.frames);
          for (const auto& f : early) earlyBytes_ -= earlyCost(f);
          early_.erase(e);
        }
      }
    }
  }
  if (!unusable.empty()) {
    if (p.outcome) p.outcome->offer(unusable);
    co_return;
  }
  if (!pump) {
    // Its requester gave up waiting: free the stream on the far side.
    const std::string close = wire::encodeConnectClose(opened.streamId, "");
    co_await ws->write(false, close);
    co_return;
  }
  if (fresh) {
    for (auto& frame : early) co_await pump->deliver(frame);
    pump->start();
  }
  if (confirmed) p.outcome->offer("");
}

std::shared_ptr<StreamPump> Visitor::streamPump(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

awaitable<void> Visitor::onFrame(std::string_view bytes) {
  const auto frame = wire::parseFrame(bytes);
  if (!frame) co_return;
  const std::string id(frame->streamId);
  std::shared_ptr<StreamPump> pump;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    if (it != streams_.end()) {
      pump = it->second;
    } else if (!pending_.empty()) {
      // Only while a request waits can a frame be early; anything else is
      // late, for a stream already gone.
      const auto now = std::chrono::steady_clock::now();
      // There is no timer for old entries; they are removed when another early frame arrives. Age
      // counts from the first frame kept for an id, and later ones do not renew it.
      for (auto e = early_.begin(); e != early_.end();) {
        if (now - e->second.since < kEarlyFrameLife) {
          ++e;
          continue;
        }
        for (const auto& f : e->second.frames) earlyBytes_ -= earlyCost(f);
        e = early_.erase(e);
      }
      if (earlyBytes_ + earlyCost(frame->payload) <= kEarlyLimitBytes) {
        auto& entry = early_.try_emplace(id, Early{now, {}}).first->second;
        entry.frames.emplace_back(frame->payload);
        earlyBytes_ += earlyCost(frame->payload);
      }
    }
  }
  // Outside the lock, as deliver() may wait for a slow local end. Without flow control that wait
  // holds up the read loop, and so every stream on this connection.
  if (pump) co_await pump->deliver(frame->payload);
}

}  // namespace tunnel::client

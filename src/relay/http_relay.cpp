#include "relay/http_relay.h"

#include <fmt/format.h>

#include "control/tunnel_conn.h"
#include "core/one_turn.h"
#include "wire/body_messages.h"
#include "wire/flow_messages.h"
#include "wire/wire_format.h"
#include "core/json_reply.h"
#include "core/ready_event.h"
#include "core/spawn.h"
#include "relay/relay_headers.h"
#include "relay/reply_queue.h"
#include "util/base64.h"
#include "util/json_pool.h"
#include "util/random.h"

namespace tunnel {
namespace {

// Removes the request's pendingReqs entry on every way out.
class PendingEntry {
public:
  PendingEntry(Server& server, std::string id, std::shared_ptr<ReplyQueue> queue)
      : server_(server), id_(std::move(id)) {
    std::unique_lock lock(server_.mu);
    server_.pendingReqs[id_] = std::move(queue);
  }
  ~PendingEntry() {
    std::unique_lock lock(server_.mu);
    server_.pendingReqs.erase(id_);
  }

private:
  Server& server_;
  std::string id_;
};

std::optional<unsigned> statusOf(const boost::json::object& msg) {
  auto status = wire::getInt(msg, "status_code").value_or(200);
  if (status < 100 || status > 999) return std::nullopt;
  return static_cast<unsigned>(status);
}

// The decoded "body" text; what decoded before a malformed spot is kept.
std::string decodedBody(const boost::json::object& msg) {
  std::string body;
  if (auto b64 = wire::getString(msg, "body"); b64 && !b64->empty()) base64Decode(*b64, body);
  return body;
}

awaitable<void> tunnelError(HttpContext& ctx, std::string_view message) {
  co_await writeJSON(ctx, 502, errorObject("Tunnel error", message));
}

// What became of a relayed request: the bytes of the answer written to the
// caller (none when there was no answer to count) and how it ended.
struct Delivered {
  std::optional<int64_t> bytes;
  RelayOutcome outcome = RelayOutcome::kBadGateway;
};

// Whether more of the answer is here to go with what is being written.
awaitable<bool> moreFollows(ReplyQueue& queue) {
  const auto queued = [&queue] { return queue.hasNext(); };
  co_return co_await nowOrAfterOneTurn(queued);
}

awaitable<Delivered> relayStream(Server& server, HttpContext& ctx, ReplyQueue& queue, TunnelConn& conn,
                                 const boost::json::object& start, const std::string& code,
                                 const std::string& id) {
  auto status = statusOf(start);
  if (!status) {
    co_await tunnelError(ctx, "tunnel client sent an invalid status code");
    co_return Delivered{};
  }
  http::response<http::empty_body> header{static_cast<http::status>(*status), ctx.req().version()};
  applyStreamedResponseHeaders(wire::getObject(start, "headers"), header);
  // Whatever of the answer is already here leaves with the head and with
  // each other: a small answer in pieces is one write to the caller.
  const bool headMayWait = co_await moreFollows(queue);
  co_await ctx.startStream(std::move(header), headMayWait);

  int64_t total = 0;
  // Whole only when the client's end arrived and every piece reached the caller.
  bool ended = false;
  bool callerGone = false;
  std::string piece;
  WindowReturn returns(TunnelConn::kReceiveWindow);
  for (;;) {
    // The storage the tunnel's messages are parsed with, so that taking
    // one from the queue moves it instead of copying it.
    boost::json::object msg(pooledJsonStorage());
    auto got = co_await queue.receive(msg, server.timeouts.relayReply);
    if (got == QueueStatus::kTimeout) {
      server.log->printf("Tunnel %s: chunked response timeout for %s", code, id);
      break;
    }
    if (got == QueueStatus::kClosed) break;
    std::string_view type = wire::messageType(msg);
    const bool binaryPiece = type == kTypeResponseData;
    if (binaryPiece || type == wire::kTypeResponseChunk) {
      const size_t counted = queue.flow() ? replyBytes(msg, true) : 0;
      std::string_view bytes;
      if (binaryPiece) {
        bytes = wire::getString(msg, kResponseDataBytes).value_or("");
      } else if (auto b64 = wire::getString(msg, "chunk_b64"); b64 && !b64->empty() && base64Decode(*b64, piece)) {
        // Not cleared between pieces: decoding over the last piece's bytes
        // spares zero-filling the room first.
        bytes = piece;
      }
      if (!bytes.empty()) {
        const bool pieceMayWait = co_await moreFollows(queue);
        bool written = co_await ctx.writeChunk(bytes, pieceMayWait);
        callerGone = callerGone || !written;
        if (written) {
          total += static_cast<int64_t>(bytes.size());
        } else if (queue.flow()) {
          // The caller went away: the client stops sending this answer.
          co_await conn.WriteJSON(wire::encodeRequestCancel(id));
          break;
        }
        // Without flow control the answer is still drained, so the tunnel's
        // messages find their queue until the end.
      }
      if (counted > 0) {
        if (uint64_t grant = returns.written(counted)) co_await conn.WriteJSON(wire::encodeWindowUpdate(id, grant));
      }
    } else if (type == wire::kTypeResponseEnd) {
      ended = true;
      break;
    } else if (type == wire::kTypeResponse) {
      std::string last = decodedBody(msg);
      if (!last.empty()) {
        bool written = co_await ctx.writeChunk(last, true);  // the end follows
        callerGone = callerGone || !written;
        if (written) total += static_cast<int64_t>(last.size());
      }
      ended = true;
      break;
    }
  }
  // An answer that did not reach its end (the tunnel went away, the client
  // fell silent, overran our window or stalled) is cut, so the caller never
  // takes a shortened body for a whole one.
  if (!ended) ctx.abortStream();
  co_return Delivered{total, ended && !callerGone ? RelayOutcome::kAnswered : RelayOutcome::kCut};
}

// Answers the caller from the client's first reply (or its absence).
awaitable<Delivered> answer(Server& server, HttpContext& ctx, ReplyQueue& queue, TunnelConn& conn,
                            const boost::json::object& first, QueueStatus got, const std::string& code,
                            const std::string& id) {
  if (got == QueueStatus::kTimeout) {
    co_await writeJSON(ctx, 504, errorObject("Gateway Timeout", "tunnel client response timeout (120s)"));
    co_return Delivered{std::nullopt, RelayOutcome::kGatewayTimeout};
  }
  if (got == QueueStatus::kClosed) {
    co_await tunnelError(ctx, "tunnel disconnected before responding");
    co_return Delivered{};
  }
  std::string_view type = wire::messageType(first);
  if (type == wire::kTypeResponse) {
    auto status = statusOf(first);
    if (!status) {
      co_await tunnelError(ctx, "tunnel client sent an invalid status code");
      co_return Delivered{};
    }
    std::string responseBody = decodedBody(first);
    const auto bytes = static_cast<int64_t>(responseBody.size());
    co_await writeHTTPResponse(ctx, *status, wire::getObject(first, "headers"), std::move(responseBody),
                               conn.wholeCharset());
    co_return Delivered{bytes, RelayOutcome::kAnswered};
  }
  if (type == wire::kTypeResponseStart) co_return co_await relayStream(server, ctx, queue, conn, first, code, id);
  co_await tunnelError(ctx, "tunnel client sent an unexpected reply");
  co_return Delivered{};
}

// A request body passed on in pieces as the caller sends it, each only
// when the client has credit for it. Runs beside the wait for the answer,
// on the caller's connection strand: the app may answer before the body
// ends (a refusal, an early reply), and then the rest is not read.
struct BodyPump {
  BodyPump(uint64_t window, EventCounter* creditWaits) : credit(std::make_shared<CreditGate>(window, creditWaits)) {}

  static constexpr size_t kPieceBytes = 64 * 1024;

  std::shared_ptr<CreditGate> credit;
  uint64_t sent = 0;
  ReadyEvent finished;

  // Ends the pump if it still runs and waits until it no longer touches
  // the caller's connection.
  awaitable<void> stop(HttpContext& ctx) {
    credit->close();
    ctx.stopBodyRead();
    for (;;) {
      const bool done = co_await finished.wait(std::chrono::seconds(60));
      if (done) break;
    }
  }
};

awaitable<void> pumpBody(HttpContext& ctx, std::shared_ptr<TunnelConn> conn, std::string id,
                         std::shared_ptr<BodyPump> pump) {
  struct Finish {
    BodyPump& pump;
    ~Finish() { pump.finished.release(); }
  } finish{*pump};
  auto room = std::make_unique_for_overwrite<char[]>(BodyPump::kPieceBytes);
  // Where agreed, each piece leaves from `room` behind the id's frame
  // header: no base64, no JSON text to build.
  const std::string header = conn->requestFrames() ? wire::frameHeader(id) : std::string();
  bool whole = false;
  for (;;) {
    const uint64_t credit = co_await pump->credit->acquire(BodyPump::kPieceBytes);
    if (credit == 0) co_return;  // answered, or the tunnel is gone: no end is owed
    size_t got = 0;
    const auto read = co_await ctx.readBody(std::span<char>(room.get(), static_cast<size_t>(credit)), got);
    if (got < credit) pump->credit->refund(credit - got);
    if (got > 0) {
      const std::string_view piece(room.get(), got);
      boost::system::error_code ec;
      if (header.empty()) {
        const std::string chunk = wire::encodeRequestChunk(id, piece);
        ec = co_await conn->WriteJSON(chunk);
      } else {
        ec = co_await conn->WriteMessage(true, header, piece);
      }
      if (ec) co_return;
      pump->sent += got;
    }
    if (read == HttpContext::BodyRead::kEnd) {
      whole = true;
      break;
    }
    if (read != HttpContext::BodyRead::kPiece) break;
  }
  co_await conn->WriteJSON(wire::encodeRequestEnd(id, !whole));
}

}  // namespace

std::string genReqID(const std::string& code, std::string_view prefix) {
  return fmt::format("{}-{}-{:x}", code, prefix, randomUint63());
}

void updateResponseStats(Server& server, const std::string& code, int64_t in, int64_t out) {
  std::shared_lock lock(server.mu);
  auto it = server.tunnelMeta.find(code);
  if (it == server.tunnelMeta.end()) return;
  it->second->BytesIn += in;
  it->second->BytesOut += out;
  it->second->RequestCount += 1;
}

awaitable<void> writeHTTPResponse(HttpContext& ctx, unsigned status, const boost::json::object* headers,
                                  std::string body, bool keepCharset) {
  const bool keepAlive = ctx.answerMayKeepAlive();
  const std::string head = wholeAnswerHead(headers, status, ctx.req().version(), keepAlive,
                                           ctx.req().method() == http::verb::head, body, keepCharset);
  co_await ctx.sendPrepared(head, body, keepAlive);
}

awaitable<void> forwardHTTPRequest(Server& server, HttpContext& ctx, std::shared_ptr<TunnelConn> conn,
                                   const std::string& code, const std::string& url,
                                   const std::string& mode) {
  // Every request and answer of this caller passes through this tunnel's
  // control channel: served on that thread, the request goes without a
  // hand-over between threads each way. It is handed over there before
  // anything is done for it (one whose body is still to be read stays,
  // and the caller's next request goes).
  if (ctx.handOverTo(conn->Conn->executor())) co_return;
  // A body left unread for us goes in pieces to a client with flow control;
  // any other client gets it whole, as the base protocol has it.
  const bool streamed = ctx.bodyPending() && conn->flow();
  if (ctx.bodyPending() && !streamed) {
    const auto limit = static_cast<uint64_t>(server.cfg->MaxRequestBody);
    const auto read = co_await ctx.readWholeBody(limit);
    if (read == HttpContext::BodyRead::kTooLarge) {
      co_await writeJSON(ctx, 413,
                         errorObject("Payload Too Large", fmt::format("request body is larger than {} bytes", limit)));
      co_return;
    }
    if (read == HttpContext::BodyRead::kFailed) co_return;  // the caller is gone or broke the framing
  }

  std::string_view prefix = mode == "subdomain" ? "sd" : mode == "relay" ? "" : "hp";
  std::string id = genReqID(code, prefix);
  auto queue = std::make_shared<ReplyQueue>(conn->flow() ? TunnelConn::kReceiveWindow : 0);
  std::shared_ptr<BodyPump> pump;
  if (streamed) {
    pump = std::make_shared<BodyPump>(conn->sendWindow(), &server.metrics.creditWaits);
    queue->setBodyCredit(pump->credit);
  }
  PendingEntry entry(server, id, queue);

  auto& req = ctx.req();
  const std::string& body = req.body();
  {
    std::string message =
        wire::encodeRequest(id, req.method_string(), url, forwardableHeaders(req), body, mode, streamed);
    auto ec = co_await conn->WriteJSON(message);
    if (ec) {
      server.metrics.relayed(RelayOutcome::kBadGateway);
      co_await tunnelError(ctx, "failed to forward request");
      co_return;
    }
  }
  // Whatever way the answer goes, the pump is stopped and done with the
  // caller's connection before this returns.
  if (pump) {
    auto ex = co_await net::this_coro::executor;
    spawnGuarded(ex, pumpBody(ctx, conn, id, pump), server.log, "Request body");
  }

  boost::json::object first(pooledJsonStorage());  // as in relayStream
  QueueStatus got = QueueStatus::kTimeout;
  for (uint64_t lastSent = 0;;) {
    got = co_await queue->receive(first, server.timeouts.relayReply);
    // While an upload goes on, the app may rightly wait for all of it.
    if (got != QueueStatus::kTimeout || !pump || pump->sent == lastSent) break;
    lastSent = pump->sent;
  }
  Delivered delivered;
  std::exception_ptr failure;
  try {
    delivered = co_await answer(server, ctx, *queue, *conn, first, got, code, id);
  } catch (...) {
    failure = std::current_exception();
  }
  int64_t requestBytes = static_cast<int64_t>(body.size());
  if (pump) {
    co_await pump->stop(ctx);
    requestBytes = static_cast<int64_t>(pump->sent);
  }
  if (failure) std::rethrow_exception(failure);
  server.metrics.relayed(delivered.outcome);
  if (delivered.bytes) updateResponseStats(server, code, requestBytes, *delivered.bytes);
}

}  // namespace tunnel

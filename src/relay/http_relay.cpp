#include "relay/http_relay.h"

#include <fmt/format.h>

#include "control/tunnel_conn.h"
#include "control/flow_messages.h"
#include "control/wire_format.h"
#include "core/json_reply.h"
#include "relay/relay_headers.h"
#include "relay/reply_queue.h"
#include "util/base64.h"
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

awaitable<void> relayStream(Server& server, HttpContext& ctx, ReplyQueue& queue, TunnelConn& conn,
                            const boost::json::object& start, const std::string& code, const std::string& id,
                            int64_t requestBytes) {
  auto status = statusOf(start);
  if (!status) {
    co_await tunnelError(ctx, "tunnel client sent an invalid status code");
    co_return;
  }
  http::response<http::empty_body> header{static_cast<http::status>(*status), ctx.req().version()};
  applyStreamedResponseHeaders(wire::getObject(start, "headers"), header);
  co_await ctx.startStream(std::move(header));

  int64_t total = 0;
  std::string piece;
  WindowReturn returns(TunnelConn::kReceiveWindow);
  for (;;) {
    boost::json::object msg;
    auto got = co_await queue.receive(msg, server.timeouts.relayReply);
    if (got == QueueStatus::kTimeout) {
      server.log->printf("Tunnel %s: chunked response timeout for %s", code, id);
      break;
    }
    if (got == QueueStatus::kClosed) {
      // An answer that overran our window or stalled is cut, so the caller
      // never takes a shortened body for a whole one (the reader logged why).
      if (queue.overflowed() || queue.stalled()) ctx.abortStream();
      break;
    }
    std::string_view type = wire::messageType(msg);
    if (type == wire::kTypeResponseChunk) {
      auto b64 = wire::getString(msg, "chunk_b64");
      // Not cleared between pieces: decoding over the last piece's bytes
      // spares zero-filling the room first.
      const size_t counted = queue.flow() ? replyBytes(msg, true) : 0;
      if (b64 && !b64->empty() && base64Decode(*b64, piece) && !piece.empty()) {
        bool written = co_await ctx.writeChunk(piece);
        if (written) {
          total += static_cast<int64_t>(piece.size());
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
      break;
    } else if (type == wire::kTypeResponse) {
      std::string last = decodedBody(msg);
      if (!last.empty()) {
        bool written = co_await ctx.writeChunk(last);
        if (written) total += static_cast<int64_t>(last.size());
      }
      break;
    }
  }
  updateResponseStats(server, code, requestBytes, total);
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
                                  std::string body) {
  Response res{static_cast<http::status>(status), ctx.req().version()};
  applyWholeResponseHeaders(headers, res);
  res.body() = std::move(body);
  co_await ctx.send(std::move(res));
}

awaitable<void> forwardHTTPRequest(Server& server, HttpContext& ctx, std::shared_ptr<TunnelConn> conn,
                                   const std::string& code, const std::string& url,
                                   const std::string& mode) {
  std::string_view prefix = mode == "subdomain" ? "sd" : mode == "relay" ? "" : "hp";
  std::string id = genReqID(code, prefix);
  auto queue = std::make_shared<ReplyQueue>(conn->flow() ? TunnelConn::kReceiveWindow : 0);
  PendingEntry entry(server, id, queue);

  auto& req = ctx.req();
  const std::string& body = req.body();
  auto requestBytes = static_cast<int64_t>(body.size());
  {
    std::string message = wire::encodeRequest(id, req.method_string(), url, forwardableHeaders(req), body, mode);
    auto ec = co_await conn->WriteJSON(message);
    if (ec) {
      co_await tunnelError(ctx, "failed to forward request");
      co_return;
    }
  }

  boost::json::object first;
  auto got = co_await queue->receive(first, server.timeouts.relayReply);
  if (got == QueueStatus::kTimeout) {
    co_await writeJSON(ctx, 504, errorObject("Gateway Timeout", "tunnel client response timeout (120s)"));
    co_return;
  }
  if (got == QueueStatus::kClosed) {
    co_await tunnelError(ctx, "tunnel disconnected before responding");
    co_return;
  }
  std::string_view type = wire::messageType(first);
  if (type == wire::kTypeResponse) {
    auto status = statusOf(first);
    if (!status) {
      co_await tunnelError(ctx, "tunnel client sent an invalid status code");
      co_return;
    }
    std::string responseBody = decodedBody(first);
    updateResponseStats(server, code, requestBytes, static_cast<int64_t>(responseBody.size()));
    co_await writeHTTPResponse(ctx, *status, wire::getObject(first, "headers"), std::move(responseBody));
  } else if (type == wire::kTypeResponseStart) {
    co_await relayStream(server, ctx, *queue, *conn, first, code, id, requestBytes);
  } else {
    co_await tunnelError(ctx, "tunnel client sent an unexpected reply");
  }
}

}  // namespace tunnel

#include "relay/http_ports.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <unordered_map>

#include "control/tunnel_thread.h"
#include "core/json_reply.h"
#include "core/ready_event.h"
#include "core/router.h"
#include "core/spawn.h"
#include "relay/http_relay.h"
#include "relay/ws_passthrough.h"
#include "tcp/port_allocator.h"

namespace tunnel {
namespace {

constexpr auto kStopLimit = std::chrono::seconds(5);
// A tunnel that reconnects at once registers its port again while the old
// session's server may still be closing its socket; a short wait for the
// port beats losing the reservation to that race.
constexpr int kBindRetries = 20;
// With kBindRetries this allows about one second: 20 pauses of 50 ms, each followed by a new
// attempt.
constexpr auto kBindRetryPause = std::chrono::milliseconds(50);

// Returns shared ownership, so the connection object outlives the lock even if the tunnel is
// removed from the map meanwhile. Null means offline.
std::shared_ptr<TunnelConn> onlineTunnel(Server& server, const std::string& code) {
  std::shared_lock lock(server.mu);
  auto it = server.activeTunnels.find(code);
  return it == server.activeTunnels.end() ? nullptr : it->second;
}

// A client with flow control takes a body in pieces under its window, so
// its size costs us no more than the window.
bool takesBodyInPieces(Server& server, const std::string& code) {
  auto conn = onlineTunnel(server, code);
  return conn && conn->flow();
}

HttpLimits portLimits(Server& server, const std::string& code) {
  HttpLimits limits = configuredLimits(*server.cfg);
  const auto relayLimit = static_cast<uint64_t>(server.cfg->MaxRequestBody);
  // Both hooks look the tunnel up again at each call, because a client may reconnect with or
  // without flow control while the port's server keeps running. They hold code by value but server
  // by reference, so the Server must outlive the listener.
  limits.streamBody = [&server, code](const Request&) { return takesBodyInPieces(server, code); };
  limits.bodyBytes = [&server, code, relayLimit](const Request& head) {
    const bool hasBody = head.chunked() || head.count(http::field::content_length) > 0;
    // The cap is lifted only for a request that announces a body and a client that takes pieces.
    // When the tunnel is offline the lookup gives false, and the configured limit applies.
    if (hasBody && takesBodyInPieces(server, code)) return std::numeric_limits<uint64_t>::max();
    return relayLimit;
  };
  return limits;
}

// HttpServer::shutdown hands the acceptor's close to the acceptor's strand
// and may return before it ran; "stopped" must mean the port refuses, so the
// stop also waits for the serving task to end. Keyed by server, released
// and dropped by that task.
constexpr auto kServeEndLimit = std::chrono::seconds(1);
std::mutex servingMu;
std::unordered_map<const HttpServer*, std::shared_ptr<ReadyEvent>> serving;

std::shared_ptr<ReadyEvent> servingEnd(const HttpServer* listener) {
  std::lock_guard lock(servingMu);
  auto it = serving.find(listener);
  return it == serving.end() ? nullptr : it->second;
}

void markServingEnded(const HttpServer* listener) {
  std::shared_ptr<ReadyEvent> ended;
  {
    std::lock_guard lock(servingMu);
    auto it = serving.find(listener);
    if (it == serving.end()) return;
    // The event is taken out under the lock and released after it, so a woken waiter does not
    // contend for servingMu. A listener without an entry is ignored.
    ended = std::move(it->second);
    serving.erase(it);
  }
  ended->release();
}

// Compares the listener itself, not just the port, since a newer server may have been registered
// for the same port in the meantime.
bool stillCurrent(Server& server, int64_t port, const std::shared_ptr<HttpServer>& listener) {
  std::shared_lock lock(server.mu);
  auto it = server.httpListeners.find(port);
  return it != server.httpListeners.end() && it->second == listener;
}

awaitable<void> serveOrFail(Server& server, std::shared_ptr<HttpServer> listener, std::string code,
                            int64_t port) {
  Status bound = listener->listen("0.0.0.0", port);
  for (int attempt = 0; attempt < kBindRetries && !bound; ++attempt) {
    // Only a busy port is worth waiting for; another bind error ends the attempts at once. The
    // test relies on the wording of the error text.
    if (bound.error().find("address already in use") == std::string::npos) break;
    // A listener stopped or replaced during the wait leaves quietly: the port was not refused to
    // the tunnel, so its reservation must not be removed below.
    if (!stillCurrent(server, port, listener)) co_return;
    net::steady_timer pause(server.ex, kBindRetryPause);
    co_await pause.async_wait(as_tuple_awaitable);
    bound = listener->listen("0.0.0.0", port);
  }
  if (bound) {
    co_await listener->serve();
    co_return;
  }
  server.log->printf("HTTP port listener failed: port %d: %s", port, bound.error());
  std::unique_lock lock(server.mu);
  // The reservation is dropped only while it still names this tunnel, as the port may have been
  // given to another one during the retries.
  if (auto it = server.httpPortMap.find(port); it != server.httpPortMap.end() && it->second == code) {
    server.httpPortMap.erase(it);
  }
  // Only our own entry: a later server for the port is not ours to forget.
  if (auto it = server.httpListeners.find(port); it != server.httpListeners.end() && it->second == listener) {
    server.httpListeners.erase(it);
  }
}

awaitable<void> servePort(Server& server, std::shared_ptr<HttpServer> listener, std::string code,
                          int64_t port) {
  // The exception is held back so that the end is signalled on failure too; otherwise stopPort
  // would wait out its full limit and the map entry would stay behind.
  std::exception_ptr failure;
  try {
    co_await serveOrFail(server, listener, std::move(code), port);
  } catch (...) {
    failure = std::current_exception();
  }
  markServingEnded(listener.get());
  if (failure) std::rethrow_exception(failure);
}

awaitable<void> stopPort(Server& server, std::shared_ptr<HttpServer> listener, int64_t port) {
  // Holding the event itself keeps it usable after the serving task has dropped the map entry,
  // which can happen while the shutdown is awaited.
  auto ended = servingEnd(listener.get());
  co_await listener->shutdown(kStopLimit);
  if (ended) co_await ended->wait(kServeEndLimit);
  server.log->printf("HTTP port listener stopped: port %d", port);
}

}  // namespace

int64_t allocateHTTPPort(Server& server, const std::string& code, int64_t preferred) {
  // One exclusive lock covers both the search and the reservation, so two tunnels asking at once
  // cannot be given the same port.
  std::unique_lock lock(server.mu);
  return allocatePort(server.httpPortMap, server.nextHTTPPort,
                      PortRange{server.cfg->HTTPPortStart, server.cfg->HTTPPortEnd}, code, preferred);
}

void startHTTPPortListener(Server& server, const std::string& code, int64_t port, int64_t localPort) {
  auto router = std::make_shared<Router>();
  router->handle("/", [&server, code](HttpContext& ctx) { return httpPortProxyHandler(server, ctx, code); });
  auto listener = std::make_shared<HttpServer>(
      server.ex, [router](HttpContext& ctx) { return router->dispatch(ctx); }, portLimits(server, code),
      server.log);
  listener->setPlacement([&server, code] { return executorNearTunnel(server, code); });
  {
    std::unique_lock lock(server.mu);
    // A second server could not bind, and its failure would then take the
    // running server's entries with it.
    if (server.httpListeners.contains(port)) return;
    server.httpListeners[port] = listener;
  }
  {
    std::lock_guard lock(servingMu);
    serving[listener.get()] = std::make_shared<ReadyEvent>();
  }
  spawnGuarded(server.ex, servePort(server, listener, code, port), server.log, "HTTP port listener");
  server.log->printf("HTTP port listener started: port %d -> tunnel %s (local port %d)", port, code, localPort);
}

void stopHTTPPortListener(Server& server, int64_t port) {
  std::shared_ptr<HttpServer> listener;
  {
    std::unique_lock lock(server.mu);
    auto it = server.httpListeners.find(port);
    if (it == server.httpListeners.end()) return;
    listener = std::move(it->second);
    server.httpListeners.erase(it);
  }
  // On a strand: the wait for the listener's end is woken from its serving
  // task, on whatever thread that runs, and a timer is not safe to touch
  // from two threads at once.
  spawnGuarded(connectionStrand(server.ex), stopPort(server, std::move(listener), port), server.log,
               "HTTP port stop");
}

void cleanupHTTPPortForTunnel(Server& server, const std::string& code) {
  boost::json::object record;
  {
    std::unique_lock lock(server.mu);
    auto it = server.httpPortServices.find(code);
    if (it == server.httpPortServices.end()) return;
    record = std::move(it->second);
    server.httpPortServices.erase(it);
  }
  const auto* port = record.if_contains("public_port");
  if (port != nullptr && (port->is_int64() || port->is_uint64())) {
    // This takes server.mu itself, so the record was moved out and the lock released first;
    // calling it under the lock would deadlock.
    stopHTTPPortListener(server, port->to_number<int64_t>());
  }
}

awaitable<void> httpPortProxyHandler(Server& server, HttpContext& ctx, std::string code) {
  RequestTarget target;
  parseTarget(ctx.req().target(), target);
  std::string url = target.path;
  if (!target.rawQuery.empty()) url += "?" + target.rawQuery;
  // The tunnel is looked up for each request, so a listener is not tied to one session and callers
  // get a 502 while no session is connected.
  auto conn = onlineTunnel(server, code);
  if (!conn) {
    const std::string message = fmt::format("tunnel {} is offline", code);
    server.metrics.relayed(RelayOutcome::kBadGateway);
    co_await writeJSON(ctx, 502, errorObject("Tunnel offline", message));
    co_return;
  }
  const std::string mode = "http_port";
  if (isWebSocketUpgrade(ctx.req())) {
    co_await handleWebSocketProxy(server, ctx, conn, code, url, mode);
  } else {
    co_await forwardHTTPRequest(server, ctx, conn, code, url, mode);
  }
}

}  // namespace tunnel

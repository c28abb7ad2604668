/*
 * Routes each request on the loopback listener to a tunnel by its Host header. The host name
 * yields a subdomain, subdomainMap turns that into a tunnel code, and activeTunnels turns the code
 * into the live connection. Plain requests are then relayed over that connection, while WebSocket
 * upgrades may go straight to a service on this machine. The same lookup runs earlier on the
 * request head to choose the body limits. The maps belong to the server and are touched here only
 * under its mutex, which is released before anything is awaited.
 */
#include "relay/subdomain_routing.h"

#include <fmt/format.h>

#include <limits>

#include "control/tunnel_conn.h"
#include "wire/wire_format.h"
#include "core/json_reply.h"
#include "core/router.h"
#include "relay/http_relay.h"
#include "relay/name_rules.h"
#include "relay/ws_passthrough.h"

namespace tunnel {
namespace {

bool isLoopbackName(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// The qualified call is needed: unqualified, this function would hide the one of the same name in
// the enclosing namespace.
HostLookup lookUpHost(Server& server, const Request& req) {
  return tunnel::lookUpHost(req[http::field::host], server.cfg->SubdomainBase);
}

// `mapped` and `conn` are kept apart because they lead to different answers: an unknown name gives
// 404, a known name without a live tunnel 502.
struct Route {
  bool mapped = false;
  std::string code;
  std::shared_ptr<TunnelConn> conn;  // null while the tunnel is offline
};

// Both maps are read under one shared lock, and the result holds copies, so the connection stays
// alive for the caller even if the tunnel leaves the map afterwards.
Route routeOf(Server& server, const std::string& subdomain) {
  Route route;
  std::shared_lock lock(server.mu);
  auto it = server.subdomainMap.find(subdomain);
  if (it == server.subdomainMap.end()) return route;
  route.mapped = true;
  route.code = it->second;
  if (auto t = server.activeTunnels.find(route.code); t != server.activeTunnels.end()) route.conn = t->second;
  return route;
}

// The subdomain a request is for, or "" when its host is not one below the base.
std::string subdomainOf(Server& server, const Request& req) {
  HostLookup found = lookUpHost(server, req);
  return found.kind == HostLookup::Kind::kSubdomain ? std::move(found.subdomain) : std::string();
}

// An unknown host, an unmapped name or an offline tunnel gives false, so such requests keep the
// ordinary body limit.
bool takesBodyInPieces(Server& server, const Request& head) {
  const std::string subdomain = subdomainOf(server, head);
  if (subdomain.empty()) return false;
  auto route = routeOf(server, subdomain);
  return route.conn && route.conn->flow();
}

// The callbacks hold the server by reference, so it must outlive the listener. The relay limit is
// copied once, when the listener starts.
HttpLimits subdomainLimits(Server& server) {
  HttpLimits limits = configuredLimits(*server.cfg);
  const auto relayLimit = static_cast<uint64_t>(server.cfg->MaxRequestBody);
  limits.streamBody = [&server](const Request& head) { return takesBodyInPieces(server, head); };
  limits.bodyBytes = [&server, relayLimit](const Request& head) {
    // Without a chunked body or a Content-Length there is nothing to exempt from the limit, and
    // the tunnel lookup is skipped.
    const bool hasBody = head.chunked() || head.count(http::field::content_length) > 0;
    if (hasBody && takesBodyInPieces(server, head)) return std::numeric_limits<uint64_t>::max();
    return relayLimit;
  };
  return limits;
}

struct LocalTarget {
  std::shared_ptr<TunnelConn> conn;
  std::string remoteAddr;
  std::string localHost;
  int64_t localPort = 0;
};

// Connection and local address are read under one lock. Whatever is not found stays null, empty or
// 0, and connectsLocally refuses an empty host or port 0.
LocalTarget localTargetOf(Server& server, const std::string& code) {
  LocalTarget target;
  std::shared_lock lock(server.mu);
  if (auto t = server.activeTunnels.find(code); t != server.activeTunnels.end() && t->second) {
    target.conn = t->second;
    target.remoteAddr = t->second->Conn->remoteAddr();
  }
  if (auto m = server.tunnelMeta.find(code); m != server.tunnelMeta.end() && m->second) {
    target.localHost = m->second->LocalHost;
    target.localPort = m->second->LocalPort;
  }
  return target;
}

awaitable<void> serveSubdomains(Server& server, HttpContext& ctx) {
  const HostLookup found = lookUpHost(server, ctx.req());
  if (found.kind == HostLookup::Kind::kForeign) {
    const std::string message = fmt::format("domain {} does not match *.{}", found.host, server.cfg->SubdomainBase);
    co_await writeJSON(ctx, 404, errorObject("Invalid host", message));
    co_return;
  }
  if (found.kind == HostLookup::Kind::kNoSubdomain) {
    co_await writeJSON(ctx, 404, errorObject("Missing subdomain", "missing subdomain prefix"));
    co_return;
  }
  const std::string& subdomain = found.subdomain;
  Route route = routeOf(server, subdomain);
  if (!route.mapped) {
    const std::string message = fmt::format("subdomain '{}' not registered or offline", subdomain);
    co_await writeJSON(ctx, 404, errorObject("Subdomain not found", message));
    co_return;
  }
  if (!route.conn) {
    const std::string message = fmt::format("subdomain '{}' tunnel is offline", subdomain);
    server.metrics.relayed(RelayOutcome::kBadGateway);
    co_await writeJSON(ctx, 502, errorObject("Tunnel offline", message));
    co_return;
  }
  RequestTarget target;
  parseTarget(ctx.req().target(), target);
  std::string url = target.path;
  if (!target.rawQuery.empty()) url += "?" + target.rawQuery;
  const std::string mode = "subdomain";
  if (!isWebSocketUpgrade(ctx.req())) {
    co_await forwardHTTPRequest(server, ctx, route.conn, route.code, url, mode);
    co_return;
  }
  // Looked up afresh, because the route carries no local address.
  LocalTarget local = localTargetOf(server, route.code);
  if (local.conn && connectsLocally(local.remoteAddr, local.localHost, local.localPort)) {
    co_await handleLocalWebSocketProxy(server, ctx, local.localHost, local.localPort, url);
    co_return;
  }
  // A tunnel that left between the two looks keeps the connection first found.
  auto conn = local.conn ? local.conn : route.conn;
  co_await handleWebSocketProxy(server, ctx, conn, route.code, url, mode);
}

}  // namespace

bool connectsLocally(std::string_view clientRemoteAddr, std::string_view localHost, int64_t localPort) {
  std::string_view host = clientRemoteAddr;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && colon != 0) host = host.substr(0, colon);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  if (!isLoopbackName(host) || localHost.empty()) return false;
  return isLoopbackName(localHost) && localPort > 0;
}

awaitable<void> subdomainHandler(Server& server, HttpContext& ctx) { return serveSubdomains(server, ctx); }

awaitable<void> startSubdomainListener(Server& server) {
  auto router = std::make_shared<Router>();
  router->handle("/", [&server](HttpContext& ctx) { return subdomainHandler(server, ctx); });
  auto listener = std::make_shared<HttpServer>(
      server.ex, [router](HttpContext& ctx) { return router->dispatch(ctx); }, subdomainLimits(server),
      server.log);
  {
    // The lock covers only this assignment; held any further, it would block the handlers, which
    // take the same mutex.
    std::unique_lock lock(server.mu);
    server.subdomainServer = listener;
  }
  server.log->printf("Subdomain listener started: 127.0.0.1:%d (*.%s)", server.cfg->SubdomainPort,
                     server.cfg->SubdomainBase);
  Status bound = listener->listen("127.0.0.1", server.cfg->SubdomainPort);
  if (!bound) {
    server.log->printf("Subdomain listener error: %s", bound.error());
    co_return;
  }
  co_await listener->serve();
}

// The subdomainServices entry is removed on the first call, so a repeated call for the same code
// returns early and changes nothing.
void cleanupSubdomainForTunnel(Server& server, const std::string& code) {
  std::string subdomain;
  {
    std::unique_lock lock(server.mu);
    auto it = server.subdomainServices.find(code);
    if (it == server.subdomainServices.end()) return;
    const auto* name = it->second.if_contains("subdomain");
    // Copied, since `name` points into the entry that is erased next.
    if (name != nullptr && name->is_string()) subdomain = std::string(name->as_string());
    server.subdomainServices.erase(it);
    // Between this tunnel's going offline and this clean-up another tunnel
    // may have taken the name over: its route is not ours to drop.
    if (!subdomain.empty()) {
      if (auto m = server.subdomainMap.find(subdomain); m != server.subdomainMap.end() && m->second == code) {
        server.subdomainMap.erase(m);
      }
    }
  }
  if (!subdomain.empty()) server.log->printf("Subdomain '%s' released (tunnel %s disconnected)", subdomain, code);
}

}  // namespace tunnel

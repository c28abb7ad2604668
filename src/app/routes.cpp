/*
 * Connects the paths of the main port to the handlers of the subsystems and starts the subdomain
 * listener. Each route is a small lambda that holds a pointer to the server and returns the
 * handler's coroutine, so registering runs no handler, and the server must outlive the router.
 * Server::Start spawns the listener first and fills the router next, both after it has tried to
 * restore the stored assignments.
 */
#include "app/routes.h"

#include "app/health.h"
#include "app/metrics_page.h"
#include "admin/auth.h"
#include "admin/cert_renewal.h"
#include "admin/event_stream.h"
#include "admin/settings_api.h"
#include "admin/tunnel_api.h"
#include "control/tunnel_session.h"
#include "core/spawn.h"
#include "relay/path_relay.h"
#include "relay/subdomain_routing.h"
#include "tcp/visitors.h"

namespace tunnel {

// No session check is made at this level; a handler that needs one does it itself, as
// metricsHandler does.
void registerRoutes(Router& router, Server& server) {
  // The lambdas live on after this call, so they copy this pointer instead of referring to a local
  // variable.
  Server* s = &server;
  router.handle("/", [s](HttpContext& ctx) { return indexHandler(*s, ctx); });
  router.handle("/ws", [s](HttpContext& ctx) { return websocketHandler(*s, ctx); });
  router.handle("/connect", [s](HttpContext& ctx) { return connectHandler(*s, ctx); });
  router.handle("/metrics", [s](HttpContext& ctx) { return metricsHandler(*s, ctx); });
  router.handle("/healthz", [s](HttpContext& ctx) { return healthHandler(*s, ctx); });

  router.handle("/api/auth/check", [s](HttpContext& ctx) { return authCheckHandler(*s, ctx); });
  router.handle("/api/auth/setup", [s](HttpContext& ctx) { return authSetupHandler(*s, ctx); });
  router.handle("/api/auth/login", [s](HttpContext& ctx) { return authLoginHandler(*s, ctx); });
  router.handle("/api/auth/logout", [s](HttpContext& ctx) { return authLogoutHandler(*s, ctx); });
  router.handle("/api/config", [s](HttpContext& ctx) { return configHandler(*s, ctx); });
  router.handle("/api/tunnels", [s](HttpContext& ctx) { return tunnelsHandler(*s, ctx); });
  router.handle("/api/tunnel-status", [s](HttpContext& ctx) { return tunnelStatusHandler(*s, ctx); });
  router.handle("/api/events", [s](HttpContext& ctx) { return eventsHandler(*s, ctx); });
  // The three spellings share one handler, so a change to it shows under each of them.
  for (const char* path : {"/api/ssl", "/api/ssl/config", "/api/ssl-config"}) {
    router.handle(path, [s](HttpContext& ctx) { return sslConfigHandler(*s, ctx); });
  }
  for (const char* path : {"/api/ssl/renew", "/api/ssl-renew"}) {
    router.handle(path, [s](HttpContext& ctx) { return sslRenewHandler(*s, ctx); });
  }
  router.handle("/api/tunnel-token", [s](HttpContext& ctx) { return tunnelTokenHandler(*s, ctx); });
  router.handle("/api/tunnel-logs", [s](HttpContext& ctx) { return tunnelLogsHandler(*s, ctx); });
  router.handle("/api/tunnel-reset-traffic",
                [s](HttpContext& ctx) { return tunnelResetTrafficHandler(*s, ctx); });
}

// Returns as soon as the coroutine is spawned, so the start of the main port does not wait for
// this listener.
void startBackgroundListeners(Server& server) {
  spawnGuarded(server.ex, startSubdomainListener(server), server.log, "Subdomain listener");
}

}  // namespace tunnel

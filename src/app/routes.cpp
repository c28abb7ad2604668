#include "app/routes.h"

#include "control/tunnel_session.h"
#include "relay/path_relay.h"

namespace tunnel {

void registerRoutes(Router& router, Server& server) {
  Server* s = &server;
  router.handle("/", [s](HttpContext& ctx) { return indexHandler(*s, ctx); });
  router.handle("/ws", [s](HttpContext& ctx) { return websocketHandler(*s, ctx); });
}

void startBackgroundListeners(Server& server) {}

}  // namespace tunnel

// Per-tunnel public HTTP ports from the configured range. A port, once given
// to a tunnel, stays reserved for it (in memory and in the store) across
// disconnections, so a client that comes back is reached at the same place;
// only the port's server comes and goes with the tunnel's session.
#pragma once

#include <cstdint>
#include <string>

#include "core/http_server.h"
#include "core/server.h"

namespace tunnel {

// The port reserved for `code`, or 0 when every port of the range belongs to
// another tunnel. `preferred` (the tunnel's stored port, or 0) wins when it
// is inside the range and not another tunnel's; otherwise the search goes
// round the range from nextHTTPPort, so ports are handed out in rotation.
int64_t allocateHTTPPort(Server& server, const std::string& code, int64_t preferred);

// Serves `port` for the tunnel on every interface. Binding happens in the
// serving task; a port that cannot be bound loses its reservation. A port
// whose server is already running keeps that server. `localPort` is only
// reported in the log.
void startHTTPPortListener(Server& server, const std::string& code, int64_t port, int64_t localPort);

// Stops the port's server (gracefully, within 5 s, in the background); the
// reservation stays.
void stopHTTPPortListener(Server& server, int64_t port);

// Stops the tunnel's HTTP port server; its reservation stays.
void cleanupHTTPPortForTunnel(Server& server, const std::string& code);

// The handler of every request on a tunnel's port.
awaitable<void> httpPortProxyHandler(Server& server, HttpContext& ctx, std::string code);

}  // namespace tunnel

// Host-name routing under the subdomain base, served on the loopback
// listener behind a front web server.
#pragma once

#include <string>
#include <string_view>

#include "core/http_server.h"
#include "core/server.h"

namespace tunnel {

// Serves 127.0.0.1:SubdomainPort until the process ends; returns only when
// the listener ends (it is not restarted: a port in use leaves host-name
// routing off until the next start).
awaitable<void> startSubdomainListener(Server& server);

// The handler of every request on the subdomain listener: picks the tunnel
// from the Host header and relays to it.
awaitable<void> subdomainHandler(Server& server, HttpContext& ctx);

// Drops the tunnel's live subdomain route. The stored route stays, so the
// name comes back after a restart and the client's next registration.
void cleanupSubdomainForTunnel(Server& server, const std::string& code);

// Whether a WebSocket session for a subdomain may skip the control channel
// and go straight to the tunnel's local service: only when the client runs
// on this machine (it connected from a loopback address) and serves a
// loopback address with a known port.
bool connectsLocally(std::string_view clientRemoteAddr, std::string_view localHost, int64_t localPort);

}  // namespace tunnel

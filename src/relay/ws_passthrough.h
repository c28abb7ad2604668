// Public WebSocket sessions on a tunnel's HTTP port or subdomain: the server
// completes the visitor's handshake and carries each message over the
// control channel (ws_upgrade, tcp_opened, ws_data, tcp_close), or, for a
// tunnel client on this machine serving a loopback address, straight to the
// local service.
#pragma once

#include <memory>
#include <string>

#include "core/http_server.h"
#include "core/server.h"

namespace tunnel {

class TunnelConn;

// The first Upgrade value is "websocket" (any case) and the first
// Connection value contains "upgrade".
bool isWebSocketUpgrade(const Request& req);

// `mode` is the routing mode told to the client: "http_port" or "subdomain".
awaitable<void> handleWebSocketProxy(Server& server, HttpContext& ctx, std::shared_ptr<TunnelConn> conn,
                                     const std::string& code, const std::string& url, const std::string& mode);

awaitable<void> handleLocalWebSocketProxy(Server& server, HttpContext& ctx, const std::string& localHost,
                                          int64_t localPort, const std::string& url);

}  // namespace tunnel

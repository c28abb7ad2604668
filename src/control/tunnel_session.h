// The life of one tunnel client connection on "/ws": admission by key,
// duplicate handling, registration, heartbeat, the read loop that dispatches
// every message, and the clean-up when the connection ends.
#pragma once

#include "core/http_server.h"
#include "core/server.h"

namespace tunnel {

awaitable<void> websocketHandler(Server& server, HttpContext& ctx);

}  // namespace tunnel

// "/api/events": one long-lived Server-Sent Events response per logged-in
// console, fed by broadcastSSE (admin/events.h).
#pragma once

#include "core/http_server.h"
#include "core/server.h"

namespace tunnel {

awaitable<void> eventsHandler(Server& server, HttpContext& ctx);

}  // namespace tunnel

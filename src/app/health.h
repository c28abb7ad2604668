// /healthz for load balancers and service managers: 200 when a trivial
// query of the store answers, 503 when it does not. It needs no session,
// so it tells nothing else about the server.
#pragma once

#include "core/http_server.h"
#include "core/server.h"

namespace tunnel {

awaitable<void> healthHandler(Server& server, HttpContext& ctx);

}  // namespace tunnel

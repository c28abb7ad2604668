// The main port's catch-all: the console page at "/" and at any path whose
// first segment is not a tunnel code; "/CODE/..." is a public request for
// that tunnel, redirected to a direct address or relayed through it.
#pragma once

#include "core/http_server.h"
#include "core/server.h"

namespace tunnel {

awaitable<void> indexHandler(Server& server, HttpContext& ctx);
awaitable<void> tunnelProxyHandler(Server& server, HttpContext& ctx);
// The page with every "{{ domain }}" replaced by the current public address.
awaitable<void> serveConsolePage(Server& server, HttpContext& ctx);
// Whether a request on the main port, judged from its head, goes to an
// online tunnel that takes request bodies in pieces (flow control): such a
// body is not read before the handler, and no size limit applies to it.
bool relaysBodyInPieces(Server& server, const Request& head);

}  // namespace tunnel

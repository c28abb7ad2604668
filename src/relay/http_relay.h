// Carries one public HTTP request through a connected tunnel client and
// writes its answer (whole, or streamed piece by piece) to the caller.
#pragma once

#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "core/http_server.h"
#include "core/server.h"

namespace tunnel {

class TunnelConn;

// Handles the request to the end, error replies included. `url` is the path
// and query the client requests locally; `mode` is "relay", "http_port" or
// "subdomain".
awaitable<void> forwardHTTPRequest(Server& server, HttpContext& ctx, std::shared_ptr<TunnelConn> conn,
                                   const std::string& code, const std::string& url,
                                   const std::string& mode);

// With `keepCharset` the content type keeps its charset (a client that
// asked for it; the base protocol strips it).
awaitable<void> writeHTTPResponse(HttpContext& ctx, unsigned status, const boost::json::object* headers,
                                  std::string body, bool keepCharset);

// Adds one request's body sizes to the tunnel's live counters, if connected.
void updateResponseStats(Server& server, const std::string& code, int64_t in, int64_t out);

// CODE-PREFIX-HEX: every id starts with the tunnel code and a dash.
std::string genReqID(const std::string& code, std::string_view prefix);

}  // namespace tunnel

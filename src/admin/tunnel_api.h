// The tunnel management endpoints of the console: list, create and delete
// tunnels, read a tunnel's key and log, watch the online tunnels with their
// live counters and public addresses, and reset traffic counters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/http_server.h"
#include "core/server.h"

namespace tunnel {

// The records as the listing shows them: the key replaced by its first 8
// bytes ("token_prefix", only for keys of 8 bytes or more).
boost::json::array listedTunnels(const boost::json::array& records);

// One entry per online tunnel, keyed by code, with the live counters and the
// public addresses built from `domain` and the service registries. Takes a
// shared hold of `mu`.
boost::json::object tunnelStatusEntries(Server& server, std::string_view domain);

// The "limit" query parameter: a decimal integer above 0, else 100.
int64_t parseLogLimit(std::string_view text);

awaitable<void> tunnelsHandler(Server& server, HttpContext& ctx);
awaitable<void> tunnelStatusHandler(Server& server, HttpContext& ctx);
awaitable<void> tunnelTokenHandler(Server& server, HttpContext& ctx);
awaitable<void> tunnelLogsHandler(Server& server, HttpContext& ctx);
awaitable<void> tunnelResetTrafficHandler(Server& server, HttpContext& ctx);

}  // namespace tunnel

// The one routine through which every JSON reply is written: sorted keys,
// the \u003c \u003e \u0026 escapes, a trailing line feed.
#pragma once

#include <boost/json/value.hpp>

#include "core/http_server.h"

namespace tunnel {

// {"error": title, "message": message}: the failure body of the relay routes.
// (Built outside coroutines: GCC 12 miscompiles braced JSON literals there.)
boost::json::object errorObject(std::string_view title, std::string_view message);
boost::json::object errorObject(std::string_view error);

Response jsonResponse(unsigned status, const boost::json::value& value, unsigned version = 11);
awaitable<void> writeJSON(HttpContext& ctx, unsigned status, const boost::json::value& value);

}  // namespace tunnel

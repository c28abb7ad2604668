// Reply helpers shared by the admin endpoints. Objects are built here, in
// plain functions: GCC 12 miscompiles braced JSON initialisers inside
// coroutines.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>

#include "core/http_server.h"

namespace tunnel {

// {"error": text} with `status`, through writeJSON.
awaitable<void> replyError(HttpContext& ctx, unsigned status, std::string_view text);
awaitable<void> replyMethodNotAllowed(HttpContext& ctx);
awaitable<void> replyNotLoggedIn(HttpContext& ctx);

// {"success": true}
boost::json::object successObject();

}  // namespace tunnel

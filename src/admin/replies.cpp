/*
 * Sends the admin endpoints' common error replies and builds the success object that handlers
 * extend with members of their own before sending it.
 */
#include "admin/replies.h"

#include "core/json_reply.h"

namespace tunnel {

awaitable<void> replyError(HttpContext& ctx, unsigned status, std::string_view text) {
  // A named local, so it lives in this coroutine's frame until writeJSON has finished.
  boost::json::value body = errorObject(text);
  co_await writeJSON(ctx, status, body);
}

awaitable<void> replyMethodNotAllowed(HttpContext& ctx) {
  co_await replyError(ctx, 405, "method not allowed");
}

awaitable<void> replyNotLoggedIn(HttpContext& ctx) { co_await replyError(ctx, 401, "not logged in"); }

boost::json::object successObject() {
  boost::json::object o;
  o["success"] = true;
  return o;
}

}  // namespace tunnel

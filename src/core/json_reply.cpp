/*
 * Turns JSON values into complete HTTP responses: writeJSON() has jsonResponse() serialize the
 * value, then sends the result through the request's context.
 */
#include "core/json_reply.h"

#include "util/json_writer.h"

namespace tunnel {

boost::json::object errorObject(std::string_view title, std::string_view message) {
  boost::json::object o;
  o["error"] = title;
  o["message"] = message;
  return o;
}

boost::json::object errorObject(std::string_view error) {
  boost::json::object o;
  o["error"] = error;
  return o;
}

Response jsonResponse(unsigned status, const boost::json::value& value, unsigned version) {
  Response res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "application/json");
  std::string body = toJSON(value);
  body += '\n';
  res.body() = std::move(body);
  return res;
}

// The coroutine holds references, not copies, so `ctx` and `value` must live until it has been
// awaited.
awaitable<void> writeJSON(HttpContext& ctx, unsigned status, const boost::json::value& value) {
  co_await ctx.send(jsonResponse(status, value, ctx.req().version()));
}

}  // namespace tunnel

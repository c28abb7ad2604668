// The main port's route table: exact path patterns plus the catch-all "/",
// with non-canonical paths (doubled slashes, "." or ".." segments)
// permanently redirected to their canonical form before routing.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "core/http_server.h"

namespace tunnel {

// The request target split as the handlers see it.
struct RequestTarget {
  std::string path;      // percent-decoded
  std::string rawPath;   // as received
  std::string rawQuery;  // after "?", as received
};

// False when the path holds a malformed percent escape.
bool parseTarget(std::string_view target, RequestTarget& out);

// The first value of `key` in a raw query ("+" and %XX decoded), or "".
std::string queryValue(std::string_view rawQuery, std::string_view key);

// The canonical form of an absolute path: "." and ".." resolved, slashes
// collapsed, a trailing slash kept.
std::string cleanPath(std::string_view p);

// Percent-encodes what a path cannot carry as is, for Location headers.
std::string escapePath(std::string_view path);

// Where a request goes, decided from its method and target alone, so the
// fuzz target checks the very decision dispatch acts on.
struct RouteMatch {
  enum class Kind { kBadRequest, kRedirect, kRoute, kNotFound };
  Kind kind = Kind::kNotFound;
  RequestTarget target;
  std::string location;                  // kRedirect: escaped path and raw query
  std::string_view pattern;              // kRoute: the pattern that matched
  const HttpHandler* handler = nullptr;  // kRoute
};

class Router {
public:
  void handle(std::string pattern, HttpHandler handler);
  // Valid until the next handle() call.
  RouteMatch match(http::verb method, std::string_view target) const;
  awaitable<void> dispatch(HttpContext& ctx) const;

private:
  std::unordered_map<std::string, HttpHandler> routes_;
};

}  // namespace tunnel

/*
 * Serves the console page at the root and treats the first path segment of other requests as a
 * tunnel code. A request with a code is redirected to the tunnel's direct address if there is one,
 * otherwise relayed through its connection, and answered with 502 when neither exists. A first
 * segment that is no code gets the console page as well. The check made on the request head
 * repeats the same parsing, to tell whether the body may be left for the relay to read in pieces.
 */
#include "relay/path_relay.h"

#include <algorithm>

#include <cctype>

#include "control/tunnel_conn.h"
#include "core/json_reply.h"
#include "core/router.h"
#include "relay/direct_route.h"
#include "relay/http_relay.h"
#include "store/tunnels.h"

namespace tunnel {

awaitable<void> serveConsolePage(Server& server, HttpContext& ctx) {
  std::string domain = co_await server.getServerDomain();
  static constexpr std::string_view kPlaceholder = "{{ domain }}";
  std::string page;
  page.reserve(server.indexHTML.size() + 64);
  std::string_view rest = server.indexHTML;
  // The search goes on behind each placeholder in the template, so the inserted domain is not
  // scanned itself and the loop ends whatever the domain contains.
  for (size_t at; (at = rest.find(kPlaceholder)) != std::string_view::npos;) {
    page.append(rest.substr(0, at));
    page.append(domain);
    rest.remove_prefix(at + kPlaceholder.size());
  }
  page.append(rest);
  Response res{http::status::ok, ctx.req().version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = std::move(page);
  co_await ctx.send(std::move(res));
}

awaitable<void> indexHandler(Server& server, HttpContext& ctx) {
  RequestTarget target;
  parseTarget(ctx.req().target(), target);
  if (target.path == "/") {
    co_await serveConsolePage(server, ctx);
    co_return;
  }
  co_await tunnelProxyHandler(server, ctx);
}

namespace {

constexpr size_t kMaxLocation = 32 * 1024;

// Accepts upper case only, so callers pass the segment through upper() first; this makes codes in
// the path case-insensitive.
bool isTunnelCode(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: toupper is undefined for the negative values a plain
  // char can have.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string stripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

awaitable<void> redirect(HttpContext& ctx, const std::string& location) {
  if (location.size() > kMaxLocation) {
    co_await writeJSON(ctx, 414, errorObject("URI Too Long", "the redirect target is too long"));
    co_return;
  }
  Response res{http::status::found, ctx.req().version()};
  res.set(http::field::location, location);
  if (ctx.req().method() == http::verb::get || ctx.req().method() == http::verb::head) {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = "<a href=\"" + location + "\">Found</a>.\n\n";
  }
  co_await ctx.send(std::move(res));
}

// Where a caller is sent instead of through the tunnel, or "" to relay.
std::string directTargetOf(const DirectRoute& route, std::string_view remoteAddr) {
  return directTarget(route.p2pInfo, route.publicUrl, remoteAddr);
}

std::shared_ptr<TunnelConn> onlineTunnel(Server& server, const std::string& code) {
  std::shared_lock lock(server.mu);
  auto it = server.activeTunnels.find(code);
  return it == server.activeTunnels.end() ? nullptr : it->second;
}

}  // namespace

bool relaysBodyInPieces(Server& server, const Request& head) {
  RequestTarget target;
  parseTarget(head.target(), target);
  // A path shorter than two bytes has no code, and the test also keeps substr(1) within range for
  // an empty path.
  if (target.path.size() < 2) return false;
  std::string_view rest = std::string_view(target.path).substr(1);
  std::string code = upper(rest.substr(0, rest.find('/')));
  if (!isTunnelCode(code)) return false;
  auto conn = onlineTunnel(server, code);
  // A tunnel with direct addresses sends callers there instead.
  return conn && conn->flow() && directTargetOf(conn->directRoute(), "").empty();
}

awaitable<void> tunnelProxyHandler(Server& server, HttpContext& ctx) {
  RequestTarget target;
  parseTarget(ctx.req().target(), target);
  std::string_view rest = std::string_view(target.path).substr(1);
  std::string code = upper(rest.substr(0, rest.find('/')));
  if (!isTunnelCode(code)) {
    co_await serveConsolePage(server, ctx);
    co_return;
  }
  // The code is cut off by length, which upper() does not change: "ab12cd34/x/y" forwards "/x/y",
  // and a bare "ab12cd34" forwards "/". The query is added after this and is not part of the code
  // match.
  std::string forward = rest.size() == code.size() ? "/" : std::string(rest.substr(code.size()));
  if (!target.rawQuery.empty()) forward += "?" + target.rawQuery;

  // An online tunnel's direct addresses are kept by its session; only an
  // offline one costs a read of its row (one indexed row, never the table).
  // A failed read counts as no record.
  DirectRoute route;
  auto conn = onlineTunnel(server, code);
  if (conn) {
    route = conn->directRoute();
  } else {
    auto found = co_await server.store(&store::GetTunnel, code);
    if (found && found->has_value()) route = directRouteOf(**found);
    // The client may have connected while the store was being read, so a second look avoids a
    // false offline answer. The route still comes from the row.
    conn = onlineTunnel(server, code);
  }
  std::string direct = directTargetOf(route, ctx.remoteAddr());
  if (!direct.empty()) {
    // The forwarded path begins with a slash, so slashes at the end of the target are removed to
    // avoid a doubled one.
    co_await redirect(ctx, stripTrailingSlashes(std::move(direct)) + forward);
    co_return;
  }
  // Tested only after the redirect, so a tunnel without a session can still send callers to its
  // stored direct address.
  if (!conn) {
    server.metrics.relayed(RelayOutcome::kBadGateway);
    co_await writeJSON(ctx, 502, errorObject("Tunnel offline", "tunnel " + code + " is currently offline"));
    co_return;
  }
  co_await forwardHTTPRequest(server, ctx, conn, code, forward, "relay");
}

}  // namespace tunnel

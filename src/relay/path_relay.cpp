#include "relay/path_relay.h"

#include <algorithm>

#include <boost/json/parse.hpp>

#include <cctype>

#include "control/tunnel_conn.h"
#include "core/json_reply.h"
#include "core/router.h"
#include "relay/http_relay.h"
#include "store/tunnels.h"

namespace tunnel {

awaitable<void> serveConsolePage(Server& server, HttpContext& ctx) {
  std::string domain = co_await server.getServerDomain();
  static constexpr std::string_view kPlaceholder = "{{ domain }}";
  std::string page;
  page.reserve(server.indexHTML.size() + 64);
  std::string_view rest = server.indexHTML;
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

// A direct address comes from the tunnel client: one that could break the
// Location line (control characters) or not fit in it is not used.
constexpr size_t kMaxDirectAddress = 8 * 1024;
constexpr size_t kMaxLocation = 32 * 1024;

bool isTunnelCode(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string stripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The first "url" text among the "urls" entries of the given type.
std::optional<std::string> candidateURL(const boost::json::array& urls, std::string_view type) {
  for (const auto& entry : urls) {
    const auto* obj = entry.if_object();
    if (obj == nullptr) continue;
    const auto* t = obj->if_contains("type");
    const auto* u = obj->if_contains("url");
    if (t != nullptr && t->is_string() && t->as_string() == type && u != nullptr && u->is_string()) {
      return std::string(u->as_string());
    }
  }
  return std::nullopt;
}

// A direct address the client published (UPnP or IPv6), preferring the one
// that matches the caller's address family.
std::string peerToPeerTarget(std::string_view p2pText, std::string_view remoteAddr) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(p2pText, ec);
  if (ec || !parsed.is_object()) return "";
  const auto* urls = parsed.as_object().if_contains("urls");
  if (urls == nullptr || !urls->is_array() || urls->as_array().empty()) return "";
  std::string_view host = remoteAddr.substr(0, remoteAddr.rfind(':'));
  bool ipv6Caller = host.find(':') != std::string_view::npos;
  std::string_view preferred = ipv6Caller ? "ipv6" : "upnp";
  std::string_view fallback = ipv6Caller ? "upnp" : "ipv6";
  auto url = candidateURL(urls->as_array(), preferred);
  if (!url || url->empty()) url = candidateURL(urls->as_array(), fallback);
  return url ? *url : "";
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

std::string usableAddress(std::string address) {
  bool control = std::any_of(address.begin(), address.end(),
                             [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  return control || address.size() > kMaxDirectAddress ? std::string() : address;
}

// Where a caller is sent instead of through the tunnel, or "" to relay.
std::string directTarget(const DirectRoute& route, std::string_view remoteAddr) {
  if (route.p2pInfo) {
    if (route.p2pInfo->empty()) return "";
    return usableAddress(peerToPeerTarget(*route.p2pInfo, remoteAddr));
  }
  if (route.publicUrl && !route.publicUrl->empty()) return usableAddress(*route.publicUrl);
  return "";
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
  if (target.path.size() < 2) return false;
  std::string_view rest = std::string_view(target.path).substr(1);
  std::string code = upper(rest.substr(0, rest.find('/')));
  if (!isTunnelCode(code)) return false;
  auto conn = onlineTunnel(server, code);
  // A tunnel with direct addresses sends callers there instead.
  return conn && conn->flow() && directTarget(conn->directRoute(), "").empty();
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
    conn = onlineTunnel(server, code);
  }
  std::string direct = directTarget(route, ctx.remoteAddr());
  if (!direct.empty()) {
    co_await redirect(ctx, stripTrailingSlashes(std::move(direct)) + forward);
    co_return;
  }
  if (!conn) {
    server.metrics.relayed(RelayOutcome::kBadGateway);
    co_await writeJSON(ctx, 502, errorObject("Tunnel offline", "tunnel " + code + " is currently offline"));
    co_return;
  }
  co_await forwardHTTPRequest(server, ctx, conn, code, forward, "relay");
}

}  // namespace tunnel

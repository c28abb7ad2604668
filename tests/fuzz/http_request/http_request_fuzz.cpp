// One input is the byte stream a caller sends on one connection to the main
// port. It goes through the reader the server runs per request, for as many
// requests as the connection carries, and each request through the routing
// decisions the server takes before any handler does I/O: the target split,
// the canonical-path redirect, the route, the query keys handlers read, the
// split of a relayed path and the message sent to the tunnel client.
//
// Beyond the sanitizers, a few properties of the results are checked: each
// would be a fault a caller could provoke.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../fuzz_check.h"
#include "../fuzz_text.h"

#include "wire/wire_format.h"
#include "core/request_reader.h"
#include "core/router.h"
#include "relay/relay_headers.h"

namespace tunnel {
namespace {

using fuzz::isValidUtf8;


// The main port's limits (lifecycle.cpp), with a small relay body limit so
// that inputs can reach it.
constexpr uint64_t kAdminBodyLimit = 1 << 20;
constexpr uint64_t kRelayBodyLimit = 64 * 1024;
constexpr size_t kBodyReadRoom = 64 * 1024;
constexpr size_t kHeaderReadRoom = 4096;
// Every request takes at least a request line, so the input ends the loop
// long before this; it only guards against a reader that stops consuming.
constexpr int kMaxRequests = 100000;

HttpLimits mainPortLimits() {
  HttpLimits limits;
  limits.bodyBytes = [](const Request& head) {
    RequestTarget target;
    parseTarget(head.target(), target);
    return target.rawPath.starts_with("/api/") ? kAdminBodyLimit : kRelayBodyLimit;
  };
  return limits;
}

// The main port's patterns (routes.cpp); the handlers are never called, only
// the choice among them matters here.
const Router& mainPortRouter() {
  static const Router router = [] {
    Router r;
    for (const char* pattern :
         {"/", "/ws", "/connect", "/api/auth/check", "/api/auth/setup", "/api/auth/login",
          "/api/auth/logout", "/api/config", "/api/tunnels", "/api/tunnel-status", "/api/events",
          "/api/ssl", "/api/ssl/config", "/api/ssl-config", "/api/ssl/renew", "/api/ssl-renew",
          "/api/tunnel-token", "/api/tunnel-logs", "/api/tunnel-reset-traffic"}) {
      r.handle(pattern, [](HttpContext&) -> awaitable<void> { co_return; });
    }
    return r;
  }();
  return router;
}

// The split tunnelProxyHandler (path_relay.cpp) makes of a path routed to
// the catch-all: the first segment, upper-cased, names the tunnel when it is
// a tunnel code, and the rest with the raw query is what the client gets.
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

void relayThroughTunnel(const Request& req, const RequestTarget& target) {
  std::string_view rest = std::string_view(target.path).substr(1);
  std::string code = upper(rest.substr(0, rest.find('/')));
  if (!isTunnelCode(code)) return;  // the console page
  std::string forward = rest.size() == code.size() ? "/" : std::string(rest.substr(code.size()));
  if (!target.rawQuery.empty()) forward += "?" + target.rawQuery;

  auto headers = forwardableHeaders(req);
  for (size_t i = 0; i < headers.size(); ++i) {
    std::string lowerName = headers[i].first;
    for (auto& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(!isHopByHop(lowerName));
    for (size_t j = 0; j < i; ++j) FUZZ_CHECK(headers[j].first != headers[i].first);
  }

  const std::string id = code + "--1f";
  std::string message = wire::encodeRequest(id, req.method_string(), forward, headers, req.body(), "relay");
  // What the tunnel client reads back must be what was sent, byte for byte
  // where the text was valid UTF-8 (the rest is replaced by U+FFFD).
  FUZZ_CHECK(!message.empty() && message.back() == '\n');
  FUZZ_CHECK(isValidUtf8(message));
  auto parsed = wire::parseMessage(message);
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK(wire::messageType(*parsed) == wire::kTypeRequest);
  auto decoded = wire::decodeRequest(*parsed);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(decoded->id == id);
  FUZZ_CHECK(decoded->body == req.body());
  FUZZ_CHECK(decoded->routingMode == "relay");
  if (isValidUtf8(req.method_string())) FUZZ_CHECK(decoded->method == req.method_string());
  if (isValidUtf8(forward)) FUZZ_CHECK(decoded->url == forward);
  FUZZ_CHECK(decoded->headers.size() == headers.size());
  for (const auto& [name, value] : headers) {
    if (!isValidUtf8(name) || !isValidUtf8(value)) continue;
    auto it = std::find_if(decoded->headers.begin(), decoded->headers.end(),
                           [&name](const auto& h) { return h.first == name; });
    FUZZ_CHECK(it != decoded->headers.end() && it->second == value);
  }
}

// What the server decides for one request read whole. False when the
// connection ends with it (refused target, WebSocket hand-over).
bool route(const Request& req) {
  const Router& router = mainPortRouter();
  RouteMatch m = router.match(req.method(), req.target());
  switch (m.kind) {
    case RouteMatch::Kind::kBadRequest:
      return false;
    case RouteMatch::Kind::kNotFound:
      return true;
    case RouteMatch::Kind::kRedirect: {
      // A Location that starts "//" would send the caller to another host;
      // one that does not route without a second redirect would loop.
      FUZZ_CHECK(m.location.starts_with("/") && !m.location.starts_with("//"));
      FUZZ_CHECK(std::none_of(m.location.begin(), m.location.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
      }));
      // Browsers read "/\host" as "//host".
      FUZZ_CHECK(m.location.substr(0, m.location.find('?')).find('\\') == std::string::npos);
      RouteMatch again = router.match(req.method(), m.location);
      FUZZ_CHECK(again.kind == RouteMatch::Kind::kRoute || again.kind == RouteMatch::Kind::kNotFound);
      FUZZ_CHECK(again.target.path == cleanPath(m.target.path));
      FUZZ_CHECK(again.target.rawQuery == m.target.rawQuery);
      return true;
    }
    case RouteMatch::Kind::kRoute:
      break;
  }
  const RequestTarget& target = m.target;
  if (m.pattern == "/ws" || m.pattern == "/connect") {
    std::string key = queryValue(target.rawQuery, "key");
    return key.empty() || !beast::websocket::is_upgrade(req);
  }
  if (m.pattern.starts_with("/api/")) {
    queryValue(target.rawQuery, "id");
    queryValue(target.rawQuery, "limit");
    return true;
  }
  if (target.path != "/") relayThroughTunnel(req, target);
  return true;
}

// The request loop of HttpServer::runSession, without the handlers' I/O.
template <class Stream>
awaitable<void> serveConnection(Stream& conn, const HttpLimits& limits) {
  beast::flat_buffer buffer;
  for (int i = 0; i < kMaxRequests; ++i) {
    RequestParser parser;
    auto outcome = co_await readRequest(conn, buffer, parser, limits, kBodyReadRoom);
    if (outcome.status != ReadStatus::kRequest) break;
    FUZZ_CHECK(parser.is_done());
    Request req = parser.release();
    FUZZ_CHECK(req.body().size() <= bodyLimitFor(limits, req));
    if (!route(req) || !req.keep_alive()) break;
    if (buffer.capacity() > kHeaderReadRoom) buffer.shrink_to_fit();
  }
}

// Sockets hand over a request in pieces of any size; the input's length
// picks one, so that a mutation of a byte keeps the same pieces.
size_t readPieceSize(size_t inputSize) {
  static constexpr size_t kPieces[] = {0, 1, 7, 300, 4096};
  size_t piece = kPieces[inputSize % std::size(kPieces)];
  // Each piece costs a trip through the io_context: small ones only for
  // inputs small enough to stay fast.
  if (piece == 1 && inputSize > 2048) piece = 300;
  if (piece == 7 && inputSize > 16 * 1024) piece = 300;
  return piece;
}

}  // namespace
}  // namespace tunnel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnel;
  static const HttpLimits limits = mainPortLimits();
  // One context for all inputs: a fresh one costs more system calls than a
  // small input costs to parse.
  static net::io_context ioc;
  ioc.restart();
  beast::test::stream conn(ioc, std::string_view(reinterpret_cast<const char*>(data), size));
  // The peer takes what the reader writes ("100 Continue"); once the input
  // is read, the caller has hung up.
  beast::test::stream peer(ioc);
  conn.connect(peer);
  conn.close_remote();
  if (size_t piece = readPieceSize(size)) conn.read_size(piece);
  bool finished = false;
  net::co_spawn(ioc, serveConnection(conn, limits), [&finished](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    finished = true;
  });
  ioc.run();
  FUZZ_CHECK(finished);
  return 0;
}

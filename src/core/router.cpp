/*
 * Turns a request target into a routing decision and acts on it. match splits and decodes the
 * target with parseTarget, compares the path with its cleanPath form and looks it up in routes_;
 * dispatch then sends an error or redirect, or awaits the handler. Decoding comes before cleaning,
 * so "%2e%2e" counts as a ".." segment. A RouteMatch points into routes_, so the table must stay
 * unchanged while a dispatch is under way.
 */
#include "core/router.h"

#include <cctype>
#include <vector>

namespace tunnel {
namespace {

// In bytes, counting the escaped path and the raw query together.
constexpr size_t kMaxLocation = 32 * 1024;

// Returns -1 for a character that is not a hex digit, so test the result before combining digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes exactly once: "%252F" becomes "%2F", not "/". On false, out holds only the part before
// the bad escape and must not be used.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    // Runs without escapes, most paths whole, go over in one piece.
    const size_t pct = in.find('%', i);
    out.append(in.substr(i, pct == std::string_view::npos ? std::string_view::npos : pct - i));
    if (pct == std::string_view::npos) break;
    // Both digits must exist: "%4" has size 2 and fails as 0 + 2 >= 2, while "%41" has size 3 and
    // passes.
    if (pct + 2 >= in.size()) return false;
    const int hi = hexValue(in[pct + 1]);
    const int lo = hexValue(in[pct + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i = pct + 3;
  }
  return true;
}

bool queryDecode(std::string_view in, std::string& out) {
  // Plus signs are replaced before the escapes are decoded, so "%2B" still yields a real plus. The
  // other order would turn it into a space.
  std::string plus(in);
  for (auto& c : plus) {
    if (c == '+') c = ' ';
  }
  return percentDecode(plus, out);
}

}  // namespace

// A missing key and an empty value both give "", so callers cannot tell them apart.
std::string queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // A pair containing a semicolon is skipped whole; the semicolon does not act as a separator.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!queryDecode(pair.substr(0, eq), k)) continue;
    if (k != key) continue;
    // A bare key counts as the first value and ends the search: "a&a=2" gives "" for a.
    if (eq == std::string_view::npos) return "";
    // A bad escape drops just this pair, so "a=%zz&a=2" gives "2".
    if (!queryDecode(pair.substr(eq + 1), v)) continue;
    return v;
  }
  return "";
}

bool parseTarget(std::string_view target, RequestTarget& out) {
  // Absolute-form targets (a proxy-style request line) carry scheme and host.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // Split before decoding, so an escaped "%3F" stays part of the path.
  auto q = target.find('?');
  out.rawPath = std::string(target.substr(0, q));
  out.rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return percentDecode(out.rawPath, out.path);
}

// For "/a//b/../c/" the empty segment is dropped, ".." removes b, and a and c remain, giving
// "/a/c/". A ".." at the root has nothing to remove and is ignored.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  // Splitting loses the final slash, so it is put back here, except for the root, which would
  // become "//".
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters: isalnum needs a non-negative value, and c >> 4 must stay within 0 to 15.
  // Byte 0xE9 becomes "%E9".
  for (unsigned char c : path) {
    // "?" and "%" are not in the list, so a decoded one is escaped again and cannot start a query
    // or a false escape.
    bool plain = std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                                        std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void Router::handle(std::string pattern, HttpHandler handler) {
  // Registering a pattern again replaces its handler.
  routes_[std::move(pattern)] = std::move(handler);
}

RouteMatch Router::match(http::verb method, std::string_view target) const {
  RouteMatch m;
  if (!parseTarget(target, m.target)) {
    m.kind = RouteMatch::Kind::kBadRequest;
    return m;
  }
  // cleanPath would turn the CONNECT target "host:443" into "/host:443" and so cause a redirect.
  if (method != http::verb::connect) {
    std::string clean = cleanPath(m.target.path);
    // Both sides are decoded, so "/a%20b" is not redirected merely for its escape.
    if (clean != m.target.path) {
      m.kind = RouteMatch::Kind::kRedirect;
      m.location = escapePath(clean);
      if (!m.target.rawQuery.empty()) m.location += "?" + m.target.rawQuery;
      return m;
    }
  }
  auto it = routes_.find(m.target.path);
  // "/" takes the paths under it and only those, as in a Go ServeMux: a
  // CONNECT target ("host:443", "?x") names no path, and the catch-all's
  // handlers read the path past its leading slash.
  if (it == routes_.end() && m.target.path.starts_with('/')) it = routes_.find("/");
  if (it == routes_.end()) {
    m.kind = RouteMatch::Kind::kNotFound;
    return m;
  }
  m.kind = RouteMatch::Kind::kRoute;
  // For the catch-all this is "/", while target.path keeps the path that was asked for.
  m.pattern = it->first;
  m.handler = &it->second;
  return m;
}

awaitable<void> Router::dispatch(HttpContext& ctx) const {
  RouteMatch m = match(ctx.req().method(), ctx.req().target());
  if (m.kind == RouteMatch::Kind::kBadRequest) {
    Response res{http::status::bad_request, ctx.req().version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = "400 Bad Request";
    co_await ctx.send(std::move(res));
  } else if (m.kind == RouteMatch::Kind::kRedirect && m.location.size() > kMaxLocation) {
    // Escaping can triple a path that fit in the request head; a field that
    // long is refused by Beast and by most clients anyway.
    Response res{http::status::uri_too_long, ctx.req().version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "414 URI Too Long\n";
    co_await ctx.send(std::move(res));
  } else if (m.kind == RouteMatch::Kind::kRedirect) {
    Response res{http::status::moved_permanently, ctx.req().version()};
    res.set(http::field::location, m.location);
    if (ctx.req().method() == http::verb::get || ctx.req().method() == http::verb::head) {
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = "<a href=\"" + m.location + "\">Moved Permanently</a>.\n\n";
    }
    co_await ctx.send(std::move(res));
  } else if (m.kind == RouteMatch::Kind::kNotFound) {
    Response res{http::status::not_found, ctx.req().version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
    co_await ctx.send(std::move(res));
  } else {
    // kRoute is the only kind left here, and the one for which match sets handler.
    co_await (*m.handler)(ctx);
  }
}

}  // namespace tunnel

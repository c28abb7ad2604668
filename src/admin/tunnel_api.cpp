/*
 * Lists, creates and deletes tunnels and reports their live status, tokens, logs and traffic
 * counters to the admin console. Records come from the store, while the live state sits in the
 * server's maps under server.mu; deleting a tunnel and resetting its traffic change the store
 * first and the live state after it. The handlers check session and method before they do any
 * work. server.mu is taken only in blocks or plain functions that never suspend, and replies are
 * written after it has been released.
 */
#include "admin/tunnel_api.h"

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "admin/auth.h"
#include "admin/replies.h"
#include "admin/request_body.h"
#include "control/tunnel_conn.h"
#include "wire/wire_format.h"
#include "core/json_reply.h"
#include "core/router.h"
#include "relay/http_ports.h"
#include "relay/subdomain_routing.h"
#include "store/logs.h"
#include "store/tunnels.h"
#include "tcp/tcp_forwarding.h"
#include "tcp/visitors.h"

namespace tunnel {
namespace {

constexpr int64_t kDefaultLogLimit = 100;
constexpr size_t kTokenPrefixLength = 8;
constexpr auto kDeleteNoticeWrite = std::chrono::seconds(1);

// A missing member and one of another type both give "", so callers need no type test.
std::string stringMember(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string queryParam(const HttpContext& ctx, std::string_view key) {
  RequestTarget target;
  parseTarget(ctx.req().target(), target);
  return queryValue(target.rawQuery, key);
}

// Reads several of the server's maps without locking: the caller must hold server.mu, as
// tunnelStatusEntries() does.
boost::json::object statusEntry(Server& server, const std::string& code, const TunnelMetadata& meta,
                                std::string_view domain, std::string_view host) {
  boost::json::object e;
  e["online"] = true;
  e["connected_at"] = meta.ConnectedAt;
  // The counters are loaded one by one, so under traffic the figures of one entry may be slightly
  // apart in time.
  e["bytes_in"] = meta.BytesIn.load();
  e["bytes_out"] = meta.BytesOut.load();
  e["request_count"] = meta.RequestCount.load();
  e["tcp_connections"] = meta.TCPConnections.load();
  e["relay_url"] = fmt::format("http://{}/{}", domain, code);
  if (auto sub = server.subdomainServices.find(code); sub != server.subdomainServices.end()) {
    const auto& svc = sub->second;
    const auto* url = svc.if_contains("subdomain_url");
    const auto* name = svc.if_contains("subdomain");
    if (url != nullptr && url->is_string() && !url->get_string().empty()) {
      e["subdomain_url"] = url->get_string();
    } else if (name != nullptr && name->is_string()) {
      e["subdomain_url"] = fmt::format("https://{}.{}", std::string_view(name->get_string()),
                                       server.cfg->SubdomainBase);
    }
    e["subdomain_tcp"] = true;
  }
  if (auto hp = server.httpPortServices.find(code); hp != server.httpPortServices.end()) {
    const auto* port = hp->second.if_contains("public_port");
    // Boost.JSON keeps signed and unsigned integers apart, so both are accepted; a port of another
    // type leaves http_url out instead of making to_number throw.
    if (port != nullptr && (port->is_int64() || port->is_uint64())) {
      e["http_url"] = fmt::format("http://{}:{}", host, port->to_number<int64_t>());
    }
  }
  if (auto tcp = server.tcpServices.find(code); tcp != server.tcpServices.end()) {
    boost::json::array services;
    // Copied, because the reply is written after the lock is released, when the tunnel may already
    // have gone.
    for (const auto& svc : tcp->second) services.push_back(svc);
    e["tcp_services"] = std::move(services);
  }
  return e;
}

boost::json::object wrap(std::string_view key, boost::json::value value) {
  boost::json::object o;
  o[key] = std::move(value);
  return o;
}

boost::json::object createdObject(boost::json::object record) {
  boost::json::object o = successObject();
  o["tunnel"] = std::move(record);
  return o;
}

boost::json::object deletedObject() {
  boost::json::object o = successObject();
  o["message"] = "tunnel deleted";
  return o;
}

// Without a usable token the member is an empty string, while a missing name or code becomes null.
boost::json::object tokenObject(const boost::json::object& record) {
  boost::json::object o;
  const auto* key = record.if_contains("auth_token");
  o["auth_token"] = key != nullptr && key->is_string() ? key->get_string() : boost::json::string();
  const auto* name = record.if_contains("name");
  o["name"] = name != nullptr ? *name : boost::json::value();
  const auto* code = record.if_contains("code");
  o["code"] = code != nullptr ? *code : boost::json::value();
  return o;
}

// The pointer leads into `records` and is valid only while that array lives unchanged; callers
// keep the array in a local of their own. Null means no record has this id, and records that are
// not objects or whose id is not a string are passed over.
const boost::json::object* findById(const boost::json::array& records, std::string_view id) {
  for (const auto& r : records) {
    const auto* obj = r.if_object();
    if (obj == nullptr) continue;
    const auto* rid = obj->if_contains("id");
    if (rid != nullptr && rid->is_string() && rid->get_string() == id) return obj;
  }
  return nullptr;
}

awaitable<void> listTunnels(Server& server, HttpContext& ctx) {
  auto records = co_await server.store(&store::ListTunnels);
  if (!records) {
    co_await replyError(ctx, 500, records.error());
    co_return;
  }
  boost::json::value reply = wrap("tunnels", listedTunnels(*records));
  co_await writeJSON(ctx, 200, reply);
}

awaitable<void> createTunnel(Server& server, HttpContext& ctx) {
  auto body = decodeStringMembers(ctx.req().body(), {"name", "description", "auth_token"});
  if (!body) {
    co_await replyError(ctx, 400, "invalid JSON");
    co_return;
  }
  std::string name(wire::trimSpace(body->find("name")->second));
  std::string description(wire::trimSpace(body->find("description")->second));
  std::string key(wire::trimSpace(body->find("auth_token")->second));
  if (name.empty()) {
    co_await replyError(ctx, 400, "missing name field");
    co_return;
  }
  // The length counts bytes after trimming. An empty token is let through, so leaving the field
  // out is no error.
  if (!key.empty() && key.size() < 4) {
    co_await replyError(ctx, 400, "custom token must be at least 4 characters");
    co_return;
  }
  auto created = co_await server.store(&store::CreateTunnel, name, description, key);
  if (!created) {
    co_await replyError(ctx, 500, created.error());
    co_return;
  }
  const boost::json::object& record = *created;
  // The tunnel exists already at this point, so the log entry is a side matter: without an id in
  // the record it is skipped, and its outcome is not looked at.
  if (const auto* id = record.if_contains("id"); id != nullptr && id->is_string()) {
    std::string tunnelId(id->get_string());
    std::string message = fmt::sprintf("tunnel created: %s", stringMember(record, "code"));
    std::string ip = ctx.remoteAddr();
    co_await server.store(&store::AddLog, tunnelId, std::string("create"), message, ip, int64_t{0},
                          int64_t{0});
  }
  boost::json::value reply = createdObject(record);
  co_await writeJSON(ctx, 200, reply);
}

// Takes an online tunnel off the air after its record is gone: the client is
// told why and dropped, and what its session's end would have released is
// released here, because that end now sees a replaced connection and skips
// it. Runs under the tunnel's admission lock so a reconnect cannot interleave.
awaitable<void> disconnectDeletedTunnel(Server& server, const std::string& code) {
  auto admission = server.admissionLock(code);
  co_await admission->lock();
  AsyncLockGuard guard(*admission);
  // Keeps the connection alive once it is out of the map, for the close message below.
  std::shared_ptr<TunnelConn> conn;
  {
    // Held for this block only: the coroutine suspends further down, and a thread's mutex must not
    // be held across that, since it may resume on another thread. Both maps change under the one
    // lock, so no reader sees the tunnel in only one of them.
    std::unique_lock lock(server.mu);
    auto it = server.activeTunnels.find(code);
    if (it != server.activeTunnels.end()) {
      conn = it->second;
      server.activeTunnels.erase(it);
      server.tunnelMeta.erase(code);
    }
  }
  // No client was online, so there is neither a connection to close nor anything to release.
  if (!conn) co_return;
  if (conn->Conn) {
    // The message has to go before closeNetwork(), after which the client could no longer be told
    // the reason.
    co_await conn->WriteControl(WsControl::kClose, wire::kCloseTunnelDeletedText, kDeleteNoticeWrite,
                                wire::kCloseTunnelDeleted);
    conn->Conn->closeNetwork();
  }
  // Outside the test above, so the tunnel's services are released even when the connection object
  // has no socket left.
  cleanupTCPForTunnel(server, code);
  cleanupHTTPPortForTunnel(server, code);
  cleanupSubdomainForTunnel(server, code);
  cleanupVisitorStreamsForTunnel(server, code);
}

// The order matters: the code is read from the record before the deletion removes it, and the
// client is dropped only after the deletion, since otherwise it could reconnect while its record
// still existed.
awaitable<void> deleteTunnel(Server& server, HttpContext& ctx) {
  std::string id = queryParam(ctx, "id");
  if (id.empty()) {
    co_await replyError(ctx, 400, "missing tunnel id");
    co_return;
  }
  std::string code;
  bool found = false;
  auto records = co_await server.store(&store::ListTunnels);
  if (!records) {
    // Without the code an online client of the tunnel would stay connected.
    co_await replyError(ctx, 500, records.error());
    co_return;
  }
  if (const auto* record = findById(*records, id)) {
    const auto* c = record->if_contains("code");
    if (c != nullptr && c->is_string()) {
      code = std::string(c->get_string());
      found = true;
    }
  }
  // Runs even when the lookup found no usable code; whether the tunnel exists is decided by the
  // store's answer.
  auto deleted = co_await server.store(&store::DeleteTunnel, id);
  if (!deleted) {
    co_await replyError(ctx, 500, deleted.error());
    co_return;
  }
  // Two layers: a failed store call was answered with 500 above, while a call that worked but
  // removed nothing is a 404.
  if (!*deleted) {
    co_await replyError(ctx, 404, "tunnel not found");
    co_return;
  }
  if (found) co_await disconnectDeletedTunnel(server, code);
  boost::json::value reply = deletedObject();
  co_await writeJSON(ctx, 200, reply);
}

}  // namespace

boost::json::array listedTunnels(const boost::json::array& records) {
  boost::json::array out;
  out.reserve(records.size());
  for (const auto& r : records) {
    const auto* record = r.if_object();
    if (record == nullptr) continue;
    // A copy, so the caller's records keep their tokens.
    boost::json::object listed = *record;
    if (const auto* key = listed.if_contains("auth_token"); key != nullptr && key->is_string()) {
      // Copied out first: adding a member may move the key's storage.
      std::string token(key->get_string());
      // "abcdefghijkl" is listed with the prefix "abcdefgh"; a token of fewer than 8 bytes gets no
      // token_prefix member.
      if (token.size() >= kTokenPrefixLength) listed["token_prefix"] = token.substr(0, kTokenPrefixLength);
    }
    // Outside the type test, so an auth_token that is not a string is removed as well.
    listed.erase("auth_token");
    out.push_back(std::move(listed));
  }
  return out;
}

boost::json::object tunnelStatusEntries(Server& server, std::string_view domain) {
  // The HTTP port services have ports of their own, so "example.com:8080" is cut to "example.com"
  // for their URLs. Without a colon find() gives npos and the whole domain stays.
  std::string_view host = domain.substr(0, domain.find(':'));
  boost::json::object entries;
  // Shared is enough, as nothing is changed here; it also covers the maps that statusEntry()
  // reads.
  std::shared_lock lock(server.mu);
  for (const auto& [code, meta] : server.tunnelMeta) {
    auto conn = server.activeTunnels.find(code);
    // Only tunnels with both a connection and metadata are reported; an offline tunnel is absent
    // from the reply, not marked as offline.
    if (conn == server.activeTunnels.end() || !conn->second || !meta) continue;
    entries[code] = statusEntry(server, code, *meta, domain, host);
  }
  return entries;
}

// Gives the default for anything but a whole positive number: "25" and "+25" give 25, while "",
// "0", "-5" and "12x" give 100. There is no upper bound here.
int64_t parseLogLimit(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return kDefaultLogLimit;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops quietly at the first character that is no digit, so the end is compared too;
  // a number too large for int64_t comes back as an error and also gives the default.
  if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultLogLimit;
  // from_chars reads a minus sign itself, so "+-5" arrives as -5 with `negative` unset; the test
  // of the value catches it.
  if (negative || value <= 0) return kDefaultLogLimit;
  return value;
}

awaitable<void> tunnelsHandler(Server& server, HttpContext& ctx) {
  auto method = ctx.req().method();
  // Tested before the session, so an unsupported method gets 405 even from a caller who is not
  // logged in.
  if (method != http::verb::get && method != http::verb::post && method != http::verb::delete_) {
    co_await replyMethodNotAllowed(ctx);
    co_return;
  }
  if (!checkSession(server, ctx.req())) {
    co_await replyNotLoggedIn(ctx);
    co_return;
  }
  if (method == http::verb::get) {
    co_await listTunnels(server, ctx);
  } else if (method == http::verb::post) {
    co_await createTunnel(server, ctx);
  } else {
    co_await deleteTunnel(server, ctx);
  }
}

awaitable<void> tunnelStatusHandler(Server& server, HttpContext& ctx) {
  if (ctx.req().method() != http::verb::get) {
    co_await replyMethodNotAllowed(ctx);
    co_return;
  }
  // The status names every online tunnel with its addresses and traffic:
  // for administrators only.
  if (!checkSession(server, ctx.req())) {
    co_await replyNotLoggedIn(ctx);
    co_return;
  }
  // Awaited before tunnelStatusEntries() takes server.mu, as no coroutine may suspend while
  // holding it.
  std::string domain = co_await server.getServerDomain();
  boost::json::value reply = wrap("tunnels", tunnelStatusEntries(server, domain));
  co_await writeJSON(ctx, 200, reply);
}

awaitable<void> tunnelTokenHandler(Server& server, HttpContext& ctx) {
  if (ctx.req().method() != http::verb::get) {
    co_await replyMethodNotAllowed(ctx);
    co_return;
  }
  if (!checkSession(server, ctx.req())) {
    co_await replyNotLoggedIn(ctx);
    co_return;
  }
  std::string id = queryParam(ctx, "id");
  if (id.empty()) {
    co_await replyError(ctx, 400, "missing tunnel id");
    co_return;
  }
  auto records = co_await server.store(&store::ListTunnels);
  if (!records) {
    co_await replyError(ctx, 500, records.error());
    co_return;
  }
  // Points into `records`, which stays in this frame until the reply has been built.
  const auto* record = findById(*records, id);
  if (record == nullptr) {
    co_await replyError(ctx, 404, "tunnel not found");
    co_return;
  }
  boost::json::value reply = tokenObject(*record);
  co_await writeJSON(ctx, 200, reply);
}

awaitable<void> tunnelLogsHandler(Server& server, HttpContext& ctx) {
  if (ctx.req().method() != http::verb::get) {
    co_await replyMethodNotAllowed(ctx);
    co_return;
  }
  if (!checkSession(server, ctx.req())) {
    co_await replyNotLoggedIn(ctx);
    co_return;
  }
  std::string id = queryParam(ctx, "id");
  if (id.empty()) {
    co_await replyError(ctx, 400, "missing tunnel id");
    co_return;
  }
  int64_t limit = parseLogLimit(queryParam(ctx, "limit"));
  auto logs = co_await server.store(&store::GetLogs, id, limit);
  if (!logs) {
    co_await replyError(ctx, 500, logs.error());
    co_return;
  }
  boost::json::value reply = wrap("logs", std::move(*logs));
  co_await writeJSON(ctx, 200, reply);
}

awaitable<void> tunnelResetTrafficHandler(Server& server, HttpContext& ctx) {
  // The session test comes first here: a caller without one learns nothing,
  // not even which methods exist.
  if (!checkSession(server, ctx.req())) {
    co_await replyError(ctx, 401, "unauthorized");
    co_return;
  }
  if (ctx.req().method() != http::verb::post) {
    co_await replyMethodNotAllowed(ctx);
    co_return;
  }
  auto body = decodeStringMembers(ctx.req().body(), {"code"});
  // The code is used exactly as sent, without trimming, so one made up only of blanks passes this
  // test.
  if (!body || body->find("code")->second.empty()) {
    co_await replyError(ctx, 400, "code is required");
    co_return;
  }
  std::string code = body->find("code")->second;
  // The stored totals go first: if that fails, the live counters below keep their values and the
  // caller gets the error.
  auto reset = co_await server.store(&store::ResetTunnelTraffic, code);
  if (!reset) {
    co_await replyError(ctx, 500, reset.error());
    co_return;
  }
  {
    // An online tunnel has counters in memory as well, which the status would otherwise go on
    // showing. An offline one has no entry and needs nothing more. TCPConnections is left as it
    // is. The block ends the lock before the reply is awaited.
    std::unique_lock lock(server.mu);
    if (auto it = server.tunnelMeta.find(code); it != server.tunnelMeta.end() && it->second) {
      it->second->BytesIn = 0;
      it->second->BytesOut = 0;
      it->second->RequestCount = 0;
    }
  }
  boost::json::value reply = wrap("message", "traffic counters reset");
  co_await writeJSON(ctx, 200, reply);
}

}  // namespace tunnel

/*
 * Handles what a tunnel client registers over its control connection: its local address, its
 * direct route, TCP services, an HTTP port and a subdomain. Each handler drops a message it cannot
 * decode without an answer. The shared tables are changed under server.mu inside plain helper
 * functions, so the lock is not held across a co_await. Order matters between messages:
 * handleTcpRegister() looks up the name that handleSubdomainRegister() claimed, and only then can
 * services share a public port by name.
 */
#include "control/registration.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <vector>

#include "control/session_records.h"
#include "control/tunnel_conn.h"
#include "wire/wire_format.h"
#include "relay/http_ports.h"
#include "relay/name_rules.h"
#include "store/port_mappings.h"
#include "store/records.h"
#include "store/tunnels.h"
#include "tcp/shared_ports.h"
#include "tcp/tcp_forwarding.h"

namespace tunnel {
namespace {

// The service list as the log shows it: a list of maps with sorted keys,
// e.g. [map[local_port:22 name:ssh public_port:7800 routing:range]].
std::string servicesText(const std::vector<wire::TcpService>& services) {
  std::string out = "[";
  for (const auto& s : services) {
    if (out.size() > 1) out += ' ';
    out += fmt::format("map[local_port:{} name:{} public_port:{} routing:{}]", s.localPort, s.name,
                       s.publicPort, s.routing);
  }
  out += ']';
  return out;
}

// Local port -> the public port stored for it; empty when the store fails.
std::unordered_map<int64_t, int64_t> storedPorts(
    const Result<std::vector<store::TCPPortMapping>>& rows) {
  std::unordered_map<int64_t, int64_t> byLocal;
  if (!rows) return byLocal;
  // If several rows have the same local port, the last one wins.
  for (const auto& row : *rows) byLocal[row.LocalPort] = row.PublicPort;
  return byLocal;
}

struct SubdomainChoice {
  std::string subdomain;  // "" when the tunnel has none
  bool tcpDefault = false;
};

// Copies the values out under a shared lock, so the caller can use them across awaits without
// holding it. The result is a snapshot: handleTcpRegister() asks again before it replies.
SubdomainChoice registeredSubdomainChoice(Server& server, const std::string& code) {
  std::shared_lock lock(server.mu);
  auto it = server.subdomainServices.find(code);
  if (it == server.subdomainServices.end()) return {};
  SubdomainChoice choice;
  // The keys are those claimSubdomain() writes. A missing or wrongly typed member leaves the
  // default in place.
  if (const auto* name = it->second.if_contains("subdomain"); name != nullptr && name->is_string()) {
    choice.subdomain = std::string(name->as_string());
  }
  if (const auto* def = it->second.if_contains("tcp_default"); def != nullptr && def->is_bool()) {
    choice.tcpDefault = def->as_bool();
  }
  return choice;
}

// A port of the TCP range for the service, with its listener; nullopt when
// the range is full. The allocator counts the tunnel's own ports as free, so
// it can hand out a port that an earlier service of this same list got;
// such a port is passed over (the cursor has moved past it) rather than
// shared by two services.
std::optional<wire::TcpService> rangeService(Server& server, const std::string& code,
                                             const wire::ServiceRequest& request, int64_t preferred,
                                             std::set<int64_t>& taken) {
  // Enough attempts for the preferred port and then one for each port of the range. With ports
  // 7800 to 7809 the span is 10 and the loop runs at most 11 times; a range whose end lies before
  // its start gives 0 and a single attempt.
  const int64_t span = std::max<int64_t>(0, server.cfg->TCPPortEnd - server.cfg->TCPPortStart + 1);
  for (int64_t attempt = 0; attempt <= span; ++attempt) {
    // Only the first attempt asks for the stored port; 0 leaves the choice to the allocator.
    const int64_t publicPort = allocateTCPPort(server, code, attempt == 0 ? preferred : 0);
    if (publicPort == 0) return std::nullopt;
    // This must come before the listener is started, since the port already serves an earlier
    // service of the list.
    if (!taken.insert(publicPort).second) continue;
    startTCPListener(server, code, publicPort, request.localPort);
    return wire::TcpService{request.localPort, publicPort, request.name,
                            std::string(wire::kRoutingRange)};
  }
  return std::nullopt;
}

void publishServices(Server& server, const std::string& code,
                     const std::vector<wire::TcpService>& services) {
  // The objects are built before the lock is taken, which keeps the exclusive hold down to one
  // assignment.
  std::vector<boost::json::object> objects;
  objects.reserve(services.size());
  for (const auto& s : services) objects.push_back(wire::tcpServiceObject(s));
  std::unique_lock lock(server.mu);
  // Replaces the whole list of an earlier registration, even when the new one is empty.
  server.tcpServices[code] = std::move(objects);
}

boost::json::object httpPortRecord(int64_t localPort, int64_t publicPort) {
  boost::json::object o;
  o["local_port"] = localPort;
  o["public_port"] = publicPort;
  return o;
}

void publishHttpPort(Server& server, const std::string& code, int64_t localPort, int64_t publicPort) {
  auto record = httpPortRecord(localPort, publicPort);
  std::unique_lock lock(server.mu);
  // A tunnel has one HTTP port record; registering again overwrites it.
  server.httpPortServices[code] = std::move(record);
}

std::string textMember(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // A missing member and one that is not a string both give "", which the callers treat as having
  // no name.
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Checks and assigns the name in one exclusive hold, so two tunnels asking
// for it at once never both get it. False when a connected tunnel holds it.
bool claimSubdomain(Server& server, const std::string& code, const wire::SubdomainRegister& request,
                    const std::string& url) {
  const std::string& name = request.subdomain;
  // Filled in before the lock, like the other records. registeredSubdomainChoice() reads
  // "subdomain" and "tcp_default" back from it.
  boost::json::object record;
  record["subdomain"] = name;
  record["local_port"] = request.localPort;
  record["subdomain_url"] = url;
  record["tcp_default"] = request.tcpDefault;
  std::unique_lock lock(server.mu);
  // A tunnel that registers its own name again passes this test and only has its record refreshed.
  if (auto it = server.subdomainMap.find(name); it != server.subdomainMap.end() && it->second != code) {
    const std::string owner = it->second;
    // Returning here leaves all tables untouched, so the asking tunnel keeps the name it had
    // before.
    if (server.activeTunnels.contains(owner)) return false;
    // Taken over from an offline owner.
    if (auto svc = server.subdomainServices.find(owner);
        svc != server.subdomainServices.end() && textMember(svc->second, "subdomain") == name) {
      server.subdomainMap.erase(name);
    }
  }
  // One subdomain per tunnel: a new name releases the previous one.
  if (auto mine = server.subdomainServices.find(code); mine != server.subdomainServices.end()) {
    const std::string previous = textMember(mine->second, "subdomain");
    if (!previous.empty() && previous != name) {
      // The owner is compared because a record can outlive its claim. Say tunnel A held "app",
      // went offline and B took the name over: A's record still says "app". When A later registers
      // "web", the map entry for "app" points to B and must stay.
      if (auto old = server.subdomainMap.find(previous); old != server.subdomainMap.end() && old->second == code) {
        server.subdomainMap.erase(old);
      }
    }
  }
  // The map and the record change in the same hold, so a reader under the lock does not see one
  // without the other.
  server.subdomainMap[name] = code;
  server.subdomainServices[code] = std::move(record);
  return true;
}

void setClientInfo(Server& server, const std::string& code, const wire::ClientInfo& info) {
  std::unique_lock lock(server.mu);
  auto it = server.tunnelMeta.find(code);
  // The tunnel may have gone while its caller waited for the store, so a missing entry is no
  // error.
  if (it == server.tunnelMeta.end()) return;
  it->second->LocalHost = info.localHost;
  it->second->LocalPort = info.localPort;
}

}  // namespace

awaitable<void> handleClientInfo(Server& server, const std::string& code,
                                 const boost::json::object& msg) {
  auto info = wire::decodeClientInfo(msg);
  if (!info) co_return;
  // Stored first, then noted in memory. The outcome is not looked at, so the entry in memory is
  // updated even when the store fails.
  co_await server.store(&store::UpdateTunnelClientInfo, code, info->localPort, info->localHost);
  server.log->printf("Tunnel %s client info: %s:%d", code, info->localHost, info->localPort);
  setClientInfo(server, code, *info);
}

awaitable<void> handleP2PInfo(Server& server, TunnelConn& conn,
                              const boost::json::object& msg) {
  const std::string code = conn.Code;
  auto info = wire::decodeP2PInfo(msg);
  if (!info) co_return;
  auto record = wire::p2pRecord(*info);
  // Information that yields no record is ignored, and whatever route was known before stays.
  if (!record) co_return;
  auto saved = co_await server.store(&store::UpdateTunnelP2PInfo, code,
                                     std::optional<std::string>(record->p2pText),
                                     std::optional<std::string>(record->publicUrl));
  // The connection takes on the route only when it was stored, so that memory and the store do not
  // disagree.
  if (saved.ok()) conn.setDirectRoute(DirectRoute{record->p2pText, record->publicUrl});
  if (record->legacy) {
    server.log->printf("Tunnel %s P2P enabled (legacy): %s", code, record->publicUrl);
  } else {
    server.log->printf("Tunnel %s P2P mode: %s", code, info->mode);
  }
}

awaitable<void> handleTcpRegister(Server& server, TunnelConn& conn,
                                  const boost::json::object& msg) {
  const std::string code = conn.Code;
  auto request = wire::decodeTcpRegister(msg);
  if (!request) co_return;
  // Ports stored earlier are offered to the allocator again, so that a client that reconnects can
  // keep its public ports. If the store fails, the services simply get whatever is free.
  auto rows = co_await server.store(&store::GetTCPPorts, code);
  const auto stored = storedPorts(rows);

  // A tunnel with a subdomain offers each service on the public port of the
  // same number, shared by name with other tunnels; where that cannot be,
  // the service takes a range port like any other.
  const SubdomainChoice mine = registeredSubdomainChoice(server, code);
  std::vector<wire::TcpService> services;
  std::set<int64_t> taken;
  for (const auto& service : request->services) {
    if (!mine.subdomain.empty()) {
      // The public port is the service's own number: a service on local port 22 is offered on
      // public port 22, and the name tells the tunnels apart.
      const int64_t port = service.localPort;
      Status usable = validatePublicPort(server, port);
      // Two hurdles, the port itself and then its registration under the name. Failing either one
      // only logs the reason and falls through to the range allocation below.
      if (!usable) {
        server.log->printf("Tunnel %s subdomain TCP port %d not available (%s), falling back to range",
                           code, port, usable.error());
      } else if (Status shared = registerSubdomainTCPPort(server, mine.subdomain, port, mine.tcpDefault);
                 !shared) {
        server.log->printf("Tunnel %s subdomain TCP registration failed for port %d: %s", code, port,
                           shared.error());
      } else {
        wire::TcpService registered{port, port, service.name, std::string(wire::kRoutingSubdomain)};
        services.push_back(registered);
        auto saved = co_await server.store(&store::RecordTCPPort, code, port, port, registered.name);
        noteRecord(server, saved);
        // The service is settled, so it must not take a range port as well.
        continue;
      }
    }
    auto preferred = stored.find(service.localPort);
    // A preferred port of 0 stands for no wish. `taken` is shared by all calls of this loop, which
    // is what keeps two services of one message off the same port.
    auto registered = rangeService(server, code, service,
                                   preferred == stored.end() ? 0 : preferred->second, taken);
    if (!registered) {
      // A fall-back from a shared port that finds the range full is left
      // out without a word, like the shared attempt's own log line says.
      if (mine.subdomain.empty()) {
        server.log->printf("Tunnel %s TCP port allocation failed: no available ports", code);
      }
      // The service is missing from the reply, but those after it are still tried, as one may yet
      // find a shared port.
      continue;
    }
    services.push_back(*registered);
    auto saved = co_await server.store(&store::RecordTCPPort, code, registered->localPort,
                                       registered->publicPort, registered->name);
    noteRecord(server, saved);
  }
  // Published once after the loop, so readers see the old list or the complete new one.
  publishServices(server, code, services);

  // Looked up again instead of using `mine`, as the name may have changed during the store calls
  // above.
  std::string subdomain = registeredSubdomainChoice(server, code).subdomain;
  std::string host =
      subdomain.empty() ? std::string() : subdomain + "." + server.cfg->SubdomainBase;
  const std::string reply = wire::encodeTcpRegistered(services, host);
  // Sent last, when the range listeners have been started and the list is published, so a client
  // can act on it at once.
  co_await conn.WriteJSON(reply);
  server.log->printf("Tunnel %s TCP services registered: %s", code, servicesText(services));
}

}  // namespace tunnel

namespace tunnel {

awaitable<void> handleHttpPortRegister(Server& server, TunnelConn& conn, const boost::json::object& msg) {
  const std::string code = conn.Code;
  auto request = wire::decodeHttpPortRegister(msg);
  if (!request) co_return;
  const int64_t localPort = request->localPort;
  auto stored = co_await server.store(&store::GetHTTPPort, code);
  int64_t preferred = 0;
  // Two checks: the query may have failed, or it may have worked and found no row. Either way
  // preferred stays 0.
  if (stored && stored->has_value()) preferred = (*stored)->PublicPort;
  const int64_t publicPort = allocateHTTPPort(server, code, preferred);
  // 0 means that no port is free. The client is told so, and nothing has been started or recorded
  // by then.
  if (publicPort == 0) {
    const std::string reply = wire::encodeHttpPortRegisterError(wire::kNoAvailablePorts);
    co_await conn.WriteJSON(reply);
    co_return;
  }
  // The listener is started before the port is published, stored and announced.
  startHTTPPortListener(server, code, publicPort, localPort);
  publishHttpPort(server, code, localPort, publicPort);
  auto saved = co_await server.store(&store::RecordHTTPPort, code, localPort, publicPort);
  noteRecord(server, saved);
  const std::string domain = co_await server.getServerDomain();
  // The configured domain may carry a port of its own, which has to go: "host:8443" with public
  // port 7900 becomes "host:7900". Without a colon find() gives npos, and substr() keeps the whole
  // name.
  const std::string url = fmt::format("http://{}:{}", domain.substr(0, domain.find(':')), publicPort);
  const std::string reply = wire::encodeHttpPortRegistered(localPort, publicPort, url);
  co_await conn.WriteJSON(reply);
  server.log->printf("Tunnel %s HTTP port allocated: %s -> localhost:%d", code, url, localPort);
}

awaitable<void> handleSubdomainRegister(Server& server, TunnelConn& conn, const boost::json::object& msg) {
  const std::string code = conn.Code;
  auto request = wire::decodeSubdomainRegister(msg);
  if (!request) co_return;
  const std::string name = request->subdomain;
  // Empty as long as nothing speaks against the name. Each of the three refusals sets it, and they
  // share the one reply at the end.
  std::string refusal;
  if (name.empty()) {
    refusal = std::string(wire::kSubdomainEmpty);
  } else if (NameCheck check = validateSubdomain(name); !check.valid) {
    refusal = check.message;
  }
  if (refusal.empty()) {
    const std::string url = fmt::format("https://{}.{}", name, server.cfg->SubdomainBase);
    // The claim in memory comes before the store call. The other way round, the co_await would lie
    // before the check, and a name could be stored for a tunnel that is then refused it.
    if (claimSubdomain(server, code, *request, url)) {
      auto saved = co_await server.store(&store::RecordSubdomain, code, name, request->localPort);
      noteRecord(server, saved);
      const std::string reply = wire::encodeSubdomainRegistered(name, request->localPort, url);
      co_await conn.WriteJSON(reply);
      server.log->printf("Tunnel %s subdomain registered: %s -> localhost:%d", code, url, request->localPort);
      co_return;
    }
    // Reached only when a connected tunnel holds the name; one whose owner is offline has been
    // taken over by then.
    refusal = wire::subdomainTakenMessage(name);
  }
  const std::string reply = wire::encodeSubdomainError(refusal);
  co_await conn.WriteJSON(reply);
}

}  // namespace tunnel

// Start-up and shutdown of the whole server: open the store, restore the
// persisted port and subdomain assignments, serve the main port, and stop
// gracefully when asked.
#include <boost/asio/co_spawn.hpp>

#include "app/metrics_page.h"
#include "app/routes.h"
#include "core/spawn.h"
#include "core/http_server.h"
#include "core/router.h"
#include "core/server.h"
#include "relay/path_relay.h"
#include "store/port_mappings.h"
#include "store/schema.h"

namespace tunnel {
namespace {

constexpr const char* kImplementationTag = "C++";
constexpr const char* kVersion = "2.19.0";
constexpr auto kShutdownLimit = std::chrono::seconds(10);
// The admin API takes small JSON documents; everything else on the main
// port that has a body is relayed to a tunnel.
constexpr uint64_t kAdminBodyLimit = 1 << 20;

HttpLimits mainPortLimits(Server& server) {
  HttpLimits limits = configuredLimits(*server.cfg);
  const auto relayLimit = static_cast<uint64_t>(server.cfg->MaxRequestBody);
  // A body passed on in pieces under the client's window costs us no more
  // than the window, whatever its size.
  limits.streamBody = [&server](const Request& head) { return relaysBodyInPieces(server, head); };
  limits.bodyBytes = [&server, relayLimit](const Request& head) {
    RequestTarget target;
    parseTarget(head.target(), target);
    if (target.rawPath.starts_with("/api/")) return kAdminBodyLimit;
    const bool hasBody = head.chunked() || head.count(http::field::content_length) > 0;
    if (hasBody && relaysBodyInPieces(server, head)) return std::numeric_limits<uint64_t>::max();
    return relayLimit;
  };
  return limits;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::string implementationTag() { return kImplementationTag; }

void Server::logBanner(const std::string& domain) {
  const std::string edge = repeat("═", 50);
  std::string banner = "\n";
  banner += "╔" + edge + "╗\n";
  banner += fmt::sprintf("║          Tunnel Server (%s) v%-14s    ║\n", kImplementationTag, kVersion);
  banner += "╠" + edge + "╣\n";
  banner += fmt::sprintf("║  域名  : %-38s║\n", domain);
  banner += fmt::sprintf("║  端口  : %-38d║\n", cfg->ServerPort);
  banner += fmt::sprintf("║  地址  : http://0.0.0.0:%-27d║\n", cfg->ServerPort);
  banner += fmt::sprintf("║  TCP   : %-38s║\n", fmt::sprintf("%d-%d", cfg->TCPPortStart, cfg->TCPPortEnd));
  banner += fmt::sprintf("║  HTTP  : %-38s║\n", fmt::sprintf("%d-%d", cfg->HTTPPortStart, cfg->HTTPPortEnd));
  banner += fmt::sprintf("║  子域名: *.%-30s║\n", cfg->SubdomainBase);
  banner += fmt::sprintf("║  子域端口: %-35d║\n", cfg->SubdomainPort);
  banner += "╚" + edge + "╝";
  log->print(banner);
}

void Server::loadTCPPorts(const std::vector<std::pair<std::string, int64_t>>& rows) {
  std::unique_lock lock(mu);
  for (const auto& [code, port] : rows) {
    // Records outside the range are services on shared ports (public port =
    // local port), which are registered again on reconnect; reserving them
    // here would refuse that registration and push those services onto
    // range ports after every restart.
    if (port < cfg->TCPPortStart || port > cfg->TCPPortEnd) continue;
    tcpPortMap[port] = code;
    log->printf("TCP port restored: %d -> tunnel %s", port, code);
  }
  if (!tcpPortMap.empty()) {
    int64_t next = tcpPortMap.rbegin()->first + 1;
    nextTCPPort = next > cfg->TCPPortEnd ? cfg->TCPPortStart : next;
    log->printf("Restored %d TCP port mappings, next port: %d", tcpPortMap.size(), nextTCPPort);
  }
}

void Server::loadHTTPPorts(const std::vector<std::pair<std::string, int64_t>>& rows) {
  std::unique_lock lock(mu);
  for (const auto& [code, port] : rows) {
    httpPortMap[port] = code;
    log->printf("HTTP port restored: %d -> tunnel %s", port, code);
  }
  if (!httpPortMap.empty()) {
    int64_t next = httpPortMap.rbegin()->first + 1;
    nextHTTPPort = next > cfg->HTTPPortEnd ? cfg->HTTPPortStart : next;
    log->printf("Restored %d HTTP port mappings, next port: %d", httpPortMap.size(), nextHTTPPort);
  }
}

void Server::loadSubdomains(const std::vector<store::SubdomainRow>& rows) {
  std::unique_lock lock(mu);
  for (const auto& row : rows) {
    subdomainMap[row.Subdomain] = row.TunnelCode;
    log->printf("Subdomain restored: %s.%s -> tunnel %s", row.Subdomain, cfg->SubdomainBase,
                row.TunnelCode);
  }
  if (!subdomainMap.empty()) log->printf("Restored %d subdomain mappings", subdomainMap.size());
}

awaitable<Status> Server::Start(net::steady_timer& stopped) {
  // A bad address stops the start before anything is opened, as a store
  // that cannot be opened does.
  std::optional<ListenAddress> metricsAt;
  if (!cfg->MetricsAddr.empty()) {
    auto parsed = parseListenAddress(cfg->MetricsAddr);
    if (!parsed) co_return Status::Error(fmt::format("METRICS_ADDR \"{}\": {}", cfg->MetricsAddr, parsed.error()));
    metricsAt = *parsed;
  }

  auto open = [path = cfg->DBPath] { return store::InitDB(path); };
  auto opened = co_await offload(blockingPool, std::move(open));
  if (!opened) co_return Status::Error("init db: " + opened.error());
  dbs = opened.value();

  // A failed restore query leaves that kind of assignment unrestored.
  auto tcpRows = co_await store(&store::LoadTCPPortOwners);
  if (tcpRows) loadTCPPorts(*tcpRows);
  auto httpRows = co_await store(&store::LoadHTTPPortOwners);
  if (httpRows) loadHTTPPorts(*httpRows);
  auto subRows = co_await store(&store::LoadSubdomainOwners);
  if (subRows) loadSubdomains(*subRows);

  startBackgroundListeners(*this);

  auto router = std::make_shared<Router>();
  registerRoutes(*router, *this);

  logBanner(co_await getServerDomain());

  auto server = std::make_shared<HttpServer>(
      ex, [router](HttpContext& ctx) { return router->dispatch(ctx); }, mainPortLimits(*this), log);
  {
    std::unique_lock lock(mu);
    mainServer = server;
  }
  Status listening = server->listen("0.0.0.0", cfg->ServerPort);
  if (!listening) {
    log->printf("HTTP server error: %s", listening.error());
  } else {
    spawnGuarded(ex, server->serve(), log, "HTTP server");
  }
  std::shared_ptr<HttpServer> metricsServer;
  if (metricsAt) metricsServer = startMetricsListener(*this, *metricsAt);

  co_await stopped.async_wait(as_tuple_awaitable);

  log->print("Shutting down server...");
  if (metricsServer) metricsServer->close();
  if (!listening) co_return Status{};
  Status result = co_await server->shutdown(kShutdownLimit);
  co_return result;
}

}  // namespace tunnel

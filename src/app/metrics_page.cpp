/*
 * Builds one text page of figures and sends it, either behind a session check or from a listener
 * of its own. renderMetricsPage first copies the live maps under a shared hold of the server's
 * lock, then sorts and formats the copy with the lock released, adding the running counters and
 * the process figures from /proc. Both entrances end in sendPage, so they give the same content;
 * the session check sits in metricsHandler alone.
 */
#include "app/metrics_page.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "admin/auth.h"
#include "admin/replies.h"
#include "core/metrics_text.h"
#include "core/router.h"
#include "core/spawn.h"

namespace tunnel {
namespace {

using Type = MetricsText::Type;

// A plain copy of one tunnel's counters, so that sorting and formatting need neither the lock nor
// the live atomics.
struct TunnelFigures {
  std::string code;
  uint64_t bytesIn = 0;
  uint64_t bytesOut = 0;
  uint64_t requests = 0;
  uint64_t tcpConnections = 0;
};

// The map sizes are taken in one hold of the lock and belong to the same moment; the atomic
// counters may still move while they are copied.
struct LiveFigures {
  uint64_t tunnels = 0;
  std::vector<TunnelFigures> perTunnel;
  uint64_t tcpStreams = 0;
  uint64_t visitorStreams = 0;
  uint64_t wsStreams = 0;
  uint64_t pendingRequests = 0;
};

// A value below 0 reads as 0; cast directly, -1 would show as 18446744073709551615. A relaxed load
// is enough because each figure stands alone and no other data is reached through it.
uint64_t unsignedOf(const std::atomic<int64_t>& v) {
  return static_cast<uint64_t>(std::max<int64_t>(v.load(std::memory_order_relaxed), 0));
}

// One shared hold of `mu`, no waiting inside: a scrape must not hold up the
// relays that write these maps.
LiveFigures collectLive(Server& server) {
  LiveFigures out;
  std::shared_lock lock(server.mu);
  out.tunnels = server.activeTunnels.size();
  out.perTunnel.reserve(server.tunnelMeta.size());
  // The gauge above counts activeTunnels, while the samples per tunnel come from tunnelMeta, so
  // the two agree only as far as these maps do.
  for (const auto& [code, meta] : server.tunnelMeta) {
    out.perTunnel.push_back({code, unsignedOf(meta->BytesIn), unsignedOf(meta->BytesOut),
                             unsignedOf(meta->RequestCount), unsignedOf(meta->TCPConnections)});
  }
  for (const auto& [code, streams] : server.wsProxyChannels) out.wsStreams += streams.size();
  // A WebSocket pass-through stream also has an entry among the TCP streams
  // (that is how a tunnel's clean-up reaches it); it is counted once, as
  // what it is.
  for (const auto& [code, streams] : server.tcpStreams) {
    // Looked up once per tunnel; with no WebSocket entry for the code, each of its streams counts
    // as TCP. With TCP ids 1 to 5 and pass-through ids 2 and 4, this loop adds 3, and the other 2
    // were added above.
    auto ws = server.wsProxyChannels.find(code);
    for (const auto& entry : streams) {
      const bool passThrough = ws != server.wsProxyChannels.end() && ws->second.count(entry.first) > 0;
      if (!passThrough) ++out.tcpStreams;
    }
  }
  out.visitorStreams = server.visitorStreams.size();
  out.pendingRequests = server.pendingReqs.size();
  return out;
}

// Resident pages times the page size; 0 when /proc cannot be read.
uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t sizePages = 0;
  uint64_t residentPages = 0;
  // The total size comes first in the file and is read only to get to the resident count. With
  // 4096-byte pages, 2500 resident pages give 10240000.
  if (!(statm >> sizePages >> residentPages)) return 0;
  return residentPages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// The entries of /proc/self/fd but the one this listing itself holds open.
uint64_t openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  // The listing names descriptors in decimal, so the one to leave out is compared as text. Entries
  // ".", "..", 0, 1, 2 and 7, with 7 held by this listing, count as 3.
  const std::string own = std::to_string(dirfd(dir));
  uint64_t n = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != own) ++n;
  }
  // Closes the descriptor that dirfd returned as well, so it must not be closed separately.
  closedir(dir);
  return n;
}

// The member pointer picks the counter, which lets several families share this loop. The family is
// announced even when no tunnel is connected; it then has no samples.
void perTunnel(MetricsText& page, const std::vector<TunnelFigures>& tunnels, std::string_view name,
               std::string_view help, uint64_t TunnelFigures::*field) {
  page.family(name, Type::kCounter, help);
  for (const auto& t : tunnels) page.sample(name, {{"tunnel", t.code}}, t.*field);
}

// Makes no session check, so a route that needs one must do it before calling this.
awaitable<void> sendPage(Server& server, HttpContext& ctx) {
  Response res{http::status::ok, ctx.req().version()};
  res.set(http::field::content_type, kMetricsContentType);
  // The figures hold for one moment only, so a cache must not hand out an older page.
  res.set(http::field::cache_control, "no-store");
  // The page is complete before the coroutine can suspend, and `mu` is released by then; a slow
  // reader of the answer does not keep the lock held.
  res.body() = renderMetricsPage(server);
  co_await ctx.send(std::move(res));
}

}  // namespace

std::string renderMetricsPage(Server& server) {
  LiveFigures live = collectLive(server);
  // Gives the families below one steady order of tunnels. It runs after collectLive has let go of
  // the lock, so the sort does not hold up writers.
  std::sort(live.perTunnel.begin(), live.perTunnel.end(),
            [](const TunnelFigures& a, const TunnelFigures& b) { return a.code < b.code; });
  // These counters are read without `mu` and after the live figures were copied, so the two can
  // differ by what happened in between.
  const Metrics& m = server.metrics;
  MetricsText page;

  page.family("tunnel_connected_tunnels", Type::kGauge, "Tunnel clients connected now.");
  page.sample("tunnel_connected_tunnels", {}, live.tunnels);

  // Per connected tunnel, since it connected; the console's traffic reset
  // sets them back to 0, which Prometheus takes as a counter reset.
  perTunnel(page, live.perTunnel, "tunnel_bytes_in_total",
            "Bytes carried from public callers to the tunnel's client since it connected.",
            &TunnelFigures::bytesIn);
  perTunnel(page, live.perTunnel, "tunnel_bytes_out_total",
            "Bytes carried from the tunnel's client to public callers since it connected.",
            &TunnelFigures::bytesOut);
  perTunnel(page, live.perTunnel, "tunnel_requests_total",
            "HTTP requests the tunnel's client answered since it connected.", &TunnelFigures::requests);
  perTunnel(page, live.perTunnel, "tunnel_tcp_connections_total",
            "Public TCP connections to the tunnel since it connected.", &TunnelFigures::tcpConnections);

  page.family("tunnel_relayed_requests_total", Type::kCounter,
              "Public HTTP requests relayed to tunnels, by how they ended: answered, 502 (offline, gone or "
              "a bad answer), 504 (no answer in time), cut (the answer broke off).");
  // The loop below goes by this table, not by the enum: an outcome added to RelayOutcome stays off
  // the page until it has a row here.
  static constexpr std::pair<RelayOutcome, std::string_view> kOutcomes[] = {
      {RelayOutcome::kAnswered, "answered"},
      {RelayOutcome::kBadGateway, "502"},
      {RelayOutcome::kGatewayTimeout, "504"},
      {RelayOutcome::kCut, "cut"},
  };
  for (const auto& [outcome, label] : kOutcomes) {
    page.sample("tunnel_relayed_requests_total", {{"outcome", label}},
                m.relayedRequests[static_cast<size_t>(outcome)].value());
  }

  page.family("tunnel_open_streams", Type::kGauge,
              "Streams open now: tcp (public TCP connections), visitor, websocket (pass-through), "
              "http_request (relayed requests awaiting their answer).");
  page.sample("tunnel_open_streams", {{"kind", "tcp"}}, live.tcpStreams);
  page.sample("tunnel_open_streams", {{"kind", "visitor"}}, live.visitorStreams);
  page.sample("tunnel_open_streams", {{"kind", "websocket"}}, live.wsStreams);
  page.sample("tunnel_open_streams", {{"kind", "http_request"}}, live.pendingRequests);

  page.family("tunnel_credit_waits_total", Type::kCounter,
              "Times a stream under flow control had used up the peer's window and waited for more.");
  page.sample("tunnel_credit_waits_total", {}, m.creditWaits.value());
  page.family("tunnel_stream_stalls_total", Type::kCounter,
              "Streams of clients without flow control ended alone after STREAM_STALL_TIMEOUT without room.");
  page.sample("tunnel_stream_stalls_total", {}, m.streamStalls.value());

  page.family("tunnel_control_connections_total", Type::kCounter, "Tunnel client control channels admitted.");
  page.sample("tunnel_control_connections_total", {}, m.controlConnections.value());
  page.family("tunnel_control_reconnects_total", Type::kCounter,
              "Control channels admitted for a tunnel that had been connected before since the server started.");
  page.sample("tunnel_control_reconnects_total", {}, m.controlReconnects.value());

  page.histogram("tunnel_store_call_seconds",
                 "Store (SQLite) calls, from the call to the result, waiting for a worker included.",
                 m.storeCalls.snapshot());

  // These two names are the usual ones of Prometheus client libraries for any process, hence no
  // "tunnel_" prefix. Both figures read 0 when /proc cannot be read.
  page.family("process_resident_memory_bytes", Type::kGauge, "Resident memory size in bytes.");
  page.sample("process_resident_memory_bytes", {}, residentBytes());
  page.family("process_open_fds", Type::kGauge, "Number of open file descriptors.");
  page.sample("process_open_fds", {}, openDescriptors());
  return page.take();
}

awaitable<void> metricsHandler(Server& server, HttpContext& ctx) {
  if (!checkSession(server, ctx.req())) {
    co_await replyNotLoggedIn(ctx);
    co_return;
  }
  co_await sendPage(server, ctx);
}

// The route keeps a bare pointer to `server`, which must therefore outlive the listener. The
// router is kept alive by the dispatch lambda, which holds a share of it.
std::shared_ptr<HttpServer> startMetricsListener(Server& server, const ListenAddress& at) {
  auto router = std::make_shared<Router>();
  Server* s = &server;
  router->handle("/metrics", [s](HttpContext& ctx) { return sendPage(*s, ctx); });
  auto listener = std::make_shared<HttpServer>(
      server.ex, [router](HttpContext& ctx) { return router->dispatch(ctx); }, configuredLimits(*server.cfg),
      server.log);
  Status listening = listener->listen(at.host, at.port);
  if (!listening) {
    server.log->printf("Metrics listener error: %s", listening.error());
    return nullptr;
  }
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" with port 9100 is
  // shown as [::1]:9100.
  const std::string shown = at.host.find(':') == std::string::npos ? at.host : "[" + at.host + "]";
  server.log->printf("Metrics without a session at http://%s:%d/metrics", shown, at.port);
  if (!at.loopback) {
    server.log->printf("METRICS_ADDR %s:%d is not a loopback address: anyone who reaches it reads the metrics",
                       shown, at.port);
  }
  // Reached only once the address is bound. Serving goes on in a coroutine of its own, so the
  // caller gets the pointer at once and can close the listener through it.
  spawnGuarded(server.ex, listener->serve(), server.log, "Metrics listener");
  return listener;
}

}  // namespace tunnel

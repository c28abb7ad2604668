// The central object: configuration, the store handle, the logger, and every
// map of live state. Subsystems own the logic that writes each map; the
// comment beside each map says who writes it. All maps and both next-port
// counters are guarded by `mu`, which is never held across a co_await.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include "core/async_mutex.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "core/net.h"
#include "core/offload.h"
#include "util/result.h"

namespace tunnel {

namespace store {
class Db;
struct SubdomainRow;
}

class TunnelConn;         // a connected client's control channel (control/)
class ReplyQueue;         // answers to one relayed HTTP request (relay/)
class ReadyEvent;         // one-shot "stream opened" signal (tcp/)
class WsProxyQueue;       // messages of one public WebSocket session (relay/)
class SseClient;          // one open event stream of the console (admin/)
class TcpListener;        // a range-port listener (tcp/)
class SharedTCPListener;  // an SNI-routed shared port (tcp/)
class HttpServer;
struct TCPStream;         // a public TCP connection or pass-through stream (tcp/)
struct VisitorStream;     // a visitor's raw stream (tcp/)
struct AdminSession;      // an admin login (admin/)

// Live counters of one connected tunnel. Counters are atomics so relays can
// add under a shared hold of `mu`.
struct TunnelMetadata {
  std::string ConnectedAt;
  std::atomic<int64_t> BytesIn{0};
  std::atomic<int64_t> BytesOut{0};
  std::atomic<int64_t> RequestCount{0};
  std::atomic<int64_t> TCPConnections{0};
  std::string LocalHost;  // written under exclusive `mu`
  int64_t LocalPort = 0;  // written under exclusive `mu`

  boost::json::object toJSON() const;
};

template <class V>
using CodeMap = std::unordered_map<std::string, V>;

class Server {
public:
  // A null logger makes one on standard output with the prefix first.
  Server(net::any_io_executor ex, std::shared_ptr<const Config> cfg, LoggerPtr logger,
         std::string indexHTML);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the store, restores assignments, serves until `stopped` is
  // cancelled, then shuts the main port down within 10 s.
  awaitable<Status> Start(net::steady_timer& stopped);

  // Runs `op(db, args...)` on the store's worker pool, e.g.
  //   co_await server.store(&store::UpdateTunnelStatus, code, "online");
  // Arguments are copied, so they outlive the caller's frame. (Deliberately
  // not a lambda at the call site: GCC 12 miscompiles capturing lambdas
  // created inside a co_await expression.)
  // Each call's time, queueing for a worker included, goes to
  // metrics.storeCalls.
  template <class Op, class... Args>
  auto store(Op op, Args... args) {
    auto db = dbs;
    auto* calls = &metrics.storeCalls;
    auto work = [db, op, calls, called = std::chrono::steady_clock::now(), ... args = std::move(args)]() mutable {
      auto result = op(*db, args...);
      calls->observe(std::chrono::steady_clock::now() - called);
      return result;
    };
    return offload(blockingPool, std::move(work));
  }

  // The public address: the stored domain when set, else the default.
  awaitable<std::string> getServerDomain();

  // Admission of a control connection is serialised per tunnel code: the
  // probe of an existing connection and the upgrade can take seconds, and
  // must delay neither `mu` nor other tunnels.
  std::shared_ptr<AsyncMutex> admissionLock(const std::string& code);

  // Limits fixed by the protocol; tests shorten them.
  struct Timeouts {
    std::chrono::milliseconds controlReadDeadline{120'000};
    std::chrono::milliseconds relayReply{120'000};
    // A base-protocol stream whose buffer stays full this long is ended.
    std::chrono::milliseconds streamStall{30'000};
  };
  Timeouts timeouts;

  // ---- fixed at construction ----
  net::any_io_executor ex;
  std::shared_ptr<const Config> cfg;
  LoggerPtr log;
  std::string indexHTML;
  std::string pwdFile;  // admin password file beside the database
  std::shared_ptr<store::Db> dbs;  // set by Start before anything serves
  // SQLite, password hashing and child processes run here, never on the
  // network threads.
  net::thread_pool blockingPool{4};
  // Counters of the /metrics page; atomics, bumped without `mu`.
  Metrics metrics;

  // ---- live state, all guarded by mu ----
  mutable std::shared_mutex mu;

  // Control channel (control/): add on connect, remove on takeover, on
  // disconnect and on tunnel deletion (admin/). Read by every relay.
  CodeMap<std::shared_ptr<TunnelConn>> activeTunnels;
  // Present exactly while the code is in activeTunnels.
  CodeMap<std::shared_ptr<TunnelMetadata>> tunnelMeta;
  // Every code admitted since start, so a reconnect can be told from a
  // first connection (control/).
  std::set<std::string> admittedCodes;
  // HTTP relay (relay/): request id -> reply queue; closed by the session's end.
  std::unordered_map<std::string, std::shared_ptr<ReplyQueue>> pendingReqs;
  // Admin (admin/): session token -> session.
  std::unordered_map<std::string, std::shared_ptr<AdminSession>> adminSessions;
  // Admin event stream subscribers.
  std::set<std::shared_ptr<SseClient>> sseClients;

  // Range TCP forwarding (tcp/).
  std::map<int64_t, std::string> tcpPortMap;  // port -> owner code (restored at start)
  std::map<int64_t, std::shared_ptr<TcpListener>> tcpListeners;
  CodeMap<std::unordered_map<std::string, std::shared_ptr<TCPStream>>> tcpStreams;
  CodeMap<std::unordered_map<std::string, std::shared_ptr<ReadyEvent>>> tcpReadyEvents;
  CodeMap<std::vector<boost::json::object>> tcpServices;  // registered services per tunnel
  int64_t nextTCPPort = 0;

  // Per-tunnel HTTP ports (relay/).
  std::map<int64_t, std::string> httpPortMap;  // port -> owner code (restored at start)
  std::map<int64_t, std::shared_ptr<HttpServer>> httpListeners;
  CodeMap<boost::json::object> httpPortServices;  // {"local_port","public_port"}
  int64_t nextHTTPPort = 0;

  // Host-name routing (relay/) and SNI shared ports (tcp/).
  std::unordered_map<std::string, std::string> subdomainMap;  // subdomain -> code
  CodeMap<boost::json::object> subdomainServices;
  std::shared_ptr<HttpServer> subdomainServer;
  std::map<int64_t, std::set<std::string>> subdomainTCPPorts;       // port -> subdomains
  std::unordered_map<std::string, std::set<int64_t>> subdomainPortOwner;  // subdomain -> ports
  std::map<int64_t, std::shared_ptr<SharedTCPListener>> sharedTCPListeners;
  std::map<int64_t, std::string> tcpPortDefault;  // port -> subdomain for non-TLS traffic

  // WebSocket pass-through (relay/): code -> stream id -> queue.
  CodeMap<std::unordered_map<std::string, std::shared_ptr<WsProxyQueue>>> wsProxyChannels;
  // Visitor streams (tcp/): stream id -> stream.
  std::unordered_map<std::string, std::shared_ptr<VisitorStream>> visitorStreams;

  // The main port's server while Start runs.
  std::shared_ptr<HttpServer> mainServer;

private:
  std::mutex admissionMu_;
  std::unordered_map<std::string, std::weak_ptr<AsyncMutex>> admissionLocks_;

  void loadTCPPorts(const std::vector<std::pair<std::string, int64_t>>& rows);
  void loadHTTPPorts(const std::vector<std::pair<std::string, int64_t>>& rows);
  void loadSubdomains(const std::vector<store::SubdomainRow>& rows);
  void logBanner(const std::string& domain);
};

// The current time in UTC, whole seconds, e.g. 2025-03-04T05:06:07Z.
std::string nowISO();

}  // namespace tunnel

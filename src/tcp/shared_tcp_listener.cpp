#include "tcp/shared_tcp_listener.h"

#include <boost/asio/dispatch.hpp>

#include "core/accept_pause.h"
#include "control/tunnel_conn.h"
#include "core/spawn.h"
#include "tcp/listen_everywhere.h"
#include "tcp/public_conn.h"
#include "tcp/sni_peek.h"
#include "tcp/tcp_forwarding.h"

namespace tunnel {

SharedTCPListener::SharedTCPListener(Server& server, int64_t sharedPort)
    : port(sharedPort), server_(server), ex_(server.ex), listener_(connectionStrand(server.ex)) {}

// IPv4 only: a shared port takes the number of a service's local port, and
// leaving IPv6 free lets a service on this same host (on ::1) keep it.
Status SharedTCPListener::listen() { return listenEverywhere(listener_, port, false); }

void SharedTCPListener::start() {
  spawnGuarded(listener_.get_executor(), acceptLoop(), server_.log, "shared TCP listener");
}

void SharedTCPListener::stop() {
  // Flag first, so the accept loop sees the closed socket as the end.
  done_ = true;
  net::dispatch(listener_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->listener_.close(ignored);
  });
}

awaitable<void> SharedTCPListener::acceptLoop() {
  // Keeps the listener alive while the coroutine is suspended, whoever else lets go of it.
  auto self = shared_from_this();
  AcceptPause pause;
  for (;;) {
    auto [ec, socket] = co_await listener_.async_accept(connectionStrand(ex_), as_tuple_awaitable);
    if (ec) {
      // Other errors, such as running out of descriptors, leave the port listening: the loop
      // pauses and tries again.
      if (done_ || !listener_.is_open()) co_return;
      if (pause.calm()) {
        server_.log->printf("Subdomain TCP accept error on :%d: %s", port, ec.message());
      }
      co_await pause.afterError(listener_.get_executor());
      continue;
    }
    pause.afterSuccess();
    // Taken before the socket is moved into the handler, which then runs on the connection's own
    // strand.
    auto strand = socket.get_executor();
    spawnGuarded(strand, handleConnection(std::move(socket)), server_.log, "shared TCP connection");
  }
}

std::string SharedTCPListener::resolveNonTLS(int64_t sharedPort) const {
  std::shared_lock lock(server_.mu);
  auto it = server_.subdomainTCPPorts.find(sharedPort);
  if (it == server_.subdomainTCPPorts.end() || it->second.empty()) return {};
  if (it->second.size() == 1) return *it->second.begin();
  auto def = server_.tcpPortDefault.find(sharedPort);
  // The default counts only while it is registered on this port. With "a" and "b" registered and
  // "b" the default, the result is "b"; with "c" or no default it is empty.
  if (def != server_.tcpPortDefault.end() && it->second.contains(def->second)) return def->second;
  return {};
}

awaitable<void> SharedTCPListener::handleConnection(tcp::socket socket) {
  auto self = shared_from_this();
  auto closeSocket = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  auto peek = co_await peekSNI(socket, kPeekLimit);
  if (!peek) {
    server_.log->printf("SNI peek failed on :%d: %s", port, peek.error());
    closeSocket();
    co_return;
  }

  std::string subdomain;
  std::string route;
  if (!peek->SNI.empty()) {
    std::string candidate = extractSubdomainFromSNI(peek->SNI, server_.cfg->SubdomainBase);
    std::shared_lock lock(server_.mu);
    auto it = server_.subdomainTCPPorts.find(port);
    if (!candidate.empty() && it != server_.subdomainTCPPorts.end() && it->second.contains(candidate)) {
      subdomain = std::move(candidate);
      route = "sni";
    }
  }
  if (subdomain.empty()) {
    subdomain = resolveNonTLS(port);
    if (!subdomain.empty()) route = "port_occupancy";
  }
  if (subdomain.empty()) {
    server_.log->printf("Ambiguous TCP connection on :%d (TLS=%s, SNI=%s) — closing", port,
                        peek->IsTLS ? "true" : "false", peek->SNI);
    closeSocket();
    co_return;
  }

  std::string code;
  net::any_io_executor tunnelThread;
  {
    std::shared_lock lock(server_.mu);
    auto owner = server_.subdomainMap.find(subdomain);
    if (owner != server_.subdomainMap.end()) {
      if (auto t = server_.activeTunnels.find(owner->second); t != server_.activeTunnels.end()) {
        code = owner->second;
        tunnelThread = t->second->Conn->executor();
      }
    }
  }
  if (code.empty()) {
    server_.log->printf("Subdomain TCP on :%d → '%s' — tunnel not found or offline", port, subdomain);
    closeSocket();
    co_return;
  }
  server_.log->printf("Subdomain TCP → :%d → %s (via %s, subdomain=%s)", port, code, route, subdomain);
  // Everything the stream carries passes through its tunnel's control
  // channel: from here on it runs on that thread, as a range port's
  // connections do from their accept.
  if (auto near = threadToJoin(socket.get_executor(), tunnelThread)) {
    // IPv4, as the port listens (listen()).
    auto moved = moveSocket(socket, near, tcp::v4());
    if (!moved) {
      closeSocket();
      co_return;
    }
    auto conn = std::make_shared<PublicConn>(std::move(*moved), std::move(peek->Peeked));
    spawnGuarded(near, handleTCPConnection(server_, code, port, conn), server_.log, "shared TCP connection");
    co_return;
  }
  auto conn = std::make_shared<PublicConn>(std::move(socket), std::move(peek->Peeked));
  co_await handleTCPConnection(server_, code, port, conn);
}

}  // namespace tunnel

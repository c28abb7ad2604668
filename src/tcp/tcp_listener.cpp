#include "tcp/tcp_listener.h"
#include "core/accept_pause.h"
#include "core/spawn.h"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <set>

#include "control/tunnel_thread.h"
#include "tcp/port_allocator.h"
#include "tcp/listen_everywhere.h"
#include "tcp/public_conn.h"
#include "tcp/tcp_forwarding.h"

namespace tunnel {

TcpListener::TcpListener(net::any_io_executor ex, std::string owner, int64_t local)
    : code(std::move(owner)), localPort(local), acceptor_(connectionStrand(ex)) {}

Status TcpListener::listen(int64_t port) { return listenEverywhere(acceptor_, port); }

void TcpListener::start(Server& server) {
  spawnGuarded(acceptor_.get_executor(), acceptLoop(server), server.log, "TCP listener");
}

awaitable<void> TcpListener::acceptLoop(Server& server) {
  auto self = shared_from_this();
  AcceptPause pause;
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(executorNearTunnel(server, code), as_tuple_awaitable);
    if (ec) {
      // Closed by its tunnel's clean-up; anything else passes.
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) co_return;
      if (pause.calm()) {
        boost::system::error_code ignored;
        const auto port = acceptor_.local_endpoint(ignored).port();
        server.log->printf("Accept error on :%d: %s (retrying)", port, ec.message());
      }
      co_await pause.afterError(acceptor_.get_executor());
      continue;
    }
    pause.afterSuccess();
    auto conn = std::make_shared<PublicConn>(std::move(socket));
    spawnGuarded(conn->executor(), handleTCPConnection(server, code, localPort.load(), conn), server.log,
                 "TCP connection");
  }
}

void TcpListener::close() {
  // Closing from another thread would race with the accept loop, so it runs on the acceptor's
  // strand. The captured reference keeps the listener alive until then.
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

// ---------------------------------------------------------------------------

int64_t allocateTCPPort(Server& server, const std::string& code, int64_t preferred) {
  // Search and reservation share one lock, so two tunnels cannot be given the same port.
  std::unique_lock lock(server.mu);
  return allocatePort(server.tcpPortMap, server.nextTCPPort,
                      PortRange{server.cfg->TCPPortStart, server.cfg->TCPPortEnd}, code, preferred);
}

void startTCPListener(Server& server, const std::string& code, int64_t publicPort,
                      int64_t localPort) {
  {
    // The tunnel already listens here (it registered this port earlier in
    // the session, or a listener outlived a service list it replaced): a
    // second bind would fail and give up a port that is in use for it.
    std::unique_lock lock(server.mu);
    auto it = server.tcpListeners.find(publicPort);
    if (it != server.tcpListeners.end() && it->second->code == code) {
      it->second->localPort = localPort;
      lock.unlock();
      server.log->printf("TCP listener started: port %d -> tunnel %s (local port %d)", publicPort,
                         code, localPort);
      return;
    }
  }
  auto listener = std::make_shared<TcpListener>(server.ex, code, localPort);
  Status listening = listener->listen(publicPort);
  if (!listening) {
    server.log->printf("TCP listener failed: port %d: %s", publicPort, listening.error());
    std::unique_lock lock(server.mu);
    // The reservation may have changed hands while the lock was free, so it is erased only if it
    // still names this tunnel.
    auto it = server.tcpPortMap.find(publicPort);
    if (it != server.tcpPortMap.end() && it->second == code) server.tcpPortMap.erase(it);
    return;
  }
  {
    std::unique_lock lock(server.mu);
    // Entered before the loop starts, so stopTCPListener can find the listener as soon as it
    // accepts.
    server.tcpListeners[publicPort] = listener;
  }
  server.log->printf("TCP listener started: port %d -> tunnel %s (local port %d)", publicPort, code,
                     localPort);
  listener->start(server);
}

void stopTCPListener(Server& server, int64_t publicPort) {
  std::shared_ptr<TcpListener> listener;
  {
    std::unique_lock lock(server.mu);
    auto it = server.tcpListeners.find(publicPort);
    if (it == server.tcpListeners.end()) return;
    listener = std::move(it->second);
    server.tcpListeners.erase(it);
  }
  listener->close();
  server.log->printf("TCP listener stopped: port %d", publicPort);
}

}  // namespace tunnel

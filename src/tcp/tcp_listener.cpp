#include "tcp/tcp_listener.h"
#include "core/accept_pause.h"
#include "core/spawn.h"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cctype>
#include <set>

#include "tcp/port_allocator.h"
#include "tcp/public_conn.h"
#include "tcp/tcp_forwarding.h"

namespace tunnel {

TcpListener::TcpListener(net::any_io_executor ex, std::string owner, int64_t local)
    : code(std::move(owner)), localPort(local), ex_(ex), acceptor_(net::make_strand(ex)) {}

Status TcpListener::listen(int64_t port) {
  boost::system::error_code ec;
  auto fail = [&](const char* op) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    std::string cause = ec.message();
    if (!cause.empty())
      cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    return Status::Error(fmt::format("listen tcp 0.0.0.0:{}: {}: {}", port, op, cause));
  };
  // Every local address, IPv6 included where the host has it.
  tcp::endpoint ep(net::ip::address_v6::any(), static_cast<uint16_t>(port));
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(net::ip::v6_only(false), ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    ep = tcp::endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(port));
    ec = {};
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor_.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return {};
}

void TcpListener::start(Server& server) {
  spawnGuarded(acceptor_.get_executor(), acceptLoop(server), server.log, "TCP listener");
}

awaitable<void> TcpListener::acceptLoop(Server& server) {
  auto self = shared_from_this();
  AcceptPause pause;
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(connectionStrand(ex_), as_tuple_awaitable);
    if (ec) {
      // Closed by its tunnel's clean-up; anything else passes.
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) co_return;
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
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

// ---------------------------------------------------------------------------

int64_t allocateTCPPort(Server& server, const std::string& code, int64_t preferred) {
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
    auto it = server.tcpPortMap.find(publicPort);
    if (it != server.tcpPortMap.end() && it->second == code) server.tcpPortMap.erase(it);
    return;
  }
  {
    std::unique_lock lock(server.mu);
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

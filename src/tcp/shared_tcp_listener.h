// Shared public TCP ports: several tunnels with subdomains behind one port,
// each connection routed by the TLS server name of its ClientHello, or, for
// connections without a usable name, to the port's sole or default owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/server.h"

namespace tunnel {

class SharedTCPListener : public std::enable_shared_from_this<SharedTCPListener> {
 public:
  SharedTCPListener(Server& server, int64_t port);

  // Binds every local IPv4 address; the error reads like
  // "listen tcp 0.0.0.0:5432: bind: address already in use".
  Status listen();
  void start();
  // Nothing calls it today: shared ports live as long as the process.
  void stop();

  // The subdomain for connections the server name does not route: the
  // port's only registrant, else its default; "" when there is neither.
  std::string resolveNonTLS(int64_t port) const;

  const int64_t port;

  // How long a connection may take to show its first bytes.
  static constexpr std::chrono::milliseconds kPeekLimit{5000};

 private:
  awaitable<void> acceptLoop();
  awaitable<void> handleConnection(tcp::socket socket);

  Server& server_;
  net::any_io_executor ex_;
  tcp::acceptor listener_;  // on a strand of its own
  std::atomic<bool> done_{false};
};

}  // namespace tunnel

// A listener on one range port: it accepts on every local address and gives
// each public connection a strand and a task of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/server.h"

namespace tunnel {

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(net::any_io_executor ex, std::string code, int64_t localPort);

  // Binds with SO_REUSEADDR. The error reads like
  // "listen tcp 0.0.0.0:7800: bind: address already in use".
  Status listen(int64_t port);
  // Starts the accept task; it ends when the listener is closed, and pauses
  // over other accept errors (out of descriptors) instead.
  void start(Server& server);
  // Safe from any thread and repeatable.
  void close();

  const std::string code;
  // Where connections are relayed on the client's side. A tunnel that
  // registers the same public port again may point it elsewhere; connections
  // accepted later use the new port.
  std::atomic<int64_t> localPort;

 private:
  awaitable<void> acceptLoop(Server& server);

  tcp::acceptor acceptor_;  // on a strand of its own
};

}  // namespace tunnel

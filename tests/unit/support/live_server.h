// An in-process server on a free loopback port, for tests that need the real
// routes but shortened protocol limits. Log lines are captured.
#pragma once

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/server.h"

namespace tunnel::testing {

class LiveServer {
public:
  explicit LiveServer(Server::Timeouts timeouts, Config overrides = {});
  ~LiveServer();

  Server& server() { return *server_; }
  uint16_t port() const { return port_; }
  // A tunnel row with the given key; returns its code.
  std::string createTunnel(const std::string& key);
  std::vector<std::string> logLines();
  // Waits up to `seconds` for a log line containing `text`.
  bool waitForLog(const std::string& text, double seconds = 5);

private:
  // A free port, kept bound (not listening) for the server's lifetime:
  // another test process asking the kernel for a free port meanwhile is not
  // given it, while the server's own listener, which allows reuse, can
  // still take it.
  uint16_t holdPort();

  std::filesystem::path dir_;
  net::io_context holdContext_;
  std::vector<tcp::socket> held_;
  uint16_t port_ = 0;
  std::unique_ptr<net::io_context> ioc_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<net::steady_timer> stopped_;
  std::vector<std::thread> threads_;
  std::mutex logMu_;
  std::vector<std::string> lines_;
};

// A free port now; another process may take it before the caller binds it.
uint16_t freePort();

}  // namespace tunnel::testing

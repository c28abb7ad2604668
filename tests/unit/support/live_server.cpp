#include "support/live_server.h"

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <future>

#include "store/tunnels.h"

namespace tunnel::testing {

// Binding port 0 lets the kernel choose. The acceptor closes on return, so the port is free at
// that moment but not held for the caller.
uint16_t freePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

uint16_t LiveServer::holdPort() {
  tcp::socket& s = held_.emplace_back(holdContext_);
  s.open(tcp::v4());
  s.set_option(tcp::socket::reuse_address(true));
  s.bind(tcp::endpoint(net::ip::address_v4::any(), 0));
  return s.local_endpoint().port();
}

LiveServer::LiveServer(Server::Timeouts timeouts, Config overrides) {
  char tmpl[] = "/tmp/tunnel-unit-XXXXXX";
  dir_ = mkdtemp(tmpl);
  auto cfg = std::make_shared<Config>(overrides);
  port_ = holdPort();
  cfg->DBPath = (dir_ / "tunnel.db").string();
  cfg->ServerPort = port_;
  if (cfg->SubdomainPort == 0) cfg->SubdomainPort = holdPort();
  if (cfg->SubdomainBase.empty()) cfg->SubdomainBase = "localhost";
  if (cfg->TCPPortStart == 0) cfg->TCPPortStart = cfg->TCPPortEnd = holdPort();
  if (cfg->HTTPPortStart == 0) cfg->HTTPPortStart = cfg->HTTPPortEnd = holdPort();
  if (cfg->HeartbeatPingInterval == 0) cfg->HeartbeatPingInterval = 30;
  if (cfg->HeartbeatPongTimeout == 0) cfg->HeartbeatPongTimeout = 120;
  if (cfg->DuplicateProbeTimeout == 0) cfg->DuplicateProbeTimeout = 10;
  auto logger = std::make_shared<Logger>();
  logger->setSinkForTest([this](std::string_view line) {
    std::lock_guard lock(logMu_);
    lines_.emplace_back(line);
  });
  ioc_ = std::make_unique<net::io_context>();
  server_ = std::make_unique<Server>(ioc_->get_executor(), cfg, logger, "<html>{{ domain }}</html>");
  server_->timeouts = timeouts;
  auto strand = net::make_strand(*ioc_);
  stopped_ = std::make_unique<net::steady_timer>(strand, net::steady_timer::time_point::max());
  net::co_spawn(strand, server_->Start(*stopped_), net::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_->run(); });
  waitForLog("╚", 10);
  for (int i = 0; i < 200; ++i) {
    boost::system::error_code ec;
    net::io_context probe;
    tcp::socket s(probe);
    s.connect(tcp::endpoint(net::ip::address_v4::loopback(), port_), ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LiveServer::~LiveServer() {
  ioc_->stop();
  for (auto& t : threads_) t.join();
  // Suspended sessions refer to the Server and the Server's objects to the
  // io_context: neither can go first. Like the real process, which exits
  // without tearing them down, the test leaves both to the process's end.
  (void)stopped_.release();
  (void)server_.release();
  (void)ioc_.release();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string LiveServer::createTunnel(const std::string& key) {
  auto made = store::CreateTunnel(*server_->dbs, "unit", "", key);
  if (!made) throw std::runtime_error(made.error());
  return std::string(made->at("code").as_string());
}

std::vector<std::string> LiveServer::logLines() {
  std::lock_guard lock(logMu_);
  return lines_;
}

bool LiveServer::waitForLog(const std::string& text, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Lines logged before the call count too. Each pass searches a copy, so the lock is not held
  // during the search.
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& l : logLines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tunnel::testing

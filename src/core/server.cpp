/*
 * Derives the server's starting state from the configuration and provides shared services: traffic
 * counters as JSON, the public domain, and one admission lock per code. The lock table is guarded
 * by admissionMu_.
 */
#include "core/server.h"

#include <filesystem>

#include "store/settings.h"
#include "util/time_format.h"

namespace tunnel {

boost::json::object TunnelMetadata::toJSON() const {
  // Each counter is loaded separately, so the values may come from slightly different moments.
  return {{"connected_at", ConnectedAt},
          {"bytes_in", BytesIn.load()},
          {"bytes_out", BytesOut.load()},
          {"request_count", RequestCount.load()},
          {"tcp_connections", TCPConnections.load()},
          {"local_host", LocalHost},
          {"local_port", LocalPort}};
}

Server::Server(net::any_io_executor executor, std::shared_ptr<const Config> config,
               LoggerPtr logger, std::string page)
    : ex(std::move(executor)),
      cfg(std::move(config)),
      log(logger ? std::move(logger) : std::make_shared<Logger>("[tunnel] ", true)),
      indexHTML(std::move(page)) {
  // Zero or a negative value keeps the default already in timeouts.
  if (cfg->StreamStallTimeout > 0) timeouts.streamStall = std::chrono::seconds(cfg->StreamStallTimeout);
  nextTCPPort = cfg->TCPPortStart;
  nextHTTPPort = cfg->HTTPPortStart;
  std::filesystem::path dir = std::filesystem::path(cfg->DBPath).parent_path();
  // A bare "x.db" has no parent path, so the file becomes "pwd.txt" in the working directory.
  if (dir.empty()) dir = ".";
  pwdFile = (dir / "pwd.txt").lexically_normal().string();
}

// Waits for the pool's work to finish before the members are destroyed.
Server::~Server() { blockingPool.join(); }

awaitable<std::string> Server::getServerDomain() {
  boost::json::object settings = co_await store(&store::GetConfig);
  if (auto* d = settings.if_contains("domain"); d != nullptr && d->is_string() && !d->as_string().empty()) {
    co_return std::string(d->as_string());
  }
  co_return std::string(store::kDefaultPublicAddress);
}

// The table holds weak references, so callers must keep the returned pointer as long as they need
// the lock.
std::shared_ptr<AsyncMutex> Server::admissionLock(const std::string& code) {
  std::lock_guard lock(admissionMu_);
  auto& slot = admissionLocks_[code];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<AsyncMutex>();
    slot = m;
  }
  // Forget locks nobody holds any more, a few at a time.
  for (auto it = admissionLocks_.begin(); it != admissionLocks_.end() && admissionLocks_.size() > 64;) {
    // The new entry survives because m still owns its mutex.
    it = it->second.expired() ? admissionLocks_.erase(it) : std::next(it);
  }
  return m;
}

std::string nowISO() { return nowUTCText(); }

}  // namespace tunnel

/*
 * Keeps two mirrored maps, port to subdomains and subdomain to ports, and a default subdomain per
 * port, all under the server's mutex. Registration enters the subdomain first and starts the
 * listener afterwards, so the first connection accepted already finds its route. If the start
 * fails, the entries are taken out again.
 */
#include "tcp/shared_ports.h"

#include <fmt/format.h>

#include <optional>

#include "tcp/shared_tcp_listener.h"

namespace tunnel {

Status validatePublicPort(Server& server, int64_t port) {
  if (port == server.cfg->ServerPort || port == server.cfg->SubdomainPort) {
    return Status::Error(fmt::format("port {} is reserved for server use", port));
  }
  std::shared_lock lock(server.mu);
  if (server.tcpPortMap.contains(port)) {
    return Status::Error(fmt::format("port {} is allocated by legacy TCP forwarding", port));
  }
  if (server.httpPortMap.contains(port)) {
    return Status::Error(fmt::format("port {} is allocated by HTTP port forwarding", port));
  }
  // A port that other subdomains already share passes. Nothing is reserved here, so the answer
  // holds only for the moment of the check.
  return {};
}

Status registerSubdomainTCPPort(Server& server, const std::string& subdomain, int64_t port,
                                bool isDefault) {
  bool listening = false;
  std::optional<std::string> previousDefault;  // put back if the listener fails
  {
    std::unique_lock lock(server.mu);
    server.subdomainTCPPorts[port].insert(subdomain);
    server.subdomainPortOwner[subdomain].insert(port);
    if (isDefault) {
      if (auto it = server.tcpPortDefault.find(port); it != server.tcpPortDefault.end()) {
        previousDefault = it->second;
      }
      server.tcpPortDefault[port] = subdomain;
    }
    listening = server.sharedTCPListeners.contains(port);
  }
  if (isDefault) {
    server.log->printf("Subdomain '%s' set as default for non-TLS on port %d", subdomain, port);
  }
  if (listening) return {};
  // The lock above is released by now: startSharedTCPListener takes the same mutex, which a thread
  // must not lock twice.
  Status started = startSharedTCPListener(server, port);
  if (started) return {};

  std::unique_lock lock(server.mu);
  if (auto it = server.subdomainTCPPorts.find(port); it != server.subdomainTCPPorts.end()) {
    it->second.erase(subdomain);
    // Emptied sets go too, so a port whose only subdomain was this one leaves no entry behind.
    if (it->second.empty()) server.subdomainTCPPorts.erase(it);
  }
  if (auto it = server.subdomainPortOwner.find(subdomain); it != server.subdomainPortOwner.end()) {
    it->second.erase(port);
    if (it->second.empty()) server.subdomainPortOwner.erase(it);
  }
  if (isDefault) {
    // If "a" was the default before "b" tried to replace it, "a" comes back; with no earlier
    // default the entry is removed.
    if (previousDefault) {
      server.tcpPortDefault[port] = *previousDefault;
    } else {
      server.tcpPortDefault.erase(port);
    }
  }
  return started;
}

Status startSharedTCPListener(Server& server, int64_t port) {
  {
    std::unique_lock lock(server.mu);
    // A port that already has its listener counts as started.
    if (server.sharedTCPListeners.contains(port)) return {};
  }
  auto listener = std::make_shared<SharedTCPListener>(server, port);
  Status listening = listener->listen();
  if (!listening) {
    return Status::Error(fmt::format("shared TCP listener failed on port {}: {}", port, listening.error()));
  }
  {
    std::unique_lock lock(server.mu);
    // The map's reference keeps the listener after this function returns; when listen fails, the
    // local pointer is the only one and the listener goes with it.
    server.sharedTCPListeners[port] = listener;
  }
  server.log->printf("Subdomain TCP listener started: 0.0.0.0:%d (SNI routing)", port);
  listener->start();
  return {};
}

}  // namespace tunnel

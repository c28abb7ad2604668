// Public ports and host-name routes assigned to tunnels, kept so that a
// tunnel gets the same public address back after a restart or reconnect.
//
// Saves use INSERT OR REPLACE: the new row evicts every row it would clash
// with, including another tunnel's row for the same public port or
// subdomain. Rows are never deleted otherwise, not even with their tunnel.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db.h"
#include "util/result.h"

namespace tunnel::store {

struct TCPPortMapping {
  int64_t LocalPort = 0;
  int64_t PublicPort = 0;
  std::string Name;
  // {"local_port", "public_port", "name"}
  boost::json::object toJSON() const;
};

struct HTTPPortMapping {
  int64_t LocalPort = 0;
  int64_t PublicPort = 0;
  // {"local_port", "public_port"}
  boost::json::object toJSON() const;
};

// One stored subdomain route, as the start-up restore reads it back.
struct SubdomainRow {
  std::string TunnelCode;
  std::string Subdomain;
  int64_t LocalPort = 0;
};

// In the engine's row order; an unreadable row fails the call.
Result<std::vector<TCPPortMapping>> GetTCPPorts(Db& db, std::string_view tunnelCode);
Status SaveTCPPort(Db& db, std::string_view tunnelCode, int64_t localPort, int64_t publicPort,
                   std::string_view name);

Result<std::optional<HTTPPortMapping>> GetHTTPPort(Db& db, std::string_view tunnelCode);
Status SaveHTTPPort(Db& db, std::string_view tunnelCode, int64_t localPort, int64_t publicPort);

Status SaveSubdomain(Db& db, std::string_view tunnelCode, std::string_view subdomain,
                     int64_t localPort);

// For the server's start-up restore: every stored assignment. A row that
// cannot be read is skipped (one bad row must not lose the others); a query
// that fails is an error.
// (tunnel code, public port) pairs.
Result<std::vector<std::pair<std::string, int64_t>>> LoadTCPPortOwners(Db& db);
Result<std::vector<std::pair<std::string, int64_t>>> LoadHTTPPortOwners(Db& db);
Result<std::vector<SubdomainRow>> LoadSubdomainOwners(Db& db);

}  // namespace tunnel::store

// Queries on tunnel_tcp_port, tunnel_http_port and tunnel_subdomain.
#include "store/port_mappings.h"

#include "store/identifiers.h"

namespace tunnel::store {
namespace {

using Owners = std::vector<std::pair<std::string, int64_t>>;

// Shared by the TCP and HTTP loaders. The SQL must yield the tunnel code as text in column 0 and
// the port as an integer in column 1.
Result<Owners> loadPortOwners(Db& db, std::string_view sql) {
  Owners owners;
  Status status = db.query(sql, {}, [&](Row& row) -> Status {
    std::string code = row.text(0);
    int64_t port = row.int64(1);
    // Returning OK even for a bad row keeps the query going; passing on the row's status would end
    // it at that row.
    if (row.status().ok()) owners.emplace_back(std::move(code), port);
    return {};
  });
  if (!status) return status;
  return owners;
}

}  // namespace

boost::json::object TCPPortMapping::toJSON() const {
  return {{"local_port", LocalPort}, {"public_port", PublicPort}, {"name", Name}};
}

boost::json::object HTTPPortMapping::toJSON() const {
  return {{"local_port", LocalPort}, {"public_port", PublicPort}};
}

// A tunnel without stored ports gives an empty vector, not an error.
Result<std::vector<TCPPortMapping>> GetTCPPorts(Db& db, std::string_view tunnelCode) {
  std::vector<TCPPortMapping> ports;
  Status status =
      db.query("SELECT local_port, public_port, name FROM tunnel_tcp_port WHERE tunnel_code = ?",
               {tunnelCode}, [&](Row& row) -> Status {
                 // Braces evaluate left to right, so the columns are read in SELECT order. A
                 // failed read still fills its field with an empty value, which is why the status
                 // is checked before the mapping is kept.
                 TCPPortMapping m{row.int64(0), row.int64(1), row.text(2)};
                 if (!row.status().ok()) return row.status();
                 ports.push_back(std::move(m));
                 return {};
               });
  if (!status) return status;
  return ports;
}

// Two constraints can clash at once: (tunnel_code, local_port) and public_port. With A:22 on 9001
// and B:80 on 9002 stored, saving A:22 on 9002 removes both rows and leaves the new one, so B
// loses its assignment. The surviving row has a new id and created_at.
Status SaveTCPPort(Db& db, std::string_view tunnelCode, int64_t localPort, int64_t publicPort,
                   std::string_view name) {
  return db
      .exec(
          "INSERT OR REPLACE INTO tunnel_tcp_port (id, tunnel_code, local_port, "
          "public_port, name, created_at) VALUES (?, ?, ?, ?, ?, ?)",
          {newUUID(), tunnelCode, localPort, publicPort, name, nowUTC()})
      .status();
}

// The table holds at most one row per tunnel_code, so reading only the first row loses nothing.
Result<std::optional<HTTPPortMapping>> GetHTTPPort(Db& db, std::string_view tunnelCode) {
  std::optional<HTTPPortMapping> found;
  auto any =
      db.queryOne("SELECT local_port, public_port FROM tunnel_http_port WHERE tunnel_code = ?",
                  {tunnelCode}, [&](Row& row) -> Status {
                    HTTPPortMapping m{row.int64(0), row.int64(1)};
                    if (!row.status().ok()) return row.status();
                    found = m;
                    return {};
                  });
  // This tests whether the query failed, not whether a row came back; with no row, the result is
  // an empty optional and still a success.
  if (!any) return any.status();
  return found;
}

// Unlike TCP, the tunnel code alone is unique here: saving local port 8080 for a tunnel stored
// with 3000 replaces that row instead of adding a second.
Status SaveHTTPPort(Db& db, std::string_view tunnelCode, int64_t localPort, int64_t publicPort) {
  return db
      .exec(
          "INSERT OR REPLACE INTO tunnel_http_port (id, tunnel_code, local_port, "
          "public_port, created_at) VALUES (?, ?, ?, ?, ?)",
          {newUUID(), tunnelCode, localPort, publicPort, nowUTC()})
      .status();
}

// Both tunnel_code and subdomain are unique, so a tunnel keeps one subdomain, and taking one held
// by another tunnel removes that tunnel's row.
Status SaveSubdomain(Db& db, std::string_view tunnelCode, std::string_view subdomain,
                     int64_t localPort) {
  return db
      .exec(
          "INSERT OR REPLACE INTO tunnel_subdomain (id, tunnel_code, subdomain, "
          "local_port, created_at) VALUES (?, ?, ?, ?, ?)",
          {newUUID(), tunnelCode, subdomain, localPort, nowUTC()})
      .status();
}

// A tunnel appears once for each TCP port it holds. Public ports are unique within one table only,
// so the same number may also turn up among the HTTP owners.
Result<Owners> LoadTCPPortOwners(Db& db) {
  return loadPortOwners(db, "SELECT tunnel_code, public_port FROM tunnel_tcp_port");
}

Result<Owners> LoadHTTPPortOwners(Db& db) {
  return loadPortOwners(db, "SELECT tunnel_code, public_port FROM tunnel_http_port");
}

Result<std::vector<SubdomainRow>> LoadSubdomainOwners(Db& db) {
  std::vector<SubdomainRow> rows;
  Status status = db.query("SELECT tunnel_code, subdomain, local_port FROM tunnel_subdomain", {},
                           [&](Row& row) -> Status {
                             SubdomainRow r{row.text(0), row.text(1), row.int64(2)};
                             if (row.status().ok()) rows.push_back(std::move(r));
                             return {};
                           });
  if (!status) return status;
  return rows;
}

}  // namespace tunnel::store

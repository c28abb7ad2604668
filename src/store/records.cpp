/*
 * Turns session events into store writes that can be run later. Each function builds a readable
 * label and a closure around the matching store operation, submits the closure to the database's
 * Backlog, and returns the label with the outcome. The closures own copies of their texts, because
 * the caller's views may be gone by the time a kept write runs. They receive the Db as an argument
 * instead of capturing it.
 */
#include "store/records.h"

#include <fmt/format.h>

#include "store/identifiers.h"
#include "store/logs.h"
#include "store/port_mappings.h"
#include "store/tunnels.h"

namespace tunnel::store {

Recorded RecordTunnelStatus(Db& db, std::string_view code, std::string_view status) {
  Recorded out;
  out.what = fmt::format("the status \"{}\" of tunnel {}", status, code);
  out.outcome = db.backlog().submit(db, [code = std::string(code), status = std::string(status)](Db& d) {
    return UpdateTunnelStatus(d, code, status);
  });
  return out;
}

Recorded RecordTunnelTraffic(Db& db, std::string_view code, int64_t bytesIn, int64_t bytesOut,
                             int64_t connections) {
  Recorded out;
  out.what = fmt::format("the traffic totals of tunnel {}", code);
  // One UPDATE: it either adds all three or nothing, so a failed try can be
  // repeated without counting twice.
  out.outcome = db.backlog().submit(db, [code = std::string(code), bytesIn, bytesOut, connections](Db& d) {
    // The captured numbers are amounts to add, not final totals, so a late write builds on
    // whatever the row holds by then.
    return UpdateTunnelTraffic(d, code, bytesIn, bytesOut, connections);
  });
  return out;
}

Recorded RecordLog(Db& db, std::string_view tunnelId, std::string_view action, std::string_view message,
                   std::string_view ip) {
  Recorded out;
  out.what = fmt::format("the \"{}\" log row of tunnel {}", action, tunnelId);
  // The time is taken while the closure is being built, before any write is tried: a disconnect at
  // 10:00:00 that is written at 10:05:00 still sorts at 10:00:00. The row id, in contrast, is
  // drawn anew inside AddLogAt on each try.
  out.outcome = db.backlog().submit(
      db, [id = std::string(tunnelId), action = std::string(action), message = std::string(message),
           ip = std::string(ip), at = nowUTC()](Db& d) {
        return AddLogAt(d, id, action, message, ip, 0, 0, at);
      });
  return out;
}

Recorded RecordTCPPort(Db& db, std::string_view code, int64_t localPort, int64_t publicPort,
                       std::string_view name) {
  Recorded out;
  out.what = fmt::format("TCP port {} of tunnel {}", publicPort, code);
  // Order matters for assignments: if one public port goes to tunnel A and then to B, running the
  // saves the other way round would leave it with A. The row's created_at is the time of the
  // write, not of the assignment.
  out.outcome = db.backlog().submit(
      db, [code = std::string(code), localPort, publicPort, name = std::string(name)](Db& d) {
        return SaveTCPPort(d, code, localPort, publicPort, name);
      });
  return out;
}

Recorded RecordHTTPPort(Db& db, std::string_view code, int64_t localPort, int64_t publicPort) {
  Recorded out;
  out.what = fmt::format("HTTP port {} of tunnel {}", publicPort, code);
  out.outcome = db.backlog().submit(db, [code = std::string(code), localPort, publicPort](Db& d) {
    return SaveHTTPPort(d, code, localPort, publicPort);
  });
  return out;
}

Recorded RecordSubdomain(Db& db, std::string_view code, std::string_view subdomain, int64_t localPort) {
  Recorded out;
  out.what = fmt::format("subdomain {} of tunnel {}", subdomain, code);
  out.outcome =
      db.backlog().submit(db, [code = std::string(code), subdomain = std::string(subdomain), localPort](Db& d) {
        // As with the ports, the last save to run wins the subdomain, so a kept save must not
        // overtake an earlier one.
        return SaveSubdomain(d, code, subdomain, localPort);
      });
  return out;
}

}  // namespace tunnel::store

// What a tunnel session records as it goes: its status, the traffic totals
// of a session that ended, its connect and disconnect log rows, the ports
// and subdomain it was given (so it gets them back after a restart). Written at
// once when the file takes them, else kept by the database's Backlog and
// written later in the order they happened; a log row keeps the time it was
// made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/db.h"

namespace tunnel::store {

struct Recorded {
  // "the status of tunnel X": for the lines that report a record not written.
  std::string what;
  Backlog::Submitted outcome;
};

Recorded RecordTunnelStatus(Db& db, std::string_view code, std::string_view status);
// Adds to the stored totals, like UpdateTunnelTraffic; a kept addition is
// made once, never twice, however often it is tried.
Recorded RecordTunnelTraffic(Db& db, std::string_view code, int64_t bytesIn, int64_t bytesOut,
                             int64_t connections);
Recorded RecordLog(Db& db, std::string_view tunnelId, std::string_view action, std::string_view message,
                   std::string_view ip);
// Assignments, saved as SaveTCPPort, SaveHTTPPort and SaveSubdomain do.
Recorded RecordTCPPort(Db& db, std::string_view code, int64_t localPort, int64_t publicPort,
                       std::string_view name);
Recorded RecordHTTPPort(Db& db, std::string_view code, int64_t localPort, int64_t publicPort);
Recorded RecordSubdomain(Db& db, std::string_view code, std::string_view subdomain, int64_t localPort);

}  // namespace tunnel::store

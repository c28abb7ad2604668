// Queries on the tunnel_log table. Insert and prune are two statements, not
// one transaction: a failed prune only leaves a few extra rows until the
// next entry prunes them.
#include "store/logs.h"

#include <boost/json/object.hpp>

#include "store/identifiers.h"

namespace tunnel::store {

Status AddLog(Db& db, std::string_view tunnelId, std::string_view action, std::string_view message,
              std::string_view ip, int64_t bytesIn, int64_t bytesOut) {
  return AddLogAt(db, tunnelId, action, message, ip, bytesIn, bytesOut, nowUTC());
}

// The createdAt value decides the entry's place in the log, not the moment of the call. With 100
// newer rows already stored for the tunnel, an entry carrying an older time is inserted, dropped
// again by the prune below, and the call still reports success.
Status AddLogAt(Db& db, std::string_view tunnelId, std::string_view action, std::string_view message,
                std::string_view ip, int64_t bytesIn, int64_t bytesOut, std::string_view createdAt) {
  auto conn = db.connection();
  if (!conn) return conn.status();
  auto inserted = conn->exec(
      "INSERT INTO tunnel_log (id, tunnel_id, action, message, ip, bytes_in, bytes_out, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {newUUID(), tunnelId, action, message, ip, bytesIn, bytesOut, createdAt});
  // Leaving before the prune means an error tells the caller that no row was added, so the call
  // can be repeated. Pruning ranks by created_at, and rowid settles ties because the text has only
  // whole seconds: of 101 rows sharing one second, the lowest rowid goes. The limit in that SQL is
  // a literal, so kLogsKept must change together with it.
  if (!inserted) return inserted.status();
  (void)conn->exec(
      "DELETE FROM tunnel_log WHERE tunnel_id = ? AND id NOT IN (SELECT id FROM tunnel_log "
      "WHERE tunnel_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 100)",
      {tunnelId, tunnelId});
  return {};
}

Result<boost::json::array> GetLogs(Db& db, std::string_view tunnelId, int64_t limit) {
  // SQLite reads a negative LIMIT as no limit, so both 0 and -5 become 100 here.
  const int64_t effective = limit <= 0 ? kLogsKept : limit;
  boost::json::array logs;
  Status status = db.query(
      "SELECT id, action, message, ip, bytes_in, bytes_out, created_at FROM tunnel_log WHERE "
      "tunnel_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ?",
      {tunnelId, effective}, [&](Row& row) -> Status {
        std::string id = row.text(0);
        std::string action = row.text(1);
        std::string message = row.text(2);
        auto ip = row.nullableText(3);
        int64_t bytesIn = row.int64(4);
        int64_t bytesOut = row.int64(5);
        std::string createdAt = row.text(6);
        // One check covers all seven reads, and a bad row ends the whole query with its error.
        if (!row.status().ok()) return row.status();
        boost::json::object entry{
            {"id", std::move(id)},
            {"action", std::move(action)},
            {"message", std::move(message)},
            {"ip", nullptr},
            {"bytes_in", bytesIn},
            {"bytes_out", bytesOut},
            {"created_at", std::move(createdAt)},
        };
        if (ip) entry["ip"] = std::move(*ip);
        logs.emplace_back(std::move(entry));
        return {};
      });
  if (!status) return status;
  return logs;
}

}  // namespace tunnel::store

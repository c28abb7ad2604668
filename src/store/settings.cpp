// Reads and writes of the server settings row.
#include "store/settings.h"

#include "store/identifiers.h"

namespace tunnel::store {

// Reads and updates the settings row as JSON. The read takes the first row found and swaps in
// built-in values when the query fails or finds nothing, without writing them back; the update
// targets the id 'default' and reports success even when no row matched.
boost::json::object GetConfig(Db& db) {
  boost::json::object config;
  auto found = db.queryOne(
      "SELECT id, domain, updated_at FROM server_config LIMIT 1", {}, [&](Row& row) -> Status {
        boost::json::object read{
            {"id", row.text(0)}, {"domain", row.text(1)}, {"updated_at", row.text(2)}};
        if (!row.status().ok()) return row.status();
        // Assigned only after the status check, so a half-read row never leaves the lambda.
        config = std::move(read);
        return {};
      });
  if (found.ok() && *found) return config;
  return boost::json::object{
      {"id", "default"}, {"domain", kDefaultPublicAddress}, {"updated_at", nowUTC()}};
}

Result<boost::json::object> SetConfig(Db& db, std::string_view domain) {
  auto changed = db.exec("UPDATE server_config SET domain = ?, updated_at = ? WHERE id = 'default'",
                         {domain, nowUTC()});
  if (!changed) return changed.status();
  return boost::json::object{{"domain", domain}};
}

}  // namespace tunnel::store

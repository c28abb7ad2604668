// Queries on the tunnel table.
#include "store/tunnels.h"

#include <utility>

#include "store/identifiers.h"
#include "util/random.h"

namespace tunnel::store {
namespace {

// Every read of tunnels selects these columns in this order; tunnelFromRow
// depends on it.
#define TUNNEL_SELECT                                                                       \
  "SELECT id, name, code, local_port, local_host, auth_token, status, public_url, "         \
  "p2p_info, description, total_bytes_in, total_bytes_out, total_connections, created_at, " \
  "updated_at FROM tunnel"

// Maps an absent value to JSON null, which keeps a NULL column apart from one holding an empty
// string.
boost::json::value textOrNull(std::optional<std::string> v) {
  if (!v) return nullptr;
  return boost::json::value(std::move(*v));
}

// The same for integers: a NULL column becomes null, while a stored 0 stays 0.
boost::json::value intOrNull(std::optional<int64_t> v) {
  if (!v) return nullptr;
  return boost::json::value(*v);
}

// Turns the current row into the record described in the header. The indexes are positions in
// TUNNEL_SELECT, so a column added or moved there must be matched here. Read errors are not
// reported from here: they collect in row.status(), which the caller has to check before using the
// record.
boost::json::object tunnelFromRow(Row& row) {
  std::string id = row.text(0);
  std::string name = row.text(1);
  std::string code = row.text(2);
  auto localPort = row.nullableInt64(3);
  auto localHost = row.nullableText(4);
  auto authToken = row.nullableText(5);
  auto status = row.nullableText(6);
  auto publicUrl = row.nullableText(7);
  auto p2p = row.nullableText(8);
  auto description = row.nullableText(9);
  int64_t bytesIn = row.int64(10);
  int64_t bytesOut = row.int64(11);
  int64_t connections = row.int64(12);
  std::string createdAt = row.text(13);
  std::string updatedAt = row.text(14);
  // Only status and description turn NULL into ""; the other nullable columns go through
  // textOrNull or intOrNull and stay null.
  return boost::json::object{
      {"id", std::move(id)},
      {"name", std::move(name)},
      {"code", std::move(code)},
      {"status", status.value_or("")},
      {"created_at", std::move(createdAt)},
      {"updated_at", std::move(updatedAt)},
      {"description", description.value_or("")},
      {"total_bytes_in", bytesIn},
      {"total_bytes_out", bytesOut},
      {"total_connections", connections},
      {"local_port", intOrNull(localPort)},
      {"local_host", textOrNull(std::move(localHost))},
      {"auth_token", textOrNull(std::move(authToken))},
      {"public_url", textOrNull(std::move(publicUrl))},
      {"p2p_info", textOrNull(std::move(p2p))},
  };
}

// Shared single-row lookup. `sql` must be TUNNEL_SELECT with exactly one placeholder, which `key`
// fills. The result has three outcomes: an error when the query or a column read fails, an empty
// optional when no row matches, otherwise the record.
Result<std::optional<boost::json::object>> findTunnel(Db& db, std::string_view sql,
                                                      std::string_view key) {
  std::optional<boost::json::object> found;
  auto any = db.queryOne(sql, {key}, [&](Row& row) -> Status {
    auto record = tunnelFromRow(row);
    if (!row.status().ok()) return row.status();
    found = std::move(record);
    return {};
  });
  if (!any) return any.status();
  return found;
}

// Touches only the bytes a to z, whatever the locale: "ab3-x" becomes "AB3-X", and digits,
// punctuation and non-ASCII bytes pass through.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Builds one record per row. If any row fails to read, the whole call fails and the records
// gathered so far are dropped, so a caller never mistakes a partial list for a full one.
Result<boost::json::array> ListTunnels(Db& db) {
  boost::json::array tunnels;
  Status status = db.query(TUNNEL_SELECT " ORDER BY created_at DESC", {}, [&](Row& row) -> Status {
    auto record = tunnelFromRow(row);
    if (!row.status().ok()) return row.status();
    tunnels.emplace_back(std::move(record));
    return {};
  });
  if (!status) return status;
  return tunnels;
}

Result<std::optional<boost::json::object>> GetTunnel(Db& db, std::string_view code) {
  // The upper-cased temporary lives until findTunnel returns, so the view passed as its key stays
  // valid throughout the query.
  return findTunnel(db, TUNNEL_SELECT " WHERE code = ?", upperASCII(code));
}

// The token goes into the query unchanged, unlike a code: upper and lower case are distinct
// characters in kTokenAlphabet, so folding would confuse different tokens.
Result<std::optional<boost::json::object>> GetTunnelByToken(Db& db, std::string_view token) {
  return findTunnel(db, TUNNEL_SELECT " WHERE auth_token = ?", token);
}

// Generates the identifiers here, inserts the row, then returns a record assembled from the same
// variables. The literals in that record repeat the NULL, 'offline' and 0 values of the INSERT, so
// a changed default must be changed in both places.
Result<boost::json::object> CreateTunnel(Db& db, std::string_view name,
                                         std::string_view description,
                                         std::string_view customToken) {
  std::string code = genCode();
  // The token is a credential, so it comes from the secure source.
  std::string token = customToken.empty() ? secureRandomString(kTokenAlphabet, kTokenLength)
                                          : std::string(customToken);
  std::string id = newUUID();
  // Taken once, so created_at and updated_at are identical on a new row.
  std::string now = nowUTC();
  // The seven bound values fill the placeholders in order: id, name, code, token, description,
  // then the time twice. The remaining columns are literals in the statement.
  auto inserted = db.exec(
      "INSERT INTO tunnel (id, name, code, local_port, local_host, auth_token, status, "
      "public_url, p2p_info, description, total_bytes_in, total_bytes_out, total_connections, "
      "created_at, updated_at) VALUES (?, ?, ?, NULL, NULL, ?, 'offline', NULL, NULL, ?, 0, 0, "
      "0, ?, ?)",
      {id, name, code, token, description, now, now});
  if (!inserted) return inserted.status();
  // Built from what was written rather than read back: one statement fewer
  // on the admin path, and the row cannot differ from it.
  return boost::json::object{
      {"id", id},
      {"name", name},
      {"code", code},
      {"status", "offline"},
      {"created_at", now},
      {"updated_at", now},
      {"description", description},
      {"total_bytes_in", int64_t{0}},
      {"total_bytes_out", int64_t{0}},
      {"total_connections", int64_t{0}},
      {"local_port", nullptr},
      {"local_host", nullptr},
      {"auth_token", token},
      {"public_url", nullptr},
      {"p2p_info", nullptr},
  };
}

// Matches on the row's id, whereas the updates below match on the code.
Result<bool> DeleteTunnel(Db& db, std::string_view id) {
  auto removed = db.exec("DELETE FROM tunnel WHERE id = ?", {id});
  if (!removed) return removed.status();
  // The statement yields the number of rows removed, so an unknown id gives false rather than an
  // error.
  return *removed > 0;
}

// Stores the status text as given, with no check against a list of allowed values.
Status UpdateTunnelStatus(Db& db, std::string_view code, std::string_view status) {
  return db
      .exec("UPDATE tunnel SET status = ?, updated_at = ? WHERE code = ?", {status, nowUTC(), code})
      .status();
}

// Overwrites port and host together; there is no way to change just one of them through this call.
Status UpdateTunnelClientInfo(Db& db, std::string_view code, int64_t localPort,
                              std::string_view localHost) {
  return db
      .exec("UPDATE tunnel SET local_port = ?, local_host = ?, updated_at = ? WHERE code = ?",
            {localPort, localHost, nowUTC(), code})
      .status();
}

Status UpdateTunnelP2PInfo(Db& db, std::string_view code, const std::optional<std::string>& p2p,
                           const std::optional<std::string>& publicUrl) {
  // Two statements, because leaving the URL untouched means not naming its column at all. A
  // present but empty URL still takes this branch and replaces the stored one with "".
  if (publicUrl) {
    return db
        .exec("UPDATE tunnel SET p2p_info = ?, public_url = ?, updated_at = ? WHERE code = ?",
              {nullableText(p2p), std::string_view(*publicUrl), nowUTC(), code})
        .status();
  }
  return db
      .exec("UPDATE tunnel SET p2p_info = ?, updated_at = ? WHERE code = ?",
            {nullableText(p2p), nowUTC(), code})
      .status();
}

// The arguments are increments, not new totals: with 100 bytes stored, a bytesIn of 50 leaves 150.
// Passing a running total would count the earlier traffic again.
Status UpdateTunnelTraffic(Db& db, std::string_view code, int64_t bytesIn, int64_t bytesOut,
                           int64_t connections) {
  return db
      .exec(
          "UPDATE tunnel SET total_bytes_in = total_bytes_in + ?, total_bytes_out = "
          "total_bytes_out + ?, total_connections = total_connections + ?, updated_at = ? "
          "WHERE code = ?",
          {bytesIn, bytesOut, connections, nowUTC(), code})
      .status();
}

// Zeroes the three counters in one statement, so no reader sees only some of them cleared; later
// additions count up from 0.
Status ResetTunnelTraffic(Db& db, std::string_view code) {
  return db
      .exec(
          "UPDATE tunnel SET total_bytes_in = 0, total_bytes_out = 0, total_connections = "
          "0, updated_at = ? WHERE code = ?",
          {nowUTC(), code})
      .status();
}

}  // namespace tunnel::store

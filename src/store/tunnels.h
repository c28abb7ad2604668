// The configured tunnels: finding them by code or token, creating and
// deleting them, and keeping their live status, client details and traffic
// totals up to date.
//
// A tunnel comes back as a JSON object with exactly these keys, passed on to
// the admin API as it is: "id", "name", "code", "status", "created_at",
// "updated_at", "description" (text; status and description "" when NULL),
// "total_bytes_in", "total_bytes_out", "total_connections" (int64),
// "local_port" (int64 or null), "local_host", "auth_token", "public_url",
// "p2p_info" (text or null).
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"
#include "util/result.h"

namespace tunnel::store {

// Characters of a generated auth token (32 of them).
inline constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
inline constexpr size_t kTokenLength = 32;

// Newest first; an empty table gives an empty array.
Result<boost::json::array> ListTunnels(Db& db);
// `code` is upper-cased first, so a code typed in lower case still matches.
Result<std::optional<boost::json::object>> GetTunnel(Db& db, std::string_view code);
// Exact, case-sensitive match.
Result<std::optional<boost::json::object>> GetTunnelByToken(Db& db, std::string_view token);
// New tunnel with a fresh code; the token is `customToken` when non-empty,
// otherwise random. A code or token already in use fails with the engine's
// uniqueness error (no retry).
Result<boost::json::object> CreateTunnel(Db& db, std::string_view name,
                                         std::string_view description,
                                         std::string_view customToken);
// true when a row was removed. Logs and port/subdomain rows of the tunnel stay.
Result<bool> DeleteTunnel(Db& db, std::string_view id);

// The updates below match `code` exactly (callers hold the stored, upper-case
// code); matching no row is not an error.
Status UpdateTunnelStatus(Db& db, std::string_view code, std::string_view status);
Status UpdateTunnelClientInfo(Db& db, std::string_view code, int64_t localPort,
                              std::string_view localHost);
// Absent p2p details are stored as NULL; an absent public URL leaves the
// stored one untouched.
Status UpdateTunnelP2PInfo(Db& db, std::string_view code, const std::optional<std::string>& p2p,
                           const std::optional<std::string>& publicUrl);
// Adds to the stored totals in one statement, so concurrent additions add up.
Status UpdateTunnelTraffic(Db& db, std::string_view code, int64_t bytesIn, int64_t bytesOut,
                           int64_t connections);
Status ResetTunnelTraffic(Db& db, std::string_view code);

}  // namespace tunnel::store

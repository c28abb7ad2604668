// The per-tunnel event log ("create", "connect", "disconnect", ...), pruned
// to the newest 100 rows per tunnel as it is written.
//
// A log entry comes back as a JSON object with the keys "id", "action",
// "message", "created_at" (text), "ip" (text or null) and "bytes_in",
// "bytes_out" (int64).
#pragma once

#include <boost/json/array.hpp>
#include <cstdint>
#include <string_view>

#include "store/db.h"
#include "util/result.h"

namespace tunnel::store {

// Rows kept per tunnel, and the number GetLogs returns when given no limit.
inline constexpr int64_t kLogsKept = 100;

// Appends an entry, then drops the tunnel's entries beyond the newest 100.
// The tunnel need not exist any more (the disconnect of a deleted tunnel is
// still logged). Only a failed insert is an error; pruning is best effort.
Status AddLog(Db& db, std::string_view tunnelId, std::string_view action, std::string_view message,
              std::string_view ip, int64_t bytesIn, int64_t bytesOut);
// The same for an entry of an earlier moment (`createdAt` as nowUTC() writes
// it): one that could not be written when it happened.
Status AddLogAt(Db& db, std::string_view tunnelId, std::string_view action, std::string_view message,
                std::string_view ip, int64_t bytesIn, int64_t bytesOut, std::string_view createdAt);

// Newest first, rows of the same second in the order they were written; a
// `limit` of 0 or below means 100.
Result<boost::json::array> GetLogs(Db& db, std::string_view tunnelId, int64_t limit);

}  // namespace tunnel::store

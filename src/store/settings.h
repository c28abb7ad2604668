// The server settings row ("default" in server_config): the public address
// the console shows and every relay URL is built from.
#pragma once

#include <boost/json/object.hpp>
#include <string_view>

#include "store/db.h"
#include "util/result.h"

namespace tunnel::store {

// Host and main port the server calls itself when no domain is configured:
// the column default, the value seeded at first start and the fallback of
// GetConfig.
inline constexpr std::string_view kDefaultPublicAddress = "localhost:6639";

// {"id", "domain", "updated_at"} of the settings row, or, when no row can be
// read for any reason, {"id": "default", "domain": kDefaultPublicAddress,
// "updated_at": now}. Never fails: the caller always gets an address.
boost::json::object GetConfig(Db& db);

// Stores `domain` in the "default" row. On success the record holds only
// "domain". A missing row is not an error (nothing is changed).
Result<boost::json::object> SetConfig(Db& db, std::string_view domain);

}  // namespace tunnel::store

// The server's public domain ("/api/config") and the wildcard certificate's
// settings ("/api/ssl" and its two aliases). The DNS provider's AccessKey
// secret goes in and never comes out: replies and log lines show the key ID
// masked and the secret not at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/http_server.h"
#include "core/server.h"
#include "store/ssl_config.h"

namespace tunnel {

// As long as the key: its first 4 bytes, a "*" for every byte beyond the
// sixth, its last 2 bytes; "****" for keys of 6 bytes or fewer.
std::string maskKey(std::string_view key);

// What a GET on the certificate routes shows of the stored settings.
boost::json::object sslSettingsView(const std::optional<store::SSLConfig>& config);

awaitable<void> configHandler(Server& server, HttpContext& ctx);
awaitable<void> sslConfigHandler(Server& server, HttpContext& ctx);

}  // namespace tunnel

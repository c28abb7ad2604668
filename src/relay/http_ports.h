// Per-tunnel public HTTP ports from the configured range.
#pragma once

#include <string>

#include "core/server.h"

namespace tunnel {

// Stops the tunnel's HTTP port server; its reservation stays.
void cleanupHTTPPortForTunnel(Server& server, const std::string& code);

}  // namespace tunnel

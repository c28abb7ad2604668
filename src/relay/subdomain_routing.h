// Host-name routing under the subdomain base, served on the loopback
// listener behind a front web server.
#pragma once

#include <string>

#include "core/server.h"

namespace tunnel {

// Drops the tunnel's live subdomain route.
void cleanupSubdomainForTunnel(Server& server, const std::string& code);

}  // namespace tunnel

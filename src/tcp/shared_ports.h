// Registering subdomains on shared public TCP ports, and the shared
// listeners that registration starts.
#pragma once

#include <cstdint>
#include <string>

#include "core/server.h"

namespace tunnel {

// Whether `port` may be shared: not one of the server's own ports, not held
// by range TCP forwarding (whichever tunnel holds it) or by an HTTP port.
// The error names the reason, e.g. "port 6639 is reserved for server use".
Status validatePublicPort(Server& server, int64_t port);

// Puts `subdomain` on the shared `port` (starting the port's listener on its
// first registration); `isDefault` makes it the target of connections the
// server name does not route. A listener that cannot start undoes the
// registration and gives "shared TCP listener failed on port N: <cause>".
Status registerSubdomainTCPPort(Server& server, const std::string& subdomain, int64_t port,
                                bool isDefault = false);

Status startSharedTCPListener(Server& server, int64_t port);

}  // namespace tunnel

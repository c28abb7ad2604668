#include "relay/subdomain_routing.h"

namespace tunnel {

void cleanupSubdomainForTunnel(Server& server, const std::string& code) {}

}  // namespace tunnel

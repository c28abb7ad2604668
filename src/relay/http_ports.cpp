#include "relay/http_ports.h"

namespace tunnel {

void cleanupHTTPPortForTunnel(Server& server, const std::string& code) {}

}  // namespace tunnel

#include "tcp/visitors.h"

namespace tunnel {

void cleanupVisitorStreamsForTunnel(Server& server, const std::string& code) {}

}  // namespace tunnel

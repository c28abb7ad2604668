// Visitor streams: raw streams that a visitor program opens to a tunnel's
// local ports through "/connect".
#pragma once

#include <string>

#include "core/server.h"

namespace tunnel {

// Closes every visitor stream of the tunnel and tells its visitor.
void cleanupVisitorStreamsForTunnel(Server& server, const std::string& code);

}  // namespace tunnel

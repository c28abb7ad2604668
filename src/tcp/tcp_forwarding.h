// Public TCP connections on range ports, carried as data frames over the
// owning tunnel's control channel.
#pragma once

#include <string>
#include <string_view>

#include "core/server.h"

namespace tunnel {

// A data frame from the tunnel client: handed to a visitor stream or to the
// public connection it names; anything else is dropped.
awaitable<void> handleTCPBinary(Server& server, const std::string& code, std::string_view frame);
// Closes the tunnel's streams and listeners; its port reservations stay.
void cleanupTCPForTunnel(Server& server, const std::string& code);

}  // namespace tunnel

// Wiring of the subsystems into the main port's route table, and the
// listeners that start with the server.
#pragma once

#include <string>

#include "core/router.h"
#include "core/server.h"

namespace tunnel {

void registerRoutes(Router& router, Server& server);
// Listeners that run beside the main port for the life of the process.
void startBackgroundListeners(Server& server);
// The short tag shown in the start line and the banner.
std::string implementationTag();

}  // namespace tunnel

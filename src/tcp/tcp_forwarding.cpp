#include "tcp/tcp_forwarding.h"

#include "control/wire_format.h"

namespace tunnel {

awaitable<void> handleTCPBinary(Server& server, const std::string& code, std::string_view frame) {
  // Range-port streams are not carried yet: no stream can match a frame.
  (void)wire::parseFrame(frame);
  co_return;
}

void cleanupTCPForTunnel(Server& server, const std::string& code) {}

}  // namespace tunnel

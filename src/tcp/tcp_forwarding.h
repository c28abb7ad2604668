// Public TCP connections on range ports, carried as streams over the owning
// tunnel's control channel: `tcp_open`, the client's `tcp_opened`, data
// frames both ways, and `tcp_close` once the relaying ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/server.h"

namespace tunnel {

class PublicConn;

// A port of the TCP range reserved for `code` (the preferred one when it is
// in the range and not another tunnel's), or 0 when none is free.
int64_t allocateTCPPort(Server& server, const std::string& code, int64_t preferred);
// Listens on `publicPort` and relays its connections to the client's
// `localPort`. A failure is logged and gives the reservation up.
void startTCPListener(Server& server, const std::string& code, int64_t publicPort,
                      int64_t localPort);
// Stops accepting on the port; its reservation and accepted connections stay.
void stopTCPListener(Server& server, int64_t publicPort);

// Runs one public connection to its end; spawned on the connection's strand.
awaitable<void> handleTCPConnection(Server& server, std::string code, int64_t localPort,
                                    std::shared_ptr<PublicConn> conn);

// A data frame from the tunnel client: queued for the tunnel's visitor
// stream or public connection it names; anything else is dropped. Never
// waits with flow control; without it waits while that stream's buffer is
// full, up to the stall limit, then ends that stream alone.
awaitable<void> handleTCPBinary(Server& server, const std::string& code, std::string_view frame);
// A window update for a TCP stream of the tunnel; false when no such stream.
bool grantTCPStream(Server& server, const std::string& code, std::string_view id, uint64_t bytes);
// The client's `tcp_close`: closes the stream it names (the public
// connection's task then answers with `tcp_close`).
awaitable<void> handleTCPClose(Server& server, const std::string& code,
                               const std::string& streamId);
// The client's `tcp_shutdown` (only from a client that agreed to it): what
// it sent on the stream is written out, then the caller gets the end of
// that direction; the caller's own direction goes on. A visitor's stream
// passes it on to its visitor (see shutdownVisitorStreamFromTunnel).
awaitable<void> handleTCPShutdown(Server& server, const std::string& code, const std::string& streamId);
// Releases waiting streams, closes the tunnel's connections and stops its
// listeners; its port reservations stay for its return.
void cleanupTCPForTunnel(Server& server, const std::string& code);

}  // namespace tunnel

// Visitor streams: a visitor program that holds a tunnel's auth token opens
// raw streams to that tunnel's local ports through "/connect". Frames pass
// through unchanged in both directions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/http_server.h"
#include "core/server.h"

namespace tunnel {

class WsConnection;

struct VisitorStream {
  std::string Code;  // the tunnel the stream goes to
  std::string StreamID;
  // The visitor's WebSocket; it also tells which visitor owns the stream.
  // Its whole-message write lock is the visitor write lock shared by all of
  // the visitor's streams.
  std::shared_ptr<WsConnection> VisitorWS;
};

// The route "/connect": admission by auth token, then the visitor's session.
awaitable<void> connectHandler(Server& server, HttpContext& ctx);

// Hands a frame from tunnel `code` to the visitor stream it names. False when
// no stream of that tunnel has the id (the frame is someone else's).
awaitable<bool> deliverToVisitor(Server& server, const std::string& code, std::string_view streamId,
                                 std::string_view frame);
// The tunnel client closed one of its visitor streams: the stream is dropped
// and its visitor told with connect_close.
awaitable<void> closeVisitorStreamFromTunnel(Server& server, const std::string& code,
                                             const std::string& streamId);
// Drops every visitor stream of the tunnel and tells each visitor.
void cleanupVisitorStreamsForTunnel(Server& server, const std::string& code);

}  // namespace tunnel

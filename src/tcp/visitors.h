// Visitor streams: a visitor program that holds a tunnel's auth token opens
// raw streams to that tunnel's local ports through "/connect". Frames pass
// through unchanged in both directions.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/http_server.h"
#include "core/server.h"
#include "core/stream_flow.h"

namespace tunnel {

class WsConnection;

struct VisitorStream {
  std::string Code;  // the tunnel the stream goes to
  std::string StreamID;
  // The visitor's WebSocket; it also tells which visitor owns the stream.
  // Its whole-message write lock is the visitor write lock shared by all of
  // the visitor's streams.
  std::shared_ptr<WsConnection> VisitorWS;

  // Each direction has its own buffer and writer task, so neither the
  // tunnel's reader nor the visitor's waits for the other side's socket.
  // Payloads only; the writers put the frame header back.
  std::shared_ptr<StreamBuffer> ToVisitor;
  std::shared_ptr<StreamBuffer> ToTunnel;
  // With flow control on that hop: what the peer still takes from us.
  std::shared_ptr<CreditGate> TunnelCredit;
  std::shared_ptr<CreditGate> VisitorCredit;
  bool TunnelFlow = false;
  bool VisitorFlow = false;
  std::atomic<bool> writersStarted{false};
  // Before its confirmation, what the visitor's frames may still take
  // straight to a tunnel client that agreed to early data (the rest waits
  // in ToTunnel for the writer); only the visitor's reader spends it.
  std::atomic<size_t> roomBeforeReady{0};
  // Once writers run, the stream leaves the table when both have finished,
  // not when either side closes: a direction still draining needs the
  // window updates that find it there.
  std::atomic<int> writersLeft{2};
  std::atomic<bool> closedByVisitor{false};
  std::atomic<bool> closedByTunnel{false};
  // That close came instead of the confirmation: the tunnel client could
  // not reach its service.
  std::atomic<bool> refusedByTunnel{false};
  // Both hops agreed that a stream's directions end apart: each side's
  // tcp_shutdown is passed on to the other, and each side closes the
  // stream on its own once both directions ended.
  bool HalfClose = false;
  std::atomic<bool> shutByVisitor{false};
  std::atomic<bool> shutByTunnel{false};
  // The writers' tcp_shutdown went out: a close that comes after must then
  // be passed on by whoever learns of it last (once, by the exchange).
  std::atomic<bool> shutdownSentToTunnel{false};
  std::atomic<bool> shutdownSentToVisitor{false};
  std::atomic<bool> closeSentToTunnel{false};
  std::atomic<bool> closeSentToVisitor{false};

  // Ends both directions at once, dropping what they hold.
  void abort() {
    ToVisitor->abort();
    ToTunnel->abort();
    if (TunnelCredit) TunnelCredit->close();
    if (VisitorCredit) VisitorCredit->close();
  }
};

// The route "/connect": admission by auth token, then the visitor's session.
awaitable<void> connectHandler(Server& server, HttpContext& ctx);

// Queues a frame from tunnel `code` for the visitor stream it names. False
// when no stream of that tunnel has the id (the frame is someone else's).
// Never waits with flow control; without it waits while that stream's buffer
// is full, up to the stall limit, then ends that stream alone.
awaitable<bool> deliverToVisitor(Server& server, const std::string& code, std::string_view streamId,
                                 std::string_view payload);
// The tunnel client closed one of its visitor streams: the stream is dropped
// and its visitor told with connect_close. False when `streamId` names no
// visitor stream of the tunnel still open on its side.
awaitable<bool> closeVisitorStreamFromTunnel(Server& server, const std::string& code,
                                             const std::string& streamId);
// The tunnel client's tcp_shutdown for one of its visitor streams: passed
// on to a visitor that agreed, after what came before it; for one that did
// not, the stream ends as the base protocol's end would, and the tunnel is
// told with tcp_close. Nothing happens when `streamId` names no visitor
// stream of the tunnel still open on its side.
awaitable<void> shutdownVisitorStreamFromTunnel(Server& server, const std::string& code,
                                                const std::string& streamId);
// A window update from tunnel `code` for one of its visitor streams; false
// when no such stream.
bool grantVisitorStreamFromTunnel(Server& server, const std::string& code, std::string_view id,
                                  uint64_t bytes);
// Drops every visitor stream of the tunnel and tells each visitor.
void cleanupVisitorStreamsForTunnel(Server& server, const std::string& code);

}  // namespace tunnel

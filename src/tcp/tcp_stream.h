// The record of one stream towards a tunnel client that `tcpStreams` keeps:
// a public TCP connection, or a WebSocket pass-through stream (no
// connection).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/ready_event.h"
#include "core/server.h"
#include "core/stream_flow.h"
#include "tcp/public_conn.h"

namespace tunnel {

struct TCPStream {
  std::string Code;
  std::shared_ptr<PublicConn> Conn;  // null for pass-through streams
  // The counters of the session the stream was opened in (null when none).
  std::shared_ptr<TunnelMetadata> Meta;
  // Also entered in `tcpReadyEvents` until the stream is confirmed.
  std::shared_ptr<ReadyEvent> ReadyCh;
  // Data from the client on its way to the public connection, written out
  // by the stream's own task so the control channel's reader never waits.
  std::shared_ptr<StreamBuffer> ToPublic;
  // With flow control: what the client still takes from us on this stream.
  std::shared_ptr<CreditGate> Credit;
  bool Flow = false;
  // A pass-through stream whose messages come as data frames.
  bool WsFrames = false;
  // Set once the stream is confirmed and its writer runs.
  std::atomic<bool> Started{false};
  // The tunnel agreed that the two directions end apart: the caller's end
  // goes to the client as tcp_shutdown, and the client's tcp_shutdown ends
  // only what goes to the caller.
  bool HalfClose = false;
  // The client's tcp_shutdown came: once what it sent is written out, the
  // caller gets the end of its incoming direction.
  std::atomic<bool> ClientShutdown{false};
  // The client's tcp_close came.
  std::atomic<bool> ClientClosed{false};
  // That tcp_close came instead of the confirmation: the client could not
  // reach its service.
  std::atomic<bool> Refused{false};
  // Our tcp_shutdown (the caller's end) went out.
  std::atomic<bool> CallerShutdown{false};
  // The writer ended the caller's incoming direction and stopped, leaving
  // the connection open for the caller's own.
  std::atomic<bool> WriterShut{false};
  // The connection's two tasks still running (its reader and its writer):
  // of a stream whose caller's end went out as tcp_shutdown, the one that
  // stops last lets go of the stream.
  std::atomic<int> Running{2};
  // Both directions ended apart: the stream is over without a tcp_close
  // either way.
  bool endedApart() const { return ClientShutdown && CallerShutdown && !ClientClosed; }
};

}  // namespace tunnel

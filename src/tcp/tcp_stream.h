// The record of one stream towards a tunnel client that `tcpStreams` keeps:
// a public TCP connection, or a WebSocket pass-through stream (no
// connection).
#pragma once

#include <memory>
#include <string>

#include "core/ready_event.h"
#include "tcp/public_conn.h"

namespace tunnel {

struct TCPStream {
  std::string Code;
  std::shared_ptr<PublicConn> Conn;  // null for pass-through streams
  // Also entered in `tcpReadyEvents` until the stream is confirmed.
  std::shared_ptr<ReadyEvent> ReadyCh;
};

}  // namespace tunnel

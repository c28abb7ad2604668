#include "tcp/tcp_forwarding.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "control/tunnel_conn.h"
#include "wire/flow_messages.h"
#include "wire/wire_format.h"
#include "core/buffer_shelf.h"
#include "core/one_turn.h"
#include "core/spawn.h"
#include "tcp/public_conn.h"
#include "tcp/tcp_listener.h"
#include "tcp/tcp_stream.h"
#include "tcp/visitors.h"
#include "relay/ws_proxy_queue.h"
#include "wire/body_messages.h"

namespace tunnel {
namespace {

constexpr auto kReadyLimit = std::chrono::seconds(10);
// One read becomes one frame; reads this large keep the per-message cost of
// the control channel small against the bytes moved.
constexpr size_t kReadBufferBytes = 262'144;
// Asio hands a socket at most 64 KiB per write, so a frame is cheapest when
// its bytes on the wire (WebSocket header, our id header, payload) make
// whole 64 KiB pieces. A full 256 KiB payload left a 19-byte tail: one more
// system call, and one more wake-up of moleway, for every frame.
constexpr size_t kWireWrite = 65'536;
static_assert(kReadBufferBytes % kWireWrite == 0);
// The server's header of a frame larger than 64 KiB: two bytes and a 64-bit
// length, unmasked.
constexpr size_t kWsHeaderBytes = 10;

// A read at least this large marks a stream as carrying bulk data.
constexpr size_t kBulkBytes = 16 * 1024;
// What an idle stream reads into while it waits for its next bytes, kept in
// the connection's own task: a request or an answer of an exchange usually
// fits, and a read that fills it goes on into a read buffer.
constexpr size_t kIdleReadBytes = 512;

enum class Counter { kConnections, kBytesIn, kBytesOut };

// Kept for the next busy streams while others are quiet.
using ReadBufferShelf = BufferShelf<kReadBufferBytes, 8>;

// The live counters of the tunnel's current session, looked up once per
// stream so that counting a piece is one atomic add; null when the tunnel is
// not connected.
std::shared_ptr<TunnelMetadata> sessionCounters(Server& server, const std::string& code) {
  std::shared_lock lock(server.mu);
  auto it = server.tunnelMeta.find(code);
  return it == server.tunnelMeta.end() ? nullptr : it->second;
}

void count(const std::shared_ptr<TunnelMetadata>& meta, Counter which, int64_t n) {
  if (!meta) return;
  switch (which) {
    case Counter::kConnections:
      meta->TCPConnections.fetch_add(n, std::memory_order_relaxed);
      break;
    case Counter::kBytesIn:
      meta->BytesIn.fetch_add(n, std::memory_order_relaxed);
      break;
    case Counter::kBytesOut:
      meta->BytesOut.fetch_add(n, std::memory_order_relaxed);
      break;
  }
}

// Entries are removed only while they are still ours: a repeated stream id
// replaces the earlier stream's entries, which then belong to the newcomer.
template <class Map, class V>
void eraseIfOwned(Map& byCode, const std::string& code, const std::string& id, const V& value) {
  auto tunnel = byCode.find(code);
  if (tunnel == byCode.end()) return;
  auto it = tunnel->second.find(id);
  if (it != tunnel->second.end() && it->second == value) tunnel->second.erase(it);
}

// Enters the stream and its ready event, with buffers sized for the
// tunnel's protocol; returns the tunnel's connection, or null when the
// tunnel is offline.
std::shared_ptr<TunnelConn> enterStream(Server& server, const std::string& code,
                                        const std::string& id,
                                        const std::shared_ptr<TCPStream>& stream) {
  std::unique_lock lock(server.mu);
  auto it = server.activeTunnels.find(code);
  if (it != server.activeTunnels.end()) {
    const auto& tunnel = *it->second;
    stream->Flow = tunnel.flow();
    stream->HalfClose = tunnel.halfClose();
    stream->ToPublic = std::make_shared<StreamBuffer>(tunnel.receiveCapacity(), !stream->Flow);
    if (stream->Flow) stream->Credit = std::make_shared<CreditGate>(tunnel.sendWindow(), &server.metrics.creditWaits);
  } else {
    stream->ToPublic = std::make_shared<StreamBuffer>(TunnelConn::kPlainStreamBytes);
  }
  server.tcpStreams[code][id] = stream;
  server.tcpReadyEvents[code][id] = stream->ReadyCh;
  return it == server.activeTunnels.end() ? nullptr : it->second;
}

// Ends one stream at once and alone: its public connection is closed (its
// task then tells the client with tcp_close) and what it held is dropped.
void endStream(Server& server, const std::string& code, const std::string& id,
               const std::shared_ptr<TCPStream>& stream) {
  stream->ToPublic->abort();
  if (stream->Credit) stream->Credit->close();
  if (stream->Conn) stream->Conn->close();
  std::unique_lock lock(server.mu);
  eraseIfOwned(server.tcpStreams, code, id, stream);
}

// Whether the piece just taken is the stream's last. The client's end often
// comes in the same read of the tunnel as its last bytes.
awaitable<bool> endsAfter(const StreamBuffer& buffer) {
  if (buffer.hasPiece()) co_return false;
  const auto ended = [&buffer] { return buffer.drained(); };
  co_return co_await nowOrAfterOneTurn(ended);
}

void forgetStream(Server& server, const std::string& code, const std::string& id,
                  const std::shared_ptr<TCPStream>& stream, bool waiting) {
  std::unique_lock lock(server.mu);
  eraseIfOwned(server.tcpStreams, code, id, stream);
  if (waiting) eraseIfOwned(server.tcpReadyEvents, code, id, stream->ReadyCh);
}

// Lets go of a stream whose caller's end went out as tcp_shutdown, once
// its reader and writer have both stopped: the client is told (unless both
// directions ended apart, which leaves nothing to say) and forgotten.
awaitable<void> finishHalfClosed(Server& server, std::shared_ptr<TCPStream> stream,
                                 std::shared_ptr<TunnelConn> tunnel, std::string id) {
  stream->Conn->close();
  if (!stream->endedApart()) co_await tunnel->WriteJSON(wire::encodeTcpClose(id));
  stream->ToPublic->close();
  if (stream->Credit) stream->Credit->close();
  forgetStream(server, stream->Code, id, stream, false);
}

// Writes what the client sends to the public connection, granting the
// client its window back as the bytes leave.
awaitable<void> writeToPublic(Server& server, std::shared_ptr<TCPStream> stream,
                              std::shared_ptr<TunnelConn> tunnel, std::string id) {
  WindowReturn returns(TunnelConn::kReceiveWindow);
  for (;;) {
    auto piece = co_await stream->ToPublic->pop();
    if (!piece) break;
    // The last bytes leave with the connection's end.
    const bool last = co_await endsAfter(*stream->ToPublic);
    auto writeError = co_await stream->Conn->write(*piece, last);
    if (writeError) {
      // Only this connection ends; its task notices on its next read and
      // tells the client with tcp_close.
      endStream(server, stream->Code, id, stream);
      break;
    }
    const auto n = static_cast<int64_t>(piece->size());
    StreamBuffer::recycle(std::move(*piece));
    count(stream->Meta, Counter::kBytesOut, n);
    // A closed stream needs no window back; the close must follow the
    // write at once, its FIN carries the bytes.
    if (last) break;
    if (stream->Flow) {
      if (uint64_t grant = returns.written(static_cast<uint64_t>(n)))
        co_await tunnel->WriteJSON(wire::encodeWindowUpdate(id, grant));
    }
  }
  if (stream->ClientShutdown && !stream->ClientClosed && !stream->ToPublic->aborted()) {
    // Only the client's side ended: the caller gets the end after the last
    // bytes and may go on sending.
    stream->Conn->shutdownSend();
    stream->WriterShut = true;
    // A close that came meanwhile found the writer still going.
    if (stream->ClientClosed) stream->Conn->close();
  } else {
    // The client closed the stream and everything it sent is written.
    stream->Conn->close();
  }
  if (--stream->Running == 0 && stream->CallerShutdown) co_await finishHalfClosed(server, stream, tunnel, id);
}

void forgetReadyEvent(Server& server, const std::string& code, const std::string& id,
                      const std::shared_ptr<ReadyEvent>& event) {
  std::unique_lock lock(server.mu);
  eraseIfOwned(server.tcpReadyEvents, code, id, event);
}

std::shared_ptr<TCPStream> findStream(Server& server, const std::string& code,
                                      std::string_view id) {
  std::shared_lock lock(server.mu);
  auto tunnel = server.tcpStreams.find(code);
  if (tunnel == server.tcpStreams.end()) return nullptr;
  auto it = tunnel->second.find(std::string(id));
  return it == tunnel->second.end() ? nullptr : it->second;
}

// What a stream sent before its confirmation (see sendOpenAndEarlyBytes).
struct EarlySent {
  size_t lastRead = 0;  // the size of the last read sent
  // An end or an error of the caller met meanwhile: the stream still waits
  // for its confirmation, and then ends as if its first read had met it.
  boost::system::error_code callerEnd;
  boost::system::error_code sendError;  // the control channel failed
};

// To a client that takes a stream's bytes before confirming it: the open,
// with what the caller has sent by now right behind it in the same write,
// and then what the caller sends while the confirmation is on its way. The
// bytes reach the local service once the client has connected to it, a
// round trip of the tunnel sooner than after its confirmation; a caller
// that waits for the service to speak first sends nothing meanwhile. No
// more than one read buffer's worth in all (`readBytes`), and only within
// the window: what the client holds for a stream that is not open yet
// stays small whatever its window.
awaitable<EarlySent> sendOpenAndEarlyBytes(TCPStream& stream, TunnelConn& tunnel, const std::string& open,
                                           const std::string& header, size_t readBytes,
                                           std::chrono::steady_clock::time_point deadline) {
  EarlySent out;
  const auto& conn = stream.Conn;
  std::unique_ptr<char[]> buffer;
  auto readNow = [&](size_t want) {
    uint64_t room = want;
    if (stream.Credit) room = stream.Credit->tryAcquire(room);
    if (room == 0) return size_t{0};
    if (!buffer) buffer = ReadBufferShelf::shared().take();
    const auto [readError, n] = conn->tryReadNow(buffer.get(), room);
    if (readError && readError != net::error::would_block) out.callerEnd = readError;
    const size_t got = readError ? 0 : n;
    if (stream.Credit) stream.Credit->refund(room - got);
    return got;
  };
  size_t sent = readNow(readBytes);
  out.sendError = co_await tunnel.WriteJSON(open);
  if (!out.sendError && sent > 0) {
    out.sendError = co_await tunnel.WriteMessage(true, header, std::string_view(buffer.get(), sent));
    if (!out.sendError) count(stream.Meta, Counter::kBytesIn, static_cast<int64_t>(sent));
    out.lastRead = sent;
  }
  if (!out.sendError && !out.callerEnd) {
    net::steady_timer limit(conn->executor(), deadline);
    limit.async_wait([weak = std::weak_ptr<PublicConn>(conn)](boost::system::error_code ec) {
      if (auto c = weak.lock(); c && !ec) c->interruptWait();
    });
    const std::function<bool()> confirmedOrLate = [&] {
      return stream.ReadyCh->released() || std::chrono::steady_clock::now() >= deadline;
    };
    while (!out.sendError && sent < readBytes) {
      if (buffer) ReadBufferShelf::shared().give(std::move(buffer));
      const auto waitError = co_await conn->waitReadableUnless(confirmedOrLate);
      if (waitError) {
        if (waitError != net::error::operation_aborted) out.callerEnd = waitError;
        break;
      }
      const size_t n = readNow(readBytes - sent);
      if (out.callerEnd) break;
      // Nothing to take (the window is used up, or a wake-up without data).
      if (n == 0) {
        if (stream.Credit && stream.Credit->exhausted()) break;
        continue;
      }
      out.sendError = co_await tunnel.WriteMessage(true, header, std::string_view(buffer.get(), n));
      if (!out.sendError) count(stream.Meta, Counter::kBytesIn, static_cast<int64_t>(n));
      sent += n;
      out.lastRead = n;
    }
    limit.cancel();
  }
  if (buffer) ReadBufferShelf::shared().give(std::move(buffer));
  co_return out;
}

}  // namespace

awaitable<void> handleTCPConnection(Server& server, std::string code, int64_t localPort,
                                    std::shared_ptr<PublicConn> conn) {
  const std::string id = wire::newStreamID();

  auto stream = std::make_shared<TCPStream>();
  stream->Code = code;
  stream->Conn = conn;
  stream->Meta = sessionCounters(server, code);
  count(stream->Meta, Counter::kConnections, 1);
  stream->ReadyCh = std::make_shared<ReadyEvent>();
  // Released, a wait for the caller's bytes before the confirmation ends.
  stream->ReadyCh->onRelease([weak = std::weak_ptr<PublicConn>(conn)] {
    if (auto c = weak.lock()) c->interruptWait();
  });
  std::shared_ptr<TunnelConn> tunnel = enterStream(server, code, id, stream);
  if (!tunnel) {
    conn->close();
    forgetStream(server, code, id, stream, true);
    co_return;
  }

  std::unique_ptr<char[]> buffer;
  char idleRead[kIdleReadBytes];
  const std::string header = wire::frameHeader(id);
  const size_t readBytes = kReadBufferBytes - kWsHeaderBytes - header.size();
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  const std::string open = wire::encodeTcpOpen(id, localPort);
  EarlySent early;
  if (tunnel->earlyData()) {
    early = co_await sendOpenAndEarlyBytes(*stream, *tunnel, open, header, readBytes, deadline);
  } else {
    early.sendError = co_await tunnel->WriteJSON(open);
  }
  if (early.sendError) {
    conn->close();
    forgetStream(server, code, id, stream, true);
    co_return;
  }
  const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
  const bool ready = co_await stream->ReadyCh->wait(left);
  if (!ready || stream->Refused) {
    if (!ready) server.log->printf("TCP stream %s ready timeout", id);
    conn->close();
    forgetStream(server, code, id, stream, true);
    co_return;
  }
  forgetReadyEvent(server, code, id, stream->ReadyCh);

  stream->Started = true;
  spawnGuarded(conn->executor(), writeToPublic(server, stream, tunnel, id), server.log, "TCP stream writer");

  // Each read goes out as one frame: the id header and the bytes read, sent
  // from this buffer without being copied together. The write is awaited
  // before the next read, so the buffer is never overwritten in flight.
  // With flow control a read takes no more than the client still accepts.
  // The buffer is held only while data flows: a read that empties the
  // socket gives it back, and an idle connection waits without one.
  //
  // Once a read shows bulk data, the stream's bytes move from this socket
  // to the control channel's inside the kernel (splice), never copied
  // through a buffer of ours. Small exchanges keep the buffer: one read and
  // one gathered write cost fewer system calls than two splices.
  bool bulk = early.lastRead >= kBulkBytes;
  bool readAgain = false;  // the last splice took all it could: more may be waiting
  bool callerEnded = false;  // the loop ended on the caller's end, not on a failure
  auto isEnd = [](const boost::system::error_code& ec, size_t got) {
    return ec == net::error::eof || (!ec && got == 0);
  };
  if (early.callerEnd) callerEnded = isEnd(early.callerEnd, 0);
  // A splice is not bound by our buffer: to a client that takes them, it
  // moves up to a mebibyte into one frame. (Side by side on two cores,
  // iperf3 through a range port, medians of 8-10 rounds: one stream 1,750
  // -> 2,085 MB/s, eight streams 1,766 -> 2,127 MB/s; CPU per GB, server
  // 0.33 -> 0.30 and 0.47 -> 0.36, moleway 0.29 -> 0.26 and 0.29 -> 0.24.
  // Splicing as much but framing it in pieces of one read gained nothing:
  // each frame costs both sides a message.)
  const size_t spliceBytes = tunnel->bigFrames() ? wire::kBigFrameBytes : readBytes;
  while (!early.callerEnd) {
    const bool splicing = bulk && !conn->replayPending();
    uint64_t room = splicing ? spliceBytes : readBytes;
    if (stream->Credit) {
      // A stream waiting for credit holds no buffer either.
      if (buffer && stream->Credit->exhausted()) ReadBufferShelf::shared().give(std::move(buffer));
      room = co_await stream->Credit->acquire(room);
      if (room == 0) break;
    }
    if (splicing) {
      if (!readAgain) {
        const auto waitError = co_await conn->waitReadable();
        if (waitError) break;
      }
      const auto spliced = tunnel->Conn->trySplice(header, conn->nativeHandle(), room);
      callerEnded = spliced.outcome == WsConnection::Spliced::kEnd;
      if (spliced.outcome == WsConnection::Spliced::kEnd || spliced.outcome == WsConnection::Spliced::kFailed) break;
      if (spliced.outcome == WsConnection::Spliced::kMoved) {
        const size_t n = spliced.moved;
        if (stream->Credit && n < room) stream->Credit->refund(room - n);
        count(stream->Meta, Counter::kBytesIn, static_cast<int64_t>(n));
        readAgain = n == room;
        bulk = n >= kBulkBytes;
        continue;
      }
      if (spliced.outcome == WsConnection::Spliced::kNoRoom) {
        // The channel holds all it may: this stream waits for it, as a
        // write would.
        if (stream->Credit) stream->Credit->refund(room);
        co_await tunnel->Conn->waitSent();
        readAgain = true;
        continue;
      }
      if (readAgain) {
        // Emptied by the last splice: wait for more without a buffer.
        readAgain = false;
        if (stream->Credit) stream->Credit->refund(room);
        continue;
      }
      // Readable, yet nothing taken (a pipe full, or no pipe to be had):
      // this round reads and writes.
    }
    readAgain = false;
    if (room > readBytes) {
      // Read and written instead: one buffer's worth.
      if (stream->Credit) stream->Credit->refund(room - readBytes);
      room = readBytes;
    }
    const char* data = nullptr;
    size_t n = 0;
    if (!buffer) {
      // Waiting for readability instead would re-arm the socket with a
      // system call every time the stream goes quiet; this read is armed
      // by the last one's end and takes the bytes it wakes for.
      const size_t want = std::min<uint64_t>(room, sizeof idleRead);
      const auto [readError, got] = co_await conn->readSome(idleRead, want);
      if (readError || got == 0) {
        callerEnded = isEnd(readError, got);
        break;
      }
      n = got;
      data = idleRead;
      if (n == want && want < room) {
        // Filled: more is likely there already.
        buffer = ReadBufferShelf::shared().take();
        std::memcpy(buffer.get(), idleRead, n);
        // An end or an error shows again on the next read.
        const auto [moreError, more] = conn->tryReadNow(buffer.get() + n, room - n);
        if (!moreError) n += more;
        data = buffer.get();
      }
    } else {
      const auto [readError, got] = co_await conn->readSome(buffer.get(), room);
      if (readError || got == 0) {
        callerEnded = isEnd(readError, got);
        break;
      }
      n = got;
      data = buffer.get();
    }
    if (stream->Credit && n < room) stream->Credit->refund(room - n);
    auto sendError = co_await tunnel->WriteMessage(true, header, std::string_view(data, n));
    if (sendError) break;
    count(stream->Meta, Counter::kBytesIn, static_cast<int64_t>(n));
    bulk = n >= kBulkBytes;
    if (buffer && (n < room || bulk)) ReadBufferShelf::shared().give(std::move(buffer));
  }
  if (buffer) ReadBufferShelf::shared().give(std::move(buffer));

  if (callerEnded && stream->HalfClose) {
    // The caller only stopped sending: the client learns of that end alone,
    // and what its service still sends reaches the caller until its own end
    // (or the client's close, or a failed write) ends the stream.
    if (!co_await tunnel->WriteJSON(wire::encodeTcpShutdown(id))) {
      stream->CallerShutdown = true;
      if (--stream->Running == 0) co_await finishHalfClosed(server, stream, tunnel, id);
      co_return;
    }
  }
  --stream->Running;
  co_await tunnel->WriteJSON(wire::encodeTcpClose(id));
  // What the client sent before our close still reaches the caller when the
  // caller only stopped sending; a reset or close ends the writer too.
  stream->ToPublic->close();
  if (stream->Credit) stream->Credit->close();
  forgetStream(server, code, id, stream, false);
}

awaitable<void> handleTCPBinary(Server& server, const std::string& code, std::string_view frame) {
  auto parsed = wire::parseFrame(frame);
  if (!parsed) co_return;
  const bool handedOver = co_await deliverToVisitor(server, code, parsed->streamId, parsed->payload);
  if (handedOver) co_return;

  auto stream = findStream(server, code, parsed->streamId);
  if (stream && !stream->Conn && stream->WsFrames) {
    // A message of a public WebSocket session.
    if (auto message = wire::parseWsFrameMessage(parsed->payload)) {
      // Named first: GCC 12 may destroy a temporary made inside a co_await twice.
      wire::WsData data{std::string(parsed->streamId), message->msgType, std::string(message->data)};
      co_await deliverWsData(server, code, std::move(data));
    }
    co_return;
  }
  if (!stream || !stream->Conn) co_return;
  const std::string id(parsed->streamId);
  if (stream->Flow) {
    if (stream->ToPublic->tryPush(parsed->payload) == StreamBuffer::Push::kFull) {
      server.log->printf("Tunnel %s: stream %s sent beyond its window, ending it", code, id);
      endStream(server, code, id, stream);
    }
    co_return;
  }
  // The base protocol cannot ask the client to wait: the reader waits
  // instead (the tunnel slows down, nothing is lost), but not forever.
  auto pushed = co_await stream->ToPublic->push(parsed->payload, server.timeouts.streamStall);
  if (pushed == StreamBuffer::Push::kStalled) {
    server.metrics.streamStalls.add();
    server.log->printf("Tunnel %s: stream %s stalled for %ds, ending it", code, id,
                       static_cast<int>(server.timeouts.streamStall.count() / 1000));
    endStream(server, code, id, stream);
  }
}

bool grantTCPStream(Server& server, const std::string& code, std::string_view id, uint64_t bytes) {
  auto stream = findStream(server, code, id);
  if (!stream) return false;
  if (stream->Credit) stream->Credit->grant(bytes);
  return true;
}

awaitable<void> handleTCPClose(Server& server, const std::string& code,
                               const std::string& streamId) {
  std::shared_ptr<TCPStream> stream;
  {
    std::unique_lock lock(server.mu);
    auto tunnel = server.tcpStreams.find(code);
    if (tunnel != server.tcpStreams.end()) {
      auto it = tunnel->second.find(streamId);
      if (it != tunnel->second.end()) {
        stream = std::move(it->second);
        tunnel->second.erase(it);
      }
    }
  }
  // What the client sent before its close is still written out first; a
  // stream it refused before confirming has nothing to write.
  if (stream && stream->Conn) {
    stream->ClientClosed = true;
    // A refusal ends the stream's task now, not at the end of its wait for
    // a confirmation that will not come (nor with a timeout in the log).
    // The confirmation is handled by this same reader, so an unreleased
    // event means there was none.
    if (!stream->Started && !stream->ReadyCh->released()) {
      stream->Refused = true;
      stream->ReadyCh->release();
    }
    stream->ToPublic->close();
    // A writer that stopped after the client's shutdown left the
    // connection open for the caller's direction, which ends now.
    if (!stream->Started || stream->WriterShut) stream->Conn->close();
  }
  if (stream && stream->Credit) stream->Credit->close();
  co_await closeVisitorStreamFromTunnel(server, code, streamId);
}

awaitable<void> handleTCPShutdown(Server& server, const std::string& code, const std::string& streamId) {
  if (auto stream = findStream(server, code, streamId); stream && stream->Conn) {
    if (stream->HalfClose) {
      stream->ClientShutdown = true;
      stream->ToPublic->close();
    }
    co_return;
  }
  co_await shutdownVisitorStreamFromTunnel(server, code, streamId);
}

void cleanupTCPForTunnel(Server& server, const std::string& code) {
  std::set<int64_t> ports;
  {
    std::unique_lock lock(server.mu);
    if (auto it = server.tcpReadyEvents.find(code); it != server.tcpReadyEvents.end()) {
      for (auto& [id, event] : it->second) event->release();
      server.tcpReadyEvents.erase(it);
    }
    if (auto it = server.tcpStreams.find(code); it != server.tcpStreams.end()) {
      for (auto& [id, stream] : it->second) {
        if (stream->ToPublic) stream->ToPublic->abort();
        if (stream->Credit) stream->Credit->close();
        if (stream->Conn) stream->Conn->close();
      }
      server.tcpStreams.erase(it);
    }
    if (auto it = server.tcpServices.find(code); it != server.tcpServices.end()) {
      for (const auto& service : it->second) {
        if (const auto* port = service.if_contains("public_port"); port && port->is_int64()) {
          ports.insert(port->as_int64());
        }
      }
      server.tcpServices.erase(it);
    }
    // Listeners of services that a later registration replaced are the
    // tunnel's too; none may outlive its connection.
    for (const auto& [port, listener] : server.tcpListeners) {
      if (listener->code == code) ports.insert(port);
    }
  }
  for (int64_t port : ports) stopTCPListener(server, port);
}

}  // namespace tunnel

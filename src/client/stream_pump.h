// One stream carried over a WebSocket: what the local end sends goes out as
// data frames, frames that arrive for the stream are written to the local
// end. Used for the services a publisher carries (tcp_open) and for the
// connections a visitor carries (connect_ready) alike.
//
// With flow control (docs/flow-control.md) each direction stays within a
// window: the local end is read only as far as the server's credit goes,
// and what the server sends is granted back as it is written out. Without
// it the server cannot be asked to wait, so a stream that falls behind holds
// up the WebSocket's reader instead, boundedly.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/local_end.h"
#include "client/stream_outbox.h"
#include "client/ws_client.h"
#include "core/stream_flow.h"

namespace tunnel::client {

// The windows of a connection that agreed on flow control.
struct FlowWindows {
  uint64_t send = 0;     // the server's: what we may send per stream unacknowledged
  uint64_t receive = 0;  // ours: what the server may send per stream unacknowledged
};

// The windows `ws` agreed on; nullopt for the base protocol.
std::optional<FlowWindows> flowWindowsOf(const WsClient& ws);

class StreamPump : public std::enable_shared_from_this<StreamPump> {
public:
  // Bytes read from a local end at once, and so the largest frame sent:
  // about a quarter megabyte, in whole socket writes.
  static constexpr size_t kReadBufferBytes = framePayloadFor(4);
  // Without flow control: what one stream holds for a slow local end before
  // the WebSocket's reader has to wait for it, and how long the reader
  // waits for a local end that takes nothing before the stream is given up.
  static constexpr size_t kPlainQueueBytes = 8 * 1024 * 1024;
  static constexpr auto kStallLimit = std::chrono::seconds(30);

  // `endMessage` is sent when the local end finishes first (tcp_close for a
  // publisher, connect_close for a visitor). With a `shutdownMessage`
  // (tcp_shutdown, where the server agreed that a stream's directions end
  // apart) the local end's end is sent as that instead while the server's
  // direction goes on; once both directions ended that way the stream is
  // over on both sides, and neither message follows.
  // `onDone` runs once, on the local end's strand, when both directions have
  // stopped.
  StreamPump(std::unique_ptr<LocalEnd> local, std::shared_ptr<WsClient> ws, std::string streamId,
             std::string endMessage, std::function<void(StreamPump&)> onDone,
             std::optional<FlowWindows> flow, std::string shutdownMessage = {});
  ~StreamPump();

  const std::string& streamId() const { return streamId_; }
  // What one stream holds for its local end before deliver() refuses (with
  // flow control) or waits (without).
  static size_t queueBytes(const std::optional<FlowWindows>& flow) {
    return flow ? flow->receive : kPlainQueueBytes;
  }

  void start();

  // Queues bytes for the local end; the bytes are copied, but must stay
  // valid until the call completes. With flow control it never waits, and
  // a server that sent beyond our window ends the stream. Without, it waits
  // while the stream already holds kPlainQueueBytes, and ends the stream
  // when the local end took nothing for the stall limit. False when the
  // stream is over.
  awaitable<bool> deliver(std::string_view bytes);
  // Queues what the server sent before the stream was open, ahead of
  // anything delivered; at most queueBytes(), before start().
  void preload(std::string_view bytes);

  // The server's window update: it wrote `bytes` more of ours out.
  void grant(uint64_t bytes);

  // The far side ended the stream: what is queued is still written, then
  // the local end is closed.
  void finish();
  // The far side's direction ended (its tcp_shutdown): what is queued is
  // still written, then the local end's writing side is shut; the local
  // end is still read.
  void finishIncoming();
  // The carrying connection is gone: close at once.
  void abort();

private:
  // One direction; should it throw, the stream ends both ways.
  awaitable<void> contained(bool outward);
  awaitable<void> pumpOut();  // local end -> WebSocket
  awaitable<void> pumpIn();   // queue -> local end
  // Ends this stream alone, both ways, telling the server; the WebSocket's
  // reader goes on at once.
  void giveUp(std::string_view why);
  // Writes what the local end takes at once of bytes that arrived while the
  // writer waited with nothing queued: how many.
  size_t writeDirect(std::string_view bytes);
  void closeLocal();
  void directionDone();

  std::unique_ptr<LocalEnd> local_;
  std::shared_ptr<WsClient> ws_;
  const std::string streamId_;
  const std::string header_;
  const std::string endMessage_;
  const std::string shutdownMessage_;
  std::function<void(StreamPump&)> onDone_;
  const std::optional<FlowWindows> flow_;
  std::unique_ptr<StreamOutbox> outbox_;
  // Our credit on the server's window; null without flow control.
  std::unique_ptr<CreditGate> credit_;
  // What was written out of the server's window and not yet granted back;
  // on the local end's strand (the writer's) or, in a program on one
  // thread, wherever bytes are written.
  std::optional<WindowReturn> returns_;
  // The writer waits for the next piece: nothing of the stream is on its
  // way to the local end.
  bool writerWaiting_ = false;
  std::atomic<bool> remoteEnded_{false};
  // The far side's direction ended alone; then its queue's end shuts the
  // local end's writing side instead of closing it.
  std::atomic<bool> remoteShutdown_{false};
  int running_ = 0;  // directions still going; on the local end's strand
  bool inEnded_ = false;  // the writer to the local end stopped; same strand
};

}  // namespace tunnel::client

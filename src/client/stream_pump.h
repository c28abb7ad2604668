// One stream carried over a WebSocket: what the local end sends goes out as
// data frames, frames that arrive for the stream are written to the local
// end. Used for the services a publisher carries (tcp_open) and for the
// connections a visitor carries (connect_ready) alike.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/local_end.h"
#include "client/ws_client.h"

namespace tunnel::client {

class StreamPump : public std::enable_shared_from_this<StreamPump> {
public:
  // Bytes read from a local end at once, and so the largest frame sent.
  static constexpr size_t kReadBufferBytes = 256 * 1024;
  // Frames waiting for a slow local end before the WebSocket's reader has
  // to wait too.
  static constexpr size_t kQueueLimitBytes = 1024 * 1024;

  // `endMessage` is sent when the local end finishes first (tcp_close for a
  // publisher, connect_close for a visitor). `onDone` runs once, on the
  // local end's strand, when both directions have stopped.
  StreamPump(std::unique_ptr<LocalEnd> local, std::shared_ptr<WsClient> ws, std::string streamId,
             std::string endMessage, std::function<void(StreamPump&)> onDone);
  ~StreamPump();

  const std::string& streamId() const { return streamId_; }

  void start();

  // Queues bytes for the local end. Waits only while the stream already has
  // kQueueLimitBytes queued, so one slow local reader holds up the
  // WebSocket's reader no more than it must. False when the stream is over.
  // The bytes are copied, but must stay valid until the call completes.
  awaitable<bool> deliver(std::string_view bytes);

  // The far side ended the stream: what is queued is still written, then
  // the local end is closed.
  void finish();
  // The carrying connection is gone: close at once.
  void abort();

private:
  class Outbox;

  // One direction; should it throw, the stream ends both ways.
  awaitable<void> contained(bool outward);
  awaitable<void> pumpOut();  // local end -> WebSocket
  awaitable<void> pumpIn();   // queue -> local end
  void closeLocal();
  void directionDone();

  std::unique_ptr<LocalEnd> local_;
  std::shared_ptr<WsClient> ws_;
  const std::string streamId_;
  const std::string header_;
  const std::string endMessage_;
  std::function<void(StreamPump&)> onDone_;
  std::unique_ptr<Outbox> outbox_;
  std::atomic<bool> remoteEnded_{false};
  int running_ = 0;  // directions still going; on the local end's strand
};

}  // namespace tunnel::client

// The publishing side of moleway: one control connection at a time to the
// server's "/ws", the services announced on it, every request and stream
// the server hands over, and reconnecting after a drop.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "client/http_forwarder.h"
#include "client/options.h"
#include "client/retry_pause.h"
#include "client/stream_pump.h"
#include "client/ws_client.h"
#include "wire/flow_messages.h"
#include "client/ws_session.h"
#include "wire/wire_format.h"

namespace tunnel::client {

class Publisher : public std::enable_shared_from_this<Publisher> {
public:
  // `ex` is the io_context's executor; every connection gets a strand of it.
  Publisher(net::any_io_executor ex, PublishOptions options);

  // Connects, serves and reconnects until stop() or a refusal that another
  // attempt cannot change. Returns the exit status.
  awaitable<int> run();
  // Ends the session with a close frame and stops retrying; any thread.
  void stop();

private:
  enum class Outcome { kDropped, kRejectedKey, kDeleted, kOccupied };
  struct SessionResult {
    Outcome outcome = Outcome::kDropped;
    bool welcomed = false;  // the server said "connected"
    std::string reason;     // for the user
  };
  struct StreamEntry {
    std::shared_ptr<StreamPump> pump;  // null while the local connect runs
    bool cancelled = false;            // the server closed it meanwhile
    std::string early;                 // what the server sent meanwhile
  };

  awaitable<int> runOnControl();
  awaitable<SessionResult> session();
  awaitable<SessionResult> readLoop(std::shared_ptr<WsClient> ws);
  // A ws_data message comes back for the caller to deliver: delivering may
  // wait (without flow control), which only a coroutine can.
  std::optional<wire::WsData> onText(const std::shared_ptr<WsClient>& ws, std::string_view text,
                                     SessionResult& result);
  void openWsSession(const std::shared_ptr<WsClient>& ws, wire::WsUpgrade upgrade);
  awaitable<void> onWsData(wire::WsData data);
  std::shared_ptr<LocalWsSession> wsSession(const std::string& id);
  awaitable<void> onFrame(const std::shared_ptr<WsClient>& ws, std::string_view bytes);
  // Starts answering a request whose body is complete.
  void startAnswer(const std::shared_ptr<WsClient>& ws, wire::RelayedRequest request);
  awaitable<void> answer(std::shared_ptr<WsClient> ws, wire::RelayedRequest request,
                         std::shared_ptr<ReplyFlow> flow);
  // Flow control only: the server's credit and cancel, and bodies that
  // come in pieces.
  void onWindowUpdate(const wire::WindowUpdate& update);
  void onRequestCancel(const boost::json::object& msg);
  void onRequestChunk(const boost::json::object& msg);
  // A piece of a streamed request body, from request_chunk or a data frame.
  void offerBodyPiece(ReplyFlow& flow, std::string_view id, std::string_view bytes);
  void onRequestEnd(const boost::json::object& msg);
  std::shared_ptr<ReplyFlow> replyFlow(const std::string& id);
  void cancelReplies();

  void announceServices(const wire::TcpRegistered& reg) const;
  void openStream(const std::shared_ptr<WsClient>& ws, wire::TcpOpen open);
  awaitable<void> connectStream(std::shared_ptr<WsClient> ws, wire::TcpOpen open);
  void closeStream(const std::string& streamId);
  // The server's tcp_shutdown: the stream's direction towards the service
  // ended.
  void shutdownStream(const std::string& streamId);
  void streamDone(const std::string& streamId, const StreamPump* pump);
  void abortStreams();
  // Sends `text` without making the caller (the read loop) wait for it.
  void sendSoon(const std::shared_ptr<WsClient>& ws, std::string text);

  net::any_io_executor ex_;
  net::any_io_executor control_;  // run() and its timers
  RetryPause pause_;               // between connection attempts
  const PublishOptions opts_;
  std::shared_ptr<LocalApp> app_;  // null without --local
  // Requests being answered; shared with their tasks, which may outlive a
  // session.
  std::shared_ptr<std::atomic<size_t>> requestsInFlight_ = std::make_shared<std::atomic<size_t>>(0);

  std::mutex mu_;  // guards everything below
  bool stopping_ = false;
  std::shared_ptr<WsClient> ws_;
  std::unordered_map<std::string, StreamEntry> streams_;
  std::unordered_map<std::string, std::shared_ptr<LocalWsSession>> wsSessions_;
  // Answers under way on a connection with flow control, by request id.
  std::unordered_map<std::string, std::shared_ptr<ReplyFlow>> replies_;
};

}  // namespace tunnel::client

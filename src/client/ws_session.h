// One public WebSocket session carried to the local web app: the server
// announces it with ws_upgrade, moleway opens a real WebSocket connection to
// the app and passes every message both ways as ws_data, frame types kept,
// until either side ends it with tcp_close or a close frame.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/options.h"
#include "client/stream_pump.h"
#include "client/ws_client.h"
#include "wire/wire_format.h"
#include "core/stream_flow.h"

namespace tunnel::client {

class LocalWsSession : public std::enable_shared_from_this<LocalWsSession> {
public:
  // `strand` is the session's own; `onDone` runs once when both directions
  // have ended.
  LocalWsSession(net::any_io_executor strand, std::shared_ptr<WsClient> control, wire::WsUpgrade upgrade,
                 HostPort app, std::optional<FlowWindows> flow,
                 std::function<void(const LocalWsSession&)> onDone);
  ~LocalWsSession();

  const std::string& streamId() const { return upgrade_.streamId; }

  // Connects to the app and, once its handshake succeeded, tells the
  // server (tcp_opened); a refusal ends the stream at once (tcp_close).
  void start();

  // A message from the server for the app; from the control channel's
  // reader. Under flow control it never waits (a message beyond our window
  // ends the stream); without it, it waits for room up to the stall limit.
  awaitable<void> deliver(int64_t msgType, std::string data);
  void grant(uint64_t bytes);
  // The server's tcp_close: what is queued still reaches the app, then the
  // app's connection is closed.
  void finish();
  // The control connection is gone: everything ends now.
  void abort();

private:
  struct Message {
    bool binary = false;
    std::string data;
  };
  struct Local;

  awaitable<void> run();
  awaitable<void> appToServer();
  awaitable<void> serverToApp();
  void end(bool tellServer);
  void directionDone();

  net::any_io_executor strand_;
  std::shared_ptr<WsClient> control_;
  const wire::WsUpgrade upgrade_;
  const HostPort app_;
  const std::optional<FlowWindows> flow_;
  std::function<void(const LocalWsSession&)> onDone_;
  std::unique_ptr<Local> local_;
  BoundedQueue<Message> toApp_;
  std::unique_ptr<CreditGate> credit_;  // the server's window, with flow control
  std::atomic<bool> serverEnded_{false};  // no tcp_close is owed to the server
  int running_ = 0;                       // directions still running (on the strand)
};

}  // namespace tunnel::client

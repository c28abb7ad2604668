// 'moleway connect': reaching a port of a published machine through the
// server's "/connect". Each local connection (or standard input and output)
// becomes one visitor stream over a single WebSocket.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/options.h"
#include "client/retry_pause.h"
#include "client/stream_pump.h"
#include "client/ws_client.h"
#include "core/async_queue.h"
#include "wire/wire_format.h"

namespace tunnel::client {

class Visitor : public std::enable_shared_from_this<Visitor> {
public:
  Visitor(net::any_io_executor ex, VisitOptions options);

  // Serves until stop(), a refused key, or (with --stdio) the end of the one
  // stream. Returns the exit status.
  awaitable<int> run();
  // Any thread.
  void stop();

private:
  // A stream request waiting for its answer. The read loop takes the local
  // end out when connect_ready arrives and starts the stream itself, so that
  // no frame that follows the answer finds the stream missing.
  struct Pending {
    std::unique_ptr<LocalEnd> local;
    // "" once the stream is open, else why it was refused.
    std::shared_ptr<AsyncQueue<std::string>> outcome;
    // Started at connect_pending, before the answer (it then holds `local`).
    std::shared_ptr<StreamPump> pump;
  };

  awaitable<int> runListening();
  awaitable<int> runStdio();
  // Opens the WebSocket and starts its read loop; false with `fatal` set
  // when the server refused the key.
  awaitable<bool> connect(bool& fatal, std::string& reason);
  awaitable<void> readLoop(std::shared_ptr<WsClient> ws);
  awaitable<void> onText(const std::shared_ptr<WsClient>& ws, std::string_view text);
  awaitable<void> onFrame(std::string_view bytes);
  // connect_pending (`confirmed` false) or connect_ready: the stream starts
  // at the first of them.
  awaitable<void> onStreamOpened(const std::shared_ptr<WsClient>& ws, const wire::ConnectReady& opened,
                                 bool confirmed);
  // Takes a request's entry out; a stream started for it ends.
  void dropPending(std::unordered_map<std::string, Pending>::iterator it);
  // The open stream `id`, or null.
  std::shared_ptr<StreamPump> streamPump(const std::string& id);
  awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor);
  awaitable<void> carry(tcp::socket socket);
  // Asks for a stream for `local`; "" when it opened, else the reason.
  awaitable<std::string> request(std::unique_ptr<LocalEnd> local);
  void connectionLost();

  net::any_io_executor ex_;
  net::any_io_executor control_;  // run() and its timers
  RetryPause pause_;               // between connection attempts
  const VisitOptions opts_;
  std::shared_ptr<AsyncQueue<bool>> sessionEnded_ = std::make_shared<AsyncQueue<bool>>(1);
  std::shared_ptr<AsyncQueue<bool>> streamsDone_ = std::make_shared<AsyncQueue<bool>>(1);

  std::mutex mu_;  // guards everything below
  bool stopping_ = false;
  bool welcomed_ = false;
  bool lost_ = false;  // the WebSocket ended without stop()
  std::shared_ptr<WsClient> ws_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  uint64_t nextSeq_ = 0;
  std::unordered_map<std::string, Pending> pending_;
  std::unordered_map<std::string, std::shared_ptr<StreamPump>> streams_;
  // Frames that overtook their stream's connect_ready (the server may pass
  // the far side's first bytes on before it answers), kept until it comes.
  struct Early {
    std::chrono::steady_clock::time_point since;
    std::vector<std::string> frames;
  };
  std::unordered_map<std::string, Early> early_;
  size_t earlyBytes_ = 0;
};

}  // namespace tunnel::client

// The messages a tunnel client sends to one public WebSocket session, on
// their way from the control channel's reader to the session's own writer
// task, and the hooks the control session calls for such streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "wire/wire_format.h"
#include "core/server.h"
#include "core/stream_flow.h"

namespace tunnel {

struct WsProxyMsg {
  int64_t msgType = 0;  // 1 text, 2 binary; anything else ends the stream
  std::string data;
};

class WsProxyQueue {
public:
  // A base-protocol client is held back by a queue of 64 messages and 8 MiB.
  static constexpr size_t kPlainMessages = 64;
  // A client with flow control is held to its window in bytes; this only
  // bounds what empty messages (which weigh nothing) can cost.
  static constexpr size_t kFlowMessages = 4096;

  enum class Ending { kNone, kStalled, kOverWindow };

  // `endSignal` is the stream's buffer in `tcpStreams`: closing or aborting
  // it (also by the tunnel's disconnect clean-up) ends the session.
  WsProxyQueue(bool flow, uint64_t capacity, uint64_t sendWindow,
               std::shared_ptr<StreamBuffer> endSignal, EventCounter* creditWaits = nullptr)
      : flow(flow),
        messages(flow ? kFlowMessages : kPlainMessages, capacity, !flow),
        credit(flow ? std::make_shared<CreditGate>(sendWindow, creditWaits) : nullptr),
        endSignal(std::move(endSignal)) {}

  // Ends the session from outside its tasks; what is queued is dropped.
  void abandon(Ending why) {
    Ending none = Ending::kNone;
    ending.compare_exchange_strong(none, why);
    messages.abort();
    if (credit) credit->close();
    endSignal->abort();
  }

  const bool flow;
  BoundedQueue<WsProxyMsg> messages;
  // With flow control: what the client still takes from us on this stream.
  const std::shared_ptr<CreditGate> credit;
  const std::shared_ptr<StreamBuffer> endSignal;
  std::atomic<Ending> ending{Ending::kNone};
};

// ws_data from the tunnel client `code`. With flow control never waits (a
// message beyond the window ends that stream); without it waits for room up
// to the stall limit, then ends that stream alone.
awaitable<void> deliverWsData(Server& server, const std::string& code, wire::WsData data);
// A window update for a pass-through stream; false when `id` names none.
bool grantWsProxyStream(Server& server, const std::string& code, std::string_view id,
                        uint64_t bytes);
// The client's tcp_close: the session writes out what is queued, then ends.
void closeWsProxyStream(Server& server, const std::string& code, const std::string& id);

}  // namespace tunnel

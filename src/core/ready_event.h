// A one-shot signal: released once by whoever confirms or abandons a stream
// being opened; later releases do nothing, and a wait after the release
// returns at once.
#pragma once

#include "core/async_queue.h"

namespace tunnel {

class ReadyEvent {
public:
  void release() { q_.close(); }
  bool released() const { return q_.closed(); }
  // True when released within `limit`.
  awaitable<bool> wait(std::chrono::steady_clock::duration limit) {
    bool ignored = false;
    co_return co_await q_.receive(ignored, limit) == QueueStatus::kClosed;
  }

private:
  AsyncQueue<bool> q_{1};
};

}  // namespace tunnel

// A one-shot signal: released once by whoever confirms or abandons a stream
// being opened; later releases do nothing, and a wait after the release
// returns at once.
#pragma once

#include <functional>
#include <utility>

#include "core/async_queue.h"

namespace tunnel {

class ReadyEvent {
public:
  void release() {
    q_.close();
    if (onRelease_) onRelease_();
  }
  // Runs `hook` on every release, from any thread, perhaps under the
  // releaser's locks: it must be quick and take none. Set before the event
  // is handed to anyone who may release it.
  void onRelease(std::function<void()> hook) { onRelease_ = std::move(hook); }
  bool released() const { return q_.closed(); }
  // True when released within `limit`.
  awaitable<bool> wait(std::chrono::steady_clock::duration limit) {
    bool ignored = false;
    co_return co_await q_.receive(ignored, limit) == QueueStatus::kClosed;
  }

private:
  AsyncQueue<bool> q_{1};
  std::function<void()> onRelease_;
};

}  // namespace tunnel

// What a listener does after a failed accept. Such errors (out of
// descriptors, of kernel buffers) outlast an immediate retry, so the
// listener waits, longer while they persist, and goes on once they clear,
// rather than spin on them or give its port up.
#pragma once

#include <algorithm>
#include <chrono>

#include "core/net.h"

namespace tunnel {

class AcceptPause {
public:
  static constexpr auto kFirst = std::chrono::milliseconds(100);
  static constexpr auto kLongest = std::chrono::milliseconds(1000);

  // True until the first failure after a success: a shortage is worth one
  // log line, not one per retry.
  bool calm() const { return calm_; }

  awaitable<void> afterError(net::any_io_executor ex) {
    calm_ = false;
    net::steady_timer timer(ex, pause_);
    co_await timer.async_wait(as_tuple_awaitable);
    pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, kLongest);
  }
  void afterSuccess() {
    pause_ = kFirst;
    calm_ = true;
  }

private:
  std::chrono::milliseconds pause_ = kFirst;
  bool calm_ = true;
};

}  // namespace tunnel

// A time limit on whatever a coroutine is waiting for: when it passes, an
// action runs (typically closing the socket, which fails the pending
// operation). Disarmed, at the latest by the destructor, the action can no
// longer run, so it may refer to the waiting coroutine's locals. The timer
// and the action run on the executor given, which must be the strand of
// the object the action touches.
#pragma once

#include <functional>
#include <memory>

#include "core/net.h"

namespace tunnel {

class Deadline {
public:
  Deadline(net::any_io_executor ex, std::chrono::steady_clock::duration limit,
           std::function<void()> action)
      : timer_(ex, limit), state_(std::make_shared<State>()) {
    state_->action = std::move(action);
    timer_.async_wait([state = state_](boost::system::error_code ec) {
      if (ec || !state->armed) return;
      state->expired = true;
      state->action();
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  void disarm() {
    state_->armed = false;
    state_->action = nullptr;
    timer_.cancel();
  }
  // Moves the limit `limit` from now, unless it has passed already.
  void extend(std::chrono::steady_clock::duration limit) {
    if (!state_->armed || state_->expired) return;
    if (timer_.expires_after(limit) == 0) return;  // the expiry is already on its way
    timer_.async_wait([state = state_](boost::system::error_code ec) {
      if (ec || !state->armed) return;
      state->expired = true;
      state->action();
    });
  }
  bool expired() const { return state_->expired; }

private:
  struct State {
    bool armed = true;
    bool expired = false;
    std::function<void()> action;
  };
  net::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace tunnel

// The wait between connection attempts of a long-running client loop, cut
// short by a stop from any thread. Shared by publishing and visiting.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/net.h"

namespace tunnel::client {

class RetryPause {
public:
  // `strand` is where the loop that waits runs.
  explicit RetryPause(net::any_io_executor strand) : strand_(std::move(strand)) {}

  // Waits `delay`; false once stopped (before or during the wait), when the
  // loop should end instead of trying again.
  awaitable<bool> wait(std::chrono::milliseconds delay);
  // Ends the current wait and every later one. Any thread.
  void stop();

private:
  net::any_io_executor strand_;
  std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<net::steady_timer> timer_;
};

// "1.5 s": how the loops tell the user when the next attempt comes.
std::string secondsText(std::chrono::milliseconds delay);

}  // namespace tunnel::client

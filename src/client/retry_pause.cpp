/*
 * Sleeps on a timer that stop() can cancel, the two sharing a flag and that timer under one mutex.
 */
#include "client/retry_pause.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace tunnel::client {

awaitable<bool> RetryPause::wait(std::chrono::milliseconds delay) {
  auto timer = std::make_shared<net::steady_timer>(strand_, delay);
  {
    std::lock_guard lock(mu_);
    // One lock covers this check and publishing the timer, so a stop is either seen here or finds
    // the timer.
    if (stopped_) co_return false;
    timer_ = timer;
  }
  co_await timer->async_wait(as_tuple_awaitable);
  std::lock_guard lock(mu_);
  timer_.reset();
  // The flag, not the wait's result, tells a stop from expiry.
  co_return !stopped_;
}

void RetryPause::stop() {
  std::shared_ptr<net::steady_timer> timer;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timer = timer_;
  }
  // The timer belongs to the waiting loop's strand.
  if (timer) net::post(strand_, [timer] { timer->cancel(); });
}

std::string secondsText(std::chrono::milliseconds delay) {
  // 40 ms gives "0.0 s".
  return fmt::format("{:.1f} s", static_cast<double>(delay.count()) / 1000.0);
}

}  // namespace tunnel::client

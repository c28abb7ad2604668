// A mutual-exclusion lock for coroutines on any executor: waiting suspends
// the coroutine instead of blocking a thread, and waiters are served in
// arrival order.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "core/net.h"

namespace tunnel {

class AsyncMutex {
public:
  awaitable<void> lock() {
    co_await net::async_initiate<decltype(use_awaitable), void()>(
        [this](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [shared] {
            auto ex = net::get_associated_executor(*shared);
            net::post(ex, [shared] { std::move (*shared)(); });
          };
          std::unique_lock guard(mu_);
          if (!locked_) {
            locked_ = true;
            guard.unlock();
            resume();
            return;
          }
          waiters_.push_back(std::move(resume));
        },
        use_awaitable);
  }

  // Takes the lock when it is free, without suspending.
  bool tryLock() {
    std::lock_guard guard(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard guard(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // ownership passes straight to the next waiter
  }

private:
  std::mutex mu_;
  bool locked_ = false;
  // A list: an empty deque would hold over half a kilobyte for every
  // connection, which nearly never has a waiter.
  std::list<std::function<void()>> waiters_;
};

// Holds an AsyncMutex until destroyed.
class AsyncLockGuard {
public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() {
    if (m_ != nullptr) m_->unlock();
  }

private:
  AsyncMutex* m_;
};

}  // namespace tunnel

// A bounded queue between tasks on different executors. Producers never
// wait: offer() fails when the queue is full or closed (the control
// channel's read loop must never block on one slow consumer). One consumer
// at a time awaits receive() with a time limit.
#pragma once

#include <boost/asio/post.hpp>

#include <chrono>
#include <list>
#include <mutex>
#include <optional>

#include "core/net.h"

namespace tunnel {

enum class QueueStatus { kItem, kClosed, kTimeout };

template <class T>
class AsyncQueue {
public:
  explicit AsyncQueue(size_t capacity) : capacity_(capacity) {}

  // False when full or closed: the item is dropped.
  bool offer(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    wakeLocked();
    return true;
  }

  // The consumer sees the items already queued, then the end.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    wakeLocked();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Drops a queued item without waiting; false when none is queued.
  bool tryReceive(T* out = nullptr) {
    std::lock_guard lock(mu_);
    if (items_.empty()) return false;
    if (out != nullptr) *out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

  // Waits for the next item, the close, or the time limit.
  awaitable<QueueStatus> receive(T& out, std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto ex = co_await net::this_coro::executor;
    auto timer = std::make_shared<net::steady_timer>(ex);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          out = std::move(items_.front());
          items_.pop_front();
          waiter_.reset();
          co_return QueueStatus::kItem;
        }
        if (closed_) {
          waiter_.reset();
          co_return QueueStatus::kClosed;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          waiter_.reset();
          co_return QueueStatus::kTimeout;
        }
        waiter_ = Waiter{ex, timer};
      }
      timer->expires_at(deadline);
      co_await timer->async_wait(as_tuple_awaitable);
    }
  }

private:
  struct Waiter {
    net::any_io_executor ex;
    std::shared_ptr<net::steady_timer> timer;
  };

  // Timers are not thread-safe: the wake-up runs on the consumer's executor.
  // A wake-up that lands between two waits is harmless: the loop rechecks.
  void wakeLocked() {
    if (!waiter_) return;
    net::post(waiter_->ex, [t = waiter_->timer] { t->cancel(); });
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  // A list, not a deque: an empty one holds no memory, where a deque
  // allocates over half a kilobyte up front. Every tunnel session keeps two
  // of these queues, nearly always empty.
  std::list<T> items_;
  bool closed_ = false;
  std::optional<Waiter> waiter_;
};

}  // namespace tunnel

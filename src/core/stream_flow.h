// The two halves of per-stream flow control, usable from any executor.
//
// StreamBuffer holds one stream's data between the control channel's
// reader, which must never wait for a single stream, and the stream's own
// writer task. It is bounded in bytes. A peer that honours our window never
// fills it (tryPush); a peer that cannot be asked to wait (the base
// protocol) makes its reader wait for room (push), and a stream that stays
// full past a limit is given up alone.
//
// CreditGate is the sending side: a stream's task takes credit before it
// reads its source, and the peer's window updates give credit back.
#pragma once

#include <boost/asio/post.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/net.h"

namespace tunnel {

namespace detail {

// One task waiting on a condition guarded by the owner's mutex; woken by
// cancelling its timer on its own executor (timers are not thread-safe).
class Waiter {
public:
  // Called with the owner's mutex held; the caller then waits on timer().
  void arm(net::any_io_executor ex, std::chrono::steady_clock::time_point until) {
    if (!timer_) timer_ = std::make_shared<net::steady_timer>(ex);
    ex_ = ex;
    until_ = until;
    armed_ = true;
  }
  void disarm() { armed_ = false; }
  // With the owner's mutex held.
  void wake() {
    if (!armed_) return;
    armed_ = false;
    net::post(ex_, [t = timer_] { t->cancel(); });
  }
  awaitable<void> wait() {
    auto t = timer_;
    t->expires_at(until_);
    co_await t->async_wait(as_tuple_awaitable);
  }

private:
  std::shared_ptr<net::steady_timer> timer_;
  net::any_io_executor ex_;
  std::chrono::steady_clock::time_point until_;
  bool armed_ = false;
};

}  // namespace detail

class StreamBuffer {
public:
  enum class Push { kQueued, kFull, kStalled, kClosed };

  explicit StreamBuffer(size_t capacity) : capacity_(capacity) {}

  // Queues `data` if it fits; kFull otherwise (nothing queued).
  Push tryPush(std::string data) {
    std::lock_guard lock(mu_);
    return pushLocked(data);
  }

  // Queues `data`, waiting for room up to `stallLimit`; kStalled when the
  // stream's writer made no room in time. A piece larger than the whole
  // capacity is taken once the buffer is empty.
  awaitable<Push> push(std::string data, std::chrono::steady_clock::duration stallLimit) {
    auto until = std::chrono::steady_clock::now() + stallLimit;
    auto ex = co_await net::this_coro::executor;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        Push p = pushLocked(data);
        if (p != Push::kFull) {
          producer_.disarm();
          co_return p;
        }
        if (std::chrono::steady_clock::now() >= until) {
          producer_.disarm();
          co_return Push::kStalled;
        }
        producer_.arm(ex, until);
      }
      co_await producer_.wait();
    }
  }

  // The next piece, or nullopt once the buffer is closed and drained (or
  // aborted). One consumer at a time.
  awaitable<std::optional<std::string>> pop() {
    auto ex = co_await net::this_coro::executor;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!pieces_.empty() && !aborted_) {
          std::string out = std::move(pieces_.front());
          pieces_.pop_front();
          bytes_ -= out.size();
          producer_.wake();
          consumer_.disarm();
          co_return out;
        }
        if (closed_ || aborted_) {
          consumer_.disarm();
          co_return std::nullopt;
        }
        consumer_.arm(ex, std::chrono::steady_clock::time_point::max());
      }
      co_await consumer_.wait();
    }
  }

  // No more data will come; the consumer still gets what is queued.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    consumer_.wake();
    producer_.wake();
  }
  // Drops what is queued; the consumer and a waiting producer end now.
  void abort() {
    std::lock_guard lock(mu_);
    aborted_ = closed_ = true;
    pieces_.clear();
    bytes_ = 0;
    consumer_.wake();
    producer_.wake();
  }

  bool aborted() const {
    std::lock_guard lock(mu_);
    return aborted_;
  }
  size_t bufferedBytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  size_t capacity() const { return capacity_; }

private:
  Push pushLocked(std::string& data) {
    if (closed_) return Push::kClosed;
    if (bytes_ > 0 && bytes_ + data.size() > capacity_) return Push::kFull;
    if (bytes_ == 0 && data.size() > capacity_ && !pieces_.empty()) return Push::kFull;
    bytes_ += data.size();
    pieces_.push_back(std::move(data));
    consumer_.wake();
    return Push::kQueued;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::string> pieces_;
  size_t bytes_ = 0;
  bool closed_ = false;
  bool aborted_ = false;
  detail::Waiter consumer_;
  detail::Waiter producer_;
};

class CreditGate {
public:
  explicit CreditGate(uint64_t initial) : credit_(initial) {}

  // Takes up to `want` bytes of credit, waiting while there is none; 0 once
  // the gate is closed.
  awaitable<uint64_t> acquire(uint64_t want) {
    auto ex = co_await net::this_coro::executor;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          waiter_.disarm();
          co_return 0;
        }
        if (credit_ > 0) {
          uint64_t got = std::min(want, credit_);
          credit_ -= got;
          waiter_.disarm();
          co_return got;
        }
        waiter_.arm(ex, std::chrono::steady_clock::time_point::max());
      }
      co_await waiter_.wait();
    }
  }

  // Gives back credit taken but not used.
  void refund(uint64_t n) { grant(n); }

  void grant(uint64_t n) {
    std::lock_guard lock(mu_);
    credit_ += n;
    waiter_.wake();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiter_.wake();
  }

private:
  std::mutex mu_;
  uint64_t credit_;
  bool closed_ = false;
  detail::Waiter waiter_;
};

// The receiving side's bookkeeping of what it has written out and not yet
// granted back: an update is due once a quarter of the window is written.
class WindowReturn {
public:
  explicit WindowReturn(uint64_t window) : threshold_(std::max<uint64_t>(window / 4, 1)) {}
  // The bytes to grant now (0: not yet).
  uint64_t written(uint64_t n) {
    pending_ += n;
    if (pending_ < threshold_) return 0;
    uint64_t out = pending_;
    pending_ = 0;
    return out;
  }

private:
  uint64_t threshold_;
  uint64_t pending_ = 0;
};

}  // namespace tunnel

// The answers of one relayed HTTP request, on their way from the control
// channel's reader to the relay task that writes them to the caller.
//
// Bounded in messages and in bytes. A client with flow control never fills
// it (its chunks stay within our window; one that does not is cut off). A
// base-protocol client cannot be asked to wait, so its reader waits for room
// instead, and an answer whose caller takes nothing for the stall limit is
// cut short rather than finished with pieces missing.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <deque>
#include <mutex>

#include "control/wire_format.h"
#include "core/async_queue.h"
#include "core/stream_flow.h"

namespace tunnel {

// What an answer message weighs against a queue: with flow control the
// decoded bytes of a chunk (the only data that counts against the window),
// without it the size of its base64 text.
inline size_t replyBytes(const boost::json::object& msg, bool flow) {
  auto type = wire::messageType(msg);
  if (flow) {
    if (type != wire::kTypeResponseChunk) return 0;
    auto text = wire::getString(msg, "chunk_b64").value_or("");
    size_t n = text.size() / 4 * 3;
    if (text.ends_with("==")) n -= 2;
    else if (text.ends_with("=")) n -= 1;
    return n;
  }
  if (auto chunk = wire::getString(msg, "chunk_b64")) return chunk->size();
  if (auto body = wire::getString(msg, "body")) return body->size();
  return 0;
}

class ReplyQueue {
public:
  static constexpr size_t kPlainMessages = 64;
  static constexpr size_t kPlainBytes = size_t{8} << 20;
  // With flow control the window bounds the bytes; many small chunks (an
  // event stream) are fine as long as they fit in it.
  static constexpr size_t kFlowMessages = 4096;

  enum class Offer { kQueued, kOverWindow, kStalled, kClosed };

  // `flowWindow` 0: the base protocol.
  explicit ReplyQueue(uint64_t flowWindow = 0)
      : flowWindow_(flowWindow),
        maxMessages_(flowWindow ? kFlowMessages : kPlainMessages),
        maxBytes_(flowWindow ? flowWindow : kPlainBytes) {}

  bool flow() const { return flowWindow_ != 0; }

  // Offers an answer of `bytes` payload bytes without waiting; a message
  // beyond the window closes the queue (the relay cuts the answer).
  Offer offer(boost::json::object&& msg, size_t bytes) {
    std::lock_guard lock(mu_);
    if (closed_) return Offer::kClosed;
    if (!fitsLocked(bytes)) {
      overflowed_ = closed_ = true;
      consumer_.wake();
      return Offer::kOverWindow;
    }
    queueLocked(std::move(msg), bytes);
    return Offer::kQueued;
  }

  // Offers an answer, waiting up to `stallLimit` for room; after that the
  // queue is closed as stalled.
  awaitable<Offer> deliver(boost::json::object msg, size_t bytes, std::chrono::steady_clock::duration stallLimit) {
    auto until = std::chrono::steady_clock::now() + stallLimit;
    auto ex = co_await net::this_coro::executor;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Offer::kClosed;
        if (fitsLocked(bytes)) {
          producer_.disarm();
          queueLocked(std::move(msg), bytes);
          co_return Offer::kQueued;
        }
        if (std::chrono::steady_clock::now() >= until) {
          producer_.disarm();
          stalled_ = closed_ = true;
          consumer_.wake();
          co_return Offer::kStalled;
        }
        producer_.arm(ex, until);
      }
      co_await producer_.wait();
    }
  }

  // The next answer, the end (closed and drained, or cut), or the limit.
  awaitable<QueueStatus> receive(boost::json::object& out, std::chrono::steady_clock::duration limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    auto ex = co_await net::this_coro::executor;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        bool cut = overflowed_ || stalled_;
        if (!items_.empty() && !cut) {
          out = std::move(items_.front().msg);
          bytes_ -= items_.front().bytes;
          items_.pop_front();
          producer_.wake();
          consumer_.disarm();
          co_return QueueStatus::kItem;
        }
        if (closed_) {
          consumer_.disarm();
          co_return QueueStatus::kClosed;
        }
        if (std::chrono::steady_clock::now() >= until) {
          consumer_.disarm();
          co_return QueueStatus::kTimeout;
        }
        consumer_.arm(ex, until);
      }
      co_await consumer_.wait();
    }
  }

  // The answer ends here (its tunnel went away); queued answers still count.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    consumer_.wake();
    producer_.wake();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The client sent beyond our window.
  bool overflowed() const {
    std::lock_guard lock(mu_);
    return overflowed_;
  }
  // The caller took nothing for the stall limit while the queue was full.
  bool stalled() const {
    std::lock_guard lock(mu_);
    return stalled_;
  }

private:
  struct Item {
    boost::json::object msg;
    size_t bytes;
  };

  bool fitsLocked(size_t bytes) const {
    if (items_.size() >= maxMessages_) return false;
    // A single answer larger than the whole room still passes alone in the
    // base protocol (the message limit of the channel bounds it).
    if (!flow() && items_.empty()) return true;
    return bytes_ + bytes <= maxBytes_;
  }
  void queueLocked(boost::json::object&& msg, size_t bytes) {
    items_.push_back(Item{std::move(msg), bytes});
    bytes_ += bytes;
    consumer_.wake();
  }

  const uint64_t flowWindow_;
  const size_t maxMessages_;
  const size_t maxBytes_;
  mutable std::mutex mu_;
  std::deque<Item> items_;
  size_t bytes_ = 0;
  bool closed_ = false;
  bool overflowed_ = false;
  bool stalled_ = false;
  detail::Waiter consumer_;
  detail::Waiter producer_;
};

}  // namespace tunnel

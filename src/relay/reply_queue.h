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

#include <atomic>
#include <chrono>
#include <memory>

#include "util/json_pool.h"
#include "wire/wire_format.h"
#include "core/async_queue.h"
#include "core/stream_flow.h"

namespace tunnel {

// A piece of an answer that came as a binary frame, queued in the same
// order as the messages around it. Never a type on the wire: the reader
// makes it, so no client message can pass for one.
inline constexpr std::string_view kTypeResponseData = "response_data";
// Its raw bytes, held as a JSON string only to share the queue.
inline constexpr std::string_view kResponseDataBytes = "data";

// In the storage of parsed messages, which the relay takes them out in.
inline boost::json::object responseData(std::string_view bytes) {
  boost::json::object msg(pooledJsonStorage());
  msg["type"] = kTypeResponseData;
  msg[kResponseDataBytes] = bytes;
  return msg;
}

// What an answer message weighs against a queue: with flow control the
// decoded bytes of a chunk (the only data that counts against the window),
// without it the size of its base64 text; a binary piece weighs its bytes.
inline size_t replyBytes(const boost::json::object& msg, bool flow) {
  auto type = wire::messageType(msg);
  if (type == kTypeResponseData) return wire::getString(msg, kResponseDataBytes).value_or("").size();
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
        queue_(flowWindow ? kFlowMessages : kPlainMessages, flowWindow ? flowWindow : kPlainBytes,
               flowWindow == 0) {}

  bool flow() const { return flowWindow_ != 0; }

  // The client's credit for a request body sent in pieces; set before the
  // queue is shared, null when the body went whole.
  void setBodyCredit(std::shared_ptr<CreditGate> credit) { bodyCredit_ = std::move(credit); }
  const std::shared_ptr<CreditGate>& bodyCredit() const { return bodyCredit_; }

  // Offers an answer of `bytes` payload bytes without waiting; a message
  // beyond the window cuts the answer.
  Offer offer(boost::json::object&& msg, size_t bytes) {
    auto pushed = queue_.tryPush(std::move(msg), bytes);
    if (pushed == Queue::Push::kClosed) return Offer::kClosed;
    if (pushed == Queue::Push::kFull) {
      overflowed_ = true;
      queue_.abort();
      return Offer::kOverWindow;
    }
    return Offer::kQueued;
  }

  // Offers an answer, waiting up to `stallLimit` for room; after that the
  // answer is cut as stalled.
  awaitable<Offer> deliver(boost::json::object msg, size_t bytes, std::chrono::steady_clock::duration stallLimit) {
    auto pushed = co_await queue_.push(std::move(msg), bytes, stallLimit);
    if (pushed == Queue::Push::kClosed) co_return Offer::kClosed;
    if (pushed == Queue::Push::kStalled) {
      stalled_ = true;
      queue_.abort();
      co_return Offer::kStalled;
    }
    co_return Offer::kQueued;
  }

  // The next answer, the end (closed and drained, or cut), or the limit.
  awaitable<QueueStatus> receive(boost::json::object& out, std::chrono::steady_clock::duration limit) {
    return queue_.pop(out, std::chrono::steady_clock::now() + limit);
  }

  // Whether the next answer is already here (receive returns it at once).
  bool hasNext() const { return queue_.hasItem(); }

  // The answer ends here (its tunnel went away); queued answers still count.
  void close() { queue_.close(); }
  bool closed() const { return queue_.closed(); }
  // The client sent beyond our window.
  bool overflowed() const { return overflowed_; }
  // The caller took nothing for the stall limit while the queue was full.
  bool stalled() const { return stalled_; }

private:
  using Queue = BoundedQueue<boost::json::object>;
  const uint64_t flowWindow_;
  Queue queue_;
  std::shared_ptr<CreditGate> bodyCredit_;
  // Set before the queue is aborted, read after the consumer saw the end.
  std::atomic<bool> overflowed_{false};
  std::atomic<bool> stalled_{false};
};

}  // namespace tunnel

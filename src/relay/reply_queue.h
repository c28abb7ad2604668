// The answers of one relayed HTTP request, as the control channel's read
// loop offers them (never waiting; a 65th undelivered answer is dropped).
#pragma once

#include <boost/json/object.hpp>

#include <atomic>

#include "core/async_queue.h"

namespace tunnel {

class ReplyQueue : public AsyncQueue<boost::json::object> {
public:
  static constexpr size_t kCapacity = 64;
  ReplyQueue() : AsyncQueue<boost::json::object>(kCapacity) {}

  // Offers an answer. One that does not fit would leave a hole in the body,
  // so the queue is closed as overflowed instead: the relay then cuts the
  // public response short rather than finish it with data missing.
  void deliver(boost::json::object&& msg) {
    if (offer(std::move(msg)) || closed()) return;
    overflowed_ = true;
    close();
  }
  bool overflowed() const { return overflowed_; }

private:
  std::atomic<bool> overflowed_{false};
};

}  // namespace tunnel

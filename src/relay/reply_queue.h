// The answers of one relayed HTTP request, as the control channel's read
// loop offers them (never waiting; a 65th undelivered answer is dropped).
#pragma once

#include <boost/json/object.hpp>

#include "core/async_queue.h"

namespace tunnel {

class ReplyQueue : public AsyncQueue<boost::json::object> {
public:
  static constexpr size_t kCapacity = 64;
  ReplyQueue() : AsyncQueue<boost::json::object>(kCapacity) {}
};

}  // namespace tunnel

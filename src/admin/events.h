// Live events for the console: broadcastSSE queues one named event for every
// open event stream without ever waiting; a console that falls 64 events
// behind is dropped instead of slowing the tunnel sessions.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "core/async_queue.h"
#include "core/server.h"

namespace tunnel {

class SseClient : public AsyncQueue<std::string> {
public:
  static constexpr size_t kCapacity = 64;
  SseClient() : AsyncQueue<std::string>(kCapacity) {}
};

// "event: NAME\ndata: JSON\n\n"
std::string formatSSE(std::string_view event, const boost::json::object& data);

void broadcastSSE(Server& server, std::string_view event, const boost::json::object& data);

}  // namespace tunnel

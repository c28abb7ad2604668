/*
 * Formats an event once and offers that text to each open stream's queue, dropping the queues that
 * refuse it.
 */
#include "admin/events.h"

#include <vector>

#include "util/json_writer.h"

namespace tunnel {

std::string formatSSE(std::string_view event, const boost::json::object& data) {
  std::string text = "event: ";
  text += event;
  text += "\ndata: ";
  appendJSON(text, data);
  text += "\n\n";
  return text;
}

void broadcastSSE(Server& server, std::string_view event, const boost::json::object& data) {
  std::string text = formatSSE(event, data);
  std::unique_lock lock(server.mu);
  // Collected first, because erasing inside the loop would invalidate its iterator.
  std::vector<std::shared_ptr<SseClient>> full;
  for (const auto& client : server.sseClients) {
    if (!client->offer(text)) full.push_back(client);
  }
  for (const auto& client : full) {
    server.sseClients.erase(client);
    // Wakes the stream's handler, which then ends.
    client->close();
  }
}

}  // namespace tunnel

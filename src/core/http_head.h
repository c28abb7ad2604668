// The head of an HTTP message in one buffer, as it goes on the wire.
#pragma once

#include <string>

#include "core/net.h"

namespace tunnel {

// Start line, fields and the blank line, byte for byte what the library's
// serializer writes for a message that is not chunked. Written next to its
// body in one gathered write, it spares that serializer, which cost about a
// tenth of the server's CPU on small relayed answers and handed the socket
// one buffer per token of the head (some twenty per answer).
std::string wireHead(const http::request_header<>& head);
std::string wireHead(const http::response_header<>& head);

}  // namespace tunnel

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

// "HTTP/1.1 200 OK\r\n", with the library's reason phrase for the status.
void appendStatusLine(std::string& out, unsigned status, unsigned version);

// Answers that have no body by definition: every 1xx, 204 and 304. By the
// number: Beast's status names leave out some 1xx codes (103), which it
// would otherwise frame with a body the caller takes for the next answer.
bool answerHasNoBody(unsigned status);
// Whether a whole answer keeps the length its head states instead of its
// body's: an answer to HEAD may state the length of the body it leaves out
// (counting its empty body would say 0); 1xx and 204 carry no length.
bool keepsStatedLength(unsigned status, bool toHead, bool bodyEmpty, bool lengthStated);

// Frames a whole answer to a request of `version`: keep-alive as `keepAlive`
// allows, no body for 1xx, 204 and 304, and the length of its body, except
// that an answer to HEAD (`toHead`) may state the length of the body it
// leaves out (1xx and 204 carry none).
void frameWholeAnswer(Response& res, unsigned version, bool keepAlive, bool toHead);

}  // namespace tunnel

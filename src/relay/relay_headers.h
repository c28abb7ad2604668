// Header rules of the HTTP relay, kept free of I/O so they can be tested
// alone: which request headers travel to the tunnel client, and how the
// client's answer headers are set on the public response.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net.h"

namespace tunnel {

// "content-type" -> "Content-Type"; names with characters that cannot be in
// a header token are returned unchanged.
std::string canonicalHeaderName(std::string_view name);

// The nine connection-scoped names (lower case) that are never forwarded.
bool isHopByHop(std::string_view lowerName);

// Every forwarded request header: canonical name -> its first value.
std::vector<std::pair<std::string, std::string>> forwardableHeaders(const http::fields& fields);

// Applies the headers of a whole answer to `res` (text values only; framing
// and connection headers skipped; a charset parameter dropped from the
// content type, which defaults to application/octet-stream). An answer to
// HEAD has no body to count its length from: for one (`toHead`) a length
// that is one plain number is kept, the length of the body it leaves out.
// With `keepCharset` (a client that asked, docs/flow-control.md) the content
// type stays as sent.
void applyWholeResponseHeaders(const boost::json::object* headers, http::fields& res, bool toHead = false,
                               bool keepCharset = false);

// The head of a whole answer to a caller's request of `version`, by the
// rules above, framed as frameWholeAnswer frames a response (`body` is
// cleared for statuses that have none): the bytes that setting the fields
// on a response and writing its head would give, without a field container,
// which took an allocation and a tree insert per header on every answer.
std::string wholeAnswerHead(const boost::json::object* headers, unsigned status, unsigned version, bool keepAlive,
                            bool toHead, std::string& body, bool keepCharset = false);

// Applies the headers of a streamed answer (length and encodings dropped,
// values converted to text, the content type kept as sent).
void applyStreamedResponseHeaders(const boost::json::object* headers, http::fields& res);

}  // namespace tunnel

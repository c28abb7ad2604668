// One input is one text message moleway reads from the server, on the
// control channel of a published tunnel or on a visitor's channel. Every
// decoder moleway has for such messages reads it, whatever its "type".
//
// Checked beyond the sanitizers: what the decoders promise (ids present,
// ports in range, defaults); a relayed request either is refused with an
// answer the server reads back, or reaches the local app as exactly one
// HTTP request with the method, target, headers and body the server sent;
// what moleway sends back for it (stream ids, request ids, payloads) reaches
// the server unchanged.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

#include "../fuzz_check.h"
#include "../stream_notice_check.h"
#include "../fuzz_text.h"

#include "client/http_forwarder.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "wire/body_messages.h"
#include "wire/flow_messages.h"
#include "wire/wire_format.h"

namespace {

using namespace tunnel;
using namespace tunnel::client;
namespace json = boost::json;
using fuzz::isValidUtf8;

json::object sent(const std::string& line) {
  FUZZ_CHECK(isValidUtf8(line));
  auto parsed = wire::parseMessage(line);
  FUZZ_CHECK(parsed.has_value());
  return std::move(*parsed);
}

std::string_view trimmedBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool skippedOnTheWayIn(const std::string& lowerName) {
  for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
                             "te", "trailer", "trailers", "transfer-encoding", "upgrade", "host", "content-length",
                             "expect", "accept-encoding"}) {
    if (lowerName == n) return true;
  }
  return false;
}

// The request as the local app reads it off the wire: one whole request,
// nothing after it, its parts the ones the server sent.
void checkLocalRequest(const wire::RelayedRequest& r) {
  const HostPort local{"127.0.0.1", 3000};
  const auto req = localRequest(r, local);
  std::ostringstream out;
  if (r.bodyStream) {
    out << req.base();  // the body follows later, in pieces
  } else {
    out << req;
  }
  const std::string text = out.str();
  http::request_parser<http::string_body> parser;
  parser.header_limit(std::numeric_limits<uint32_t>::max());
  parser.body_limit(std::numeric_limits<uint64_t>::max());
  parser.eager(true);
  boost::system::error_code ec;
  const size_t used = parser.put(boost::asio::buffer(text), ec);
  if (r.bodyStream && ec == http::error::need_more) {
    FUZZ_CHECK(parser.is_header_done());
  } else {
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(parser.is_header_done());
    if (!r.bodyStream) FUZZ_CHECK(parser.is_done());
  }
  FUZZ_CHECK(used == text.size());
  const auto& got = parser.get();
  FUZZ_CHECK(got.method_string() == r.method);
  FUZZ_CHECK(got.target() == (r.url.front() == '/' ? r.url : "/" + r.url));
  FUZZ_CHECK(got.count(http::field::host) == 1 && got[http::field::host] == local.text());
  if (!r.bodyStream) FUZZ_CHECK(got.body() == r.body);
  // Every header the app may see arrives with its value (HTTP drops the
  // blanks around a value).
  for (const auto& [name, value] : r.headers) {
    const std::string lower = asciiLower(name);
    if (skippedOnTheWayIn(lower)) continue;
    bool found = false;
    for (auto [it, end] = got.equal_range(name); it != end && !found; ++it) found = it->value() == trimmedBlanks(value);
    FUZZ_CHECK(found);
  }
  for (const auto& f : got) {
    const std::string lower = asciiLower(f.name_string());
    FUZZ_CHECK(lower != "connection" && lower != "upgrade" && lower != "expect" && lower != "te");
  }
}

void checkRelayedRequest(const json::object& msg) {
  auto r = wire::decodeRequest(msg);
  if (!r) {
    FUZZ_CHECK(!wire::getString(msg, "id"));
    return;
  }
  FUZZ_CHECK(!r->method.empty() && !r->url.empty());
  FUZZ_CHECK(r->id == *wire::getString(msg, "id"));
  std::string body;
  if (auto b64 = wire::getString(msg, "body"); b64 && !b64->empty()) base64Decode(*b64, body);
  FUZZ_CHECK(r->body == body);

  if (auto fault = requestFault(*r)) {
    FUZZ_CHECK(fault->status == 400 || fault->status == 431);
    const auto answer = wire::decodeResponse(sent(errorAnswer(r->id, fault->status, "moleway: " + fault->text)));
    FUZZ_CHECK(answer && answer->statusCode == fault->status);
    if (isValidUtf8(r->id)) FUZZ_CHECK(answer->id == r->id);
    return;
  }
  checkLocalRequest(*r);
  // The answer goes back under the same id, whole or in pieces.
  const auto whole = wire::decodeResponse(sent(wire::encodeResponse(r->id, 200, r->headers, r->body)));
  FUZZ_CHECK(whole && whole->body == r->body);
  const auto piece = wire::decodeResponseChunk(sent(wire::encodeResponseChunk(r->id, r->body)));
  FUZZ_CHECK(piece && piece->data == r->body);
  if (isValidUtf8(r->id)) FUZZ_CHECK(whole->id == r->id && piece->id == r->id);
}

void checkStreams(const json::object& msg) {
  const std::string id(wire::getString(msg, "stream_id").value_or(""));
  if (auto open = wire::decodeTcpOpen(msg)) {
    FUZZ_CHECK(!open->streamId.empty() && open->streamId == id);
    FUZZ_CHECK(open->localPort >= 1 && open->localPort <= 65535);
    // Confirmed under the id it came with.
    const auto opened = sent(wire::encodeTcpOpened(open->streamId));
    if (isValidUtf8(id)) FUZZ_CHECK(wire::decodeTcpOpened(opened)->streamId == id);
  }
  FUZZ_CHECK(wire::decodeTcpClose(msg)->streamId == id);
  if (auto up = wire::decodeWsUpgrade(msg)) {
    FUZZ_CHECK(!up->streamId.empty() && !up->url.empty());
    for (const auto& [name, value] : up->headers) {
      const json::value* v = wire::getObject(msg, "headers")->if_contains(name);
      FUZZ_CHECK(v && v->is_string() && v->get_string() == value);
    }
  } else {
    FUZZ_CHECK(id.empty());
  }
  auto data = wire::decodeWsData(msg);
  FUZZ_CHECK(data && data->streamId == id);
  const auto back = wire::decodeWsData(sent(wire::encodeWsData(data->streamId, data->msgType, data->payload) + "\n"));
  FUZZ_CHECK(back && back->payload == data->payload && back->msgType == data->msgType);

  if (auto chunk = wire::decodeRequestChunk(msg)) FUZZ_CHECK(chunk->id == *wire::getString(msg, "id"));
  if (auto end = wire::decodeRequestEnd(msg)) FUZZ_CHECK(end->aborted == wire::getBool(msg, "aborted").value_or(false));
  if (auto cancel = wire::decodeRequestCancel(msg)) FUZZ_CHECK(*cancel == *wire::getString(msg, "id"));
  if (auto update = wire::decodeWindowUpdate(msg)) {
    FUZZ_CHECK(update->bytes >= 1 && update->bytes <= wire::kMaxWindow);
    // Credit handed back the same way reads as the same credit.
    const auto again = wire::decodeWindowUpdate(sent(wire::encodeWindowUpdate(update->id, update->bytes)));
    FUZZ_CHECK(again && again->bytes == update->bytes);
  }
}

void checkRegistrations(const json::object& msg) {
  const auto c = wire::decodeConnected(msg);
  FUZZ_CHECK(c && c->tunnelCode == wire::getString(msg, "tunnel_code").value_or(""));
  const auto tcp = wire::decodeTcpRegistered(msg);
  FUZZ_CHECK(tcp.has_value());
  if (const json::array* services = wire::getArray(msg, "services")) FUZZ_CHECK(tcp->services.size() <= services->size());
  else FUZZ_CHECK(tcp->services.empty());
  FUZZ_CHECK(wire::decodeHttpPortRegistered(msg).has_value());
  FUZZ_CHECK(wire::decodeSubdomainRegistered(msg).has_value());
  FUZZ_CHECK(wire::decodeSubdomainError(msg) == wire::getString(msg, "message").value_or(""));

  // The visitor's channel.
  if (auto ready = wire::decodeConnectReady(msg)) FUZZ_CHECK(!ready->streamId.empty());
  FUZZ_CHECK(wire::decodeConnectError(msg).has_value());
  if (auto close = wire::decodeConnectClose(msg)) {
    FUZZ_CHECK(!close->streamId.empty());
    const auto mine = wire::decodeConnectClose(sent(wire::encodeConnectClose(close->streamId, "")));
    FUZZ_CHECK(mine.has_value());
    if (isValidUtf8(close->streamId)) FUZZ_CHECK(mine->streamId == close->streamId);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tunnel::fuzz::checkStreamNotice(text);
  auto msg = wire::parseMessage(text);
  if (!msg) return 0;
  checkRelayedRequest(*msg);
  checkStreams(*msg);
  checkRegistrations(*msg);
  return 0;
}

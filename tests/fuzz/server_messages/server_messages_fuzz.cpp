// One input is one text message a tunnel client sends on /ws or a visitor
// on /connect. Whatever its "type", every decoder the server has for such
// messages reads it, since each must cope with any object, and what the
// server does next with the result is checked:
//  - the parsed object written back out by our JSON writer parses to the
//    same values (what the server echoes, such as p2p url lists);
//  - what a decoder promises (defaults, ranges, non-empty ids) holds;
//  - values the server echoes in its replies (service names, subdomains,
//    stream ids, WebSocket payloads) reach the client unchanged;
//  - answer headers put on a public response cannot end its header block.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../fuzz_check.h"
#include "../stream_notice_check.h"
#include "../fuzz_text.h"

#include "core/http_head.h"
#include "relay/name_rules.h"
#include "relay/relay_headers.h"
#include "util/base64.h"
#include "util/json_writer.h"
#include "wire/flow_messages.h"
#include "wire/wire_format.h"

namespace tunnel {
namespace {

using fuzz::isValidUtf8;

namespace json = boost::json;

// A server message as the client receives it.
json::object received(const std::string& line) {
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  FUZZ_CHECK(isValidUtf8(line));
  auto parsed = wire::parseMessage(line);
  FUZZ_CHECK(parsed.has_value());
  return std::move(*parsed);
}

void checkNumbersAreDoubles(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
    case json::kind::uint64:
      FUZZ_CHECK(false);
      break;
    case json::kind::double_:
      FUZZ_CHECK(std::isfinite(v.get_double()));
      break;
    case json::kind::array:
      for (const auto& e : v.get_array()) checkNumbersAreDoubles(e);
      break;
    case json::kind::object:
      for (const auto& kv : v.get_object()) checkNumbersAreDoubles(kv.value());
      break;
    default:
      break;
  }
}

bool textIsUtf8(const json::value& v) {
  if (const auto* s = v.if_string()) return isValidUtf8(*s);
  if (const auto* a = v.if_array()) {
    return std::all_of(a->begin(), a->end(), [](const json::value& e) { return textIsUtf8(e); });
  }
  if (const auto* o = v.if_object()) {
    return std::all_of(o->begin(), o->end(), [](const json::key_value_pair& kv) {
      return isValidUtf8(kv.key()) && textIsUtf8(kv.value());
    });
  }
  return true;
}

// Equal values, numbers within a few units in the last place: the writer
// gives the shortest text that reads back exactly, but Boost.JSON 1.81 reads
// a long decimal to a double up to a few units off the nearest. The sign of
// a zero is not kept either ("-0" reads as an integer), which == ignores.
bool sameNumber(double a, double b) {
  if (a == b) return true;
  if ((a < 0) != (b < 0)) return false;
  int64_t ia, ib;
  std::memcpy(&ia, &a, sizeof a);
  std::memcpy(&ib, &b, sizeof b);
  return (ia > ib ? ia - ib : ib - ia) <= 16;
}

bool sameValue(const json::value& a, const json::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::double_:
      return sameNumber(a.get_double(), b.get_double());
    case json::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!sameValue(x[i], y[i])) return false;
      }
      return true;
    }
    case json::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        const auto* other = y.if_contains(kv.key());
        if (other == nullptr || !sameValue(kv.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// The header block of a response carrying `fields`: every field on a line of
// its own, a token for a name, and nothing that ends a line inside a value.
void checkHeaderBlock(unsigned status, const http::fields& fields) {
  size_t count = 0;
  for (const auto& f : fields) {
    ++count;
    const std::string_view name = f.name_string();
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(std::all_of(name.begin(), name.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u > 0x20 && u < 0x7f && std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
    }));
    const std::string_view value = f.value();
    FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
  }
  http::response_header<> head;
  head.result(status);
  head.version(11);
  for (const auto& f : fields) head.insert(f.name_string(), f.value());
  std::ostringstream out;
  out << head;
  const std::string text = out.str();
  // The status line, one line per field, the blank line; nothing else.
  size_t lines = 0;
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) {
    FUZZ_CHECK(at > 0 && text[at - 1] == '\r');
    ++lines;
  }
  FUZZ_CHECK(std::count(text.begin(), text.end(), '\r') == static_cast<std::ptrdiff_t>(lines));
  FUZZ_CHECK(lines == count + 2);
  FUZZ_CHECK(text.size() >= 4 && text.find("\r\n\r\n") == text.size() - 4);
}

// The answer to a relayed request: status, then headers as applied to the
// public response, whole and streamed.
void checkAnswerHeaders(const json::object& msg) {
  const int64_t status = wire::getInt(msg, "status_code").value_or(200);
  if (status < 100 || status > 999) return;  // refused before any header is set
  const json::object* headers = wire::getObject(msg, "headers");
  for (bool streamed : {false, true}) {
    http::fields fields;
    if (streamed) {
      applyStreamedResponseHeaders(headers, fields);
    } else {
      applyWholeResponseHeaders(headers, fields);
    }
    FUZZ_CHECK(fields.count(http::field::content_type) == 1);
    FUZZ_CHECK(fields.count(http::field::content_length) == 0);
    FUZZ_CHECK(fields.count(http::field::transfer_encoding) == 0);
    if (!streamed) {
      FUZZ_CHECK(fields.count(http::field::connection) == 0);
      FUZZ_CHECK(fields.count(http::field::keep_alive) == 0);
    } else {
      FUZZ_CHECK(fields.count(http::field::content_encoding) == 0);
    }
    checkHeaderBlock(static_cast<unsigned>(status), fields);
  }
  // A whole answer's head, written without a field container, is the one
  // the container gives for every framing.
  for (bool toHead : {false, true}) {
    for (unsigned version : {10u, 11u}) {
      for (bool keepAlive : {false, true}) {
        for (bool keepCharset : {false, true}) {
          Response res{static_cast<http::status>(status), version};
          applyWholeResponseHeaders(headers, res, toHead, keepCharset);
          res.body() = "body";
          frameWholeAnswer(res, version, keepAlive, toHead);
          std::string body = "body";
          FUZZ_CHECK(wholeAnswerHead(headers, static_cast<unsigned>(status), version, keepAlive, toHead, body,
                                     keepCharset) == wireHead(res.base()));
          FUZZ_CHECK(body == res.body());
        }
      }
    }
  }
}

void checkRelayAnswers(const json::object& msg) {
  checkAnswerHeaders(msg);
  std::string partial;
  if (auto b64 = wire::getString(msg, "body"); b64 && !b64->empty()) base64Decode(*b64, partial);

  if (auto r = wire::decodeResponse(msg)) {
    FUZZ_CHECK(r->id == *wire::getString(msg, "id"));
    FUZZ_CHECK(r->body == partial);
    FUZZ_CHECK(r->statusCode == wire::getInt(msg, "status_code").value_or(200));
  } else {
    FUZZ_CHECK(!wire::getString(msg, "id"));
  }
  if (auto s = wire::decodeResponseStart(msg)) {
    const json::object* headers = wire::getObject(msg, "headers");
    FUZZ_CHECK(headers ? s->headers == *headers : s->headers.empty());
  }
  if (auto c = wire::decodeResponseChunk(msg)) {
    // A chunk is all or nothing.
    std::string all;
    auto b64 = wire::getString(msg, "chunk_b64");
    const bool clean = b64 && !b64->empty() && base64Decode(*b64, all);
    FUZZ_CHECK(c->data == (clean ? all : std::string()));
  }
  if (auto e = wire::decodeResponseEnd(msg)) FUZZ_CHECK(e->id == *wire::getString(msg, "id"));
}

void checkRegistrations(const json::object& msg) {
  if (auto info = wire::decodeClientInfo(msg)) {
    FUZZ_CHECK(!info->localHost.empty());
    FUZZ_CHECK(info->localPort == *wire::getInt(msg, "local_port"));
  } else {
    FUZZ_CHECK(!wire::getNumber(msg, "local_port"));
  }

  // Every service the client asked for comes back in tcp_registered with
  // its own port and name.
  auto reg = wire::decodeTcpRegister(msg);
  FUZZ_CHECK(reg.has_value());
  std::vector<wire::TcpService> services;
  for (const auto& s : reg->services) {
    FUZZ_CHECK(s.localPort != 0);
    FUZZ_CHECK(!s.name.empty());
    services.push_back({s.localPort, 7800 + static_cast<int64_t>(services.size()), s.name,
                        std::string(wire::kRoutingRange)});
  }
  const auto registered = wire::decodeTcpRegistered(received(wire::encodeTcpRegistered(services, "")));
  FUZZ_CHECK(registered.has_value() && registered->services.size() == services.size());
  for (size_t i = 0; i < services.size(); ++i) {
    FUZZ_CHECK(registered->services[i].localPort == services[i].localPort);
    FUZZ_CHECK(registered->services[i].publicPort == services[i].publicPort);
    if (isValidUtf8(services[i].name)) FUZZ_CHECK(registered->services[i].name == services[i].name);
  }

  if (auto http = wire::decodeHttpPortRegister(msg)) {
    const auto back = wire::decodeHttpPortRegistered(
        received(wire::encodeHttpPortRegistered(http->localPort, 7900, "http://tunnel.example:7900")));
    FUZZ_CHECK(back && back->localPort == http->localPort && back->error.empty());
  }

  // A subdomain is either refused with a message naming it, or accepted as
  // a plain label that reads back unchanged in the confirmation and its URL.
  auto sub = wire::decodeSubdomainRegister(msg);
  FUZZ_CHECK(sub.has_value());
  FUZZ_CHECK(sub->subdomain == wire::normalizeSubdomain(wire::getString(msg, "subdomain").value_or("")));
  FUZZ_CHECK(wire::trimSpace(sub->subdomain).size() == sub->subdomain.size());
  const NameCheck check = validateSubdomain(sub->subdomain);
  if (check.valid) {
    FUZZ_CHECK(std::all_of(sub->subdomain.begin(), sub->subdomain.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    }));
    const std::string url = "https://" + sub->subdomain + ".tunnel.example";
    const auto back = wire::decodeSubdomainRegistered(
        received(wire::encodeSubdomainRegistered(sub->subdomain, sub->localPort, url)));
    FUZZ_CHECK(back && back->subdomain == sub->subdomain && back->localPort == sub->localPort &&
               back->subdomainUrl == url);
  } else {
    FUZZ_CHECK(!check.message.empty());
    const std::string refusal = sub->subdomain.empty() ? std::string(wire::kSubdomainEmpty) : check.message;
    FUZZ_CHECK(wire::decodeSubdomainError(received(wire::encodeSubdomainError(refusal))) == refusal);
  }
  if (!sub->subdomain.empty()) {
    const std::string taken = wire::subdomainTakenMessage(sub->subdomain);
    const std::string told = wire::decodeSubdomainError(received(wire::encodeSubdomainError(taken)));
    if (isValidUtf8(taken)) FUZZ_CHECK(told == taken);
  }

  if (auto info = wire::decodeP2PInfo(msg)) {
    if (auto rec = wire::p2pRecord(*info)) {
      FUZZ_CHECK(wire::parseMessage(rec->p2pText).has_value());
      FUZZ_CHECK(rec->legacy == info->urls.empty());
    } else {
      FUZZ_CHECK(info->urls.empty() && info->publicUrl.empty());
    }
  }
}

void checkStreams(const json::object& msg) {
  // Stream messages: ids default to "" and close without one is ignored.
  const std::string id(wire::getString(msg, "stream_id").value_or(""));
  FUZZ_CHECK(wire::decodeTcpOpened(msg)->streamId == id);
  FUZZ_CHECK(wire::decodeTcpClose(msg)->streamId == id);
  if (auto close = wire::decodeConnectClose(msg)) {
    FUZZ_CHECK(!close->streamId.empty() && close->streamId == id);
  } else {
    FUZZ_CHECK(id.empty());
  }

  // A WebSocket message from the local app goes to the public caller as
  // sent; one from the caller reaches the client the same way.
  auto data = wire::decodeWsData(msg);
  FUZZ_CHECK(data.has_value() && data->streamId == id);
  const std::string line = wire::encodeWsData(data->streamId, data->msgType, data->payload);
  auto forwarded = wire::parseMessage(line);
  FUZZ_CHECK(forwarded.has_value());
  auto again = wire::decodeWsData(*forwarded);
  FUZZ_CHECK(again && again->payload == data->payload && again->msgType == data->msgType);
  if (isValidUtf8(id)) FUZZ_CHECK(again->streamId == id);

  if (auto update = wire::decodeWindowUpdate(msg)) {
    FUZZ_CHECK(update->bytes >= 1 && update->bytes <= wire::kMaxWindow);
    FUZZ_CHECK(update->id == *wire::getString(msg, "id"));
  }

  auto request = wire::decodeConnectRequest(msg);
  FUZZ_CHECK(request.has_value());
  FUZZ_CHECK(request->port == wire::getInt(msg, "port").value_or(0));
  if (request->port == 0) {
    const auto error = wire::decodeConnectError(
        received(wire::encodeConnectError(wire::kPortRequired, request->reqSeq)));
    FUZZ_CHECK(error && error->message == wire::kPortRequired);
    if (isValidUtf8(request->reqSeq)) FUZZ_CHECK(error->reqSeq == request->reqSeq);
  } else {
    const auto ready = wire::decodeConnectReady(received(wire::encodeConnectReady("v1234567", request->port, request->reqSeq)));
    FUZZ_CHECK(ready && ready->port == request->port);
    if (isValidUtf8(request->reqSeq)) FUZZ_CHECK(ready->reqSeq == request->reqSeq);
  }
}

}  // namespace
}  // namespace tunnel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tunnel::fuzz::checkStreamNotice(text);
  auto msg = wire::parseMessage(text);
  if (!msg) return 0;
  checkNumbersAreDoubles(*msg);

  // Our writer and parser agree: a parsed message written out parses to the
  // same values, unless its text was not UTF-8 (such text is replaced, and
  // keys may then fall together).
  const std::string written = toJSON(*msg);
  FUZZ_CHECK(isValidUtf8(written));
  auto reread = wire::parseMessage(written);
  FUZZ_CHECK(reread.has_value());
  if (textIsUtf8(*msg)) FUZZ_CHECK(sameValue(*reread, *msg));

  FUZZ_CHECK(wire::messageType(*msg) == wire::getString(*msg, "type").value_or(""));
  checkRelayAnswers(*msg);
  checkRegistrations(*msg);
  checkStreams(*msg);
  return 0;
}

// The client's messages against the server's reading of them, and the
// server's messages against the client's: both ends share one module, so
// each pair must agree member for member.
#include "util/base64.h"
#include "wire/wire_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel::wire {
namespace {

// Checks the framing, one message ending in a newline, and then parses it. A failed parse is
// recorded and an empty object handed on, so the decoder under test still runs instead of the
// helper throwing. The text must not be empty, since back() needs a last character.
boost::json::object parsed(const std::string& text) {
  EXPECT_EQ(text.back(), '\n') << text;
  auto m = parseMessage(text);
  EXPECT_TRUE(m.has_value()) << text;
  return m.value_or(boost::json::object{});
}

// Fills a body with a repeating pattern: 7, 138, 13 and so on. Because 131 is odd, any 256 bytes
// in a row hold every byte value once, among them zero, newline and quote, which a text format has
// to carry unharmed.
std::string binary(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

TEST(ClientMessages, AnswersReadBackAsTheServerReadsThem) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/html; charset=utf-8"}, {"X-Quote", "a\"<b>&"}, {"Set-Cookie", "a=1"}};
  // The small sizes cover the empty body and the shortest ones; 262144 bytes are 1024 full rounds
  // of the pattern.
  for (size_t size : {0u, 1u, 2u, 3u, 1000u, 262144u}) {
    SCOPED_TRACE(size);
    const std::string body = binary(size);
    const auto m = parsed(encodeResponse("AB12CD34--1f", 404, headers, body));
    EXPECT_EQ(messageType(m), kTypeResponse);
    const auto r = decodeResponse(m);
    // The decoders return an optional, so this has to stop the test before the fields are read
    // through it.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "AB12CD34--1f");
    EXPECT_EQ(r->statusCode, 404);
    EXPECT_EQ(r->body, body);
    EXPECT_EQ(r->headers.size(), 3u);
    // Quotes, angle brackets and the ampersand must come back as they were sent, whatever escaping
    // was used on the way.
    EXPECT_EQ(r->headers.at("X-Quote"), "a\"<b>&");

    // The same body goes through the chunk message too, which carries only an id and data.
    const auto c = decodeResponseChunk(parsed(encodeResponseChunk("id-1", body)));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, "id-1");
    EXPECT_EQ(c->data, body);
  }
  // A streamed answer is split in three: the start has the status and headers, chunks have the
  // data, and the end has just the id.
  const auto start = decodeResponseStart(parsed(encodeResponseStart("id-2", 206, headers)));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->statusCode, 206);
  EXPECT_EQ(start->headers.at("Content-Type"), "text/html; charset=utf-8");
  const auto endMsg = parsed(encodeResponseEnd("id-3"));
  EXPECT_EQ(messageType(endMsg), kTypeResponseEnd);
  EXPECT_EQ(decodeResponseEnd(endMsg)->id, "id-3");
}

TEST(ClientMessages, RegistrationsAndStreamMessagesReadBack) {
  EXPECT_EQ(messageType(parsed(encodePong())), kTypePong);

  const auto info = decodeClientInfo(parsed(encodeClientInfo(3000, "127.0.0.1")));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->localPort, 3000);
  EXPECT_EQ(info->localHost, "127.0.0.1");

  // An empty name is left for the server to fill in.
  const auto reg = decodeTcpRegister(parsed(encodeTcpRegister({{22, "ssh"}, {5432, ""}})));
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->services.size(), 2u);
  EXPECT_EQ(reg->services[0].localPort, 22);
  EXPECT_EQ(reg->services[0].name, "ssh");
  // The decoder makes up the missing name from the local port, so 5432 becomes "port-5432".
  EXPECT_EQ(reg->services[1].name, "port-5432");
  // An empty list is a valid registration: it decodes to a result with no services, not to
  // nothing.
  EXPECT_TRUE(decodeTcpRegister(parsed(encodeTcpRegister({})))->services.empty());

  // Read back as the server reads them: names normalized, the default
  // flag left out.
  const auto sub = decodeSubdomainRegister(parsed(encodeSubdomainRegister("myapp", 3000, false)));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->subdomain, "myapp");
  EXPECT_EQ(sub->localPort, 3000);
  EXPECT_FALSE(sub->tcpDefault);
  // Port 0 does not make the decoder refuse a subdomain registration, unlike a request to open a
  // TCP stream.
  EXPECT_TRUE(decodeSubdomainRegister(parsed(encodeSubdomainRegister("db", 0, true)))->tcpDefault);
  const auto port = decodeHttpPortRegister(parsed(encodeHttpPortRegister(8080)));
  ASSERT_TRUE(port);
  EXPECT_EQ(port->localPort, 8080);

  const auto opened = parsed(encodeTcpOpened("0badf00d"));
  EXPECT_EQ(messageType(opened), kTypeTcpOpened);
  EXPECT_EQ(decodeTcpOpened(opened)->streamId, "0badf00d");
}

TEST(ClientMessages, ConnectRequestNamesOneTunnel) {
  struct Case {
    std::string subdomain, code, seq, early;
  };
  const std::string binary("\0\xff\r\n{\"}", 7);
  for (const Case& c : {Case{"myapp", "", "7", ""}, Case{"", "AB12CD34", "8", ""}, Case{"", "AB12CD34", "", ""},
                        Case{"", "AB12CD34", "9", "GET / HTTP/1.1\r\n"}, Case{"myapp", "", "", binary}}) {
    const std::string text = encodeConnectRequest(c.subdomain, c.code, 22, c.seq, c.early);
    const auto m = parsed(text);
    EXPECT_EQ(messageType(m), kTypeConnectRequest);
    const auto r = decodeConnectRequest(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->subdomain, c.subdomain);
    EXPECT_EQ(r->tunnelCode, c.code);
    EXPECT_EQ(r->port, 22);
    EXPECT_EQ(r->reqSeq, c.seq);
    // Members left empty are not sent at all.
    EXPECT_EQ(m.contains("subdomain"), !c.subdomain.empty()) << text;
    EXPECT_EQ(m.contains("tunnel_code"), !c.code.empty()) << text;
    EXPECT_EQ(m.contains("req_seq"), !c.seq.empty()) << text;
    EXPECT_EQ(m.contains("early_b64"), !c.early.empty()) << text;
    std::string early;
    ASSERT_TRUE(base64Decode(r->earlyB64, early)) << text;
    EXPECT_EQ(early, c.early);
  }
  const auto close = decodeConnectClose(parsed(encodeConnectClose("v0000abc", "")));
  ASSERT_TRUE(close);
  EXPECT_EQ(close->streamId, "v0000abc");
}

TEST(ServerMessages, ReadBackAsTheClientReadsThem) {
  // 70000 bytes are 273 rounds of the pattern and 112 bytes more, so the body does not end on a
  // round boundary.
  const std::string body = binary(70000);
  const auto req = decodeRequest(parsed(encodeRequest(
      "AB12CD34--9", "POST", "/a?b=1", {{"Content-Type", "x/y"}, {"Accept", "*/*"}}, body, "relay")));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->id, "AB12CD34--9");
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->url, "/a?b=1");
  EXPECT_EQ(req->body, body);
  EXPECT_EQ(req->routingMode, "relay");
  // The headers went in with Content-Type first and are expected back in name order. Code that
  // reads them cannot count on the order they were given in.
  const std::vector<std::pair<std::string, std::string>> wantHeaders = {{"Accept", "*/*"},
                                                                        {"Content-Type", "x/y"}};
  EXPECT_EQ(req->headers, wantHeaders);

  const auto connected = decodeConnected(parsed(encodeConnected("AB12CD34", "http://h/AB12CD34", "1.2.3.4:5")));
  EXPECT_EQ(connected->tunnelCode, "AB12CD34");
  EXPECT_EQ(connected->publicUrl, "http://h/AB12CD34");

  const auto open = decodeTcpOpen(parsed(encodeTcpOpen("v1234567", 22)));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->streamId, "v1234567");
  EXPECT_EQ(open->localPort, 22);

  // The two services differ in routing: one gets a public port of its own, 22 to 7800, while the
  // other keeps 443 and is reached through the subdomain host.
  const auto registered = decodeTcpRegistered(parsed(encodeTcpRegistered(
      {{22, 7800, "ssh", std::string(kRoutingRange)}, {443, 443, "web", std::string(kRoutingSubdomain)}},
      "app.example.com")));
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->services.size(), 2u);
  EXPECT_EQ(registered->services[0].publicPort, 7800);
  EXPECT_EQ(registered->services[1].routing, kRoutingSubdomain);
  EXPECT_EQ(registered->subdomainHost, "app.example.com");
  EXPECT_TRUE(decodeTcpRegistered(parsed(encodeTcpRegistered({}, "")))->services.empty());

  const auto httpPort = decodeHttpPortRegistered(parsed(encodeHttpPortRegistered(3000, 7901, "http://h:7901")));
  ASSERT_TRUE(httpPort);
  EXPECT_EQ(httpPort->publicPort, 7901);
  EXPECT_EQ(httpPort->httpUrl, "http://h:7901");
  // Success and failure share one decoder for HTTP ports. A failed registration also yields a
  // value, so the caller has to look at error, which is empty on success, and not just at whether
  // something was decoded.
  EXPECT_EQ(httpPort->error, "");
  EXPECT_EQ(decodeHttpPortRegistered(parsed(encodeHttpPortRegisterError("no available ports")))->error,
            "no available ports");
  const auto sub = decodeSubdomainRegistered(parsed(encodeSubdomainRegistered("app", 3000, "https://app.example.com")));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->subdomain, "app");
  EXPECT_EQ(sub->subdomainUrl, "https://app.example.com");
  // Subdomain failures, by contrast, have a message and a decoder of their own that gives back the
  // text.
  EXPECT_EQ(decodeSubdomainError(parsed(encodeSubdomainError("subdomain 'www' is reserved"))),
            "subdomain 'www' is reserved");

  const auto ready = decodeConnectReady(parsed(encodeConnectReady("v0000001", 22, "3")));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->streamId, "v0000001");
  EXPECT_EQ(ready->reqSeq, "3");
  const auto error = decodeConnectError(parsed(encodeConnectError(accessDeniedMessage("X"), "4")));
  EXPECT_EQ(error->message, "access denied: auth_token does not match tunnel X");
  // The sequence comes back in errors as it does in ready messages, so the client can match either
  // one to its request.
  EXPECT_EQ(error->reqSeq, "4");
}

TEST(ServerMessages, ClientIgnoresWhatItCannotActOn) {
  struct Case {
    std::string text;
    bool request, tcpOpen, ready;
  };
  // One message is put to three decoders. None of them looks at the type, as "x" passes all three,
  // so the caller must choose the decoder by type first. Ids must be non-empty text. Only the open
  // request needs local_port, as a whole number from 1 to 65535; the ready message is accepted
  // with 0, 65536 or "22".
  const Case cases[] = {
      {R"({"type":"x"})", false, false, false},
      {R"({"id":"r","stream_id":"s","local_port":22,"type":"x"})", true, true, true},
      {R"({"id":5,"stream_id":"","local_port":22})", false, false, false},
      {R"({"id":"r","stream_id":"s","local_port":0})", true, false, true},
      {R"({"id":"r","stream_id":"s","local_port":65536})", true, false, true},
      {R"({"id":"r","stream_id":"s","local_port":"22"})", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // These texts have no newline at the end: parseMessage does not need one.
    const auto m = parseMessage(c.text).value();
    EXPECT_EQ(decodeRequest(m).has_value(), c.request);
    EXPECT_EQ(decodeTcpOpen(m).has_value(), c.tcpOpen);
    EXPECT_EQ(decodeConnectReady(m).has_value(), c.ready);
  }
  // Defaults of a bare request, and header values that are not text.
  const auto req = decodeRequest(parseMessage(R"({"id":"r","headers":{"A":"1","B":2}})").value());
  // Only the id is required; a missing method reads as GET and a missing url as "/".
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->url, "/");
  // The numeric header B is dropped without failing the request, and A is kept.
  ASSERT_EQ(req->headers.size(), 1u);
  EXPECT_EQ(req->headers[0].first, "A");
}

}  // namespace
}  // namespace tunnel::wire

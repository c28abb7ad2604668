/*
 * Pins the text and binary formats of the tunnel protocol, from received JSON through to generated
 * identifiers. Received messages go through parseMessage into a JSON object, which the accessors
 * and the per-message decoders then read. Sent messages are compared byte for byte with literal
 * text, and a table of them is also parsed and encoded again. Data frames are parsed from
 * hand-made bytes and from built ones, while the random identifiers are sampled in bulk and
 * checked for form. The tests share no state, so they can run in any order.
 */
#include "wire/wire_format.h"

#include "util/base64.h"
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

namespace tunnel::wire {
namespace {

// Parse failures are reported here without stopping the test, and the caller then gets an empty
// object. A decoder with required members will usually fail next, so look at the parse failure
// first.
boost::json::object msg(std::string_view text) {
  auto m = parseMessage(text);
  EXPECT_TRUE(m.has_value()) << text;
  return m.value_or(boost::json::object{});
}

// ----- Received messages.

TEST(ParseMessage, AcceptsOnlyOneJsonObject) {
  // White space may surround the object, but one more character after it, such as x or a second
  // object, makes the whole text invalid. An empty object passes: a missing type is not a parse
  // error and is left to messageType and the decoders.
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"type":"pong"})", true},
      {"{\"type\":\"pong\"}\n", true},
      {" \r\n\t{\"type\":\"pong\"} \r\n", true},
      {"{}", true},
      {"", false},
      {"\n", false},
      {"[{\"type\":\"pong\"}]", false},
      {R"("pong")", false},
      {"42", false},
      {"null", false},
      {"{\"type\":", false},
      {R"({"type":"pong"} x)", false},
      {R"({"a":1} {"b":2})", false},
      {R"({"a":1,})", false},
      {R"({/*c*/"a":1})", false},
      // Go refuses numbers that overflow a double, and so the message.
      {R"({"type":"ws_data","msg_type":1e400})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseMessage(c.text).has_value(), c.ok);
  }
}

TEST(ParseMessage, ReadsEveryNumberAsDouble) {
  // The value of big is 2^53 + 1, which a double cannot hold, so it becomes 2^53. The value of u
  // is 2^64 - 1, which rounds up to 2^64 and prints with its shortest round-trip digits followed
  // by zeros.
  const auto m = msg(R"({"i":8080,"big":9007199254740993,"u":18446744073709551615,"f":1.5})");
  for (const char* key : {"i", "big", "u", "f"}) EXPECT_TRUE(m.at(key).is_double()) << key;
  // Precision is that of a double, as on the client side.
  EXPECT_EQ(getInt(m, "big"), 9007199254740992);
  // Echoed values therefore print the way the client printed them.
  EXPECT_EQ(toJSON(m.at("u")), "18446744073709552000");
}

TEST(MessageAccessors, WrongTypeCountsAsMissingAndNumbersTruncate) {
  const auto m = msg(R"({"type":"response","s":"8080","n":404.9,"neg":-3.7,"t":true,
                         "o":{"k":"v"},"a":[1],"z":null,"huge":1e30,"tiny":-1e30,
                         "ui":5})");
  EXPECT_EQ(messageType(m), "response");
  // A missing type and a type that is not a string both give the empty string, so a dispatcher
  // needs just one case for unknown messages.
  EXPECT_EQ(messageType(msg(R"({"x":1})")), "");
  EXPECT_EQ(messageType(msg(R"({"type":7})")), "");

  EXPECT_EQ(getString(m, "s"), "8080");
  EXPECT_EQ(getString(m, "n"), std::nullopt);
  EXPECT_EQ(getString(m, "z"), std::nullopt);
  EXPECT_EQ(getString(m, "absent"), std::nullopt);

  // Truncation goes toward zero: 404.9 gives 404, and -3.7 gives -3 where rounding down would give
  // -4. Values outside the int64 range, such as 1e30, stop at the nearest limit, because a plain
  // cast of such a double is undefined in C++.
  EXPECT_EQ(getInt(m, "n"), 404);
  EXPECT_EQ(getInt(m, "neg"), -3);
  EXPECT_EQ(getInt(m, "s"), std::nullopt);
  EXPECT_EQ(getInt(m, "t"), std::nullopt);
  EXPECT_EQ(getInt(m, "huge"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(getInt(m, "tiny"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(getNumber(m, "n"), 404.9);

  EXPECT_EQ(getBool(m, "t"), true);
  EXPECT_EQ(getBool(m, "s"), std::nullopt);
  EXPECT_EQ(getBool(m, "n"), std::nullopt);

  // The pointer is dereferenced on the next line, so a null must end the test here.
  ASSERT_NE(getObject(m, "o"), nullptr);
  EXPECT_EQ(getString(*getObject(m, "o"), "k"), "v");
  EXPECT_EQ(getObject(m, "a"), nullptr);
  ASSERT_NE(getArray(m, "a"), nullptr);
  EXPECT_EQ(getArray(m, "a")->size(), 1u);
  EXPECT_EQ(getArray(m, "o"), nullptr);
  EXPECT_EQ(getArray(m, "z"), nullptr);
}

// Parsed messages hold their numbers as doubles, but objects built in code keep int64 or uint64
// storage. getInt has to read all three kinds, or values put in by the program itself would look
// missing.
TEST(MessageAccessors, AcceptIntegerStorageInBuiltObjects) {
  boost::json::object m;
  m["i"] = int64_t{-42};
  m["u"] = uint64_t{7};
  EXPECT_EQ(getInt(m, "i"), -42);
  EXPECT_EQ(getInt(m, "u"), 7);
}

TEST(TextNormalisation, TrimsUnicodeSpaceAndLowersLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Space is removed at the ends only, so "a b" keeps its inner space. Lowering works on
  // characters and not bytes, and may change the length: the Kelvin sign takes three bytes and
  // becomes one. Its literal is split because the E of ELVIN would otherwise be read as another
  // hex digit of the escape.
  const Case cases[] = {
      {"  MyApp \t", "myapp"},
      {"\r\n\v\fAPI-01 ", "api-01"},
      {"\xC2\xA0web\xE3\x80\x80", "web"},  // NBSP, ideographic space
      {"\xC3\x84PP", "\xC3\xA4pp"},        // Ä
      {"\xE2\x84\xAA" "ELVIN", "kelvin"},   // Kelvin sign lowers to ASCII k
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeSubdomain(c.in), c.want);
  }
}

// An empty port in the table means that the decoder must refuse the message. The port is the one
// required member; a host that is missing, empty or not a string falls back to localhost without
// causing a refusal.
TEST(DecodeClientInfo, RequiresNumericPortAndDefaultsHost) {
  struct Case {
    std::string text;
    std::optional<int64_t> port;
    std::string host;
  };
  const Case cases[] = {
      {R"({"type":"client_info","local_port":8080})", 8080, "localhost"},
      {R"({"type":"client_info","local_port":3000.9,"local_host":"10.0.0.5"})", 3000,
       "10.0.0.5"},
      {R"({"type":"client_info","local_port":80,"local_host":""})", 80, "localhost"},
      {R"({"type":"client_info","local_port":80,"local_host":5})", 80, "localhost"},
      {R"({"type":"client_info","local_port":"8080"})", std::nullopt, ""},
      {R"({"type":"client_info","local_host":"h"})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto info = decodeClientInfo(msg(c.text));
    ASSERT_EQ(info.has_value(), c.port.has_value());
    // A refused message has no fields to compare, and the line above has already confirmed that
    // the refusal was expected.
    if (!info) continue;
    EXPECT_EQ(info->localPort, *c.port);
    EXPECT_EQ(info->localHost, c.host);
  }
}

// These texts have no type member, so the decoder depends on the caller to have chosen it by
// message type.
TEST(DecodeHttpPortRegister, RequiresNumericPort) {
  EXPECT_EQ(decodeHttpPortRegister(msg(R"({"local_port":8080.5})"))->localPort, 8080);
  EXPECT_FALSE(decodeHttpPortRegister(msg(R"({"local_port":"8080"})")));
  EXPECT_FALSE(decodeHttpPortRegister(msg(R"({})")));
}

// One bad entry must not cost the client its other services. Of the ten entries four survive, in
// their original order. The port is truncated before it is tested, so 3306.7 is kept as 3306 while
// 0.4 becomes 0 and is dropped. A name that is missing, empty or not a string is replaced by
// "port-" and the truncated number.
TEST(DecodeTcpRegister, SkipsUnusableEntriesAndNamesTheRest) {
  const auto reg = decodeTcpRegister(msg(R"({"type":"tcp_register","services":[
      {"local_port":22,"name":"ssh"}, {"local_port":0,"name":"zero"}, "text", 7,
      {"local_port":"80"}, {"name":"no port"}, {"local_port":3306.7},
      {"local_port":80,"name":""}, {"local_port":0.4}, {"local_port":5432,"name":5}]})"));
  ASSERT_TRUE(reg);
  // The loop below indexes four entries, so a shorter list has to stop the test here.
  ASSERT_EQ(reg->services.size(), 4u);
  const std::pair<int64_t, std::string> want[] = {
      {22, "ssh"}, {3306, "port-3306"}, {80, "port-80"}, {5432, "port-5432"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reg->services[i].localPort, want[i].first);
    EXPECT_EQ(reg->services[i].name, want[i].second);
  }
  // A services member that is absent or not an array gives an empty list and not a refusal, so
  // callers must be ready for a registration without services.
  for (const char* text : {R"({"services":{"local_port":22}})", R"({})"}) {
    const auto none = decodeTcpRegister(msg(text));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->services.empty());
  }
}

TEST(DecodeSubdomainRegister, NormalisesNameAndDefaults) {
  auto r = decodeSubdomainRegister(
      msg(R"({"subdomain":"  MyApp  ","local_port":3000.2,"tcp_default":true})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->subdomain, "myapp");
  EXPECT_EQ(r->localPort, 3000);
  EXPECT_TRUE(r->tcpDefault);

  // Mistyped members take their defaults and the message is still accepted. A caller therefore has
  // to check for an empty subdomain or port 0 itself, since a decoded result does not prove that
  // either was sent.
  r = decodeSubdomainRegister(msg(R"({"subdomain":5,"local_port":"1","tcp_default":"true"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->subdomain, "");
  EXPECT_EQ(r->localPort, 0);
  EXPECT_FALSE(r->tcpDefault);
}

// Decoding succeeds for each of these messages; it is p2pRecord that decides whether there is
// something to store. An empty p2pText in the table stands for no record.
TEST(DecodeP2PInfo, StoresUrlListOrLegacyPublicUrl) {
  struct Case {
    std::string text;
    std::optional<std::string> p2pText;
    std::string publicUrl;
    bool legacy;
  };
  // A non-empty urls array wins over public_url and is stored as sent, with its keys sorted and a
  // mode that is not a string turned into "". In the first case publicUrl is the url of the first
  // entry; a plain string entry or a numeric url leaves it empty. Without a usable array,
  // public_url is trimmed and wrapped as a single upnp entry, and the record is marked legacy.
  // Note that p2pText holds the escaped form of <x>, while publicUrl holds the raw one.
  const Case cases[] = {
      {R"({"urls":[{"type":"upnp","url":"http://1.2.3.4:5"},{"url":"x","port":8080}],
           "mode":"upnp","public_url":"ignored"})",
       R"({"mode":"upnp","urls":[{"type":"upnp","url":"http://1.2.3.4:5"},{"port":8080,"url":"x"}]})",
       "http://1.2.3.4:5", false},
      {R"({"urls":["http://a"],"mode":7})", R"({"mode":"","urls":["http://a"]})", "", false},
      {R"({"urls":[{"url":1}]})", R"({"mode":"","urls":[{"url":1}]})", "", false},
      {R"({"urls":[],"public_url":"  http://h:8 <x> "})",
       R"({"mode":"upnp","urls":[{"type":"upnp","url":"http://h:8 \u003cx\u003e"}]})",
       "http://h:8 <x>", true},
      {R"({"urls":"http://a","public_url":"http://b"})",
       R"({"mode":"upnp","urls":[{"type":"upnp","url":"http://b"}]})", "http://b", true},
      {R"({"urls":[],"public_url":"   "})", std::nullopt, "", false},
      {R"({"mode":"ipv6"})", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto info = decodeP2PInfo(msg(c.text));
    ASSERT_TRUE(info);
    const auto rec = p2pRecord(*info);
    ASSERT_EQ(rec.has_value(), c.p2pText.has_value());
    if (!rec) continue;
    EXPECT_EQ(rec->p2pText, *c.p2pText);
    EXPECT_EQ(rec->publicUrl, c.publicUrl);
    EXPECT_EQ(rec->legacy, c.legacy);
  }
}

TEST(DecodeVisitorMessages, ConnectRequestAndClose) {
  auto req = decodeConnectRequest(msg(
      R"({"type":"connect_request","subdomain":" MyApp ","tunnel_code":"abcd1234","port":22.9,"req_seq":"r1"})"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->subdomain, "myapp");
  EXPECT_EQ(req->tunnelCode, "abcd1234");  // codes are matched exactly as sent
  EXPECT_EQ(req->port, 22);
  EXPECT_EQ(req->reqSeq, "r1");

  // As with subdomain registration, wrong types become empty strings and port 0 instead of a
  // refusal, so that the caller still has a request it can answer with an error.
  req = decodeConnectRequest(
      msg(R"({"type":"connect_request","subdomain":1,"port":"22","req_seq":3})"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->subdomain, "");
  EXPECT_EQ(req->tunnelCode, "");
  EXPECT_EQ(req->port, 0);
  EXPECT_EQ(req->reqSeq, "");

  // A close must name its stream: an empty id is refused just like a numeric or missing one.
  EXPECT_EQ(decodeConnectClose(msg(R"({"stream_id":"v0012abc"})"))->streamId, "v0012abc");
  for (const char* text : {R"({"stream_id":""})", R"({"stream_id":12})", R"({})"})
    EXPECT_FALSE(decodeConnectClose(msg(text))) << text;
}

// Unlike decodeConnectClose, these two accept a message without a usable id and return "". Callers
// must expect an id that matches no stream.
TEST(DecodeStreamMessages, StreamIdDefaultsToEmpty) {
  EXPECT_EQ(decodeTcpOpened(msg(R"({"stream_id":"0a1b2c3d"})"))->streamId, "0a1b2c3d");
  EXPECT_EQ(decodeTcpOpened(msg(R"({})"))->streamId, "");
  EXPECT_EQ(decodeTcpClose(msg(R"({"stream_id":"v1234567"})"))->streamId, "v1234567");
  EXPECT_EQ(decodeTcpClose(msg(R"({"stream_id":null})"))->streamId, "");
}

TEST(DecodeWsData, DecodesWhatItCanOfThePayload) {
  struct Case {
    std::string text;
    std::string streamId;
    int64_t msgType;
    std::string payload;
  };
  // Base64 is decoded in groups of four characters, and the groups before a fault are kept: the
  // twelve characters before the "!" give the nine bytes "hello wor". The text "aGk" has no
  // complete group, so it gives nothing. A msg_type that is missing or not a number reads as 0.
  const Case cases[] = {
      {R"({"stream_id":"s1","msg_type":2,"data":"AP8="})", "s1", 2,
       std::string("\x00\xff", 2)},
      {R"({"stream_id":"s1","msg_type":1.9,"data":"aGVsbG8gd29y!bGQ="})", "s1", 1, "hello wor"},
      {R"({"stream_id":"s1","data":"aGk"})", "s1", 0, ""},
      {R"({"stream_id":"s1","msg_type":"1","data":5})", "s1", 0, ""},
      {R"({"msg_type":1})", "", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = decodeWsData(msg(c.text));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->streamId, c.streamId);
    EXPECT_EQ(d->msgType, c.msgType);
    EXPECT_EQ(d->payload, c.payload);
  }
}

TEST(DecodeResponses, StatusHeadersAndBodies) {
  auto r = decodeResponse(msg(
      R"({"type":"response","id":"C--1f","status_code":404.9,"headers":{"x-n":5,"content-type":"text/html"},"body":"aGk="})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "C--1f");
  EXPECT_EQ(r->statusCode, 404);
  EXPECT_EQ(toJSON(r->headers), R"({"content-type":"text/html","x-n":5})");
  EXPECT_EQ(r->body, "hi");

  // A status that is not a number becomes 200 and is not parsed from the string, so "404" does not
  // give 404. Headers of the wrong type become an empty object.
  r = decodeResponse(
      msg(R"({"type":"response","id":"C--1f","status_code":"404","headers":[],"body":"aGVsbG8=x"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_TRUE(r->headers.empty());
  EXPECT_EQ(r->body, "hello");  // the padded group is kept despite what follows

  r = decodeResponse(msg("{\"type\":\"response\",\"id\":\"x\"}\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(r->body, "");

  const auto start = decodeResponseStart(
      msg(R"({"type":"response_start","id":"C-sd-2","status_code":206,"headers":{"a":"b"}})"));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->id, "C-sd-2");
  EXPECT_EQ(start->statusCode, 206);
  EXPECT_EQ(getString(start->headers, "a"), "b");
  EXPECT_EQ(decodeResponseStart(msg(R"({"id":"x"})"))->statusCode, 200);

  EXPECT_EQ(decodeResponseEnd(msg(R"({"id":"C-hp-3"})"))->id, "C-hp-3");

  // The id is what ties a response to its request, so it is the one member these four decoders
  // insist on, and it must be a string.
  for (const char* text : {R"({"type":"response"})", R"({"id":12})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeResponse(msg(text)));
    EXPECT_FALSE(decodeResponseStart(msg(text)));
    EXPECT_FALSE(decodeResponseChunk(msg(text)));
    EXPECT_FALSE(decodeResponseEnd(msg(text)));
  }
}

// Chunks are stricter than the body of a whole response: a fault anywhere discards the data.
// "Y2h1b" loses even its complete first group "chu", and the stray "!" after the padding empties a
// chunk where a response body would keep its bytes. The chunk itself is still returned with its
// id, so empty data is not a refusal.
TEST(DecodeResponses, ChunkKeepsOnlyCleanlyDecodedData) {
  struct Case {
    std::string text;
    std::string data;
  };
  const Case cases[] = {
      {R"({"id":"a","chunk_b64":"Y2h1bms="})", "chunk"},
      {R"({"id":"a","chunk_b64":"Y2h1bms=!"})", ""},
      {R"({"id":"a","chunk_b64":"Y2h1"})", "chu"},
      {R"({"id":"a","chunk_b64":"Y2h1b"})", ""},
      {R"({"id":"a","chunk_b64":""})", ""},
      {R"({"id":"a","chunk_b64":7})", ""},
      {R"({"id":"a"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto chunk = decodeResponseChunk(msg(c.text));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->id, "a");
    EXPECT_EQ(chunk->data, c.data);
  }
}

// ----- Messages we send.

// Re-encoding the parsed message with the generic encoder must give the same
// bytes: members sorted, compact, escaped the same way.
void expectCanonical(const std::string& text, bool lineFeed) {
  SCOPED_TRACE(text);
  // Calling back() on an empty string is undefined, so this check has to come first.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back() == '\n', lineFeed);
  const auto parsed = parseMessage(text);
  ASSERT_TRUE(parsed);
  // Parsing turned the numbers into doubles, so this also requires that a whole number such as 22
  // prints without a fraction. toJSON adds no line feed, hence the suffix.
  EXPECT_EQ(toJSON(*parsed) + (lineFeed ? "\n" : ""), text);
}

TEST(EncodeMessages, ExactTextOfEachServerMessage) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The ws_data texts have no final line feed, unlike the other messages in the table. An empty
  // service list is sent as null and not as []. Of two headers with the same name the first value
  // stays, so Host is "h" and not "second". An empty req_seq or an absent stream id leaves its
  // member out altogether. One literal uses the delimiter x because its text contains a
  // parenthesis followed by a quote, which would end an ordinary raw string early.
  const Case cases[] = {
      {encodeConnected("ABCD1234", "http://example.com:6639/ABCD1234", "1.2.3.4:5678"),
       R"({"client_ip":"1.2.3.4:5678","public_url":"http://example.com:6639/ABCD1234",)"
       R"("tunnel_code":"ABCD1234","type":"connected"})"
       "\n"},
      {encodePing(), "{\"type\":\"ping\"}\n"},
      {encodeTcpOpen("0a1b2c3d", 22), R"({"local_port":22,"stream_id":"0a1b2c3d","type":"tcp_open"})"
                                       "\n"},
      {encodeTcpClose("v1234567"), "{\"stream_id\":\"v1234567\",\"type\":\"tcp_close\"}\n"},
      {encodeTcpRegistered({}, ""),
       "{\"services\":null,\"subdomain_host\":\"\",\"type\":\"tcp_registered\"}\n"},
      {encodeTcpRegistered({{22, 7801, "ssh", "range"}, {443, 443, "web<1>", "subdomain"}},
                           "app.example.com"),
       R"({"services":[{"local_port":22,"name":"ssh","public_port":7801,"routing":"range"},)"
       R"({"local_port":443,"name":"web\u003c1\u003e","public_port":443,"routing":"subdomain"}],)"
       R"("subdomain_host":"app.example.com","type":"tcp_registered"})"
       "\n"},
      {encodeHttpPortRegistered(3000, 7901, "http://example.com:7901"),
       R"({"http_url":"http://example.com:7901","local_port":3000,"public_port":7901,)"
       R"("type":"http_port_registered"})"
       "\n"},
      {encodeHttpPortRegisterError(kNoAvailablePorts),
       "{\"error\":\"no available ports\",\"type\":\"http_port_registered\"}\n"},
      {encodeSubdomainRegistered("myapp", 3000, "https://myapp.t.example.com"),
       R"({"local_port":3000,"subdomain":"myapp","subdomain_url":"https://myapp.t.example.com",)"
       R"("type":"subdomain_registered"})"
       "\n"},
      {encodeSubdomainError(subdomainTakenMessage("my&app")),
       R"({"message":"subdomain 'my\u0026app' is taken by another tunnel","type":"subdomain_error"})"
       "\n"},
      {encodeWsUpgrade("0000abcd", "GET", "/chat?x=1",
                       {{"Upgrade", "websocket"}, {"Host", "h"}, {"Sec-Websocket-Key", "k=="},
                        {"Host", "second"}},
                       "h", "subdomain"),
       R"({"headers":{"Host":"h","Sec-Websocket-Key":"k==","Upgrade":"websocket"},"host":"h",)"
       R"("method":"GET","routing_mode":"subdomain","stream_id":"0000abcd","type":"ws_upgrade",)"
       R"("url":"/chat?x=1"})"
       "\n"},
      {encodeWsData("0000abcd", kWsBinary, std::string("\x00\xff", 2)),
       R"({"data":"AP8=","msg_type":2,"stream_id":"0000abcd","type":"ws_data"})"},
      {encodeWsData("s", kWsText, ""), R"({"data":"","msg_type":1,"stream_id":"s","type":"ws_data"})"},
      {encodeConnectWelcome(),
       "{\"message\":\"Connected to tunnel server\",\"type\":\"connect_welcome\"}\n"},
      {encodeConnectReady("v0000001", 22, "r7"),
       "{\"port\":22,\"req_seq\":\"r7\",\"stream_id\":\"v0000001\",\"type\":\"connect_ready\"}\n"},
      {encodeConnectReady("v0000001", 22, ""),
       "{\"port\":22,\"stream_id\":\"v0000001\",\"type\":\"connect_ready\"}\n"},
      {encodeConnectError(kPortRequired, "", std::nullopt),
       "{\"message\":\"port is required\",\"type\":\"connect_error\"}\n"},
      {encodeConnectError(connectionTimeoutMessage(5432), "r9", "v0abcdef"),
       R"({"message":"connection timeout - local service may not be available on port 5432",)"
       R"("req_seq":"r9","stream_id":"v0abcdef","type":"connect_error"})"
       "\n"},
      {encodeConnectError(tunnelNotFoundMessage("app", "CODE0001"), "q", std::nullopt),
       R"x({"message":"tunnel not found or offline (subdomain=app, code=CODE0001)","req_seq":"q",)x"
       R"("type":"connect_error"})"
       "\n"},
      {encodeConnectClose("v1234567", kTunnelDisconnected),
       "{\"message\":\"tunnel disconnected\",\"stream_id\":\"v1234567\",\"type\":\"connect_close\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
    // The expected line feed is read from the wanted text, so a new row needs no extra flag.
    expectCanonical(c.got, c.want.back() == '\n');
  }
}

TEST(EncodeMessages, EscapesTextMembersAndSanitisesBytes) {
  const std::string text = encodeConnected("C\"1\\", "http://h/<script>&\xE2\x80\xA8", "a\xFF");
  EXPECT_EQ(text,
            R"({"client_ip":"a\ufffd","public_url":"http://h/\u003cscript\u003e\u0026\u2028",)"
            R"("tunnel_code":"C\"1\\","type":"connected"})"
            "\n");
}

TEST(EncodeRequest, SortsHeadersAndEncodesBodyInPlace) {
  // The second Accept value is dropped, as in ws_upgrade. The body "hi", 00, FF is four bytes and
  // so needs two padding characters. The argument for a streamed body is left out, and no
  // body_stream member may appear.
  const std::string text = encodeRequest(
      "ABCD1234--1f2e", "POST", "/api/x?a=1&b=<2>",
      {{"User-Agent", "curl/8"}, {"Accept", "a/b"}, {"Content-Type", "text/plain"},
       {"Accept", "second"}},
      std::string("hi\x00\xff", 4), "relay");
  EXPECT_EQ(text,
            R"({"body":"aGkA/w==","headers":{"Accept":"a/b","Content-Type":"text/plain",)"
            R"("User-Agent":"curl/8"},"id":"ABCD1234--1f2e","method":"POST",)"
            R"("routing_mode":"relay","type":"request","url":"/api/x?a=1\u0026b=\u003c2\u003e"})"
            "\n");
  expectCanonical(text, true);

  // With nothing to send, body and headers are still present as "" and {}, so a reader can count
  // on both members.
  EXPECT_EQ(encodeRequest("C-hp-1", "GET", "/", {}, "", "http_port"),
            R"({"body":"","headers":{},"id":"C-hp-1","method":"GET","routing_mode":"http_port",)"
            R"("type":"request","url":"/"})"
            "\n");
}

TEST(EncodeRequest, CarriesLargeBinaryBodiesIntact) {
  // The size is one byte more than a multiple of three, so the last base64 group holds one byte
  // and two padding characters. The fixed seed makes a failure repeatable.
  std::string body(3 * 1024 * 1024 + 1, '\0');
  std::mt19937 rng(3);
  for (auto& c : body) c = static_cast<char>(rng());
  const std::string text = encodeRequest("C-sd-9", "PUT", "/upload", {{"X-\xFF", "v\n"}}, body,
                                         "subdomain");
  const auto parsed = parseMessage(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(messageType(*parsed), kTypeRequest);
  std::string decoded;
  ASSERT_TRUE(base64Decode(getString(*parsed, "body").value_or(""), decoded));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(decoded == body);
  EXPECT_EQ(toJSON(*getObject(*parsed, "headers")), "{\"X-\xEF\xBF\xBD\":\"v\\n\"}");
}

TEST(EncodeLine, AppendsLineFeedToSortedEncoding) {
  // The members are inserted in reverse order, so the expected text proves that sorting happens
  // during encoding.
  boost::json::object reply;
  reply["message"] = "failed to forward request";
  reply["error"] = "Tunnel error";
  EXPECT_EQ(encodeLine(reply),
            "{\"error\":\"Tunnel error\",\"message\":\"failed to forward request\"}\n");
}

TEST(TcpServiceObject, EncodesLikeTheRegisteredEntry) {
  const TcpService svc{22, 7801, "ssh", std::string(kRoutingRange)};
  const std::string registered = encodeTcpRegistered({svc}, "");
  const std::string entry = toJSON(tcpServiceObject(svc));
  EXPECT_EQ(entry, R"({"local_port":22,"name":"ssh","public_port":7801,"routing":"range"})");
  // The brackets show that the entry is the whole services array, which ties the two encoders
  // together: a member added to just one of them fails here.
  EXPECT_NE(registered.find("[" + entry + "]"), std::string::npos);
}

// ----- Data frames.

TEST(DataFrames, ParseAcceptsOnlyCompleteHeaders) {
  struct Case {
    std::string bytes;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::string id255(255, 'i');
  // The first byte is the length L of the stream id, then come L bytes of id, and the rest is
  // payload. With L = 10 and five bytes left the frame is refused. L = 0 is valid when payload
  // follows, but a lone zero byte is not a frame. L = 255 would turn into -1 if read as a signed
  // char. The length literals are split because a following letter such as a would extend the hex
  // escape.
  const Case cases[] = {
      {"", std::nullopt},
      {"\x08", std::nullopt},
      {std::string(1, '\0'), std::nullopt},
      {"\x0a" "abcde", std::nullopt},                      // L larger than what follows
      {"\x08" "abcd123", std::nullopt},
      {"\x08" "abcd1234", std::pair{"abcd1234", ""}},       // empty payload is valid
      {"\x08" "abcd1234xyz", std::pair{"abcd1234", "xyz"}},
      {std::string("\x00" "x", 2), std::pair{"", "x"}},
      {"\xff" + id255, std::pair{id255, ""}},               // L read unsigned
      {"\xff" + id255.substr(1), std::nullopt},
      {"\x09v0abcdef1" + std::string("\x00\x01\xff", 3),
       std::pair{"v0abcdef1", std::string("\x00\x01\xff", 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto frame = parseFrame(c.bytes);
    ASSERT_EQ(frame.has_value(), c.want.has_value());
    if (!frame) continue;
    EXPECT_EQ(frame->streamId, c.want->first);
    EXPECT_EQ(frame->payload, c.want->second);
  }
}

TEST(DataFrames, BuiltFramesParseBack) {
  const std::string payload("\x00\x01 payload \xff", 12);
  // The ids cover both lengths that the generators below produce, and 255, the longest that a
  // one-byte length can describe.
  for (const std::string& id : {std::string("0a1b2c3d"), std::string("v01234567"),
                               std::string(255, 'z')}) {
    const std::string header = frameHeader(id);
    ASSERT_EQ(header.size(), 1 + id.size());
    EXPECT_EQ(static_cast<unsigned char>(header[0]), id.size());
    const std::string frame = buildFrame(id, payload);
    // The header plus the raw payload is the complete frame, so the two can be written separately
    // without changing what the receiver sees.
    EXPECT_EQ(frame, header + payload);
    const auto parsed = parseFrame(frame);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->streamId, id);
    EXPECT_EQ(parsed->payload, payload);
  }
}

// ----- Identifiers.

bool isLowerHex(std::string_view s) {
  // all_of is true for an empty range, so emptiness is tested separately; otherwise an id with no
  // digits would pass.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

TEST(Identifiers, StreamIdsHaveTheirFixedForms) {
  std::set<std::string> tcpIds, visitorIds;
  bool sawLeadingZero = false, sawShortVisitor = false, sawLongVisitor = false;
  // About one id in eight has each rare form, so 2000 draws miss one with a chance of roughly
  // 10^-116, and the flags checked at the end do not make the test flaky.
  for (int i = 0; i < 2000; ++i) {
    const std::string id = newStreamID();
    ASSERT_EQ(id.size(), 8u) << id;
    ASSERT_TRUE(isLowerHex(id)) << id;
    EXPECT_LE(id[0], '7') << id;  // 31 bits
    sawLeadingZero |= id[0] == '0';
    tcpIds.insert(id);

    const std::string vid = newVisitorStreamID();
    ASSERT_TRUE(vid.size() == 8 || vid.size() == 9) << vid;
    ASSERT_EQ(vid[0], 'v') << vid;
    ASSERT_TRUE(isLowerHex(vid.substr(1))) << vid;
    // A visitor number below 2^28 is padded to seven digits, giving eight characters with the v. A
    // larger one needs eight digits, giving nine characters, and then its first digit cannot be
    // zero.
    if (vid.size() == 9) {
      EXPECT_LE(vid[1], '7') << vid;
      EXPECT_NE(vid[1], '0') << vid;  // padded to 7 digits, not beyond
    }
    (vid.size() == 8 ? sawShortVisitor : sawLongVisitor) = true;
    visitorIds.insert(vid);
  }
  // One value in eight is below 2^28: zero-padded, or 7 visitor digits.
  EXPECT_TRUE(sawLeadingZero);
  EXPECT_TRUE(sawShortVisitor);
  EXPECT_TRUE(sawLongVisitor);
  // Random ids may repeat, so the bound leaves room for a few duplicates. Among 2000 draws from
  // 2^31 values about 0.001 repeats are expected, so a failure points to a poor random source.
  EXPECT_GT(tcpIds.size(), 1990u);
  EXPECT_GT(visitorIds.size(), 1990u);
}

TEST(Identifiers, RequestIdsCarryCodeTagAndUnpaddedHex) {
  for (const std::string_view tag : {"", "hp", "sd"}) {
    // An empty tag still leaves both dashes, as in "ABCD1234--1f2e", so the number of separators
    // stays the same with and without a tag.
    const std::string prefix = "ABCD1234-" + std::string(tag) + "-";
    for (int i = 0; i < 200; ++i) {
      const std::string id = newRequestID("ABCD1234", tag);
      ASSERT_EQ(id.substr(0, prefix.size()), prefix) << id;
      const std::string hex = id.substr(prefix.size());
      ASSERT_TRUE(isLowerHex(hex)) << id;
      ASSERT_LE(hex.size(), 16u) << id;
      // There is no padding, so a leading zero is allowed only when the number itself is 0. This
      // differs from stream ids, which have a minimum width.
      ASSERT_TRUE(hex == "0" || hex[0] != '0') << id;
      if (hex.size() == 16) {
        ASSERT_LE(hex[0], '7') << id;  // 63 bits
      }
    }
  }
}

}  // namespace
}  // namespace tunnel::wire

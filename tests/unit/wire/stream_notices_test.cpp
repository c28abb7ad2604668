#include "wire/stream_notices.h"

#include "wire/flow_messages.h"
#include "wire/wire_format.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace tunnel::wire {
namespace {

using Kind = StreamNotice::Kind;
// What a handler acts on: the kind, the id and the number.
using Reading = std::tuple<Kind, std::string, uint64_t>;

std::optional<Reading> quick(std::string_view text) {
  const auto n = readStreamNotice(text);
  if (!n) return std::nullopt;
  return Reading{n->kind, std::string(n->id), n->number};
}

// The same message read by the general parser and the decoders; nullopt
// where they ignore it.
std::optional<Reading> general(std::string_view text) {
  const auto msg = parseMessage(text);
  if (!msg) return std::nullopt;
  const auto type = messageType(*msg);
  if (type == kTypeTcpOpen) {
    const auto open = decodeTcpOpen(*msg);
    if (!open) return std::nullopt;
    return Reading{Kind::kTcpOpen, open->streamId, static_cast<uint64_t>(open->localPort)};
  }
  if (type == kTypeTcpOpened) return Reading{Kind::kTcpOpened, decodeTcpOpened(*msg)->streamId, 0};
  if (type == kTypeTcpClose) return Reading{Kind::kTcpClose, decodeTcpClose(*msg)->streamId, 0};
  if (type == kTypeTcpShutdown) return Reading{Kind::kTcpShutdown, decodeTcpShutdown(*msg)->streamId, 0};
  if (type == kTypeWindowUpdate) {
    const auto update = decodeWindowUpdate(*msg);
    if (!update) return std::nullopt;
    return Reading{Kind::kWindowUpdate, update->id, update->bytes};
  }
  return std::nullopt;
}

// Everything our encoders write for these messages is read without the
// general parser, and read as the general parser reads it.
TEST(StreamNotices, OurOwnEncodingsAreReadAsTheGeneralParserReadsThem) {
  const std::string ids[] = {"0fd03a68", "ABC123-7f3e9a01", "", "a b:c/d.e", "caf\xc3\xa9"};
  for (const auto& id : ids) {
    std::vector<std::string> texts = {encodeTcpOpened(id), encodeTcpClose(id), encodeTcpShutdown(id),
                                      encodeWindowUpdate(id, 1),
                                      encodeWindowUpdate(id, 262144), encodeWindowUpdate(id, kMaxWindow)};
    if (!id.empty()) {
      for (int64_t port : {1, 80, 43925, 65535}) texts.push_back(encodeTcpOpen(id, port));
    }
    for (const auto& text : texts) {
      const auto fast = quick(text);
      ASSERT_TRUE(fast.has_value()) << text;
      EXPECT_EQ(fast, general(text)) << text;
    }
  }
  const auto open = quick(encodeTcpOpen("s1", 8080));
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(*open, (Reading{Kind::kTcpOpen, "s1", 8080}));
}

// Other spellings of the same message are valid JSON, and the general
// parser still reads them: they are left to it rather than misread.
TEST(StreamNotices, OtherSpellingsAreLeftToTheGeneralParser) {
  const char* texts[] = {
      R"({"type":"tcp_close","stream_id":"s1"})",                      // another order
      R"({ "stream_id":"s1","type":"tcp_close"})",                     // a space
      R"({"stream_id":"s\u0031","type":"tcp_close"})",                 // an escape
      R"({"stream_id":"s\"1","type":"tcp_close"})",
      R"({"stream_id":"s1","type":"tcp\u005fclose"})",
      R"({"local_port":8.08e3,"stream_id":"s1","type":"tcp_open"})",   // not plain digits
      R"({"local_port":8080.0,"stream_id":"s1","type":"tcp_open"})",
      R"({"local_port":08080,"stream_id":"s1","type":"tcp_open"})",    // invalid JSON: both refuse
      R"({"bytes":1e3,"id":"s1","type":"window_update"})",
      R"({"bytes":1000,"id":"s1","type":"window_update","extra":1})",  // another member
      R"({"stream_id":"s1","type":"tcp_close"} {})",                    // something after it
  };
  for (const char* text : texts) {
    EXPECT_FALSE(quick(text).has_value()) << text;
  }
  EXPECT_EQ(general(R"({"type":"tcp_close","stream_id":"s1"})"), (Reading{Kind::kTcpClose, "s1", 0}));
  EXPECT_EQ(general(R"({"stream_id":"s\u0031","type":"tcp_close"})"), (Reading{Kind::kTcpClose, "s1", 0}));
  EXPECT_EQ(general(R"({"local_port":8.08e3,"stream_id":"s1","type":"tcp_open"})"),
            (Reading{Kind::kTcpOpen, "s1", 8080}));
  EXPECT_EQ(general(R"({"bytes":1e3,"id":"s1","type":"window_update"})"),
            (Reading{Kind::kWindowUpdate, "s1", 1000}));
}

// Values the decoders ignore are not read here either, and whatever this
// reads the general parser reads alike (white space after the object
// included, which is how every message arrives).
TEST(StreamNotices, AgreesWithTheDecodersOnEdges) {
  struct Case {
    std::string text;
    bool read;  // without the general parser
  };
  const Case cases[] = {
      {R"({"local_port":0,"stream_id":"s1","type":"tcp_open"})", false},
      {R"({"local_port":65536,"stream_id":"s1","type":"tcp_open"})", false},
      {R"({"local_port":80,"stream_id":"","type":"tcp_open"})", false},
      {R"({"local_port":-80,"stream_id":"s1","type":"tcp_open"})", false},
      {R"({"local_port":999999999999999999999,"stream_id":"s1","type":"tcp_open"})", false},
      {R"({"bytes":0,"id":"s1","type":"window_update"})", false},
      {R"({"bytes":)" + std::to_string(kMaxWindow) + R"(,"id":"s1","type":"window_update"})", true},
      {R"({"bytes":)" + std::to_string(kMaxWindow + 1) + R"(,"id":"s1","type":"window_update"})", false},
      {R"({"stream_id":"s1","type":"tcp_opened"})" "\r\n\t ", true},
      {R"({"stream_id":"s1","type":"tcp_opened"})" "x", false},
      {R"({"stream_id":"s1","type":"tcp_open"})", false},  // tcp_open without a port
      {R"({"stream_id":"s1","type":"ping"})", false},
      {R"({"stream_id":"s)" "\x01" R"(","type":"tcp_close"})", false},  // a raw control character
      {R"({"stream_id":"s1","type":"tcp_close")", false},                 // cut short
      {R"({"stream_id":"s1)", false},
  };
  for (const auto& c : cases) {
    const auto fast = quick(c.text);
    EXPECT_EQ(fast.has_value(), c.read) << c.text;
    // Where this reads nothing the decoders ignore the message too: nothing
    // is lost by leaving it to them.
    EXPECT_EQ(fast, general(c.text)) << c.text;
  }
}

}  // namespace
}  // namespace tunnel::wire

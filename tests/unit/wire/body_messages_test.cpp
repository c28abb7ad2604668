#include "wire/body_messages.h"

#include "wire/wire_format.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace tunnel::wire {
namespace {

// A text that fails to parse is recorded as a non-fatal failure and becomes an empty object, so
// the decoder under test still runs.
boost::json::object msg(std::string_view text) {
  auto m = parseMessage(text);
  EXPECT_TRUE(m.has_value()) << text;
  return m.value_or(boost::json::object{});
}

// Each token of the header is asked for and agreed to on its own: the list
// a side writes names exactly its tokens, and a peer reads back the same.
TEST(BodiesHeader, EachTokenStandsOnItsOwn) {
  auto bitsOf = [](const BodiesTokens& t) {
    return std::tuple(t.binary, t.charset, t.early, t.halfClose, t.wsFrames, t.requestFrames, t.bigFrames);
  };
  const BodiesTokens all{true, true, true, true, true, true, true};
  for (int bits = 0; bits < 128; ++bits) {
    const BodiesTokens tokens{.binary = (bits & 1) != 0,
                              .charset = (bits & 2) != 0,
                              .early = (bits & 4) != 0,
                              .halfClose = (bits & 8) != 0,
                              .wsFrames = (bits & 16) != 0,
                              .requestFrames = (bits & 32) != 0,
                              .bigFrames = (bits & 64) != 0};
    EXPECT_EQ(bitsOf(bodiesTokensOf(bodiesHeaderValue(tokens))), bitsOf(tokens)) << bits;
    EXPECT_EQ(bitsOf(commonTokens(tokens, all)), bitsOf(tokens)) << bits;
    EXPECT_EQ(bitsOf(commonTokens(tokens, BodiesTokens{})), bitsOf(BodiesTokens{})) << bits;
  }
  EXPECT_EQ(bodiesHeaderValue({}), "");
  EXPECT_EQ(bodiesHeaderValue(all), "binary, charset, early, halfclose, wsframes, requestframes, bigframes");

  struct Case {
    std::string_view value;
    bool binary, charset, early, halfClose, wsFrames, requestFrames, bigFrames;
  };
  for (const auto& c : {Case{"", false, false, false, false, false, false, false},
                        Case{" EARLY ", false, false, true, false, false, false, false},
                        Case{"early-data, binary", true, false, false, false, false, false, false},
                        Case{"charset,early", false, true, true, false, false, false, false},
                        Case{"earlybinary", false, false, false, false, false, false, false},
                        Case{"x, Early,,", false, false, true, false, false, false, false},
                        Case{"HalfClose", false, false, false, true, false, false, false},
                        Case{"half-close, half close", false, false, false, false, false, false, false},
                        Case{"WsFrames,binary", true, false, false, false, true, false, false},
                        Case{"ws-frames, wsframe", false, false, false, false, false, false, false},
                        Case{"RequestFrames, wsframes", false, false, false, false, true, true, false},
                        Case{"requestframe, request-frames", false, false, false, false, false, false, false},
                        Case{"BigFrames,early", false, false, true, false, false, false, true},
                        Case{"big-frames, bigframe", false, false, false, false, false, false, false}}) {
    const auto t = bodiesTokensOf(c.value);
    EXPECT_EQ(bitsOf(t), std::tuple(c.binary, c.charset, c.early, c.halfClose, c.wsFrames, c.requestFrames, c.bigFrames))
        << c.value;
  }
}

// A WebSocket message as a data frame: the session's id, the kind, the
// message untouched, whatever its bytes; an empty payload names no kind.
TEST(WsFrameMessage, KindThenMessage) {
  for (const std::string& message : {std::string(), std::string("\0\xff\x01", 3), std::string(70000, 'x')}) {
    for (const int64_t kind : {kWsText, kWsBinary}) {
      const std::string bytes = wsFrameHeader("ab12cd34", kind) + message;
      const auto frame = parseFrame(bytes);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->streamId, "ab12cd34");
      const auto parsed = parseWsFrameMessage(frame->payload);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->msgType, kind);
      EXPECT_EQ(parsed->data, message);
    }
  }
  EXPECT_FALSE(parseWsFrameMessage(""));
  EXPECT_EQ(parseWsFrameMessage("\xfe")->msgType, 254);
}

// Pieces carry any bytes, and the keys stay in the sorted order every other
// message of the protocol has.
TEST(RequestChunk, CarriesAnyBytesInSortedMembers) {
  // The explicit length 7 keeps the leading NUL, which would otherwise end the string at once.
  const std::string bytes("\0\xff\r\n{\"x", 7);
  const std::string text = encodeRequestChunk("T-1", bytes);
  EXPECT_EQ(text.rfind("{\"chunk_b64\":\"", 0), 0u) << text;
  EXPECT_NE(text.find("\"id\":\"T-1\",\"type\":\"request_chunk\"}"), std::string::npos) << text;
  auto chunk = decodeRequestChunk(msg(text));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->id, "T-1");
  EXPECT_EQ(chunk->bytes, bytes);
  // The data is valid base64, so the refusal comes from the absent id.
  EXPECT_FALSE(decodeRequestChunk(msg(R"({"type":"request_chunk","chunk_b64":"YQ=="})")));
}

TEST(RequestEnd, SaysWhetherTheBodyBrokeOff) {
  struct Case {
    bool aborted;
    const char* text;
  } cases[] = {{false, R"({"id":"T-2","type":"request_end"})"},
               {true, R"({"aborted":true,"id":"T-2","type":"request_end"})"}};
  for (const auto& c : cases) {
    // The encoder adds a line feed that the decoder does not need. A false flag is left out of the
    // text, and its absence reads back as false.
    EXPECT_EQ(encodeRequestEnd("T-2", c.aborted), std::string(c.text) + "\n");
    auto end = decodeRequestEnd(msg(c.text));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->id, "T-2");
    EXPECT_EQ(end->aborted, c.aborted);
  }
  EXPECT_FALSE(decodeRequestEnd(msg(R"({"type":"request_end"})")));
}

TEST(RequestMessage, MarksABodyThatFollowsInPieces) {
  const std::vector<std::pair<std::string, std::string>> headers{{"Content-Length", "5"}};
  for (bool streamed : {false, true}) {
    const std::string text = encodeRequest("T-3", "POST", "/up", headers, "", "relay", streamed);
    // Sorted: "body" < "body_stream" < "headers".
    EXPECT_EQ(text.find("\"body_stream\":true,\"headers\"") != std::string::npos, streamed) << text;
    auto decoded = decodeRequest(msg(text));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->bodyStream, streamed);
    EXPECT_EQ(decoded->body, "");
  }
}

}  // namespace
}  // namespace tunnel::wire

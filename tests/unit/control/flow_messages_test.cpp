#include "control/flow_messages.h"

#include "control/wire_format.h"

#include <gtest/gtest.h>

#include <string>

namespace tunnel::wire {
namespace {

boost::json::object msg(std::string_view text) {
  auto m = parseMessage(text);
  EXPECT_TRUE(m.has_value()) << text;
  return m.value_or(boost::json::object{});
}

// The header decides whether a connection speaks the extension at all, so
// anything but version 1 must read as "no", and a bad window as the default.
TEST(FlowHeader, OnlyVersionOneIsAgreedAndBadWindowsFallBack) {
  struct Case {
    std::string value;
    std::optional<uint64_t> window;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"2; window=65536", std::nullopt},
      {"yes", std::nullopt},
      {"1", kDefaultWindow},
      {" 1 ; window=65536 ", 65536},
      {"1; window=1", kDefaultWindow},                  // below the floor
      {"1; window=999999999999", kDefaultWindow},       // above the ceiling
      {"1; window=12ab", kDefaultWindow},
      {"1; other=3; window=131072", 131072},
      {flowHeaderValue(4u << 20), 4u << 20},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFlowHeader(c.value), c.window) << c.value;
}

TEST(WindowUpdate, RoundTripsAndRejectsWhatCannotBeCredit) {
  auto update = decodeWindowUpdate(msg(encodeWindowUpdate("ab12cd34", 524288)));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->id, "ab12cd34");
  EXPECT_EQ(update->bytes, 524288u);
  for (const char* bad : {R"({"type":"window_update","id":"x"})", R"({"type":"window_update","id":"x","bytes":0})",
                          R"({"type":"window_update","id":"x","bytes":-5})",
                          R"({"type":"window_update","id":"x","bytes":"9"})",
                          R"({"type":"window_update","id":"x","bytes":1e30})",
                          R"({"type":"window_update","bytes":100})"}) {
    EXPECT_FALSE(decodeWindowUpdate(msg(bad))) << bad;
  }
}

TEST(StreamedRequest, IsTheBaseRequestWithAMarkerAndNoBody) {
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "text/plain"}};
  auto streamed = msg(encodeStreamedRequest("C-1", "POST", "/up?x=1", headers, "relay"));
  auto base = msg(encodeRequest("C-1", "POST", "/up?x=1", headers, "", "relay"));
  EXPECT_TRUE(isStreamedRequest(streamed));
  EXPECT_FALSE(isStreamedRequest(base));
  streamed.erase("body_stream");
  EXPECT_EQ(streamed, base);
}

TEST(RequestBodyMessages, RoundTripAndRefuseHoles) {
  std::string data(70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  auto chunk = decodeRequestChunk(msg(encodeRequestChunk("C-1", data)));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->id, "C-1");
  EXPECT_EQ(chunk->data, data);
  EXPECT_FALSE(decodeRequestChunk(msg(R"({"type":"request_chunk","id":"C-1","chunk_b64":"@@@"})")));

  auto end = decodeRequestEnd(msg(encodeRequestEnd("C-1", false)));
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->aborted);
  auto aborted = decodeRequestEnd(msg(encodeRequestEnd("C-1", true)));
  ASSERT_TRUE(aborted);
  EXPECT_TRUE(aborted->aborted);
  EXPECT_EQ(decodeRequestCancel(msg(encodeRequestCancel("C-9"))), std::optional<std::string>("C-9"));
}

}  // namespace
}  // namespace tunnel::wire

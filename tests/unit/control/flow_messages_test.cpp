/*
 * Checks the text forms that flow control uses between the two ends: the header that agrees on a
 * window, and the window update and cancel messages. Messages are encoded to text, parsed to a
 * JSON object by msg() and then decoded, so encoder and decoder are tested against each other.
 */
#include "control/flow_messages.h"

#include "control/wire_format.h"

#include <gtest/gtest.h>

#include <string>

namespace tunnel::wire {
namespace {

// A parse failure is recorded here and yields an empty object, so malformed JSON cannot pass for a
// message the decoder rejected.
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
    // Empty means the extension is not agreed, which differs from agreeing on the default window.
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
  // Each text is valid JSON, so the refusal comes from the decoder; 1e30 is beyond any 64-bit
  // count.
  for (const char* bad : {R"({"type":"window_update","id":"x"})", R"({"type":"window_update","id":"x","bytes":0})",
                          R"({"type":"window_update","id":"x","bytes":-5})",
                          R"({"type":"window_update","id":"x","bytes":"9"})",
                          R"({"type":"window_update","id":"x","bytes":1e30})",
                          R"({"type":"window_update","bytes":100})"}) {
    EXPECT_FALSE(decodeWindowUpdate(msg(bad))) << bad;
  }
}

TEST(RequestCancel, RoundTrips) {
  EXPECT_EQ(decodeRequestCancel(msg(encodeRequestCancel("C-9"))), std::optional<std::string>("C-9"));
}

}  // namespace
}  // namespace tunnel::wire

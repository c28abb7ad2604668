#include "wire/flow_messages.h"

#include "wire/wire_format.h"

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
      {"1", kUnstatedWindow},
      {" 1 ; window=65536 ", 65536},
      {"1; window=1", kUnstatedWindow},                  // below the floor
      {"1; window=999999999999", kUnstatedWindow},       // above the ceiling
      {"1; window=12ab", kUnstatedWindow},
      {"1; other=3; window=131072", 131072},
      {flowHeaderValue(4u << 20), 4u << 20},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFlowHeader(c.value), c.window) << c.value;
}

// A mistyped setting must not become a tiny or unlimited window.
TEST(FlowHeader, WindowSettingTakesOnlyUsableByteCounts) {
  struct Case {
    const char* value;
    uint64_t window;
  };
  const Case cases[] = {
      {nullptr, kBuiltInWindow},
      {"", kBuiltInWindow},
      {"8388608", 8u << 20},
      {"16384", kMinWindow},
      {"67108864", kMaxWindow},
      {"16383", kBuiltInWindow},     // below the floor
      {"67108865", kBuiltInWindow},  // above the ceiling
      {"8M", kBuiltInWindow},
      {" 8388608", kBuiltInWindow},
      {"-4194304", kBuiltInWindow},
      {"99999999999999999999999", kBuiltInWindow},  // beyond 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(windowSetting(c.value), c.window) << (c.value ? c.value : "(unset)");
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

TEST(RequestCancel, RoundTrips) {
  EXPECT_EQ(decodeRequestCancel(msg(encodeRequestCancel("C-9"))), std::optional<std::string>("C-9"));
}

}  // namespace
}  // namespace tunnel::wire

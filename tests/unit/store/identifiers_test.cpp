// Row ids, timestamps and tunnel codes.
#include "store/identifiers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "store_test_support.h"
#include "util/time_format.h"

namespace tunnel::store {
namespace {

// Checks the generators from two sides. The deterministic parts, detail::formatUUID and
// detail::genCodeWith, get scripted inputs and exact expected strings; genCodeWith takes its draws
// from a callback, so the redraw rule can be played through without randomness. The public newUUID
// and genCode then run in loops and are judged by length and characters, and nowUTC is held
// between two clock readings.
TEST(NewUUIDTest, JoinsTwoHalvesInLowerHexWithoutLeadingZeros) {
  struct Case {
    uint64_t a, b;
    const char* want;
  };
  // Neither half is padded: 0x1 and 0xabc join as 1abc, and 0xff with 0x1 gives ff1. Zero still
  // prints one digit per half, hence 00.
  const Case cases[] = {
      {0, 0, "00"},
      {0x1, 0xabc, "1abc"},
      {0x00000000000000ff, 0x0000000000000001, "ff1"},
      {0x7fffffffffffffff, 0x7fffffffffffffff, "7fffffffffffffff7fffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::formatUUID(c.a, c.b), c.want);
}

TEST(NewUUIDTest, DrawsDistinctHexIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newUUID();
    EXPECT_TRUE(testing::onlyChars(id, "0123456789abcdef")) << id;
    // One to sixteen hex digits per 64-bit half give 2 to 32 characters.
    EXPECT_GE(id.size(), 2u);
    EXPECT_LE(id.size(), 32u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(GenCodeTest, MapsDrawsAndRedrawsAllDigitCodesWhole) {
  struct Case {
    const char* label;
    std::vector<uint32_t> draws;
    const char* want;
  };
  // Draws 0 to 25 stand for A to Z and 26 to 35 for 0 to 9, so 25, 26, 35 begins Z09.
  const Case cases[] = {
      {"letters", {0, 1, 2, 3, 4, 5, 6, 7}, "ABCDEFGH"},
      {"ends of the alphabet", {25, 26, 35, 0, 35, 26, 25, 9}, "Z09A90ZJ"},
      {"one letter is enough", {26, 27, 28, 29, 30, 31, 32, 25}, "0123456Z"},
      // Eight digits are thrown away entirely; the next eight draws make the code.
      {"all digits redrawn",
       {35, 34, 33, 32, 31, 30, 29, 28, 26, 26, 26, 26, 26, 26, 26, 0},
       "0000000A"},
      {"redrawn until a letter appears",
       {26, 26, 26, 26, 26, 26, 26, 26, 27, 27, 27, 27,
        27, 27, 27, 27, 2,  26, 26, 26, 26, 26, 26, 26},
       "C0000000"},
  };
  for (const auto& c : cases) {
    size_t next = 0;
    std::string code = detail::genCodeWith([&](uint32_t bound) -> uint32_t {
      EXPECT_EQ(bound, 36u);
      // Stops a read past the script. The 0 handed back maps to A, a letter, so the generator can
      // still finish its code.
      if (next >= c.draws.size()) {
        ADD_FAILURE() << c.label << ": drew more than scripted";
        return 0;
      }
      return c.draws[next++];
    });
    EXPECT_EQ(code, c.want) << c.label;
    // The all-digit case must use 16 draws; replacing just one character would use fewer.
    EXPECT_EQ(next, c.draws.size()) << c.label << ": drew fewer than scripted";
  }
}

TEST(GenCodeTest, CodesMatchThePathPatternAndHaveALetter) {
  for (int i = 0; i < 2000; ++i) {
    std::string code = genCode();
    ASSERT_EQ(code.size(), 8u) << code;
    ASSERT_TRUE(testing::onlyChars(code, testing::kUpperAndDigits)) << code;
    ASSERT_FALSE(testing::onlyChars(code, "0123456789")) << code;
  }
}

TEST(NowUTCTest, IsTheCurrentSecondInFixedWidthUTC) {
  const std::string before = formatUTC(std::chrono::system_clock::now());
  const std::string now = nowUTC();
  const std::string after = formatUTC(std::chrono::system_clock::now());

  // Shape 2025-01-31T08:05:09Z: digits everywhere except the fixed separators.
  const std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  ASSERT_EQ(now.size(), shape.size()) << now;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(now[i] >= '0' && now[i] <= '9') << now;
    } else {
      EXPECT_EQ(now[i], shape[i]) << now;
    }
  }
  // Fixed width makes text order time order.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace tunnel::store

/*
 * Checks the JSON text the writer produces, byte for byte, for strings, containers and numbers.
 * String escaping is tested twice: against a table of fixed results, and against referenceQuote, a
 * slow and simple encoder run on random input. The size function is compared with the real output
 * length along the way, so the two cannot drift apart.
 */
#include "util/json_writer.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace tunnel {
namespace {

std::string encodedString(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

TEST(JsonWriterString, EscapesLikeGoEncodingJson) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A \x escape in C++ takes every hex digit that follows, so "a\xFF" and "b" are separate
  // literals: joined, the b would become part of the number. The string with a NUL byte needs an
  // explicit length, or it would end at that byte.
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"l1\nl2\rl3\tx", R"("l1\nl2\rl3\tx")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      // Valid multi-byte text, U+FFFD itself included, passes unchanged.
      {"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "\"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      // Each byte that is not part of a valid sequence becomes one \ufffd.
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},                  // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},        // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"x\xE2\x82", R"("x\ufffd\ufffd")"},                // truncated at the end
      {"\xE2\x82x", R"("\ufffd\ufffdx")"},                // truncated in the middle
      {"\x80\xBF", R"("\ufffd\ufffd")"},                  // stray continuation bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encodedString(c.in), c.want);
    // The size includes both quotes and counts escapes at their written length: the empty string
    // gives 2, and a single 0xFF byte gives 8.
    EXPECT_EQ(jsonStringSize(c.in), c.want.size());
    EXPECT_EQ(toJSON(boost::json::value(boost::json::string(c.in))), c.want);
  }
}

// Byte-at-a-time restatement of the escaping rules, used as an oracle for the
// word-at-a-time scanning of the real encoder.
std::string referenceQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  // The loop header has no increment, because each branch advances by the number of bytes it has
  // consumed.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == '<' || c == '>' || c == '&')
        out += std::string("\\u00") + hex[c >> 4] + hex[c & 15];
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The only lead bytes the random strings below contain are C3 and E2,
    // for which any continuation bytes form a valid sequence.
    auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
    if (c == 0xC3 && cont(1)) {
      out.append(s.substr(i, 2));
      i += 2;
    } else if (c == 0xE2 && cont(1) && cont(2)) {
      if (at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9))
        out += at(2) == 0xA8 ? "\\u2028" : "\\u2029";
      else
        out.append(s.substr(i, 3));
      i += 3;
    } else {
      // Only one byte is skipped, so the bytes after a bad lead byte are examined afresh and may
      // start a valid sequence.
      out += "\\ufffd";
      ++i;
    }
  }
  return out + "\"";
}

TEST(JsonWriterString, MatchesByteByByteRulesAtEveryAlignment) {
  // The cut sequences and the stray \x80 can also join up: \xC3 followed by \x80 is a valid
  // character. A piece with a lead byte other than C3 or E2 would first need its own rule in
  // referenceQuote.
  const std::string pieces[] = {"a", "Z", "0", "=", "+", "/", " ", "\"", "\\", "<", ">", "&",
                                "\n", "\x01", "\x7f", "\xC3\xA9", "\xE2\x80\xA8",
                                "\xE2\x80\xA9", "\xE2\x82\xAC", "\xFF", "\xC3", "\xE2\x82",
                                "\x80"};
  // The fixed seed gives the same strings on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      // Mostly plain letters, so that whole clean words occur next to
      // special bytes at every offset.
      s += (rng() % 3 != 0) ? pieces[0] : pieces[rng() % std::size(pieces)];
    }
    SCOPED_TRACE(s);
    const std::string want = referenceQuote(s);
    ASSERT_EQ(encodedString(s), want);
    ASSERT_EQ(jsonStringSize(s), want.size());
  }
}

TEST(JsonWriterString, AppendsToExistingContentAndCopiesLongPlainRuns) {
  std::string big(3 * 1024 * 1024 + 5, 'Q');
  big[1024 * 1024] = '<';
  std::string out = "prefix:";
  appendJSONString(out, big);
  ASSERT_EQ(out.size(), 7 + big.size() + 2 + 5);
  EXPECT_EQ(out.substr(0, 8), "prefix:\"");
  // Offset 8 skips the prefix and the opening quote; the '<' then follows 1 MiB of plain letters.
  EXPECT_EQ(out.substr(8 + 1024 * 1024, 7), "\\u003cQ");
  EXPECT_EQ(out.back(), '"');
}

TEST(JsonWriterValue, SortsObjectMembersByKeyBytesAtEveryDepth) {
  // Members are ordered by byte value: A is 0x41, _ is 0x5F, a is 0x61, and é starts with 0xC3, so
  // it comes last. A key that is a prefix of another goes first, as a does before aa.
  const auto v = boost::json::parse(
      R"({"b":1,"a":{"z":[{"y":1,"x":[]}],"c":null},"A":true,"\u00e9":"x","aa":false,"_":{}})");
  EXPECT_EQ(toJSON(v),
            R"({"A":true,"_":{},"a":{"c":null,"z":[{"x":[],"y":1}]},"aa":false,"b":1,)"
            "\"\xC3\xA9\":\"x\"}");
}

TEST(JsonWriterValue, EscapesKeysAndAppendsAfterExistingText) {
  boost::json::object obj;
  obj["<k>"] = "a&b";
  obj["k\n"] = boost::json::array{1, "two", nullptr, false};
  // The open bracket is never closed: it shows that appendJSON leaves earlier text alone and adds
  // nothing but the value.
  std::string out = "[";
  appendJSON(out, obj);
  EXPECT_EQ(out, R"([{"\u003ck\u003e":"a\u0026b","k\n":[1,"two",null,false]})");
}

TEST(JsonWriterValue, WritesNumbersLikeGo) {
  struct Case {
    boost::json::value v;
    std::string want;
  };
  // Doubles from 1e-6 up to but not including 1e21 in magnitude are written as plain decimals,
  // others with an exponent that has no leading zeros, as in 1e-7. Negative zero keeps its sign, a
  // whole double such as 5.0 loses its fraction, and NaN and infinity become null.
  const Case cases[] = {
      {int64_t{0}, "0"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {5.0, "5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {100.0, "100"},
      {1234.5, "1234.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-123456.789, "-123456.789"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {2.5e-10, "2.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(toJSON(c.v), c.want);
  }
}

TEST(JsonWriterValue, WritesLiteralsAndEmptyContainersCompactly) {
  const auto v = boost::json::parse(R"( [ null , true , false , { } , [ ] , [ [ 1 ] ] , "" ] )");
  EXPECT_EQ(toJSON(v), R"([null,true,false,{},[],[[1]],""])");
}

}  // namespace
}  // namespace tunnel

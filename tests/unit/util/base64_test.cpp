#include "util/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tunnel {
namespace {

TEST(Base64Encode, MatchesStandardVectors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base64Encode(c.in), c.want);
    EXPECT_EQ(base64EncodedSize(c.in.size()), c.want.size());
  }
}

TEST(Base64Encode, AppendKeepsExistingContent) {
  std::string out = "body=";
  base64EncodeAppend(out, "fooba");
  base64EncodeAppend(out, "");
  base64EncodeAppend(out, "f");
  EXPECT_EQ(out, "body=Zm9vYmE=Zg==");
}

TEST(Base64, RoundTripsEveryByteAtEveryLength) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 300; ++len) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    if (len == 256) {
      for (size_t i = 0; i < len; ++i) data[i] = static_cast<char>(i);
    }
    const std::string encoded = base64Encode(data);
    ASSERT_EQ(encoded.size(), base64EncodedSize(len));
    std::string decoded = "stale";
    ASSERT_TRUE(base64Decode(encoded, decoded)) << len;
    ASSERT_EQ(decoded, data) << len;
  }
}

// Decoding follows Go's base64.StdEncoding.DecodeString, including what it
// has decoded when it reports an error: whole 4-character groups before the
// fault, plus a padded final group when only what follows it is wrong.
TEST(Base64Decode, AcceptsAndRejectsLikeGoKeepingTheDecodedPrefix) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"", true, ""},
      {"Zm9vYmFy", true, "foobar"},
      {"Zm9vYg==", true, "foob"},
      {"Zm9vYmE=", true, "fooba"},
      {"Zh==", true, "f"},  // leftover bits are not checked
      {"Zm9v\r\nYmFy\n", true, "foobar"},
      {"Z\nm\r9\nv", true, "foo"},
      {"Zg=\n=", true, "f"},
      {"Zm9vYg==\r\n", true, "foob"},
      {"\r\n", true, ""},
      {"Zm9vYg", false, "foo"},        // missing padding
      {"Zm9vY", false, "foo"},         // one character left over
      {"Zm9vYg=", false, "foo"},       // half the padding
      {"Zm9vYg=x", false, "foo"},      // padding interrupted
      {"Zm9v=", false, "foo"},         // padding at the start of a group
      {"Zm9vY===", false, "foo"},      // padding after one character
      {"Zm9v!mFy", false, "foo"},      // outside the alphabet
      {"Zm9vYmFy\x80", false, "foobar"},
      {"Zm9v Zm9v", false, "foo"},     // blanks are not skipped
      {"Zm9vYm-_", false, "foo"},      // URL alphabet
      {"Zm9vYg==Zm9v", false, "foob"},  // data after the padding
      {"Zm9vYmE==", false, "fooba"},
      {"=", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "previous content";
    EXPECT_EQ(base64Decode(c.in, out), c.ok);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Base64Decode, LargeInputWithLateFaultKeepsEverythingBefore) {
  std::string data(1 << 20, '\0');
  std::mt19937 rng(99);
  for (auto& c : data) c = static_cast<char>(rng());
  std::string text = base64Encode(data);
  const size_t fault = text.size() / 2 + 1;  // second character of a group
  text[fault] = '*';
  std::string out;
  EXPECT_FALSE(base64Decode(text, out));
  const size_t groups = fault / 4;
  EXPECT_EQ(out, data.substr(0, groups * 3));
}

}  // namespace
}  // namespace tunnel

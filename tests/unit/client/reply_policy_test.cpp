// How answers of the local web app travel back, and how long moleway waits
// before reconnecting.
#include "client/backoff.h"
#include "client/http_forwarder.h"

#include <gtest/gtest.h>

namespace tunnel::client {
namespace {

// The rows come in near pairs that differ in one trait, so a failure points at the rule that
// broke. A bodyless reply is whole whatever its length says, an encoded one is measured against
// kWholeEncodedLimit instead of kWholeReplyLimit, and a named charset forces streaming only when
// the reply is neither encoded nor bound for a server that keeps it.
TEST(ChooseReplyShape, SizeEncodingAndCharsetDecide) {
  struct Case {
    std::string what;
    ReplyTraits traits;
    ReplyShape shape;
  };
  constexpr uint64_t kMiB = 1024 * 1024;
  // An absent length is not a length of zero: with no other trait set, zero expects kWhole and
  // this expects kStreamed.
  const auto none = std::optional<uint64_t>();
  // what, {bodyless, content length, chunked, encoded, charset, charset kept}, shape
  const Case cases[] = {
      {"small with a length", {false, std::optional<uint64_t>(100), false, false, false}, ReplyShape::kWhole},
      {"empty with a length", {false, std::optional<uint64_t>(0), false, false, false}, ReplyShape::kWhole},
      {"just below the limit", {false, std::optional<uint64_t>(kWholeReplyLimit - 1), false, false, false}, ReplyShape::kWhole},
      {"at the limit", {false, std::optional<uint64_t>(kWholeReplyLimit), false, false, false}, ReplyShape::kStreamed},
      {"large", {false, std::optional<uint64_t>(8 * kMiB), false, false, false}, ReplyShape::kStreamed},
      {"chunked", {false, none, true, false, false}, ReplyShape::kStreamed},
      {"until the connection closes", {false, none, false, false, false}, ReplyShape::kStreamed},
      {"HEAD of a large file", {true, std::optional<uint64_t>(8 * kMiB), false, false, false}, ReplyShape::kWhole},
      {"304 without length", {true, none, false, false, false}, ReplyShape::kWhole},
      {"small text naming its charset", {false, std::optional<uint64_t>(100), false, false, true}, ReplyShape::kStreamed},
      {"the same, to a server that keeps the charset", {false, std::optional<uint64_t>(100), false, false, true, true},
       ReplyShape::kWhole},
      {"chunked text naming its charset, to that server", {false, none, true, false, true, true}, ReplyShape::kStreamed},
      {"compressed and chunked", {false, none, true, true, false}, ReplyShape::kWhole},
      {"compressed, large", {false, std::optional<uint64_t>(8 * kMiB), false, true, false}, ReplyShape::kWhole},
      {"compressed text with charset", {false, std::optional<uint64_t>(100), false, true, true}, ReplyShape::kWhole},
      {"compressed beyond what is held whole", {false, std::optional<uint64_t>(kWholeEncodedLimit + 1), false, true, false}, ReplyShape::kStreamed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseReplyShape(c.traits), c.shape) << c.what;
  }
}

TEST(ReconnectDelay, DoublesUpToTheCapWithJitterInTheUpperHalf) {
  struct Case {
    unsigned attempt;
    int64_t nominalMs;
  };
  // The nominal delay is 1000 ms doubled per attempt: attempt 4 gives 16000, and attempt 5 would
  // give 32000 but is capped at 30000. The last two rows check that huge counts stay at the cap
  // instead of overflowing.
  const Case cases[] = {{0, 1000}, {1, 2000}, {2, 4000}, {4, 16000}, {5, 30000}, {40, 30000}, {4000000000u, 30000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    // The second argument places the delay within the upper half: for a nominal 1000, 0.0 gives
    // 500 and 0.5 gives 750.
    EXPECT_EQ(reconnectDelay(c.attempt, 0.0).count(), c.nominalMs / 2);
    EXPECT_EQ(reconnectDelay(c.attempt, 0.5).count(), c.nominalMs / 2 + c.nominalMs / 4);
    EXPECT_LE(reconnectDelay(c.attempt, 0.999999).count(), c.nominalMs);
    // A fraction just under 1 gives 999.9995 for a nominal 1000, so both 999 and 1000 are
    // accepted.
    EXPECT_GE(reconnectDelay(c.attempt, 0.999999).count(), c.nominalMs - 1);
    // No fraction is passed here, so only the range can be checked.
    const auto drawn = nextReconnectDelay(c.attempt).count();
    EXPECT_GE(drawn, c.nominalMs / 2);
    EXPECT_LE(drawn, c.nominalMs);
  }
}

}  // namespace
}  // namespace tunnel::client

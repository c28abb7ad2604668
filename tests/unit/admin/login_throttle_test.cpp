// Login throttling against a clock advanced by hand: when an address is
// locked, for how long, what clears it, and how big the table may grow.
#include "admin/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

class Throttle : public ::testing::Test {
protected:
  // One whole attempt: admitted, then failed (or refused).
  bool tryWrong(const std::string& who) {
    if (!throttle_->admit(who, now_).allowed) return false;
    lastLock_ = throttle_->failed(who, now_);
    return true;
  }
  bool tryRight(const std::string& who) {
    if (!throttle_->admit(who, now_).allowed) return false;
    throttle_->succeeded(who);
    return true;
  }
  Clock::duration retryAfter(const std::string& who) {
    auto a = throttle_->admit(who, now_);
    if (a.allowed) throttle_->abandoned(who);
    return a.allowed ? Clock::duration::zero() : a.retryAfter;
  }
  void failTimes(const std::string& who, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(tryWrong(who)) << "attempt " << i + 1;
  }
  // From nothing on record: four failures without a lock, then locked for
  // 1 s and, once that has passed, for 2 s.
  void lockTwice(const std::string& who) {
    failTimes(who, 4);
    EXPECT_FALSE(lastLock_.has_value());
    failTimes(who, 1);
    ASSERT_EQ(lastLock_, 1s);
    now_ += 1s;
    failTimes(who, 1);
    ASSERT_EQ(lastLock_, 2s);
  }

  Clock::time_point now_ = Clock::time_point{} + 1000h;
  std::unique_ptr<LoginThrottle> throttle_ = std::make_unique<LoginThrottle>();
  std::optional<Clock::duration> lastLock_;
};

TEST_F(Throttle, FifthFailureLocksAndEachLaterOneDoublesUpToFiveMinutes) {
  failTimes("a", 4);
  EXPECT_FALSE(lastLock_.has_value());
  EXPECT_EQ(retryAfter("a"), Clock::duration::zero());

  std::vector<Clock::duration> locks;
  for (int round = 0; round < 12; ++round) {
    ASSERT_TRUE(tryWrong("a")) << "round " << round;
    ASSERT_TRUE(lastLock_.has_value()) << "round " << round;
    locks.push_back(*lastLock_);
    // Refused for exactly the lock, and free again once it is over.
    EXPECT_EQ(retryAfter("a"), *lastLock_);
    now_ += *lastLock_ - 1ms;
    EXPECT_EQ(retryAfter("a"), 1ms);
    EXPECT_FALSE(tryRight("a"));
    now_ += 1ms;
  }
  const std::vector<Clock::duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s};
  EXPECT_EQ(locks, want);
}

TEST_F(Throttle, OtherAddressesAreNeverHeldUp) {
  failTimes("attacker", 5);
  ASSERT_GT(retryAfter("attacker"), Clock::duration::zero());
  EXPECT_TRUE(tryRight("admin"));
  failTimes("admin", 4);
  EXPECT_TRUE(tryRight("admin"));
  EXPECT_GT(retryAfter("attacker"), Clock::duration::zero());
}

TEST_F(Throttle, CorrectPasswordClearsCountAndGrowth) {
  failTimes("a", 4);
  ASSERT_TRUE(tryRight("a"));
  // Locked twice (the four failures before the login no longer count),
  // then let in: the next lock starts from the shortest again.
  ASSERT_NO_FATAL_FAILURE(lockTwice("a"));
  now_ += 2s;
  ASSERT_TRUE(tryRight("a"));
  EXPECT_EQ(throttle_->tracked(), 0u);
  failTimes("a", 5);
  EXPECT_EQ(lastLock_, 1s);
}

TEST_F(Throttle, QuietWindowForgetsFailures) {
  failTimes("a", 4);
  now_ += 15min;
  // Waiting out a lock is not quiet enough to start afresh; the window is.
  ASSERT_NO_FATAL_FAILURE(lockTwice("a"));
  now_ += 15min;
  failTimes("a", 4);
  EXPECT_FALSE(lastLock_.has_value());
  failTimes("a", 1);
  EXPECT_EQ(lastLock_, 1s);
}

TEST_F(Throttle, AttemptsInFlightCountAgainstTheAllowance) {
  // Five guesses sent together are all admitted; a sixth must wait for
  // their verdicts, which lock the address.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(throttle_->admit("a", now_).allowed) << i;
  auto sixth = throttle_->admit("a", now_);
  EXPECT_FALSE(sixth.allowed);
  EXPECT_EQ(sixth.retryAfter, 1s);
  // One ends without a verdict: its place is free again.
  throttle_->abandoned("a");
  ASSERT_TRUE(throttle_->admit("a", now_).allowed);
  for (int i = 0; i < 5; ++i) lastLock_ = throttle_->failed("a", now_);
  EXPECT_EQ(lastLock_, 1s);

  // Past the allowance, one attempt at a time.
  now_ += 1s;
  ASSERT_TRUE(throttle_->admit("a", now_).allowed);
  EXPECT_FALSE(throttle_->admit("a", now_).allowed);
  throttle_->abandoned("a");
  EXPECT_EQ(retryAfter("a"), Clock::duration::zero());
}

TEST_F(Throttle, AbandonedAttemptsLeaveNothingBehind) {
  for (const char* who : {"a", "b", "c"}) {
    ASSERT_TRUE(throttle_->admit(who, now_).allowed);
    throttle_->abandoned(who);
  }
  EXPECT_EQ(throttle_->tracked(), 0u);
}

TEST_F(Throttle, TableStaysWithinItsCapAndDropsStaleEntriesFirst) {
  LoginThrottle::Limits limits;
  limits.maxAddresses = 3;
  throttle_ = std::make_unique<LoginThrottle>(limits);

  failTimes("stale", 1);
  now_ += 15min;
  failTimes("locked", 5);
  failTimes("fresh", 1);
  // Full: "stale" is past its window and makes room.
  failTimes("newcomer", 1);
  EXPECT_EQ(throttle_->tracked(), 3u);
  EXPECT_GT(retryAfter("locked"), Clock::duration::zero());

  // A flood of addresses: the table keeps its size, pushing out the oldest.
  for (int i = 0; i < 1000; ++i) {
    now_ += 1ms;
    failTimes("flood-" + std::to_string(i), 1);
  }
  EXPECT_EQ(throttle_->tracked(), 3u);
}

TEST(ThrottleKey, AddressWithoutPortAndIPv6ByNetwork) {
  struct Case {
    const char* remote;
    const char* key;
  };
  const Case cases[] = {
      {"127.0.0.1:5555", "127.0.0.1"},
      {"127.0.0.2:80", "127.0.0.2"},
      {"[::1]:40000", "::/64"},
      {"[2001:db8:1:2:aaaa::1]:80", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:bbbb:cccc:dddd:eeee]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:443", "2001:db8:1:3::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(throttleKey(c.remote), c.key) << c.remote;
}

}  // namespace
}  // namespace tunnel

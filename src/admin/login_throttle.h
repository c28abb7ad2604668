// Slows down password guessing at the admin login. Failed attempts are
// counted per caller address; after a few within a window the address is
// refused for a while, twice as long at each further failure, until a
// correct password or a quiet window clears it. Other addresses are never
// affected, so a guesser cannot lock the administrator out from elsewhere.
//
// Times are passed in by the caller, so the rules can be checked against a
// clock that tests advance by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tunnel {

class LoginThrottle {
public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Failures allowed before the first lock.
    int freeFailures = 5;
    // An address whose last failure is this old (and whose lock is over)
    // starts afresh. Longer than the longest lock, so that a guesser who
    // waits a lock out comes back to a longer one.
    Clock::duration window = std::chrono::minutes(15);
    Clock::duration firstLock = std::chrono::seconds(1);
    Clock::duration longestLock = std::chrono::minutes(5);
    // Addresses tracked at once; a flood of addresses pushes out the
    // oldest instead of growing the table.
    size_t maxAddresses = 10000;
  };

  struct Admission {
    bool allowed = false;
    // When refused: how long until the address may try again.
    Clock::duration retryAfter{};
  };

  LoginThrottle() : LoginThrottle(Limits{}) {}
  explicit LoginThrottle(Limits limits) : limits_(limits) {}

  // Whether `who` may try a password now. An admitted attempt counts as a
  // possible failure until it is reported, so a burst of parallel guesses
  // cannot all slip in before the first verdict; it must be followed by
  // exactly one of failed(), succeeded() or abandoned().
  Admission admit(const std::string& who, Clock::time_point now);
  // A wrong password. Returns the length of the lock it starts, if any.
  std::optional<Clock::duration> failed(const std::string& who, Clock::time_point now);
  void succeeded(const std::string& who);
  // An admitted attempt that ended without a verdict (a malformed request,
  // a caller that went away).
  void abandoned(const std::string& who);

  size_t tracked() const;

private:
  struct Entry {
    int failures = 0;
    int inFlight = 0;
    Clock::time_point lastFailure{};
    Clock::time_point lockedUntil{};
    Clock::duration nextLock{};
  };

  bool expired(const Entry& e, Clock::time_point now) const;
  // Room for one more address: expired entries go first, then the one whose
  // last failure is oldest.
  void makeRoom(Clock::time_point now);

  const Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The address a login is counted under, from the caller's "host:port"
// ("[v6]:port" for IPv6). An IPv6 caller is counted by its /64 network:
// one host usually holds a whole /64 and could otherwise take a fresh
// address for every few guesses.
std::string throttleKey(std::string_view remoteAddr);

// One admitted attempt; reports "abandoned" unless a verdict was given, so
// a handler that returns early or whose caller vanishes cannot leave the
// attempt counted forever.
class LoginAttempt {
public:
  LoginAttempt(std::shared_ptr<LoginThrottle> throttle, std::string who)
      : throttle_(std::move(throttle)), who_(std::move(who)) {}
  LoginAttempt(const LoginAttempt&) = delete;
  LoginAttempt& operator=(const LoginAttempt&) = delete;
  ~LoginAttempt() {
    if (open_) throttle_->abandoned(who_);
  }

  std::optional<LoginThrottle::Clock::duration> failed(LoginThrottle::Clock::time_point now) {
    open_ = false;
    return throttle_->failed(who_, now);
  }
  void succeeded() {
    open_ = false;
    throttle_->succeeded(who_);
  }

private:
  std::shared_ptr<LoginThrottle> throttle_;
  std::string who_;
  bool open_ = true;
};

}  // namespace tunnel

// How long to wait before connecting again after a drop. The delay doubles
// with each failed attempt up to a cap, and a random part spreads the
// reconnects of many clients after a server restart so they do not all
// arrive in the same instant.
#pragma once

#include <chrono>

namespace tunnel::client {

inline constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
inline constexpr std::chrono::milliseconds kMaxRetryDelay{30000};

// The wait before retry number `attempt` (0 for the first retry). `jitter`
// in [0, 1) picks a point between half the nominal delay and all of it.
std::chrono::milliseconds reconnectDelay(unsigned attempt, double jitter);

// reconnectDelay with a fresh random jitter.
std::chrono::milliseconds nextReconnectDelay(unsigned attempt);

}  // namespace tunnel::client

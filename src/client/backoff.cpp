#include "client/backoff.h"

#include <algorithm>

#include "util/random.h"

namespace tunnel::client {

std::chrono::milliseconds reconnectDelay(unsigned attempt, double jitter) {
  // Past 2^15 the cap has long been reached; stopping there keeps the shift
  // defined however many attempts fail.
  const auto nominal = std::min<int64_t>(kFirstRetryDelay.count() << std::min(attempt, 15u),
                                         kMaxRetryDelay.count());
  jitter = std::clamp(jitter, 0.0, 1.0);
  const auto half = nominal / 2;
  return std::chrono::milliseconds(half + static_cast<int64_t>(jitter * static_cast<double>(nominal - half)));
}

std::chrono::milliseconds nextReconnectDelay(unsigned attempt) {
  return reconnectDelay(attempt, static_cast<double>(randomBelow(1u << 20)) / (1u << 20));
}

}  // namespace tunnel::client

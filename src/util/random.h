// Two sources of randomness: a fast general-purpose generator for row ids,
// tunnel codes and stream ids, and the operating system's secure source for
// anything that is a credential (auth tokens, session tokens).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tunnel {

// Uniform in [0, 2^63). Thread-safe; seeded unpredictably once per process.
uint64_t randomUint63();
// Uniform in [0, 2^31).
uint32_t randomUint31();
// Uniform in [0, bound), bound > 0.
uint32_t randomBelow(uint32_t bound);

// `length` characters drawn uniformly from `alphabet` with the secure source.
std::string secureRandomString(std::string_view alphabet, size_t length);
// `bytes` random bytes from the secure source, as lower-case hex.
std::string secureRandomHex(size_t bytes);

}  // namespace tunnel

// Row ids, timestamps and tunnel codes as every store operation writes them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tunnel::store {

// The characters a tunnel code is drawn from; a code is 8 of them.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr size_t kCodeLength = 8;

// Two random 63-bit numbers in lower-case hex without leading zeros, joined:
// 2 to 32 hex digits. Not a standard UUID (no dashes, no version bits).
std::string newUUID();
// Current UTC time as e.g. 2025-01-31T08:05:09Z; fixed width, so text order
// is time order.
std::string nowUTC();
// 8 characters from kCodeAlphabet with at least one letter, so a code never
// looks like a number and always matches ^[A-Z0-9]{8}$.
std::string genCode();

namespace detail {
std::string formatUUID(uint64_t a, uint64_t b);
// genCode over an arbitrary source of uniform draws in [0, bound).
std::string genCodeWith(const std::function<uint32_t(uint32_t bound)>& drawBelow);
}  // namespace detail

}  // namespace tunnel::store

// Identifier helpers. Row ids and codes come from the fast general-purpose
// generator: they only need to be unlikely to collide, and the UNIQUE
// constraints catch the rare collision. Credentials never come from here.
#include "store/identifiers.h"

#include <fmt/format.h>

#include "util/random.h"
#include "util/time_format.h"

namespace tunnel::store {

std::string newUUID() { return detail::formatUUID(randomUint63(), randomUint63()); }

std::string nowUTC() { return nowUTCText(); }

std::string genCode() { return detail::genCodeWith(randomBelow); }

namespace detail {

std::string formatUUID(uint64_t a, uint64_t b) { return fmt::format("{:x}{:x}", a, b); }

std::string genCodeWith(const std::function<uint32_t(uint32_t)>& drawBelow) {
  const auto bound = static_cast<uint32_t>(kCodeAlphabet.size());
  std::string code(kCodeLength, '\0');
  for (;;) {
    bool hasLetter = false;
    for (auto& c : code) {
      c = kCodeAlphabet[drawBelow(bound)];
      hasLetter = hasLetter || (c >= 'A' && c <= 'Z');
    }
    // An all-digit code is redrawn whole rather than patched, so every
    // accepted code stays uniform over the codes that have a letter.
    if (hasLetter) return code;
  }
}

}  // namespace detail
}  // namespace tunnel::store

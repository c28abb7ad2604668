// Whole numbers written in protocol text (lengths, windows).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tunnel {

// Digits only, nothing around them, within 64 bits; nullopt for anything else.
inline std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace tunnel

// ASCII case folding for protocol text (host names, header names): locale-
// independent, bytes above 127 left alone.
#pragma once

#include <string>
#include <string_view>

namespace tunnel {

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = asciiLower(c);
  return out;
}

}  // namespace tunnel

// ASCII text rules for protocol text (host names, header names and values):
// locale-independent, bytes above 127 left alone.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tunnel {

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
inline char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = asciiLower(c);
  return out;
}

// Equal but for the case of ASCII letters.
inline bool asciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// Whether `needle` (given in lower case) occurs in `text` in any case.
inline bool asciiIContains(std::string_view text, std::string_view lowerNeedle) {
  if (lowerNeedle.size() > text.size()) return false;
  for (size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
    if (asciiIEquals(text.substr(i, lowerNeedle.size()), lowerNeedle)) return true;
  }
  return false;
}

namespace detail {
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 32] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
}  // namespace detail

// A character of an HTTP token (method, header name).
inline bool isTokenChar(char c) { return detail::kTokenChars[static_cast<unsigned char>(c)]; }

// A non-empty HTTP token.
inline bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

}  // namespace tunnel

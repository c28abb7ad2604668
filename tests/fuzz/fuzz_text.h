// Text rules the fuzz targets check results against.
#pragma once

#include <string_view>

namespace tunnel::fuzz {

// RFC 3629 UTF-8: the text our JSON writer passes through unchanged (other
// bytes become U+FFFD).
inline bool isValidUtf8(std::string_view s) {
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      auto c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return false;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      auto c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return false;
      len = 4;
    } else {
      return false;
    }
    for (size_t k = 1; k < len; ++k) {
      if (!cont(i + k)) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace tunnel::fuzz

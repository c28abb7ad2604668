#include "util/base64.h"

#include <array>
#include <cstdint>

namespace tunnel {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> kDecode = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}();

void encodeInto(char* dst, const unsigned char* src, size_t n) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 0x3F];
    dst[2] = kAlphabet[(v >> 6) & 0x3F];
    dst[3] = kAlphabet[v & 0x3F];
    dst += 4;
  }
  const size_t rest = n - i;
  if (rest == 0) return;
  uint32_t v = uint32_t{src[i]} << 16;
  if (rest == 2) v |= uint32_t{src[i + 1]} << 8;
  dst[0] = kAlphabet[v >> 18];
  dst[1] = kAlphabet[(v >> 12) & 0x3F];
  dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
  dst[3] = '=';
}

inline bool isLineBreak(unsigned char c) { return c == '\n' || c == '\r'; }

enum class Step { kMore, kEnd, kError };

// One 4-character group at `si`, the slow way: line breaks are skipped
// wherever they are, and padding ends the input. A group that fails writes
// nothing, so the output keeps only whole groups. Mirrors Go's decodeQuantum.
Step decodeGroup(const unsigned char* src, size_t len, size_t& si, char* dst, size_t& n) {
  uint8_t d[4] = {0, 0, 0, 0};
  size_t have = 0;
  bool garbageAfterPadding = false;
  while (have < 4) {
    if (si == len) {
      // A clean end only between groups; a partial group needs its padding.
      return have == 0 ? Step::kEnd : Step::kError;
    }
    const unsigned char c = src[si++];
    const uint8_t v = kDecode[c];
    if (v != kInvalid) {
      d[have++] = v;
      continue;
    }
    if (isLineBreak(c)) continue;
    if (c != '=' || have < 2) return Step::kError;
    if (have == 2) {
      // "xx" must be followed by "==".
      while (si < len && isLineBreak(src[si])) ++si;
      if (si == len || src[si] != '=') return Step::kError;
      ++si;
    }
    while (si < len && isLineBreak(src[si])) ++si;
    garbageAfterPadding = si < len;
    break;
  }
  const uint32_t v = (uint32_t{d[0]} << 18) | (uint32_t{d[1]} << 12) | (uint32_t{d[2]} << 6) | d[3];
  // Bits of a padded group below its last byte are ignored (not strict).
  dst[n++] = static_cast<char>(v >> 16);
  if (have >= 3) dst[n++] = static_cast<char>(v >> 8);
  if (have == 4) {
    dst[n++] = static_cast<char>(v);
    return Step::kMore;
  }
  return garbageAfterPadding ? Step::kError : Step::kEnd;
}

}  // namespace

size_t base64EncodedSize(size_t n) { return (n + 2) / 3 * 4; }

std::string base64Encode(std::string_view in) {
  std::string out;
  base64EncodeAppend(out, in);
  return out;
}

void base64EncodeAppend(std::string& out, std::string_view in) {
  const size_t old = out.size();
  out.resize(old + base64EncodedSize(in.size()));
  encodeInto(out.data() + old, reinterpret_cast<const unsigned char*>(in.data()), in.size());
}

bool base64Decode(std::string_view in, std::string& out) {
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  const size_t len = in.size();
  // Every group that yields bytes spends at least four input characters.
  out.resize(len / 4 * 3);
  char* dst = out.data();
  size_t n = 0;
  size_t si = 0;
  bool ok = true;
  while (si < len) {
    if (len - si >= 4) {
      const uint8_t a = kDecode[src[si]], b = kDecode[src[si + 1]], c = kDecode[src[si + 2]],
                    d = kDecode[src[si + 3]];
      if (((a | b | c | d) & 0xC0) == 0) {
        const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
        dst[n] = static_cast<char>(v >> 16);
        dst[n + 1] = static_cast<char>(v >> 8);
        dst[n + 2] = static_cast<char>(v);
        n += 3;
        si += 4;
        continue;
      }
    }
    const Step step = decodeGroup(src, len, si, dst, n);
    if (step == Step::kMore) continue;
    ok = step == Step::kEnd;
    break;
  }
  out.resize(n);
  return ok;
}

}  // namespace tunnel

// One input is both a text a peer sent as base64 (a relayed body, a chunk,
// a WebSocket payload) and a byte string we encode ourselves.
//
// Decoding is compared with a plain, group-by-group reading of the same
// rules (line breaks ignored anywhere, padding only at the end of a group
// and of the input, whole groups kept before a fault), which the fast path
// of the real decoder must agree with byte for byte. Encoding must come back
// unchanged through the decoder, with or without line breaks put in.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../fuzz_check.h"

#include "util/base64.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  const size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The same rules, one group of four at a time over the text without its
// line breaks.
bool referenceDecode(std::string_view in, std::string& out) {
  std::string text;
  for (char c : in) {
    if (c != '\r' && c != '\n') text += c;
  }
  out.clear();
  for (size_t i = 0; i < text.size(); i += 4) {
    if (text.size() - i < 4) return false;  // a group cut short
    int v[4];
    size_t have = 0;
    while (have < 4 && (v[have] = sextet(text[i + have])) >= 0) ++have;
    const uint32_t bits = (uint32_t(have > 0 ? v[0] : 0) << 18) | (uint32_t(have > 1 ? v[1] : 0) << 12) |
                          (uint32_t(have > 2 ? v[2] : 0) << 6) | uint32_t(have > 3 ? v[3] : 0);
    if (have == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      continue;
    }
    if (have < 2 || text[i + have] != '=') return false;
    if (have == 2 && text[i + 3] != '=') return false;
    out += static_cast<char>(bits >> 16);
    if (have == 3) out += static_cast<char>(bits >> 8);
    return i + 4 == text.size();  // nothing may follow the padding
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnel;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // As received.
  std::string decoded = "stale bytes from an earlier piece";
  const bool ok = base64Decode(input, decoded);
  std::string expected;
  const bool expectedOk = referenceDecode(input, expected);
  FUZZ_CHECK(ok == expectedOk);
  FUZZ_CHECK(decoded == expected);
  FUZZ_CHECK(decoded.size() <= size / 4 * 3);
  if (ok) {
    // What was accepted encodes to a text that decodes to the same bytes.
    std::string again;
    FUZZ_CHECK(base64Decode(base64Encode(decoded), again));
    FUZZ_CHECK(again == decoded);
  }

  // As sent.
  const std::string encoded = base64Encode(input);
  FUZZ_CHECK(encoded.size() == base64EncodedSize(size));
  const size_t padding = encoded.find('=');
  FUZZ_CHECK(encoded.substr(0, padding).find_first_not_of(kAlphabet) == std::string::npos);
  FUZZ_CHECK(padding == std::string::npos ||
             (encoded.size() - padding <= 2 && encoded.find_first_not_of('=', padding) == std::string::npos));
  std::string back;
  FUZZ_CHECK(base64Decode(encoded, back));
  FUZZ_CHECK(back == input);

  std::string appended = "prefix:";
  base64EncodeAppend(appended, input);
  FUZZ_CHECK(appended == "prefix:" + encoded);

  // Line breaks anywhere, as a peer that wraps its output would put them:
  // every input byte below 8 puts one in after the character at its place.
  std::string wrapped;
  for (size_t i = 0; i < encoded.size(); ++i) {
    wrapped += encoded[i];
    if (i < size && data[i] < 8) wrapped += (data[i] & 1) ? "\r\n" : "\n";
  }
  FUZZ_CHECK(base64Decode(wrapped, back));
  FUZZ_CHECK(back == input);
  return 0;
}
